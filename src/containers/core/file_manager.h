// The container manager's one gateway to the file system: directories of containers and
// configuration, copies, moves and removals, the ACLs of system containers, owners and modes,
// protection classes, disk usage and the check that a path a client names lies inside a directory.
// It keeps no state; every operation runs on the caller's thread. Paths are host paths; owners are
// the device's user ids (mapped to host ids through DeviceUsers).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_operations.h"

namespace svx::containers {

// The ACL entry bits of the device's extended ACL interface.
inline constexpr std::uint32_t kKqmFileACLPermissions = 0x3FBE;
inline constexpr std::uint32_t kKqmDirectoryACLPermissions = 0x3FFE;
inline constexpr std::uint32_t kKqmTopLevelSecondACLPermissions = 0x624;
inline constexpr std::uint32_t kKqmACLFlagInherited = 0x10;
inline constexpr std::uint32_t kKqmACLFlagFileAndDirectoryInherit = 0x60;
inline constexpr std::uint32_t kKqmACLFlagInheritOnly = 0x100;
// The group every system container's ACL entries name.
inline constexpr const char* kKqmSystemUsersGroupName = "systemusers";

class KqmFileManager {
  public:
    KqmFileManager() = default;
    static KqmFileManager& defaultManager();

    // The device user `owner` (0: unchanged) as owner and group; `protectionClass` -1: unchanged.
    platform::Result<void> createDirectoryAtURL(const std::filesystem::path& url,
                                                bool withIntermediateDirectories, mode_t mode,
                                                std::uint32_t owner = 0, std::int32_t protectionClass = -1);

    // The same for `relative` below `base`, never through a link (a container's content is its
    // user's); the device user `owner` (0: unchanged) owns the last directory.
    platform::Result<void> createDirectoryBeneathURL(const std::filesystem::path& base,
                                                     const std::filesystem::path& relative, mode_t mode,
                                                     std::uint32_t owner = 0);

    platform::Result<void> copyItemAtURL(const std::filesystem::path& from, const std::filesystem::path& to);
    platform::Result<void> copyItemIfExistsAtURL(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);
    platform::Result<void> moveItemAtURL(const std::filesystem::path& from, const std::filesystem::path& to);
    platform::Result<void> moveItemIfExistsAtURL(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);
    // An empty path fails with code 14 "nil url passed to -removeItemAtURL:error:".
    platform::Result<void> removeItemAtURL(const std::filesystem::path& url);

    platform::Result<std::filesystem::path> createTemporaryDirectoryInDirectoryURL(
        const std::filesystem::path& dir, std::uint32_t owner = 0);

    // The visitor returns an error to stop the walk with it.
    using TraversalVisitor = std::function<platform::Result<void>(const platform::fileops::WalkEntry&)>;
    platform::Result<void> traverseDirectory(const std::filesystem::path& root,
                                             const TraversalVisitor& visitor);

    platform::Result<void> setTopLevelSystemContainerACLAtURL(const std::filesystem::path& url);
    platform::Result<void> standardizeACLsAtURL(const std::filesystem::path& url, bool isSystemContainer);
    platform::Result<void> standardizeACLsForSystemContainerAtURL(const std::filesystem::path& url);
    platform::Result<void> standardizeAllSystemContainerACLsAtURL(const std::filesystem::path& dir);
    // Device user and group ids.
    platform::Result<void> standardizeOwnershipAtURL(const std::filesystem::path& url, std::uint32_t uid,
                                                     std::uint32_t gid);

    // The entries of the directory, hidden names (".", "..", the metadata file) left out; a missing
    // directory fails with POSIX code 2.
    platform::Result<std::vector<std::filesystem::path>> urlsForItemsInDirectoryAtURL(
        const std::filesystem::path& dir);
    bool itemExistsAtURL(const std::filesystem::path& url);
    bool itemDoesNotExistAtURL(const std::filesystem::path& url);

    platform::Result<std::int32_t> dataProtectionClassOfItemAtURL(const std::filesystem::path& url);
    platform::Result<void> setDataProtectionClassOfItemAtURL(
        const std::filesystem::path& url, std::int32_t protectionClass,
        const std::function<bool(std::int32_t)>& predicate = {});
    // The same for the entry `name` of the open directory `dirFd` (a walk's entry, never through
    // a link); `url` names it in messages. `deviceLockState` is the key bag's, read once by the
    // walk for all its items. With `noneRecordedChanges` (the caller's predicate says yes to an
    // item without a class) a class is first set where none is recorded, in the same call that
    // tells whether one is; only items that have one are read and asked about.
    platform::Result<void> setDataProtectionClassOfItemAt(int dirFd, const std::string& name,
                                                          const std::filesystem::path& url,
                                                          std::int32_t protectionClass,
                                                          std::int32_t deviceLockState,
                                                          const std::function<bool(std::int32_t)>& predicate,
                                                          bool noneRecordedChanges = false);

    void printDirectoryStructureAtURL(const std::filesystem::path& url);
    // Allocated bytes of the tree, a hard-linked file counted once; never fails (what cannot be
    // read counts as zero).
    std::uint64_t diskUsageForURL(const std::filesystem::path& url);

    // The real path of a client-named path, only when it lies inside `base`; nothing otherwise.
    std::optional<std::filesystem::path> realPathForURLIfChildOfURL(const std::filesystem::path& suspicious,
                                                                    const std::filesystem::path& base);
    static bool validateSymlink(std::optional<std::string_view> path, std::uint32_t startingDepth,
                                std::uint32_t* endingDepth);

    // The three ACL shapes.
    platform::Result<platform::fileops::Acl> copySystemContainerACLWithNumACEs(int numACEs, bool isDir,
                                                                               bool inheritOnly);
    platform::Result<platform::fileops::Acl> copyTopLevelSystemContainerACL();
    platform::Result<void> createSystemUserACEInACL(platform::fileops::Acl& acl, std::uint32_t permissions,
                                                    std::uint32_t flags);

  private:
    platform::Result<void> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool failIfSrcMissing);
    platform::Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool failIfSrcMissing);
};

}  // namespace svx::containers
