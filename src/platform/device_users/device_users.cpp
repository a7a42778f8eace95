#include "platform/device_users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "platform/roots.h"

namespace svx::platform {

const std::vector<DeviceUsers::User>& DeviceUsers::users() {
    static const std::vector<User> table = {
        {"root", kRootId, "root", "/var/root"},
        {"gorrund", kInstallerId, "sorvex-gorrund", "/var/gorrund"},
        {"systemcontainers", kSystemContainerId, "sorvex-system", ""},
        {"mobile", kMobileId, "sorvex", "/var/mobile"},
        // The owner of what system containers hold: a user of its own that no process runs as, so
        // only the "systemusers" access list opens them (the host's nobody runs other programs).
        {"nobody", kNobodyId, "sorvex-nobody", ""},
    };
    return table;
}

const std::vector<DeviceUsers::Group>& DeviceUsers::groups() {
    static const std::vector<Group> table = {
        {"systemusers", kSystemUsersGroupId, "sorvex-systemusers"},
        // -2's own group, which sysusers makes beside the user but not always with its number.
        {"nobody", kNobodyId, "sorvex-nobody"},
    };
    return table;
}

namespace {

std::mutex gSharedMutex;

DeviceUsers*& sharedSlot() {
    static DeviceUsers* shared = nullptr;
    return shared;
}

}  // namespace

DeviceUsers::DeviceUsers() {
    const auto& userTable = users();
    for (std::size_t i = 0; i < userTable.size(); ++i) {
        const User& user = userTable[i];
        uid_t host = static_cast<uid_t>(kFallbackBase + i);
        if (user.deviceId == kRootId) {
            host = 0;
        } else if (const struct passwd* pw = ::getpwnam(user.systemName.c_str())) {
            host = pw->pw_uid;
        }
        m_users.push_back({user.deviceId, host});
    }
    const auto& groupTable = groups();
    for (std::size_t i = 0; i < groupTable.size(); ++i) {
        const Group& group = groupTable[i];
        gid_t host = static_cast<gid_t>(kFallbackBase + 100 + i);
        if (const struct group* gr = ::getgrnam(group.systemName.c_str())) {
            host = gr->gr_gid;
        }
        m_groups.push_back({group.deviceId, host});
    }
}

std::optional<std::string> DeviceUsers::missingOnThisSystem() {
    for (const User& user : users()) {
        if (user.deviceId != kRootId && ::getpwnam(user.systemName.c_str()) == nullptr) {
            return "user " + user.systemName;
        }
    }
    for (const Group& group : groups()) {
        if (::getgrnam(group.systemName.c_str()) == nullptr) {
            return "group " + group.systemName;
        }
    }
    return std::nullopt;
}

DeviceUsers::DeviceUsers(std::vector<Mapping> users, std::vector<Mapping> groups)
    : m_users(std::move(users)), m_groups(std::move(groups)) {}

DeviceUsers& DeviceUsers::shared() {
    std::lock_guard lock(gSharedMutex);
    DeviceUsers*& slot = sharedSlot();
    if (!slot) {
        slot = new DeviceUsers();
    }
    return *slot;
}

DeviceUsers DeviceUsers::exchangeSharedForTesting(DeviceUsers next) {
    std::lock_guard lock(gSharedMutex);
    DeviceUsers*& slot = sharedSlot();
    if (!slot) {
        slot = new DeviceUsers();
    }
    DeviceUsers previous = std::move(*slot);
    *slot = std::move(next);
    return previous;
}

std::optional<uid_t> DeviceUsers::hostUid(std::uint32_t deviceId) const {
    for (const Mapping& m : m_users) {
        if (m.deviceId == deviceId) {
            return m.hostId;
        }
    }
    return std::nullopt;
}

std::optional<gid_t> DeviceUsers::hostGid(std::uint32_t deviceGroupId) const {
    for (const Mapping& m : m_groups) {
        if (m.deviceId == deviceGroupId) {
            return m.hostId;
        }
    }
    // A device user's own group has the user's number, as the device gives every user one.
    return hostUid(deviceGroupId);
}

std::optional<std::uint32_t> DeviceUsers::deviceUid(uid_t hostUid) const {
    for (const Mapping& m : m_users) {
        if (m.hostId == hostUid) {
            return m.deviceId;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> DeviceUsers::deviceIdForName(std::string_view deviceName) {
    for (const User& user : users()) {
        if (user.deviceName == deviceName) {
            return user.deviceId;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> DeviceUsers::homeDirectory(std::uint32_t deviceId) {
    for (const User& user : users()) {
        if (user.deviceId == deviceId && !user.homeDevicePath.empty()) {
            auto path = Roots::devicePath(user.homeDevicePath);
            if (path.ok()) {
                return *path;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> DeviceUsers::groupIdForName(std::string_view deviceName) {
    for (const Group& group : groups()) {
        if (group.deviceName == deviceName) {
            return group.deviceId;
        }
    }
    return std::nullopt;
}

}  // namespace svx::platform
