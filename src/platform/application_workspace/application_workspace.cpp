/*
 * Decides whether an address may be opened and, if so, starts xdg-open with it. Both public open
 * methods run the same syntax check first and then call a virtual hook, so a subclass that
 * overrides the hooks replaces the hand-over but not the check. The hook for ordinary addresses
 * needs a desktop session and an opener, while the one for addresses with a credential refuses.
 * The default workspace is a shared slot behind a mutex, with a fallback object for when the slot
 * is empty.
 */
#include "platform/application_workspace.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/log.h"
#include "platform/process.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Workspace";

std::mutex& defaultMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ApplicationWorkspace>& installed() {
    static std::shared_ptr<ApplicationWorkspace> workspace;
    return workspace;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// A variable that is present but empty counts as not set.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The first executable xdg-open in an absolute directory of the search path.
std::optional<std::filesystem::path> findOpener() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        // Advanced before the checks below, so that `continue` moves on to the next entry. For
        // "/usr/bin:/bin" the first pass leaves "/bin"; the second finds no colon and leaves
        // nothing, which ends the loop.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // A relative entry would make the opener depend on the daemon's working directory.
        if (directory.empty() || directory.front() != '/')
            continue;
        const std::filesystem::path candidate = std::filesystem::path(directory) / "xdg-open";
        // The overload with an error code reports a missing or unreadable directory as false
        // instead of throwing, so the search goes on.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

bool isOpenableWebAddress(std::string_view address) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // be refused as a control character.
    for (const char c : address)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    std::string_view rest;
    if (startsWithIgnoringCase(address, "https://"))
        rest = address.substr(8);
    else if (startsWithIgnoringCase(address, "http://"))
        rest = address.substr(7);
    else
        return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Drops the user part, so that "user@" doesn't count as a host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // The brackets keep the colons of an IPv6 host apart from the one before a port:
    // "[2001:db8::1]:443" gives "2001:db8::1", where cutting at the first colon would leave
    // "[2001".
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return !host.empty();
}

ApplicationWorkspace& ApplicationWorkspace::defaultWorkspace() {
    static ApplicationWorkspace* const fallback = new ApplicationWorkspace();
    std::lock_guard lock(defaultMutex());
    return installed() ? *installed() : *fallback;
}

void ApplicationWorkspace::setDefaultForTesting(std::shared_ptr<ApplicationWorkspace> workspace) {
    std::lock_guard lock(defaultMutex());
    installed() = std::move(workspace);
}

bool ApplicationWorkspace::openURL(std::string_view address) {
    if (!isOpenableWebAddress(address)) {
        SVX_LOG_DEFAULT(kLogCategory, "Not a web address, nothing opened: %@", std::string(address));
        return false;
    }
    return openCheckedURL(std::string(address));
}

bool ApplicationWorkspace::openCheckedURL(const std::string& address) {
    // An explicit option wins over the environment, also when it is false.
    const bool desktop = m_options.hasDesktop.value_or(isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"));
    if (!desktop) {
        SVX_LOG_DEFAULT(kLogCategory, "No desktop session, nothing opened: %@", address);
        return false;
    }
    const std::optional<std::filesystem::path> opener = m_options.opener ? m_options.opener : findOpener();
    if (!opener) {
        SVX_LOG_DEFAULT(kLogCategory, "No xdg-open on this host, nothing opened: %@", address);
        return false;
    }
    // Started directly, never through a shell, and the checked address can't pass for an option.
    if (auto started = spawnDetachedProcess(*opener, {address}); !started) {
        SVX_LOG_ERROR(kLogCategory, "Could not start %s to open %@: %@", opener->string(), address,
                      started.error().localizedDescription());
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Opening %@", address);
    return true;
}

bool ApplicationWorkspace::openURLCarryingCredential(std::string_view address) {
    if (!isOpenableWebAddress(address)) {
        // Only the length is logged, because a refused address may hold the credential too.
        SVX_LOG_DEFAULT(kLogCategory, "Not a web address, nothing opened (%zu characters)", address.size());
        return false;
    }
    return openCheckedURLCarryingCredential(std::string(address));
}

bool ApplicationWorkspace::openCheckedURLCarryingCredential(const std::string&) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "An address that carries a credential is not put on a command line, nothing opened");
    return false;
}

}  // namespace svx::platform
