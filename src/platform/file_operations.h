// File-system operations of the container manager's file gateway, on their Linux equivalents:
// directories made with exact modes, renames, recursive copies and removals, tree walks, bulk
// directory reads, the immutable attribute, and the extended ACLs and data-protection classes that
// the device keeps per file. Linux has neither of the last two: they are stored in `trusted.`
// extended attributes, which only a privileged process can write, so no user can forge them.
//
// Routines whose name ends in "ByPath" resolve their path by name, following links in its
// parents: they are for a caller acting on what no other user can change. What another user can
// change is reached through the descriptors of "acting beneath a trusted directory" below.
//
// Errors: kFileErrorDomain (file_util.h) with the errno value as code and the path in the info.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file_util.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::platform::fileops {

// An error of kFileErrorDomain for `errnum`, its description "<what>: <strerror>".
Error posixError(int errnum, const std::filesystem::path& path, std::string_view what);

// --- directories and names -------------------------------------------------------------------

// mkdir with exactly `mode`, whatever the umask. An existing item gives EEXIST and keeps its mode.
Result<void> makeDirectoryWithModeByPath(const std::filesystem::path& dir, mode_t mode);
// Makes `dir` and every missing parent with exactly `mode`. EEXIST when `dir` already existed (its
// mode is left as it was); ENOTDIR when something on the way is not a directory.
Result<void> makePathWithModeByPath(const std::filesystem::path& dir, mode_t mode);
// Makes `relative` (components without "..") below the existing directory `base`, each missing one
// with exactly `mode`, and with `owner` (host ids) gives the last one that owner: true when it has
// it (the ownership is not checked here, as for every directory the callers make). Every component
// is opened from its parent's descriptor and never through a link: a link or a non-directory on the
// way gives ENOTDIR, so what another user keeps below `base` cannot lead the work outside.
Result<bool> makeDirectoryBeneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                                  mode_t mode, std::optional<std::pair<uid_t, gid_t>> owner);
// A new directory "<parent>/<template>" whose trailing "XXXXXX" is replaced by a unique name, mode
// 0700.
Result<std::filesystem::path> makeTemporaryDirectoryByPath(const std::filesystem::path& parent,
                                                     std::string_view nameTemplate = "temp.XXXXXX");
Result<void> renameItemByPath(const std::filesystem::path& from, const std::filesystem::path& to);
// realpath(3): every component must exist.
Result<std::filesystem::path> realPath(const std::filesystem::path& path);
// The target of a symbolic link; EINVAL when `path` is no link.
Result<std::string> readLink(const std::filesystem::path& path);
// lstat(2).
Result<struct stat> statNoFollow(const std::filesystem::path& path);
// Owner and group (host ids), not following a final link.
Result<void> changeOwnerByPath(const std::filesystem::path& path, uid_t uid, gid_t gid);
// Exactly `mode`, not following a final link. A symbolic link's mode means nothing on Linux: it is
// left alone and the call succeeds.
Result<void> changeModeByPath(const std::filesystem::path& path, mode_t mode);
// The same for the entry `name` of the open directory `dirFd` (a walk's entry), checked and
// changed through one descriptor of the entry itself. A link's mode changes only where the kernel
// changes a link itself (fchmodat without following); elsewhere it is left and the call succeeds.
Result<void> changeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid);
Result<void> changeModeAt(int dirFd, const std::string& name, mode_t mode);

// --- acting beneath a trusted directory -------------------------------------------------------
//
// A program that runs with more rights than the owner of a path (root acting in a user's home)
// never resolves that path by name: between a check and the act the owner may swap any directory
// on the way for a link. It opens a directory only it can change (openTrustedDirectory), resolves
// everything below from that descriptor with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS, and RESOLVE_NO_XDEV where a move must stay on one file system), and checks
// and acts on the descriptors it got: a link anywhere on the way is refused (ELOOP), a path that
// would leave the directory too (EXDEV), and what was checked is what is changed.

// Opens the directory `dir` by name, a final link refused: for a directory whose parents only this
// program's user (or root) can change. Every path below it is then opened from the descriptor.
Result<qlm::UniqueFd> openTrustedDirectory(const std::filesystem::path& dir);

// The part of `path` below `base`, compared lexically ("." when they are the same); EXDEV when
// `path` does not lie in `base` or holds a ".." component.
Result<std::filesystem::path> pathBeneath(const std::filesystem::path& base, const std::filesystem::path& path);

// Opens `relative` beneath the open directory `dirFd` with open(2) `flags` (O_CLOEXEC and
// O_NOFOLLOW always added; `mode` for O_CREAT). No component may be a link (ELOOP), nor "..", nor
// absolute (EXDEV); with `sameFileSystem` none may be a mount point (EXDEV). A final link with
// O_PATH opens the link itself, which the caller recognises by fstat. An empty `relative` or "."
// opens the directory itself again with `flags`.
Result<qlm::UniqueFd> openBeneath(int dirFd, const std::filesystem::path& relative, int flags, mode_t mode = 0,
                                  bool sameFileSystem = false);
// The directory `relative` beneath `dirFd`, open for reading: good for fstat, fchown, fchmod,
// attributes and as the directory of the *at calls.
Result<qlm::UniqueFd> openDirectoryBeneath(int dirFd, const std::filesystem::path& relative,
                                           bool sameFileSystem = false);
// The same for `path` lying in the trusted directory `base` (openTrustedDirectory(base)).
Result<qlm::UniqueFd> openDirectoryBeneath(const std::filesystem::path& base, const std::filesystem::path& path,
                                           bool sameFileSystem = false);
// A regular file or directory beneath `dirFd`, opened with `accessFlags` (O_RDONLY, O_WRONLY or
// O_RDWR) and O_NONBLOCK only once its kind was checked on a descriptor of the very same item: a
// fifo, socket or device node is never opened (ENOTSUP), so none can block or wake a driver.
Result<qlm::UniqueFd> openItemBeneath(int dirFd, const std::filesystem::path& relative, int accessFlags = 0,
                                      bool sameFileSystem = false);
// An O_PATH descriptor of the regular file or directory `relative` beneath `dirFd`, checked as
// openItemBeneath checks it, without opening the item: for calls that only name it (its attributes).
Result<qlm::UniqueFd> openItemPathBeneath(int dirFd, const std::filesystem::path& relative,
                                          bool sameFileSystem = false);

// An entry of an open directory: for the calls that act on a name in a directory (mkdirat,
// renameat2, unlinkat, ...). `name` is a single component, never "." or "..".
struct EntryBeneath {
    qlm::UniqueFd parent;
    std::string name;
};
// The directory that holds the last component of `relative` beneath `dirFd` (opened as above),
// and that component; EINVAL for an empty path or one that ends in "." or "..".
Result<EntryBeneath> openParentBeneath(int dirFd, const std::filesystem::path& relative,
                                       bool sameFileSystem = false);
// The same for `path` lying in the trusted directory `base`; `path` may not be `base` itself.
Result<EntryBeneath> openParentBeneath(const std::filesystem::path& base, const std::filesystem::path& path,
                                       bool sameFileSystem = false);

// Operations on descriptors; `path` only names the item in an error.
Result<struct stat> statOf(int fd, const std::filesystem::path& path = {});
Result<void> changeOwnerOf(int fd, uid_t uid, gid_t gid, const std::filesystem::path& path = {});
Result<void> changeModeOf(int fd, mode_t mode, const std::filesystem::path& path = {});

// A directory `name` in the open directory `dirFd`, made with exactly `mode` when missing (an
// existing directory keeps its mode), then opened without following a link: the descriptor of
// what is there now, and whether this call made it. ENOTDIR (or ELOOP) when what is there is not
// a directory.
struct OpenedDirectory {
    qlm::UniqueFd fd;
    bool made = false;
};
Result<OpenedDirectory> makeDirectoryAt(int dirFd, const std::string& name, mode_t mode,
                                        const std::filesystem::path& path = {});
// Every missing component of `relative` beneath `dirFd` made as by makeDirectoryAt, none reached
// through a link: the last one's descriptor, and whether it was made.
Result<OpenedDirectory> makeDirectoriesBeneath(int dirFd, const std::filesystem::path& relative, mode_t mode);
// A new directory "<template>" (its trailing "XXXXXX" replaced by a unique name) in the open
// directory `dirFd`, mode 0700: its name and descriptor.
struct TemporaryDirectory {
    std::string name;
    qlm::UniqueFd fd;
};
Result<TemporaryDirectory> makeTemporaryDirectoryAt(int dirFd, std::string_view nameTemplate = "temp.XXXXXX",
                                                    const std::filesystem::path& path = {});

// Where no caller can name a trusted directory: the longest leading part of `path` that nobody
// but this process's user (or root) can change, open, and the rest. A directory counts as such
// while it is owned by root or this user and no one else may write it (or only with the sticky
// bit, which keeps others from moving what this user owns); the walk stops at the first component
// that is not, is missing, or is a link of anyone else (a link of root's or this user's is followed
// when it leads to such a directory). A relative `path` starts at the working directory.
struct TrustedPart {
    qlm::UniqueFd dir;
    std::filesystem::path rest;  // "." when the whole path is trusted
};
Result<TrustedPart> openTrustedPart(const std::filesystem::path& path);
// The operations above for a path resolved that way: its trusted part by name, the rest beneath it.
Result<qlm::UniqueFd> openDirectoryByTrustedPart(const std::filesystem::path& path, bool sameFileSystem = false);
Result<qlm::UniqueFd> openItemByTrustedPart(const std::filesystem::path& path, int accessFlags = 0);
Result<EntryBeneath> openParentByTrustedPart(const std::filesystem::path& path, bool sameFileSystem = false);
// Whether `path` names an item, found in one resolution that refuses a link anywhere before its
// last component (the last may be a link: that is the item): where no link lies on the way, the
// answer the trusted part and a resolution beneath it would give, for a fraction of the calls.
// ELOOP when a link lies on the way (the caller then takes the walk), EXDEV for a "..", other
// errors as openat2(2) gives them.
Result<bool> itemExistsWithoutLinks(const std::filesystem::path& path);
// Makes `path` and its missing parents as makeDirectoriesBeneath does.
Result<OpenedDirectory> makeDirectoriesByTrustedPart(const std::filesystem::path& path, mode_t mode);

// renameat2(2) with its flags (RENAME_NOREPLACE, RENAME_EXCHANGE; 0 for a plain rename).
Result<void> renameAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName,
                      unsigned flags = 0, const std::filesystem::path& path = {});
// unlinkat(2) of a file (or, with `directory`, an empty directory).
Result<void> removeAt(int dirFd, const std::string& name, bool directory, const std::filesystem::path& path = {});

// Replaces the entry `name` of the open directory `dirFd` with a regular file of `bytes` and
// exactly `mode`, so that a crash leaves the old or the new file: written under a fresh temporary
// name (O_EXCL, never through a link), synced, renamed over `name`, the directory synced.
Result<void> writeFileAtomicallyAt(int dirFd, const std::string& name, std::span<const std::uint8_t> bytes,
                                   mode_t mode, const std::filesystem::path& path = {});
// The whole regular file `name` of `dirFd` (never through a link, a fifo or device never opened);
// EFBIG when larger than `maxSize`.
Result<Value::Data> readFileAt(int dirFd, const std::string& name, std::size_t maxSize,
                               const std::filesystem::path& path = {});

// Extended attributes of the open item by their full Linux name ("system.posix_acl_access",
// "trusted.…", "user.…"). Reads give ENODATA when the item has none, ERANGE when larger than
// `maxSize`.
Result<void> setAttributeOf(int fd, const std::string& name, std::span<const std::uint8_t> value,
                            const std::filesystem::path& path = {});
Result<Value::Data> attributeOf(int fd, const std::string& name, std::size_t maxSize,
                                const std::filesystem::path& path = {});
// Removing one the item does not have is no failure.
Result<void> removeAttributeOf(int fd, const std::string& name, const std::filesystem::path& path = {});

// --- copy and removal ---------------------------------------------------------------------------

// Copies `from` to `to` recursively without following any link: regular files (data, holes kept),
// directories, symbolic links, fifos; each copy keeps the source's mode, owner and group (where
// this process may set them), times and extended attributes (ACLs and protection classes
// included). An existing directory at `to` is copied into; an existing file is replaced; a link at
// `to` is never followed. Device nodes and sockets are not copied (ENOTSUP).
Result<void> copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for the entry `fromName` of the open directory `fromDirFd`, copied as `toName` into
// `toDirFd`; `path` names the source in errors.
Result<void> copyTreeAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName,
                        const std::filesystem::path& path);

// Called for each item that could not be removed, with its path and the errno value; the removal
// goes on with the next item either way.
// The item is the entry `name` of the open directory `parentFd` (for the *At operations).
using RemoveErrorCallback =
    std::function<void(int parentFd, const std::string& name, const std::filesystem::path& item, int errnum)>;
// Removes `path` and, for a directory, everything in it, without following links and without
// leaving the device of `path`. An error only when `path` itself cannot be examined (ENOENT for a
// missing one); a failing item inside goes to `onError` (when empty, the first such error is the
// result).
Result<void> removeTree(const std::filesystem::path& path, const RemoveErrorCallback& onError);

// The same for the entry `name` of the open directory `parentFd`; `path` names it in errors and
// in the callback. The descriptors it holds do not grow with the depth of the tree.
Result<void> removeTreeAt(int parentFd, const std::string& name, const std::filesystem::path& path,
                          const RemoveErrorCallback& onError);

// --- walks and bulk reads ---------------------------------------------------------------------

// The kind of an entry of a walk (the values of the file-tree walk's information codes).
enum class WalkKind : int {
    Directory = 1,  // pre-order
    DirectoryCycle = 2,
    Default = 3,  // fifo, socket, device
    DirectoryUnreadable = 4,
    Dot = 5,
    DirectoryPost = 6,  // post-order
    Error = 7,
    File = 8,
    Initial = 9,
    StatFailed = 10,
    StatNotRequested = 11,
    Symlink = 12,
    DanglingSymlink = 13,
};

struct WalkEntry {
    std::filesystem::path path;
    WalkKind kind;
    int level;           // 0 for the root
    int errnum;          // for Error, StatFailed and DirectoryUnreadable
    struct stat status;  // lstat of the entry (zero where it failed)
    // The open directory that holds the entry, and its name there: for the *At operations, which
    // then act on this very entry whatever is renamed meanwhile. Valid during the visit.
    int parentFd;
    std::string name;
};

// Walks the tree under `root` physically (links are entries, never followed), without changing
// directory and without crossing devices (a directory of another device comes without its
// entries); directories come twice (pre- and post-order; one that cannot be read comes the second
// time as DirectoryUnreadable). Each directory is opened from its parent's descriptor, never
// through a link. The visitor returns false to stop. True when the walk reached its end, false
// when the visitor stopped it; an error when it could not start.
Result<bool> walkTree(const std::filesystem::path& root,
                      const std::function<bool(const WalkEntry&)>& visitor);

// The same for the entry `name` of the open directory `parentFd` (its entries' paths below `path`).
Result<bool> walkTreeAt(int parentFd, const std::string& name, const std::filesystem::path& path,
                        const std::function<bool(const WalkEntry&)>& visitor);

// Opens a directory for bulk reads without following a final link.
Result<qlm::UniqueFd> openDirectoryNoFollow(const std::filesystem::path& dir);

// One entry of a bulk directory read; `name` points into the caller's buffer.
struct DirectoryEntry {
    std::uint64_t inode;
    unsigned char type;  // DT_* value
    std::string_view name;
};
// Reads as many entries of the open directory as fit into `buffer` (getdents64); 0 at the end.
Result<std::size_t> readDirectoryEntries(int dirFd, std::span<std::uint8_t> buffer);
// Calls `fn` for every entry of the first `length` bytes a bulk read filled in.
void forEachDirectoryEntry(std::span<const std::uint8_t> bytes,
                           const std::function<void(const DirectoryEntry&)>& fn);

// What statx(2) reports of an entry of an open directory (`name` empty: the directory itself).
struct ItemStatus {
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::uint32_t linkCount = 0;
    mode_t mode = 0;
    std::uint64_t allocatedBytes = 0;  // blocks of 512 bytes actually allocated
    std::uint64_t size = 0;
};
Result<ItemStatus> statusAt(int dirFd, const std::string& name, bool followLinks = false);

// --- the immutable attribute ----------------------------------------------------------------

// Whether a regular file or directory carries the immutable attribute (links and other kinds
// never do: false).
Result<bool> isImmutable(const std::filesystem::path& path);
// Sets or clears it (changing it needs privileges: EPERM otherwise); ENOTSUP for a link or any
// kind but a regular file or directory. The item's other attributes stay as they are.
Result<void> setImmutableByPath(const std::filesystem::path& path, bool immutable);
Result<bool> isImmutableAt(int dirFd, const std::string& name);
Result<void> setImmutableAt(int dirFd, const std::string& name, bool immutable);

// --- extended ACLs and protection classes (trusted. attributes) -------------------------------

// One entry of an extended ACL. Bit meanings are the device's (see KqmFileManager).
struct AclEntry {
    std::uint32_t tag = 0;  // 1: extended allow
    UUID qualifier;         // the UUID of the user or group it is about
    std::uint32_t permissions = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const AclEntry&, const AclEntry&) = default;
};
inline constexpr std::uint32_t kAclTagExtendedAllow = 1;
struct Acl {
    std::vector<AclEntry> entries;
    friend bool operator==(const Acl&, const Acl&) = default;
};
// Most entries an ACL may hold, written or read.
inline constexpr std::size_t kMaxAclEntries = 128;

// The UUID the membership service gives the group named `name` (a device group of
// device_users.h, or a host group): ENOENT when there is none.
Result<UUID> groupUUID(std::string_view name);

// Sets the extended ACL of `path` (not following a final link; a link itself is left alone); an
// ACL of no entries removes it. The kernel enforces it: it is also written as the item's POSIX
// access and default lists (file_operations/posix_acl.h), and a mode change through this file
// keeps what those lists grant.
Result<void> setExtendedAclByPath(const std::filesystem::path& path, const Acl& acl);
Result<void> setExtendedAclAt(int dirFd, const std::string& name, const Acl& acl);
// The extended ACL, exactly as set; nothing when none is. A stored ACL that is not well formed gives
// EINVAL.
Result<std::optional<Acl>> extendedAcl(const std::filesystem::path& path);
// The same for an open item (a regular file or directory opened beneath its trusted directory).
Result<void> setExtendedAclOf(int fd, const Acl& acl, const std::filesystem::path& path = {});
Result<std::optional<Acl>> extendedAclOf(int fd, const std::filesystem::path& path = {});

// The protection class recorded for an open file or directory (kNoProtectionClassRecorded when
// none was ever set), and setting it. While the key bag says locked (key_bag.h), giving an item
// class 1 or 2, or changing one of those classes, fails with EPERM, as on the device.
inline constexpr std::int32_t kNoProtectionClassRecorded = 0;
Result<std::int32_t> protectionClass(int fd);
Result<void> setProtectionClass(int fd, std::int32_t protectionClass);
// The same with a lock state the caller read (KeyBag::TqbGetDeviceLockState()): a walk that
// changes many items reads it once, not once per item.
Result<void> setProtectionClass(int fd, std::int32_t protectionClass, std::int32_t deviceLockState);
// The same for a descriptor from openItemPathBeneath: the item itself is never opened. With
// `onlyWhereNone` the class is set only on an item that has none recorded (EEXIST otherwise), so
// that one call both checks and sets where most items of a walk have none yet.
Result<std::int32_t> protectionClassOfPathDescriptor(int pathFd);
Result<void> setProtectionClassOfPathDescriptor(int pathFd, std::int32_t protectionClass,
                                                std::int32_t deviceLockState, bool onlyWhereNone = false);

// --- extended attributes of an item ----------------------------------------------------------

// An extended attribute of the item itself, never of a final link's target. `name` is the device's
// name ("com.orvale.…"); on Linux it lives in the "user." namespace, which a link cannot carry
// (ENOTSUP / EPERM there). Writes replace the whole value.
Result<void> setItemAttributeByPath(const std::filesystem::path& path, std::string_view name,
                              std::span<const std::uint8_t> value);
// The value, at most `maxSize` bytes (ERANGE when larger); ENODATA when the item has none.
Result<Value::Data> itemAttribute(const std::filesystem::path& path, std::string_view name,
                                  std::size_t maxSize);

// --- named semaphores -------------------------------------------------------------------------

// Named semaphores live until the machine restarts. Names are qualified by the runtime directory
// (roots.h), so that systems with different roots on one machine keep theirs apart.
std::string qualifiedSemaphoreName(std::string_view name);
// Creates the semaphore (value 0, mode 0600); EEXIST when it exists already.
Result<void> createNamedSemaphore(std::string_view name);
Result<bool> namedSemaphoreExists(std::string_view name);
// Removing a missing one gives ENOENT.
Result<void> removeNamedSemaphore(std::string_view name);

}  // namespace svx::platform::fileops
