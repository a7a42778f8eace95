#include "platform/application_workspace.h"

#include <mutex>
#include <utility>

#include "platform/log.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Workspace";

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ApplicationWorkspace>& installed() {
    static std::shared_ptr<ApplicationWorkspace> workspace;
    return workspace;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i])
            return false;
    return true;
}

}  // namespace

bool isOpenableWebAddress(std::string_view address) {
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
    // The authority ends at the first "/", "?" or "#"; its host part (after any user information,
    // before any port) must not be empty.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host =
        authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    if (!host.empty() && host.front() == '[')
        return host.find(']') > 1 && host.find(']') != std::string_view::npos;
    host = host.substr(0, host.find(':'));
    return !host.empty();
}

std::shared_ptr<ApplicationWorkspace> ApplicationWorkspace::shared() {
    std::lock_guard lock(sharedMutex());
    return installed();
}

void ApplicationWorkspace::setSharedForTesting(std::shared_ptr<ApplicationWorkspace> workspace) {
    std::lock_guard lock(sharedMutex());
    installed() = std::move(workspace);
}

bool ApplicationWorkspace::openURL(std::string_view address) {
    if (!isOpenableWebAddress(address)) {
        // The address itself may carry a credential: only its length is told.
        SVX_LOG_ERROR(kLogCategory,
                      "Not opening an address that is not an http or https address (%zu characters)",
                      address.size());
        return false;
    }
    return openCheckedURL(address);
}

}  // namespace svx::platform
