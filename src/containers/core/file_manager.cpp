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
#include "platform/device_users.h"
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
    const auto& users = platform::DeviceUsers::shared();
    auto uid = users.hostUid(deviceUid);
    auto gid = users.hostGid(deviceGid);
    if (!uid || !gid) {
        return std::nullopt;
    }
    return std::make_pair(*uid, *gid);
}

bool pathContainsMetadataFileName(const fs::path& path) {
    return path.native().find(kKqmMetadataFileName) != std::string::npos;
}

const char* errnoText(int errnum) {
    return std::strerror(errnum);
}

// The number of the ENOENT-like error a platform call failed with.
int codeOf(const Error& error) {
    return static_cast<int>(error.code());
}

}  // namespace

KqmFileManager& KqmFileManager::defaultManager() {
    static KqmFileManager* shared = new KqmFileManager();
    return *shared;
}

Result<void> KqmFileManager::createDirectoryAtURL(const fs::path& url, bool withIntermediateDirectories,
                                                  mode_t mode, std::uint32_t owner,
                                                  std::int32_t protectionClass) {
    const std::string path = url.string();
    if (withIntermediateDirectories) {
        auto made = fileops::makePathWithMode(url, mode);
        if (!made.ok() && codeOf(made.error()) != EEXIST) {
            const int e = codeOf(made.error());
            return KQM_POSIX_ERROR(e, "mkpath_np of %s failed: %s", path, errnoText(e));
        }
    } else {
        auto made = fileops::makeDirectoryWithMode(url, mode);
        if (!made.ok() && codeOf(made.error()) != EEXIST) {
            const int e = codeOf(made.error());
            return KQM_POSIX_ERROR(e, "mkdir of %s failed: %s", path, errnoText(e));
        }
    }
    if (protectionClass != -1) {
        auto dir = fileops::openDirectoryNoFollow(url);
        if (!dir.ok()) {
            const int e = codeOf(dir.error());
            return KQM_POSIX_ERROR(e, "opendir of %s failed: %s", path, errnoText(e));
        }
        if (auto set = fileops::setProtectionClass(dir->get(), protectionClass); !set.ok()) {
            const int e = codeOf(set.error());
            return KQM_POSIX_ERROR(e, "Failed to setclass(%d) on directory %s: %s", protectionClass, path,
                                   errnoText(e));
        }
    }
    if (owner != 0) {
        // Not checked, as on the device: a directory that keeps its owner fails later, where used.
        if (auto host = hostOwner(owner, owner)) {
            (void)fileops::changeOwner(url, host->first, host->second);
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

namespace {

// For the if-exists forms: success doing nothing when the source is missing, the examination's
// failure, or nothing when the source is there to work on.
std::optional<Result<void>> outcomeForMissingSource(const fs::path& from) {
    auto st = fileops::statNoFollow(from);
    if (st.ok()) {
        return std::nullopt;
    }
    const int e = codeOf(st.error());
    if (e == ENOENT) {
        return Result<void>();
    }
    return Result<void>(KQM_POSIX_ERROR(e, "stat of %@ failed: %s", from.string(), errnoText(e)));
}

}  // namespace

Result<void> KqmFileManager::copyItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing) {
    if (!failIfSrcMissing) {
        if (auto outcome = outcomeForMissingSource(from)) {
            return *outcome;
        }
    }
    if (auto copied = fileops::copyTree(from, to); !copied.ok()) {
        const int e = codeOf(copied.error());
        return KQM_POSIX_ERROR(e, "copyfile of %@ to %@ failed: %s", from.string(), to.string(),
                               errnoText(e));
    }
    return {};
}

Result<void> KqmFileManager::moveItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing) {
    if (!failIfSrcMissing) {
        if (auto outcome = outcomeForMissingSource(from)) {
            return *outcome;
        }
    }
    auto renamed = fileops::renameItem(from, to);
    if (renamed.ok()) {
        return {};
    }
    const int e = codeOf(renamed.error());
    if (e == EXDEV) {
        if (auto copied = copyItem(from, to, true); !copied.ok()) {
            return copied;
        }
        if (auto removed = removeItemAtURL(from); !removed.ok()) {
            KQM_LOG_ERROR("Failed to remove source %@ : %s", from.string(),
                          errnoText(static_cast<int>(removed.error().code())));
        }
        return {};
    }
    return KQM_POSIX_ERROR(e, "rename of %@ to %@ failed: %s", from.string(), to.string(), errnoText(e));
}

namespace {

// Called for each item the removal could not remove; the removal goes on. A user-immutable file
// is why root could not remove it: the flag goes and the file with it.
void removefileErrorCallback(const fs::path& item, int errnum, int* context) {
    const std::string path = item.string();
    if (errnum == ENOENT) {
        return;
    }
    KQM_LOG_ERROR("removefile hit error for %s : %s", path, errnoText(errnum));
    if (errnum == EPERM) {
        auto st = fileops::statNoFollow(item);
        if (!st.ok()) {
            KQM_LOG_ERROR("Failed to stat %s before unsetting UF_IMMUTABLE: %s", path,
                          errnoText(static_cast<int>(st.error().code())));
        } else {
            auto immutable = fileops::isImmutable(item);
            if (immutable.ok() && *immutable) {
                if (auto cleared = fileops::setImmutable(item, false); !cleared.ok()) {
                    KQM_LOG_ERROR("Failed to lchflags %s: %s", path,
                                  errnoText(static_cast<int>(cleared.error().code())));
                } else {
                    KQM_LOG_NOTICE("Unset UF_IMMUTABLE on %s", path);
                    const int unlinked =
                        S_ISDIR(st->st_mode) ? ::rmdir(item.c_str()) : ::unlink(item.c_str());
                    if (unlinked == 0) {
                        return;
                    }
                    KQM_LOG_ERROR("unlink of %s failed: %s", path, errnoText(errno));
                }
            }
        }
    }
    if (*context == 0) {
        *context = errnum;
    }
}

}  // namespace

Result<void> KqmFileManager::removeItemAtURL(const fs::path& url) {
    if (url.empty()) {
        return KQM_ERROR(kKqmErrorReplaceStagingFailed, "nil url passed to -removeItemAtURL:error:");
    }
    int context = 0;
    auto removed = fileops::removeTree(url, [&context](const fs::path& item, int errnum) {
        removefileErrorCallback(item, errnum, &context);
    });
    if (!removed.ok() && codeOf(removed.error()) != ENOENT) {
        const int e = codeOf(removed.error());
        return KQM_POSIX_ERROR(e, "removefile of %@ failed: %s", url.string(), errnoText(e));
    }
    if (context != 0 && context != ENOENT) {
        return KQM_POSIX_ERROR(context, "removefile of %@ failed: %s", url.string(), errnoText(context));
    }
    return {};
}

Result<fs::path> KqmFileManager::createTemporaryDirectoryInDirectoryURL(const fs::path& dir,
                                                                        std::uint32_t owner) {
    auto made = fileops::makeTemporaryDirectory(dir, "temp.XXXXXX");
    if (!made.ok()) {
        const int e = codeOf(made.error());
        return KQM_POSIX_ERROR(e, "Failed to create temp dir at path %s : %s", dir.string(), errnoText(e));
    }
    if (owner != 0) {
        if (auto host = hostOwner(owner, owner)) {
            (void)fileops::changeOwner(*made, host->first, host->second);
        }
    }
    return *made;
}

Result<void> KqmFileManager::traverseDirectory(const fs::path& root, const TraversalVisitor& visitor) {
    std::optional<Error> failure;
    auto walked = fileops::walkTree(root, [&](const fileops::WalkEntry& entry) {
        if (entry.kind == fileops::WalkKind::Error || entry.kind == fileops::WalkKind::StatFailed) {
            failure = KQM_POSIX_ERROR(entry.errnum, "Error for path %s: %s", root.string(),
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
        if (failure) {
            return *failure;
        }
        const int e = codeOf(walked.error());
        const std::string what = walked.error().localizedDescription();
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

Result<void> KqmFileManager::createSystemUserACEInACL(fileops::Acl& acl, std::uint32_t permissions,
                                                      std::uint32_t flags) {
    if (acl.entries.size() >= fileops::kMaxAclEntries) {
        return KQM_ERROR(kKqmErrorACLFailed, "acl_create_entry() failed: %s", errnoText(ENOMEM));
    }
    fileops::AclEntry entry;
    auto group = fileops::groupUUID(kKqmSystemUsersGroupName);
    if (!group.ok()) {
        return KQM_ERROR(kKqmErrorACLFailed, "mbr_identifier_to_uuid() failed: %s",
                         errnoText(static_cast<int>(group.error().code())));
    }
    entry.permissions |= permissions;
    entry.flags |= flags;
    entry.tag = fileops::kAclTagExtendedAllow;
    entry.qualifier = *group;
    acl.entries.push_back(entry);
    return {};
}

Result<fileops::Acl> KqmFileManager::copySystemContainerACLWithNumACEs(int numACEs, bool isDir,
                                                                       bool inheritOnly) {
    if (numACEs < 0 || static_cast<std::size_t>(numACEs) > fileops::kMaxAclEntries) {
        return KQM_ERROR(kKqmErrorACLFailed, "acl_init() failed: %s", errnoText(EINVAL));
    }
    fileops::Acl acl;
    acl.entries.reserve(static_cast<std::size_t>(numACEs));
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
    auto acl = copySystemContainerACLWithNumACEs(2, true, true);
    if (!acl.ok()) {
        return acl;
    }
    if (auto added = createSystemUserACEInACL(*acl, kKqmTopLevelSecondACLPermissions, 0); !added.ok()) {
        return added.error();
    }
    return acl;
}

Result<void> KqmFileManager::setTopLevelSystemContainerACLAtURL(const fs::path& url) {
    auto acl = copyTopLevelSystemContainerACL();
    if (!acl.ok()) {
        return acl.error();
    }
    if (auto set = fileops::setExtendedAcl(url, *acl); !set.ok()) {
        return KQM_ERROR(kKqmErrorACLFailed, "Failed to set ACL on %@: %s", url.string(),
                         errnoText(static_cast<int>(set.error().code())));
    }
    return {};
}

Result<void> KqmFileManager::standardizeACLsAtURL(const fs::path& url, bool isSystemContainer) {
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
    const auto nobody = hostOwner(kKqmNobodyUserId, kKqmNobodyUserId);
    return traverseDirectory(url, [&](const fileops::WalkEntry& entry) -> Result<void> {
        if (entry.kind == fileops::WalkKind::DirectoryPost || pathContainsMetadataFileName(entry.path)) {
            return {};
        }
        const std::string path = entry.path.string();
        const bool isDirectory = entry.kind == fileops::WalkKind::Directory;
        const bool systemRoot = isSystemContainer && isDirectory && entry.level == 0;
        if (systemRoot) {
            if (auto set = fileops::setExtendedAcl(entry.path, *topLevel); !set.ok()) {
                KQM_LOG_ERROR("Failed to set top level ACL on dir %s: %s", path,
                              errnoText(static_cast<int>(set.error().code())));
            }
            return {};
        }
        if (auto set = fileops::setExtendedAcl(entry.path, isDirectory ? *directory : *file); !set.ok()) {
            KQM_LOG_ERROR("Failed to set ACL on dir %s: %s", path,
                          errnoText(static_cast<int>(set.error().code())));
        }
        if (auto chmodded = fileops::changeMode(entry.path, 0); !chmodded.ok()) {
            KQM_LOG_ERROR("Could not chmod %s: %s", path,
                          errnoText(static_cast<int>(chmodded.error().code())));
        }
        if (nobody) {
            if (auto chowned = fileops::changeOwner(entry.path, nobody->first, nobody->second);
                !chowned.ok()) {
                KQM_LOG_ERROR("Could not chown %s: %s", path,
                              errnoText(static_cast<int>(chowned.error().code())));
            }
        }
        return {};
    });
}

Result<void> KqmFileManager::standardizeACLsForSystemContainerAtURL(const fs::path& url) {
    return standardizeACLsAtURL(url, true);
}

Result<void> KqmFileManager::standardizeAllSystemContainerACLsAtURL(const fs::path& dir) {
    auto items = urlsForItemsInDirectoryAtURL(dir);
    if (!items.ok()) {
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
            result = standardized.error();
        }
    }
    return result;
}

namespace {

mode_t standardMode(const struct stat& st) {
    return (S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0) ? 0755 : 0644;
}

}  // namespace

Result<void> KqmFileManager::standardizeOwnershipAtURL(const fs::path& url, std::uint32_t uid,
                                                       std::uint32_t gid) {
    const auto host = hostOwner(uid, gid);
    if (!host) {
        return KQM_POSIX_ERROR(EINVAL, "Could not chown %s: %s", url.string(), errnoText(EINVAL));
    }
    auto walked = traverseDirectory(url, [&](const fileops::WalkEntry& entry) -> Result<void> {
        if (entry.level == 0 || entry.kind == fileops::WalkKind::DirectoryPost ||
            pathContainsMetadataFileName(entry.path)) {
            return {};
        }
        const std::string path = entry.path.string();
        if (entry.status.st_uid != host->first || entry.status.st_gid != host->second) {
            if (auto chowned = fileops::changeOwner(entry.path, host->first, host->second); !chowned.ok()) {
                KQM_LOG_ERROR("Could not chown %s: %s", path,
                              errnoText(static_cast<int>(chowned.error().code())));
            }
        }
        if (auto chmodded = fileops::changeMode(entry.path, standardMode(entry.status)); !chmodded.ok()) {
            KQM_LOG_ERROR("Could not chmod %s: %s", path,
                          errnoText(static_cast<int>(chmodded.error().code())));
        }
        return {};
    });
    const std::string path = url.string();
    auto st = fileops::statNoFollow(url);
    if (!st.ok()) {
        const int e = codeOf(st.error());
        return KQM_POSIX_ERROR(e, "Could not stat %s: %s", path, errnoText(e));
    }
    if (!pathContainsMetadataFileName(url)) {
        if (st->st_uid != host->first) {
            if (auto chowned = fileops::changeOwner(url, host->first, host->second); !chowned.ok()) {
                KQM_LOG_ERROR("Could not chown %s: %s", path,
                              errnoText(static_cast<int>(chowned.error().code())));
            }
        }
        if (auto chmodded = fileops::changeMode(url, standardMode(*st)); !chmodded.ok()) {
            KQM_LOG_ERROR("Could not chmod %s: %s", path,
                          errnoText(static_cast<int>(chmodded.error().code())));
        }
    }
    return walked;
}

Result<std::vector<fs::path>> KqmFileManager::urlsForItemsInDirectoryAtURL(const fs::path& dir) {
    auto fd = fileops::openDirectoryNoFollow(dir);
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
        if (*n == 0) {
            break;
        }
        fileops::forEachDirectoryEntry(std::span<const std::uint8_t>(buffer.data(), *n),
                                       [&](const fileops::DirectoryEntry& entry) {
                                           if (entry.name.empty() || entry.name.front() == '.') {
                                               return;
                                           }
                                           urls.push_back(dir / std::string(entry.name));
                                       });
    }
    return urls;
}

namespace {

enum class Existence { Exists, Missing, Unknown };

Existence existenceOf(const fs::path& url) {
    auto st = fileops::statNoFollow(url);
    if (st.ok()) {
        return Existence::Exists;
    }
    if (st.error().code() == ENOENT) {
        return Existence::Missing;
    }
    KQM_LOG_ERROR("Failed to determine if %@ exists: %s", url.string(), errnoText(codeOf(st.error())));
    return Existence::Unknown;
}

}  // namespace

bool KqmFileManager::itemExistsAtURL(const fs::path& url) {
    return existenceOf(url) == Existence::Exists;
}

bool KqmFileManager::itemDoesNotExistAtURL(const fs::path& url) {
    return existenceOf(url) == Existence::Missing;
}

namespace {

Result<UniqueFd> openForProtectionClass(const fs::path& url) {
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int e = errno;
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

Result<void> KqmFileManager::setDataProtectionClassOfItemAtURL(
    const fs::path& url, std::int32_t protectionClass, const std::function<bool(std::int32_t)>& predicate) {
    auto fd = openForProtectionClass(url);
    if (!fd.ok()) {
        return fd.error();
    }
    if (predicate) {
        auto current = fileops::protectionClass(fd->get());
        if (!current.ok()) {
            const int e = codeOf(current.error());
            return KQM_POSIX_ERROR(e, "Failed to getclass of file %s: %s", url.string(), errnoText(e));
        }
        if (!predicate(*current)) {
            return {};
        }
    }
    if (auto set = fileops::setProtectionClass(fd->get(), protectionClass); !set.ok()) {
        const int e = codeOf(set.error());
        return KQM_POSIX_ERROR(e, "Failed to setclass(%d) on file %s: %s", protectionClass, url.string(),
                               errnoText(e));
    }
    return {};
}

void KqmFileManager::printDirectoryStructureAtURL(const fs::path& url) {
    auto walked = fileops::walkTree(url, [](const fileops::WalkEntry& entry) {
        using K = fileops::WalkKind;
        switch (entry.kind) {
            case K::Directory:
            case K::File:
            case K::Symlink:
            case K::DanglingSymlink:
            case K::Initial:
            case K::Default:
                KQM_LOG_ERROR("\tOrphaned File: %s", entry.path.string());
                break;
            case K::DirectoryPost:
                break;
            default:
                KQM_LOG_ERROR("FTS returned error for %s : %s", entry.path.string(), errnoText(entry.errnum));
                break;
        }
        return true;
    });
    if (!walked.ok()) {
        KQM_LOG_ERROR("fts_open failed for %@ : %s", url.string(), errnoText(codeOf(walked.error())));
    }
}

std::uint64_t KqmFileManager::diskUsageForURL(const fs::path& url) {
    if (url.empty()) {
        KQM_LOG_ERROR("Failed to get path to url %@", url.string());
        return 0;
    }
    std::deque<fs::path> work{url};
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // device and file id of linked files
    std::vector<std::uint8_t> buffer(32768);
    std::uint64_t total = 0;
    while (!work.empty()) {
        const fs::path dir = std::move(work.front());
        work.pop_front();
        auto fd = fileops::openDirectoryNoFollow(dir);
        if (!fd.ok()) {
            KQM_LOG_ERROR("Failed to open directory %@ : %s", dir.string(), errnoText(codeOf(fd.error())));
            continue;
        }
        std::uint64_t index = 0;
        for (;;) {
            auto n = fileops::readDirectoryEntries(fd->get(), buffer);
            if (!n.ok()) {
                KQM_LOG_ERROR("getattrlistbulk on entry %llu in %@ returned error %s", index, dir.string(),
                              errnoText(codeOf(n.error())));
                break;
            }
            if (*n == 0) {
                break;
            }
            fileops::forEachDirectoryEntry(
                std::span<const std::uint8_t>(buffer.data(), *n), [&](const fileops::DirectoryEntry& entry) {
                    if (entry.name == "." || entry.name == "..") {
                        return;
                    }
                    const std::uint64_t entryIndex = index++;
                    const std::string name(entry.name);
                    auto status = fileops::statusAt(fd->get(), name);
                    if (!status.ok()) {
                        KQM_LOG_ERROR("Got error %s while processing entry %llu in %@",
                                      errnoText(codeOf(status.error())), entryIndex, dir.string());
                        return;
                    }
                    if (S_ISDIR(status->mode)) {
                        work.push_back(dir / name);
                        return;
                    }
                    if (status->linkCount == 1) {
                        total += status->allocatedBytes;
                        return;
                    }
                    if (!seen.insert({status->device, status->inode}).second) {
                        KQM_LOG_DEBUG("Skipping hardlinked file at %@/%s", dir.string(), name);
                        return;
                    }
                    total += status->allocatedBytes;
                });
        }
    }
    return total;
}

bool KqmFileManager::validateSymlink(std::optional<std::string_view> path, std::uint32_t startingDepth,
                                     std::uint32_t* endingDepth) {
    if (!path) {
        return false;
    }
    std::int64_t depth = startingDepth;
    std::size_t pos = 0;
    const std::string_view p = *path;
    while (pos <= p.size()) {
        std::size_t end = p.find('/', pos);
        if (end == std::string_view::npos) {
            end = p.size();
        }
        const std::string_view component = p.substr(pos, end - pos);
        if (component == "..") {
            --depth;
            if (depth < static_cast<std::int64_t>(startingDepth)) {
                return false;
            }
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        pos = end + 1;
    }
    if (endingDepth) {
        *endingDepth = static_cast<std::uint32_t>(depth);
    }
    return true;
}

std::optional<fs::path> KqmFileManager::realPathForURLAllowNonExistentPathComponents(const fs::path& url,
                                                                                     bool allowNonExistent) {
    auto real = fileops::realPath(url);
    if (real.ok()) {
        return *real;
    }
    const int e = codeOf(real.error());
    if (e == ENOENT && allowNonExistent) {
        return realPathWhatExistsInPath(url.string());
    }
    KQM_LOG_ERROR("Failed to realpath %s : %s at %s", url.string(), errnoText(e), url.string());
    return std::nullopt;
}

namespace {

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') {
        out.emplace_back("/");
    }
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > pos) {
            out.emplace_back(path.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return out;
}

fs::path join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    fs::path out;
    for (std::size_t i = from; i < to; ++i) {
        out /= parts[i];
    }
    return out;
}

std::string stripPrivate(std::string path) {
    if (path.rfind("/private/", 0) == 0) {
        path.erase(0, std::strlen("/private"));
    }
    return path;
}

}  // namespace

std::optional<fs::path> KqmFileManager::realPathWhatExistsInPath(const std::string& path) {
    const auto parts = components(path);
    if (parts.size() <= 1) {
        return std::nullopt;
    }
    for (std::size_t n = parts.size(); n >= 2; --n) {
        const fs::path prefix = join(parts, 0, n);
        auto real = fileops::realPath(prefix);
        if (!real.ok()) {
            continue;
        }
        const fs::path rest = join(parts, n, parts.size());
        KQM_LOG_DEBUG("Realpathed %@ ; appending non-existing components %@", real->string(), rest.string());
        return rest.empty() ? *real : *real / rest;
    }
    return std::nullopt;
}

std::optional<fs::path> KqmFileManager::realPathForURLIfChildOfURL(const fs::path& suspiciousURL,
                                                                   const fs::path& baseURL) {
    if (suspiciousURL.empty() || baseURL.empty()) {
        KQM_LOG_ERROR("The base path %@ and/or suspicious path %@ were nil", baseURL.string(),
                      suspiciousURL.string());
        return std::nullopt;
    }
    const std::string base = stripPrivate(baseURL.string());
    const std::string suspicious = stripPrivate(suspiciousURL.string());
    if (suspicious.rfind(base, 0) != 0) {
        KQM_LOG_ERROR("supiscious path %@ does not contain base path %@ as a prefix", suspicious, base);
        return std::nullopt;
    }
    if (containsDotDotPathComponents(suspicious)) {
        KQM_LOG_ERROR("The suspicious path %@ contains '..' paths, which are invalid", suspicious);
        return std::nullopt;
    }
    bool isLink = false;
    auto link = fileops::readLink(suspicious);
    if (link.ok()) {
        isLink = true;
        if (!link->empty() && link->front() == '/') {
            KQM_LOG_ERROR("Rejecting %@ -> %s, as absolute symlinks are not allowed", suspicious, *link);
            return std::nullopt;
        }
        std::uint32_t baseDepth = 0;
        if (!validateSymlink(std::string_view(base), 0, &baseDepth)) {
            KQM_LOG_ERROR("Failed to retrieve depth of %@", base);
            return std::nullopt;
        }
        // The link's target as seen from the base: the directory holding the link, then the text.
        std::string relative = suspicious.substr(base.size());
        const std::size_t slash = relative.rfind('/');
        relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        const std::string target = relative + "/" + *link;
        if (!validateSymlink(std::string_view(target), baseDepth, nullptr)) {
            KQM_LOG_ERROR("Rejecting %@ -> %@, as it is points outside or to the base %@", suspicious, target,
                          base);
            return std::nullopt;
        }
    } else if (link.error().code() != EINVAL && link.error().code() != ENOENT) {
        KQM_LOG_ERROR("Readlink failed: %s", errnoText(codeOf(link.error())));
        return std::nullopt;
    }
    auto realBase = realPathForURLAllowNonExistentPathComponents(base, false);
    if (!realBase) {
        KQM_LOG_ERROR("Failed to retrieve realpath for base path %@ ", base);
        return std::nullopt;
    }
    auto realSuspicious = realPathForURLAllowNonExistentPathComponents(suspicious, true);
    if (!realSuspicious) {
        KQM_LOG_ERROR("Failed to retrieve realpath for suspicious path %@", suspicious);
        return std::nullopt;
    }
    if (isLink) {
        return realSuspicious;
    }
    auto baseParts = components(realBase->string());
    auto suspiciousParts = components(realSuspicious->string());
    if (baseParts.size() <= 1 || suspiciousParts.size() <= 1) {
        KQM_LOG_ERROR(
            "Rejecting %@ with base %@ because real component counts don't make sense (reals %@ ; %@)",
            suspicious, base, realSuspicious->string(), realBase->string());
        return std::nullopt;
    }
    const auto firstReal = [](const std::vector<std::string>& parts) -> std::size_t {
        return parts.size() > 1 && parts[1] == "private" ? 2 : 1;
    };
    const std::size_t b0 = firstReal(baseParts);
    const std::size_t s0 = firstReal(suspiciousParts);
    if (baseParts.size() - b0 > suspiciousParts.size() - s0) {
        KQM_LOG_ERROR(
            "Rejecting %@ with base %@ because base component count is greater than child component count "
            "(reals %@ ; %@)",
            suspicious, base, realSuspicious->string(), realBase->string());
        return std::nullopt;
    }
    for (std::size_t i = 0; b0 + i < baseParts.size(); ++i) {
        if (baseParts[b0 + i] != suspiciousParts[s0 + i]) {
            KQM_LOG_ERROR("Rejecting %@ with base %@ (reals %@ ; %@) because components diverge at %@ != %@",
                          suspicious, base, realSuspicious->string(), realBase->string(),
                          suspiciousParts[s0 + i], baseParts[b0 + i]);
            return std::nullopt;
        }
    }
    return realSuspicious;
}

}  // namespace svx::containers
