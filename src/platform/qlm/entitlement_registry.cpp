#include "platform/qlm_entitlement_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/qlm/live_peer_table.h"
#include "platform/qlm_message.h"
#include "platform/qlm_unique_fd.h"
#include "platform/roots.h"

namespace svx::platform::qlm {

namespace {

constexpr const char* kLogCategory = "QLM";
constexpr off_t kMaxRegistryFileSize = 1024 * 1024;

bool trustedOwnerAndMode(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One registry file: {"executable": path, "entitlements": {...}}, or why it is refused.
Result<std::pair<std::string, Value::Dict>> readEntry(const std::filesystem::path& path) {
    auto refuse = [](std::string why) {
        return Error::withDescription(kQLMErrorDomain, kQLMErrorInvalidMessage, why);
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return refuse(format("cannot open: %s", std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    if (!trustedOwnerAndMode(st)) {
        return refuse(
            format("owned by uid %u with mode %o: must be owned by root and not writable by group or others",
                   st.st_uid, st.st_mode & 07777));
    }
    if (st.st_size > kMaxRegistryFileSize) {
        return refuse(format("%lld bytes is larger than allowed", static_cast<long long>(st.st_size)));
    }
    Value::Data bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return refuse("short read");
        }
        done += static_cast<std::size_t>(n);
    }
    Result<Value> decoded = plist::decode(bytes);
    if (!decoded) {
        return refuse("not a property list: " + decoded.error().localizedDescription());
    }
    const std::string* executable = (*decoded)["executable"].asString();
    const Value::Dict* entitlements = (*decoded)["entitlements"].asDict();
    if (executable == nullptr || executable->empty() || executable->front() != '/') {
        return refuse("\"executable\" is not an absolute path");
    }
    if (entitlements == nullptr) {
        return refuse("\"entitlements\" is not a dictionary");
    }
    // The kernel names executables with symbolic links resolved; so must the registry.
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(*executable, ec);
    std::string key = ec ? std::filesystem::path(*executable).lexically_normal().native() : resolved.native();
    return std::pair{key, *entitlements};
}

}  // namespace

EntitlementRegistry& EntitlementRegistry::sharedInstance() {
    static EntitlementRegistry* registry = new EntitlementRegistry(FollowRoots{});  // lives until exit
    return *registry;
}

EntitlementRegistry::EntitlementRegistry(std::filesystem::path directory)
    : m_fixedDirectory(std::move(directory)) {}

EntitlementRegistry::EntitlementRegistry(FollowRoots) {}

std::optional<std::filesystem::path> EntitlementRegistry::currentDirectory() const {
    if (m_fixedDirectory) {
        return m_fixedDirectory;
    }
    Result<std::filesystem::path> path = Roots::devicePath(kEntitlementRegistryDevicePath);
    if (!path) {
        return std::nullopt;
    }
    return *path;
}

void EntitlementRegistry::reload() {
    std::lock_guard lock(m_mutex);
    m_loaded = false;
    m_byExecutable.clear();
}

void EntitlementRegistry::refreshLocked() {
    std::optional<std::filesystem::path> directory = currentDirectory();
    if (!directory) {
        m_byExecutable.clear();
        m_loaded = false;
        return;
    }
    struct stat st {};
    bool exists = ::stat(directory->c_str(), &st) == 0;
    if (m_loaded && *directory == m_loadedDirectory &&
        (exists ? st.st_ino == m_loadedInode && sameTime(st.st_mtim, m_loadedMtime) : m_loadedInode == 0)) {
        return;
    }
    m_loaded = true;
    m_loadedDirectory = *directory;
    m_loadedInode = exists ? st.st_ino : 0;
    m_loadedMtime = exists ? st.st_mtim : timespec{};
    loadLocked(*directory);
}

void EntitlementRegistry::loadLocked(const std::filesystem::path& directory) {
    m_byExecutable.clear();
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        return;  // no registry: nobody holds anything
    }
    if (!S_ISDIR(st.st_mode) || !trustedOwnerAndMode(st)) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Ignoring entitlement registry %s: not a directory owned by root and closed to group and others",
            directory.native());
        return;
    }
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        std::string name = entry.path().filename().native();
        if (name.size() > 6 && name.front() != '.' && name.ends_with(".plist")) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
        Result<std::pair<std::string, Value::Dict>> entry = readEntry(file);
        if (!entry) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring entitlement file %s: %s", file.native(),
                          entry.error().localizedDescription());
            continue;
        }
        auto [it, inserted] = m_byExecutable.emplace(entry->first, std::move(entry->second));
        if (!inserted) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring entitlement file %s: a file before it already describes %s",
                          file.native(), entry->first);
        }
    }
}

Value::Dict EntitlementRegistry::entitlementsForExecutable(const std::string& executablePath) {
    std::lock_guard lock(m_mutex);
    refreshLocked();
    auto it = m_byExecutable.find(executablePath);
    return it == m_byExecutable.end() ? Value::Dict{} : it->second;
}

Value::Dict EntitlementRegistry::copyValuesForEntitlements(const AuditToken& token,
                                                           const std::vector<std::string>& names) {
    std::optional<std::string> executable = LivePeerTable::shared().executableFor(token);
    Value::Dict values;
    if (!executable || executable->empty()) {
        return values;
    }
    std::lock_guard lock(m_mutex);
    refreshLocked();
    auto it = m_byExecutable.find(*executable);
    if (it == m_byExecutable.end()) {
        return values;
    }
    for (const std::string& name : names) {
        if (auto found = it->second.find(name); found != it->second.end()) {
            values.insert_or_assign(name, found->second);
        }
    }
    return values;
}

Value EntitlementRegistry::copyValueForEntitlement(const PeerIdentity& peer, std::string_view name) {
    std::optional<std::string> executable = LivePeerTable::shared().executableFor(peer.token);
    if (!executable || executable->empty() || *executable != peer.executablePath) {
        return Value();
    }
    Value::Dict values = copyValuesForEntitlements(peer.token, {std::string(name)});
    auto it = values.find(name);
    return it == values.end() ? Value() : it->second;
}

}  // namespace svx::platform::qlm
