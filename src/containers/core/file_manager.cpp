/*
 * Creates, copies, moves, removes and inspects container files, and sets their owner, mode, ACL
 * and protection class. Most operations open the item or its parent directory first and then work
 * through that descriptor, so a path rearranged meanwhile does not redirect them. The recursive
 * ACL and ownership changes share traverseDirectory, which passes entries to a visitor and stops
 * at the first error. Platform failures come back as errors carrying an errno and the path, but in
 * the recursive changes a failure on a single entry is only logged and the walk goes on.
 */
#include "containers/core/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>

#include "containers/core/container_class.h"
#include "containers/core/errors.h"
#include "containers/core/logging.h"
#include "containers/core/property_lists.h"
#include "platform/contained_paths.h"
#include "platform/device_users.h"
#include "platform/key_bag.h"
#include "platform/qlm_unique_fd.h"

namespace svx::containers {

namespace fs = std::filesystem;
namespace fileops = platform::fileops;
using platform::Error;
using platform::Result;
using platform::qlm::UniqueFd;

namespace {

// Host ids of a device owner; the owner and the group carry the same number on the device.
std::optional<std::pair<uid_t, gid_t>> hostOwner(std::uint32_t deviceUid, std::uint32_t deviceGid) {
    // Both ids must map. If either is unknown the whole pair is dropped, so no caller changes the
    // user while the group is undetermined.
    const auto& users = platform::DeviceUsers::shared();
    auto uid = users.hostUid(deviceUid);
    auto gid = users.hostGid(deviceGid);
    if (!uid || !gid) {
        return std::nullopt;
    }
    return std::make_pair(*uid, *gid);
}

// Looks at the whole path and not only the last component, so an item below a directory whose name
// contains the metadata file name matches too. The recursive changes use this to leave such
// entries alone.
bool pathContainsMetadataFileName(const fs::path& path) {
    return path.native().find(kKqmMetadataFileName) != std::string::npos;
}

// The text may sit in a buffer that a later strerror call overwrites, so it is meant to be
// formatted at once and not kept.
const char* errnoText(int errnum) {
    return std::strerror(errnum);
}

// The number of the ENOENT-like error a platform call failed with.
int codeOf(const Error& error) {
    return static_cast<int>(error.code());
}

}  // namespace

KqmFileManager& KqmFileManager::defaultManager() {
    // Initialised once even when threads race for the first call, and never deleted, so it stays
    // usable while other static objects are destroyed at exit.
    static KqmFileManager* shared = new KqmFileManager();
    return *shared;
}

// The owner number serves as both user and group; 0 leaves the ownership as it was made, and a
// protectionClass of -1 leaves the class alone. If setting the class fails, the error is returned
// but the new directory stays in place, as nothing here removes it again.
Result<void> KqmFileManager::createDirectoryAtURL(const fs::path& url, bool withIntermediateDirectories,
                                                  mode_t mode, std::uint32_t owner,
                                                  std::int32_t protectionClass) {
    const std::string path = url.string();
    // Made and then acted on through the descriptor of what is there: many of these directories
    // lie in a user's home, whose owner may put a link anywhere on the way meanwhile. The part of
    // the path nobody else can change is opened by name, the rest beneath it, no link passed.
    UniqueFd dir;
    if (withIntermediateDirectories) {
        auto made = fileops::makeDirectoriesByTrustedPart(url, mode);
        if (!made.ok()) {
            const int e = codeOf(made.error());
            return KQM_POSIX_ERROR(e, "mkpath_np of %s failed: %s", path, errnoText(e));
        }
        // Both branches end with dir owning the descriptor of the final directory, so the class
        // and the owner are set without looking the path up again.
        dir = std::move(made->fd);
    } else {
        auto entry = fileops::openParentByTrustedPart(url);
        // A failure to open the parent is folded into the same result type, so one check below
        // reports either step as a failed mkdir with its errno.
        auto made = entry.ok() ? fileops::makeDirectoryAt(entry->parent.get(), entry->name, mode, url)
                               : Result<fileops::OpenedDirectory>(entry.error());
        if (!made.ok()) {
            const int e = codeOf(made.error());
            return KQM_POSIX_ERROR(e, "mkdir of %s failed: %s", path, errnoText(e));
        }
        dir = std::move(made->fd);
    }
    if (protectionClass != -1) {
        if (auto set = fileops::setProtectionClass(dir.get(), protectionClass); !set.ok()) {
            const int e = codeOf(set.error());
            return KQM_POSIX_ERROR(e, "Failed to setclass(%d) on directory %s: %s", protectionClass, path,
                                   errnoText(e));
        }
    }
    if (owner != 0) {
        // Not checked, as on the device: a directory that keeps its owner fails later, where used.
        if (auto host = hostOwner(owner, owner)) {
            (void)fileops::changeOwnerOf(dir.get(), host->first, host->second, url);
        }
    }
    return {};
}

// The base directory is only opened here, while the components of relative are made beneath its
// descriptor. No protection class is set, and the owner goes to the one descriptor that comes
// back. As in createDirectoryAtURL, a failed change of owner does not fail the call.
Result<void> KqmFileManager::createDirectoryBeneathURL(const fs::path& base, const fs::path& relative,
                                                       mode_t mode, std::uint32_t owner) {
    auto start = fileops::openDirectoryByTrustedPart(base);
    auto made = start.ok() ? fileops::makeDirectoriesBeneath(start->get(), relative, mode)
                           : Result<fileops::OpenedDirectory>(start.error());
    if (!made.ok()) {
        const int e = codeOf(made.error());
        return KQM_POSIX_ERROR(e, "mkdir of %s failed: %s", (base / relative).string(), errnoText(e));
    }
    if (owner != 0) {
        if (auto host = hostOwner(owner, owner)) {
            (void)fileops::changeOwnerOf(made->fd.get(), host->first, host->second, base / relative);
        }
    }
    return {};
}

Result<void> KqmFileManager::copyItemAtURL(const fs::path& from, const fs::path& to) {
    return copyItem(from, to, true);
}

Result<void> KqmFileManager::copyItemIfExistsAtURL(const fs::path& from, const fs::path& to) {
    return copyItem(from, to, false);
}

Result<void> KqmFileManager::moveItemAtURL(const fs::path& from, const fs::path& to) {
    return moveItem(from, to, true);
}

Result<void> KqmFileManager::moveItemIfExistsAtURL(const fs::path& from, const fs::path& to) {
    return moveItem(from, to, false);
}

// The platform helper does the copying and the callback turns its errno and text into this
// module's error. The two public copy methods differ only in the flag that says whether a missing
// source is a failure.
Result<void> KqmFileManager::copyItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing) {
    return fileops::copyItem(from, to, failIfSrcMissing, [](int errnum, std::string message) {
        return CreatePOSIXError("copyItem", __LINE__, errnum, std::move(message));
    });
}

// The helper is handed three callbacks. The first removes the source through removeItemAtURL, so a
// user-immutable source gets the same treatment there as in a plain removal; the second logs a
// source that could not be removed; the third builds the error to return.
Result<void> KqmFileManager::moveItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing) {
    return fileops::moveItem(
        from, to, failIfSrcMissing, [this](const fs::path& source) { return removeItemAtURL(source); },
        [&from](const Error& error) {
            KQM_LOG_ERROR_IN("moveItem", "Failed to remove source %@ : %s", from.string(),
                             errnoText(static_cast<int>(error.code())));
        },
        [](int errnum, std::string message) {
            return CreatePOSIXError("moveItem", __LINE__, errnum, std::move(message));
        });
}

namespace {

// Called for each item the removal could not remove; the removal goes on. A user-immutable file
// is why root could not remove it: the flag goes and the file with it.
void removefile_error_callback(int parentFd, const std::string& name, const fs::path& item, int errnum,
                               int* context) {
    const std::string path = item.string();
    // The item is already gone, which is what the removal wanted, so nothing is logged or
    // recorded.
    if (errnum == ENOENT) {
        return;
    }
    KQM_LOG_ERROR("removefile hit error for %s : %s", path, errnoText(errnum));
    if (errnum == EPERM) {
        // The entry of the directory the removal holds open: never one a renamed parent leads to.
        struct stat st {};
        // The mode read here later chooses between the two forms of unlinkat. Links are not
        // followed, so a link to a directory counts as a link and is unlinked like a file.
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            KQM_LOG_ERROR("Failed to stat %s before unsetting UF_IMMUTABLE: %s", path, errnoText(errno));
        } else {
            auto immutable = fileops::isImmutableAt(parentFd, name);
            if (immutable.ok() && *immutable) {
                if (auto cleared = fileops::setImmutableAt(parentFd, name, false); !cleared.ok()) {
                    KQM_LOG_ERROR("Failed to lchflags %s: %s", path,
                                  errnoText(static_cast<int>(cleared.error().code())));
                } else {
                    KQM_LOG_NOTICE("Unset UF_IMMUTABLE on %s", path);
                    // Returning on success leaves the context untouched, so this item does not
                    // count as a failure. A directory can be removed this way only when it is
                    // empty; if unlinkat fails with ENOTEMPTY, that is logged and the original
                    // EPERM is recorded below.
                    if (::unlinkat(parentFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
                        return;
                    }
                    KQM_LOG_ERROR("unlink of %s failed: %s", path, errnoText(errno));
                }
            }
        }
    }
    // The first failure is the one kept: if EACCES is reported for one item and EPERM for a later
    // one, removeItemAtURL returns EACCES.
    if (*context == 0) {
        *context = errnum;
    }
}

}  // namespace

Result<void> KqmFileManager::removeItemAtURL(const fs::path& url) {
    // Refused before any directory is opened, with one of the module's own codes instead of an
    // errno.
    if (url.empty()) {
        return KQM_ERROR(kKqmErrorReplaceStagingFailed, "nil url passed to -removeItemAtURL:error:");
    }
    // Zero means that no item has failed so far; the callback stores the first errno here through
    // the pointer.
    int context = 0;
    // From the directory that holds the item, reached without a link: the removal never leaves it.
    auto entry = fileops::openParentByTrustedPart(url);
    auto removed = entry.ok() ? fileops::removeTreeAt(
                                    entry->parent.get(), entry->name, url,
                                    [&context](int parentFd, const std::string& name, const fs::path& item,
                                               int errnum) {
                                        removefile_error_callback(parentFd, name, item, errnum, &context);
                                    })
                              : Result<void>(entry.error());
    // A missing item counts as removed. The same holds for a missing parent, since ENOENT from
    // opening it passes this check while the context is still 0.
    if (!removed.ok() && codeOf(removed.error()) != ENOENT) {
        const int e = codeOf(removed.error());
        return KQM_POSIX_ERROR(e, "removefile of %@ failed: %s", url.string(), errnoText(e));
    }
    // The removal carries on past items it could not delete, so a walk that went through to the
    // end may still have left something behind. This is where that becomes an error.
    if (context != 0 && context != ENOENT) {
        return KQM_POSIX_ERROR(context, "removefile of %@ failed: %s", url.string(), errnoText(context));
    }
    return {};
}

// The platform call picks the name, replacing the X's of the template, so the caller learns it
// only from the returned path. For dir "/a" the result has the form "/a/temp.k3Zp9Q". Nothing here
// deletes the directory later; that is left to the caller.
Result<fs::path> KqmFileManager::createTemporaryDirectoryInDirectoryURL(const fs::path& dir,
                                                                        std::uint32_t owner) {
    auto parent = fileops::openDirectoryByTrustedPart(dir);
    auto made = parent.ok() ? fileops::makeTemporaryDirectoryAt(parent->get(), "temp.XXXXXX", dir)
                            : Result<fileops::TemporaryDirectory>(parent.error());
    if (!made.ok()) {
        const int e = codeOf(made.error());
        return KQM_POSIX_ERROR(e, "Failed to create temp dir at path %s : %s", dir.string(), errnoText(e));
    }
    if (owner != 0) {
        if (auto host = hostOwner(owner, owner)) {
            (void)fileops::changeOwnerOf(made->fd.get(), host->first, host->second, dir / made->name);
        }
    }
    return dir / made->name;
}

// Entries that are errors or could not be examined end the walk with a POSIX error and never reach
// the visitor. DirectoryPost entries do reach it, which is why the two visitors in this file skip
// them before changing anything.
Result<void> KqmFileManager::traverseDirectory(const fs::path& root, const TraversalVisitor& visitor) {
    // The walk's callback can only answer go on or stop, so the error behind a stop is kept here
    // until the walk has returned.
    std::optional<Error> failure;
    // Taken outside the lambda because __func__ inside one names its call operator and not this
    // method.
    const char* function = __func__;
    // The walk starts in the directory that holds the root, reached without a link, and goes down
    // from descriptors only: what the owner of the tree rearranges meanwhile never leads it out.
    auto start = fileops::openParentByTrustedPart(root);
    if (!start.ok()) {
        const int e = codeOf(start.error());
        return KQM_POSIX_ERROR(e, "fts_open failed for %s with error %s", root.string(), errnoText(e));
    }
    auto walked = fileops::walkTreeAt(start->parent.get(), start->name, root, [&](const fileops::WalkEntry& entry) {
        if (entry.kind == fileops::WalkKind::Error || entry.kind == fileops::WalkKind::StatFailed) {
            failure = KQM_POSIX_ERROR_IN(function, entry.errnum, "Error for path %s: %s", root.string(),
                                         errnoText(entry.errnum));
            return false;
        }
        auto visited = visitor(entry);
        if (!visited.ok()) {
            failure = visited.error();
            return false;
        }
        return true;
    });
    if (!walked.ok()) {
        // The kept failure is checked on both paths. Whether the walk reports an early stop as an
        // error or as success, the caller gets the cause and not a general walk error.
        if (failure) {
            return *failure;
        }
        const int e = codeOf(walked.error());
        const std::string what = walked.error().localizedDescription();
        // The opening words of the platform's description tell the stages apart: a text that
        // starts with "fts_open" is reported as a failed open, anything else as a failed close.
        if (what.rfind("fts_open", 0) == 0) {
            return KQM_POSIX_ERROR(e, "fts_open failed for %s with error %s", root.string(), errnoText(e));
        }
        return KQM_POSIX_ERROR(e, "fts_close failed for %s with error %s", root.string(), errnoText(e));
    }
    if (failure) {
        return *failure;
    }
    return {};
}

// Appends one allow entry for the system users group. The size check and the group lookup both
// come before the append, so when either returns an error the list is unchanged.
Result<void> KqmFileManager::createSystemUserACEInACL(fileops::Acl& acl, std::uint32_t permissions,
                                                      std::uint32_t flags) {
    // A full list is reported under the module's ACL code, with the text of ENOMEM in the message.
    if (acl.entries.size() >= fileops::kMaxAclEntries) {
        return KQM_ERROR(kKqmErrorACLFailed, "acl_create_entry() failed: %s", errnoText(ENOMEM));
    }
    fileops::AclEntry entry;
    auto group = fileops::groupUUID(kKqmSystemUsersGroupName);
    if (!group.ok()) {
        return KQM_ERROR(kKqmErrorACLFailed, "mbr_identifier_to_uuid() failed: %s",
                         errnoText(static_cast<int>(group.error().code())));
    }
    // The bits are added to whatever a fresh entry starts with and do not replace it.
    entry.permissions |= permissions;
    entry.flags |= flags;
    entry.tag = fileops::kAclTagExtendedAllow;
    entry.qualifier = *group;
    acl.entries.push_back(entry);
    return {};
}

// The number of entries only reserves room: one entry is added whatever its value, and a caller
// that wants a second appends it itself, as copyTopLevelSystemContainerACL does. The inheritOnly
// argument matters only for directories.
Result<fileops::Acl> KqmFileManager::copySystemContainerACLWithNumACEs(int numACEs, bool isDir,
                                                                       bool inheritOnly) {
    if (numACEs < 0 || static_cast<std::size_t>(numACEs) > fileops::kMaxAclEntries) {
        return KQM_ERROR(kKqmErrorACLFailed, "acl_init() failed: %s", errnoText(EINVAL));
    }
    fileops::Acl acl;
    acl.entries.reserve(static_cast<std::size_t>(numACEs));
    // A directory's entry is marked to be passed on to files and directories made inside it. A
    // file's entry is marked as inherited, as though it had come down from such a directory.
    Result<void> added = isDir ? createSystemUserACEInACL(
                                     acl, kKqmDirectoryACLPermissions,
                                     inheritOnly ? kKqmACLFlagFileAndDirectoryInherit | kKqmACLFlagInheritOnly
                                                 : kKqmACLFlagFileAndDirectoryInherit)
                               : createSystemUserACEInACL(acl, kKqmFileACLPermissions, kKqmACLFlagInherited);
    if (!added.ok()) {
        return added.error();
    }
    return acl;
}

Result<fileops::Acl> KqmFileManager::copyTopLevelSystemContainerACL() {
    // The first entry is inherit-only, so it shapes what is created below the container but does
    // not apply to the container directory itself. The second, added with no flags, applies to
    // that directory and is not passed on. Both are needed for the top level.
    auto acl = copySystemContainerACLWithNumACEs(2, true, true);
    if (!acl.ok()) {
        return acl;
    }
    if (auto added = createSystemUserACEInACL(*acl, kKqmTopLevelSecondACLPermissions, 0); !added.ok()) {
        return added.error();
    }
    return acl;
}

// Here a failure to set the ACL is returned, unlike in standardizeACLsAtURL, where it is logged.
// The code is kKqmErrorACLFailed even when opening the item was what failed; the errno survives
// only as text in the message.
Result<void> KqmFileManager::setTopLevelSystemContainerACLAtURL(const fs::path& url) {
    auto acl = copyTopLevelSystemContainerACL();
    if (!acl.ok()) {
        return acl.error();
    }
    auto item = fileops::openItemByTrustedPart(url);
    auto set = item.ok() ? fileops::setExtendedAclOf(item->get(), *acl, url) : Result<void>(item.error());
    if (!set.ok()) {
        return KQM_ERROR(kKqmErrorACLFailed, "Failed to set ACL on %@: %s", url.string(),
                         errnoText(static_cast<int>(set.error().code())));
    }
    return {};
}

// The root directory of a system container gets the top-level ACL and keeps its mode and owner.
// Other entries get the directory or file ACL, mode 0 and the nobody owner, apart from the skipped
// ones. Failures on single entries are logged only, so success means the walk was completed and
// not that each entry was changed.
Result<void> KqmFileManager::standardizeACLsAtURL(const fs::path& url, bool isSystemContainer) {
    // The three ACLs are built before the walk. A failed group lookup therefore stops the call
    // before any entry has been touched, and the lookup is not repeated for each entry.
    auto topLevel = copyTopLevelSystemContainerACL();
    if (!topLevel.ok()) {
        return topLevel.error();
    }
    auto directory = copySystemContainerACLWithNumACEs(1, true, false);
    if (!directory.ok()) {
        return directory.error();
    }
    auto file = copySystemContainerACLWithNumACEs(1, false, false);
    if (!file.ok()) {
        return file.error();
    }
    // Without a host id for nobody the walk still sets ACLs and modes and leaves out the change of
    // owner.
    const auto nobody = hostOwner(kKqmNobodyUserId, kKqmNobodyUserId);
    const char* function = __func__;
    return traverseDirectory(url, [&](const fileops::WalkEntry& entry) -> Result<void> {
        // A directory is handled on the way in, so its second appearance on the way out is
        // dropped. Metadata entries keep their own ACL, mode and owner.
        if (entry.kind == fileops::WalkKind::DirectoryPost || pathContainsMetadataFileName(entry.path)) {
            return {};
        }
        const std::string path = entry.path.string();
        const bool isDirectory = entry.kind == fileops::WalkKind::Directory;
        // All three conditions are needed: with isSystemContainer false the starting directory is
        // treated like any directory below it, and a starting item that is a plain file takes the
        // file ACL.
        const bool systemRoot = isSystemContainer && isDirectory && entry.level == 0;
        if (systemRoot) {
            if (auto set = fileops::setExtendedAclAt(entry.parentFd, entry.name, *topLevel); !set.ok()) {
                KQM_LOG_ERROR_IN(function, "Failed to set top level ACL on dir %s: %s", path,
                                 errnoText(static_cast<int>(set.error().code())));
            }
            return {};
        }
        if (auto set =
                fileops::setExtendedAclAt(entry.parentFd, entry.name, isDirectory ? *directory : *file);
            !set.ok()) {
            KQM_LOG_ERROR_IN(function, "Failed to set ACL on dir %s: %s", path,
                             errnoText(static_cast<int>(set.error().code())));
        }
        // Mode 0 grants nothing through the mode bits, which leaves access by other users to the
        // ACL set just before.
        if (auto chmodded = fileops::changeModeAt(entry.parentFd, entry.name, 0); !chmodded.ok()) {
            KQM_LOG_ERROR_IN(function, "Could not chmod %s: %s", path,
                             errnoText(static_cast<int>(chmodded.error().code())));
        }
        if (nobody) {
            if (auto chowned =
                    fileops::changeOwnerAt(entry.parentFd, entry.name, nobody->first, nobody->second);
                !chowned.ok()) {
                KQM_LOG_ERROR_IN(function, "Could not chown %s: %s", path,
                                 errnoText(static_cast<int>(chowned.error().code())));
            }
        }
        return {};
    });
}

Result<void> KqmFileManager::standardizeACLsForSystemContainerAtURL(const fs::path& url) {
    return standardizeACLsAtURL(url, true);
}

// Treats each listed item of dir as the root of a system container. Names that begin with a dot
// are not listed and so are not converted.
Result<void> KqmFileManager::standardizeAllSystemContainerACLsAtURL(const fs::path& dir) {
    auto items = urlsForItemsInDirectoryAtURL(dir);
    if (!items.ok()) {
        // A directory that does not exist holds no containers, so there is nothing to do and the
        // call succeeds.
        if (items.error().code() == ENOENT) {
            return {};
        }
        KQM_LOG_ERROR("Failed to get items at URL%@ : %@", dir.string(), items.error());
        return items.error();
    }
    if (items->empty()) {
        return {};
    }
    std::string names;
    for (const auto& item : *items) {
        names += (names.empty() ? "" : ", ") + item.string();
    }
    KQM_LOG_NOTICE("Potential containers requiring ACL migration: %@", names);
    Result<void> result;
    for (const auto& item : *items) {
        auto standardized = standardizeACLsForSystemContainerAtURL(item);
        if (!standardized.ok()) {
            KQM_LOG_ERROR("Failed to set system container ACL at %@: %@", item.string(),
                          standardized.error());
            // A failing item does not stop the others, and a later error replaces an earlier one.
            // If the first and third of three items fail, all three are tried and the third's
            // error is returned.
            result = standardized.error();
        }
    }
    return result;
}

namespace {

// One execute bit for anyone is enough to make a file executable for all: 0700 becomes 0755, while
// 0640 becomes 0644. Directories get 0755 whatever their old mode. Setuid, setgid and sticky bits
// are not carried over.
mode_t standardMode(const struct stat& st) {
    return (S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0) ? 0755 : 0644;
}

}  // namespace

Result<void> KqmFileManager::standardizeOwnershipAtURL(const fs::path& url, std::uint32_t uid,
                                                       std::uint32_t gid) {
    // Ids with no host counterpart end the call with EINVAL before anything is changed, whereas
    // createDirectoryAtURL just leaves the owner as it is in that case.
    const auto host = hostOwner(uid, gid);
    if (!host) {
        return KQM_POSIX_ERROR(EINVAL, "Could not chown %s: %s", url.string(), errnoText(EINVAL));
    }
    const char* function = __func__;
    auto walked = traverseDirectory(url, [&](const fileops::WalkEntry& entry) -> Result<void> {
        if (entry.kind == fileops::WalkKind::DirectoryPost || pathContainsMetadataFileName(entry.path)) {
            return {};
        }
        const std::string path = entry.path.string();
        // The status comes from the walk itself, so entries that already have the right user and
        // group cost no further call. The mode, by contrast, is set without comparing.
        if (entry.status.st_uid != host->first || entry.status.st_gid != host->second) {
            if (auto chowned = fileops::changeOwnerAt(entry.parentFd, entry.name, host->first, host->second);
                !chowned.ok()) {
                KQM_LOG_ERROR_IN(function, "Could not chown %s: %s", path,
                                 errnoText(static_cast<int>(chowned.error().code())));
            }
        }
        if (auto chmodded = fileops::changeModeAt(entry.parentFd, entry.name, standardMode(entry.status));
            !chmodded.ok()) {
            KQM_LOG_ERROR_IN(function, "Could not chmod %s: %s", path,
                             errnoText(static_cast<int>(chmodded.error().code())));
        }
        return {};
    });
    // From here on the root is handled once more on its own. The walk's result has not been looked
    // at yet, so this happens even when the walk failed part of the way; its error is returned at
    // the end, unless the root can't be examined, which is reported instead.
    const std::string path = url.string();
    // The root as an entry of the directory that holds it, reached without a link.
    auto entry = fileops::openParentByTrustedPart(url);
    struct stat st {};
    // The order of the two tests matters: the entry may be dereferenced only once it is known to
    // have been opened.
    if (!entry.ok() || ::fstatat(entry->parent.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // errno says something only if fstatat was reached; otherwise the code comes from the
        // failed open.
        const int e = entry.ok() ? errno : codeOf(entry.error());
        return KQM_POSIX_ERROR(e, "Could not stat %s: %s", path, errnoText(e));
    }
    if (!pathContainsMetadataFileName(url)) {
        if (st.st_uid != host->first) {
            if (auto chowned = fileops::changeOwnerAt(entry->parent.get(), entry->name, host->first, host->second);
                !chowned.ok()) {
                KQM_LOG_ERROR("Could not chown %s: %s", path,
                              errnoText(static_cast<int>(chowned.error().code())));
            }
        }
        if (auto chmodded = fileops::changeModeAt(entry->parent.get(), entry->name, standardMode(st));
            !chmodded.ok()) {
            KQM_LOG_ERROR("Could not chmod %s: %s", path,
                          errnoText(static_cast<int>(chmodded.error().code())));
        }
    }
    return walked;
}

// Returns full paths in the order the directory yields them, unsorted. Names that begin with a dot
// are left out, which covers "." and ".." as well as hidden files. A missing directory is returned
// as an error but not logged, because a caller such as standardizeAllSystemContainerACLsAtURL
// takes it as an ordinary case.
Result<std::vector<fs::path>> KqmFileManager::urlsForItemsInDirectoryAtURL(const fs::path& dir) {
    auto fd = fileops::openDirectoryByTrustedPart(dir);
    if (!fd.ok()) {
        const int e = codeOf(fd.error());
        if (e != ENOENT) {
            KQM_LOG_ERROR("opendir of %s failed: %s", dir.string(), errnoText(e));
        }
        return KQM_POSIX_ERROR(e, "_IterateDirectory for %@ returned %s", dir.string(), errnoText(e));
    }
    std::vector<fs::path> urls;
    std::vector<std::uint8_t> buffer(32768);
    for (;;) {
        auto n = fileops::readDirectoryEntries(fd->get(), buffer);
        if (!n.ok()) {
            const int e = codeOf(n.error());
            return KQM_POSIX_ERROR(e, "_IterateDirectory for %@ returned %s", dir.string(), errnoText(e));
        }
        // Zero bytes marks the end of the directory and is the only way out of the loop without an
        // error.
        if (*n == 0) {
            break;
        }
        // Only the first *n bytes belong to this batch; what lies behind them may be left over
        // from a longer one before.
        fileops::forEachDirectoryEntry(std::span<const std::uint8_t>(buffer.data(), *n),
                                       [&](const fileops::DirectoryEntry& entry) {
                                           if (entry.name.empty() || entry.name.front() == '.') {
                                               return;
                                           }
                                           // The name is copied into the path here, since the next
                                           // read overwrites the buffer it came from.
                                           urls.push_back(dir / std::string(entry.name));
                                       });
    }
    return urls;
}

namespace {

// Unknown is for a check that failed with something other than ENOENT, for example EACCES on the
// way to the item. It keeps "could not tell" apart from "is not there".
enum class Existence { Exists, Missing, Unknown };

Existence existenceOf(const fs::path& url) {
    // Most of the paths asked about have no link on the way at all: one resolution that refuses
    // every link then answers as the walk from the trusted part would. The walk is taken where a
    // link (of root's, say, which it may follow) or anything else stops that resolution.
    if (Result<bool> quick = fileops::itemExistsWithoutLinks(url); quick.ok()) {
        return *quick ? Existence::Exists : Existence::Missing;
    }
    int e = 0;
    // In this fallback a link as the last component counts as an item of its own: fstatat does not
    // follow it, so a link whose target is gone still exists.
    if (auto entry = fileops::openParentByTrustedPart(url); !entry.ok()) {
        e = codeOf(entry.error());
    } else if (struct stat st {}; ::fstatat(entry->parent.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        e = errno;
    } else {
        return Existence::Exists;
    }
    // Either step may give ENOENT, so an item whose parent directory is missing is itself reported
    // as missing.
    if (e == ENOENT) {
        return Existence::Missing;
    }
    KQM_LOG_ERROR("Failed to determine if %@ exists: %s", url.string(), errnoText(e));
    return Existence::Unknown;
}

}  // namespace

bool KqmFileManager::itemExistsAtURL(const fs::path& url) {
    return existenceOf(url) == Existence::Exists;
}

// Not the negation of itemExistsAtURL: when the check fails for another reason both return false.
// Code that acts on an item's absence should ask this method instead of negating the other one.
bool KqmFileManager::itemDoesNotExistAtURL(const fs::path& url) {
    return existenceOf(url) == Existence::Missing;
}

namespace {

// Shared by the path-based getter and setter, so both report a failed open alike. The caller owns
// the descriptor, which is closed when the UniqueFd goes out of scope.
Result<UniqueFd> openForProtectionClass(const fs::path& url) {
    auto fd = fileops::openItemByTrustedPart(url, O_RDONLY);
    if (!fd.ok()) {
        const int e = codeOf(fd.error());
        return KQM_POSIX_ERROR(e, "Failed to open %s : %s", url.string(), errnoText(e));
    }
    return fd;
}

}  // namespace

Result<std::int32_t> KqmFileManager::dataProtectionClassOfItemAtURL(const fs::path& url) {
    auto fd = openForProtectionClass(url);
    if (!fd.ok()) {
        return fd.error();
    }
    auto cls = fileops::protectionClass(fd->get());
    if (!cls.ok()) {
        const int e = codeOf(cls.error());
        return KQM_POSIX_ERROR(e, "Failed to getclass of file %s: %s", url.string(), errnoText(e));
    }
    return *cls;
}

namespace {

// `pathDescriptor`: `fd` is an O_PATH descriptor from openItemPathBeneath.
Result<void> setProtectionClassOfOpenItem(int fd, const fs::path& url, std::int32_t protectionClass,
                                          std::int32_t deviceLockState,
                                          const std::function<bool(std::int32_t)>& predicate,
                                          bool pathDescriptor = false) {
    // Without a predicate the class is set straight away and the current one is never read. With
    // one, the predicate is given the current class, and an answer of false ends the call as a
    // success with nothing changed.
    if (predicate) {
        // An O_PATH descriptor does not support operations such as fgetxattr, so the two kinds of
        // descriptor take separate platform calls, here for reading and below for writing. The
        // flag must match how fd was opened.
        auto current = pathDescriptor ? fileops::protectionClassOfPathDescriptor(fd) : fileops::protectionClass(fd);
        if (!current.ok()) {
            const int e = codeOf(current.error());
            return KQM_POSIX_ERROR_IN("setDataProtectionClassOfItemAtURL", e,
                                      "Failed to getclass of file %s: %s", url.string(), errnoText(e));
        }
        if (!predicate(*current)) {
            return {};
        }
    }
    auto set = pathDescriptor ? fileops::setProtectionClassOfPathDescriptor(fd, protectionClass, deviceLockState)
                              : fileops::setProtectionClass(fd, protectionClass, deviceLockState);
    if (!set.ok()) {
        const int e = codeOf(set.error());
        return KQM_POSIX_ERROR_IN("setDataProtectionClassOfItemAtURL", e,
                                  "Failed to setclass(%d) on file %s: %s", protectionClass, url.string(),
                                  errnoText(e));
    }
    return {};
}

}  // namespace

Result<void> KqmFileManager::setDataProtectionClassOfItemAtURL(
    const fs::path& url, std::int32_t protectionClass, const std::function<bool(std::int32_t)>& predicate) {
    auto fd = openForProtectionClass(url);
    if (!fd.ok()) {
        return fd.error();
    }
    // The lock state is read afresh on this path. setDataProtectionClassOfItemAt takes it as an
    // argument instead, so a caller with many entries can read it once.
    return setProtectionClassOfOpenItem(fd->get(), url, protectionClass,
                                        platform::KeyBag::TqbGetDeviceLockState(), predicate);
}

Result<void> KqmFileManager::setDataProtectionClassOfItemAt(
    int dirFd, const std::string& name, const fs::path& url, std::int32_t protectionClass,
    std::int32_t deviceLockState, const std::function<bool(std::int32_t)>& predicate, bool noneRecordedChanges) {
    // A walk's entry: a file or directory of it, named by a checked O_PATH descriptor and never
    // opened itself (a fifo or a device put there is not woken); its attribute is read and set
    // through that descriptor.
    auto fd = fileops::openItemPathBeneath(dirFd, name);
    if (!fd.ok()) {
        const int e = codeOf(fd.error());
        return KQM_POSIX_ERROR_IN("setDataProtectionClassOfItemAtURL", e, "Failed to open %s : %s",
                                  url.string(), errnoText(e));
    }
    // noneRecordedChanges states that the predicate would accept an item with no class recorded.
    // The class can then be set without reading first, provided none is there yet. With no
    // predicate there is no read to save, so the common path below does the work.
    if (predicate && noneRecordedChanges) {
        auto created = fileops::setProtectionClassOfPathDescriptor(fd->get(), protectionClass, deviceLockState, true);
        if (created.ok()) {
            (void)predicate(fileops::kNoProtectionClassRecorded);  // it said yes to none: its log line
            return {};
        }
        // EEXIST means that a class is already recorded, so the shortcut does not apply. The call
        // falls through to reading that class, asking the predicate about it and setting the new
        // one only if it agrees.
        if (codeOf(created.error()) != EEXIST) {
            return KQM_POSIX_ERROR_IN("setDataProtectionClassOfItemAtURL", codeOf(created.error()),
                                      "Failed to setclass(%d) on file %s: %s", protectionClass, url.string(),
                                      errnoText(codeOf(created.error())));
        }
    }
    return setProtectionClassOfOpenItem(fd->get(), url, protectionClass, deviceLockState, predicate, true);
}

// Writes one error-level line for each item found. It returns nothing, so trouble shows up in the
// log alone, and since the callback always answers true, an unreadable entry does not end the walk
// as it would in traverseDirectory.
void KqmFileManager::printDirectoryStructureAtURL(const fs::path& url) {
    const char* function = __func__;
    auto start = fileops::openParentByTrustedPart(url);
    if (!start.ok()) {
        KQM_LOG_ERROR("fts_open failed for %@ : %s", url.string(), errnoText(codeOf(start.error())));
        return;
    }
    auto walked = fileops::walkTreeAt(start->parent.get(), start->name, url, [function](const fileops::WalkEntry& entry) {
        using K = fileops::WalkKind;
        switch (entry.kind) {
            case K::Directory:
            case K::File:
            case K::Symlink:
            case K::DanglingSymlink:
            case K::Initial:
            case K::Default:
                KQM_LOG_ERROR_IN(function, "\tOrphaned File: %s", entry.path.string());
                break;
            // The directory was already logged on the way in; a line here would list it twice.
            case K::DirectoryPost:
                break;
            default:
                KQM_LOG_ERROR_IN(function, "FTS returned error for %s : %s", entry.path.string(),
                                 errnoText(entry.errnum));
                break;
        }
        return true;
    });
    if (!walked.ok()) {
        KQM_LOG_ERROR("fts_open failed for %@ : %s", url.string(), errnoText(codeOf(walked.error())));
    }
}

namespace {

// The container manager's lines: under the name of the function that writes them.
void logPathLine(platform::LogLevel level, std::string_view function, const std::string& line) {
    if (platform::Log::shouldLog(level)) {
        platform::Log::write(level, function, line);
    }
}

}  // namespace

// The plain number leaves no room for an error: what goes wrong during the count can reach a
// reader only through the lines handed to logPathLine.
std::uint64_t KqmFileManager::diskUsageForURL(const fs::path& url) {
    return fileops::diskUsage(url, logPathLine);
}

bool KqmFileManager::validateSymlink(std::optional<std::string_view> path, std::uint32_t startingDepth,
                                     std::uint32_t* endingDepth) {
    return fileops::validateSymlink(path, startingDepth, endingDepth);
}

// An empty result carries no reason with it, so callers have to treat it as a refusal and look to
// the log for details.
std::optional<fs::path> KqmFileManager::realPathForURLIfChildOfURL(const fs::path& suspiciousURL,
                                                                   const fs::path& baseURL) {
    return fileops::realPathIfChildOf(suspiciousURL, baseURL, logPathLine);
}

}  // namespace svx::containers
