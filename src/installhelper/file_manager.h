// The installer's own file layer: removals, directories with a data-protection class, copies and
// moves with a cross-device fallback, temporary directories, the ownership and mode walk, listings,
// links, protection classes, real paths checked against a base, the bundle marks and disk usage.
//
// Every operation acts on an item itself, never on the target of a link, at the root of a tree or
// inside it. Failures are POSIX-domain errors (errno as code, not logged) or, for the few
// higher-level ones, logged installer errors. No state; any thread.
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

namespace svx::installhelper {

// Extended attributes of an installed bundle.
inline constexpr const char* kPqiPlaceholderAttributeName = "com.orvale.gorrund.placeholder";
inline constexpr const char* kPqiInstallTypeAttributeName = "com.orvale.gorrund.installType";

// One entry of a listing.
struct PqiDirectoryItem {
    std::filesystem::path url;
    bool isDirectory = false;
    friend bool operator==(const PqiDirectoryItem&, const PqiDirectoryItem&) = default;
};

class PqiFileManager {
  public:
    PqiFileManager() = default;
    static PqiFileManager& defaultManager();

    // A missing item counts as removed.
    platform::Result<void> removeItemAtURL(const std::filesystem::path& url);
    // `protectionClass` -1: none set.
    platform::Result<void> createDirectoryAtURL(const std::filesystem::path& url,
                                                bool withIntermediateDirectories, mode_t mode,
                                                std::int32_t protectionClass = -1);
    platform::Result<std::filesystem::path> createTemporaryDirectoryInDirectoryURL(
        const std::filesystem::path& dir);

    platform::Result<void> copyItemAtURL(const std::filesystem::path& from, const std::filesystem::path& to);
    platform::Result<void> copyItemIfExistsAtURL(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);
    platform::Result<void> moveItemAtURL(const std::filesystem::path& from, const std::filesystem::path& to);
    platform::Result<void> moveItemIfExistsAtURL(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

    // The block answers false (with an error in its slot) to stop the walk.
    using TraversalBlock =
        std::function<bool(const platform::fileops::WalkEntry& entry, std::optional<platform::Error>& error)>;
    platform::Result<void> traverseDirectory(const std::filesystem::path& root, const TraversalBlock& block);
    // An entry of a directory held open (opened beneath a directory the caller trusts): the walks
    // below start from it instead of resolving their root's path, which then only names entries.
    struct HeldItem {
        int parentFd;
        std::string name;
    };
    platform::Result<void> traverseDirectory(std::optional<HeldItem> held, const std::filesystem::path& root,
                                             const TraversalBlock& block);
    // Host user and group on every entry, directories 0755 and the rest 0644, on each entry itself;
    // with `validateSymlinks` a link that leads outside the root ends the walk with error 70.
    platform::Result<void> standardizeOwnershipAtURL(const std::filesystem::path& root, uid_t uid, gid_t gid,
                                                     bool validateSymlinks);
    // removeItemAtURL of the held entry `url` names.
    platform::Result<void> removeItem(std::optional<HeldItem> held, const std::filesystem::path& url);
    platform::Result<void> standardizeOwnership(std::optional<HeldItem> held, const std::filesystem::path& root,
                                                uid_t uid, gid_t gid, bool validateSymlinks);
    platform::Result<std::vector<PqiDirectoryItem>> urlsForItemsInDirectoryAtURL(
        const std::filesystem::path& dir, bool ignoringSymlinks);
    // The same for the directory held open as `dirFd`, whose items are named below `dir`.
    platform::Result<std::vector<PqiDirectoryItem>> urlsForItemsInDirectory(int dirFd,
                                                                            const std::filesystem::path& dir,
                                                                            bool ignoringSymlinks);

    platform::Result<void> createSymbolicLinkAtURL(const std::filesystem::path& link,
                                                   const std::filesystem::path& destination);
    platform::Result<std::filesystem::path> destinationOfSymbolicLinkAtURL(const std::filesystem::path& link);
    // Both false when the item's status cannot be taken for another reason than its absence.
    bool itemExistsAtURL(const std::filesystem::path& url);
    bool itemDoesNotExistAtURL(const std::filesystem::path& url);

    platform::Result<std::int32_t> dataProtectionClassOfItemAtURL(const std::filesystem::path& url);
    platform::Result<void> setDataProtectionClassOfItemAtURL(
        const std::filesystem::path& url, std::int32_t protectionClass,
        const std::function<bool(std::int32_t)>& predicate = {});

    // The item's real path when it lies inside `base` by components, links included; none (logged)
    // otherwise.
    std::optional<std::filesystem::path> realPathForURL(const std::filesystem::path& item,
                                                        const std::filesystem::path& base);
    static bool validateSymlink(std::optional<std::string_view> path, std::uint32_t startingDepth,
                                std::uint32_t* endingDepth);

    platform::Result<void> markBundleAsPlaceholder(const std::filesystem::path& bundle);
    bool bundleAtURLIsPlaceholder(const std::filesystem::path& bundle);
    platform::Result<void> setInstallType(std::uint64_t installType, const std::filesystem::path& bundle);
    platform::Result<std::uint64_t> installTypeForBundle(const std::filesystem::path& bundle);
    platform::Result<void> captureStoreDataFromDirectory(const std::filesystem::path& from,
                                                         const std::filesystem::path& to, bool doCopy,
                                                         bool failureIsFatal);

    // Allocated bytes of the tree, a hard-linked file counted once.
    std::uint64_t diskUsageForURL(const std::filesystem::path& url);

  private:
    platform::Result<void> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool failIfSrcMissing);
    platform::Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool failIfSrcMissing);
    std::optional<std::filesystem::path> realPathForURLAllowNonExistentPathComponents(
        const std::filesystem::path& url, bool allowNonExistent);
    std::optional<std::filesystem::path> realPathWhatExistsInPath(const std::string& path);
};

}  // namespace svx::installhelper
