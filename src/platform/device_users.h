// The device's users and groups: the numbers the device's services speak in (501 "mobile", 33 the
// installation daemon's user, 499 the user system containers are registered under, -2 the owner
// of what system containers hold, which no process runs as) are names in this one table, each
// mapped to a system user that packaging creates (sysusers.d/sorvex.conf). No device number is
// ever taken as a host number: uid 33 is another program's user on a Debian host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svx::platform {

class DeviceUsers {
  public:
    struct User {
        std::string deviceName;      // "mobile"
        std::uint32_t deviceId;      // 501
        std::string systemName;      // the host's user, "sorvex"
        std::string homeDevicePath;  // "/var/mobile"; empty when the user has no home
    };
    struct Group {
        std::string deviceName;  // "systemusers"
        std::uint32_t deviceId;
        std::string systemName;
    };
    // The device's numbers the table knows.
    static constexpr std::uint32_t kRootId = 0;
    static constexpr std::uint32_t kInstallerId = 33;
    static constexpr std::uint32_t kSystemContainerId = 499;
    static constexpr std::uint32_t kMobileId = 501;
    static constexpr std::uint32_t kNobodyId = 4294967294u;  // -2
    static constexpr std::uint32_t kSystemUsersGroupId = 4294967000u;

    // The table itself.
    static const std::vector<User>& users();
    static const std::vector<Group>& groups();

    // The process's mapping: each system name looked up in the user database, once.
    static DeviceUsers& shared();

    // A mapping from the table and the host's user database. A system user the database lacks (a
    // developer's machine without the packaging installed) maps to the number `fallbackBase` plus
    // its place in the table; root is always 0.
    DeviceUsers();
    // A mapping with numbers of its own, for a developer root and for tests: deviceId -> host id.
    struct Mapping {
        std::uint32_t deviceId;
        uid_t hostId;
    };
    DeviceUsers(std::vector<Mapping> users, std::vector<Mapping> groups);

    // The host id of a device user or group; nothing for a number the table does not know.
    std::optional<uid_t> hostUid(std::uint32_t deviceId) const;
    std::optional<gid_t> hostGid(std::uint32_t deviceGroupId) const;
    // The device user of a host user; nothing when it is none of the table's.
    std::optional<std::uint32_t> deviceUid(uid_t hostUid) const;
    // The device's user database: "mobile" -> 501, and a user's home directory on the host
    // (Roots::devicePath of its device home); nothing for an unknown user or one without a home.
    static std::optional<std::uint32_t> deviceIdForName(std::string_view deviceName);
    static std::optional<std::filesystem::path> homeDirectory(std::uint32_t deviceId);
    // The device id of the group named `deviceName`.
    static std::optional<std::uint32_t> groupIdForName(std::string_view deviceName);

    // The first system user or group of the table that the host's user database lacks, as
    // "user sorvex-gorrund"; nothing when all are there. An installed program that gives files to
    // the device's users fails at start without them rather than use fallback numbers.
    static std::optional<std::string> missingOnThisSystem();

    // Replaces the shared mapping (for tests) and returns the one it replaces.
    static DeviceUsers exchangeSharedForTesting(DeviceUsers next);

    static constexpr uid_t kFallbackBase = 61000;

  private:
    std::vector<Mapping> m_users;
    std::vector<Mapping> m_groups;
};

}  // namespace svx::platform
