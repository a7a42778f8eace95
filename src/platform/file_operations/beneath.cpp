// Acting beneath a trusted directory: every path below it resolved from its descriptor, no link
// and no ".." on the way, and each check made on the descriptor that is then acted on.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_operations.h"
#include "platform/file_operations/posix_acl.h"

namespace svx::platform::fileops {

namespace fs = std::filesystem;
using qlm::UniqueFd;

namespace {

// Whether openat2 is there: a kernel before 5.6, or a seccomp filter that does not know it, gives
// ENOSYS (or EPERM); then each component is opened on its own, none through a link.
bool openat2Missing(int errnum) {
    return errnum == ENOSYS || errnum == EPERM;
}

// The components of a relative path that must stay beneath its start: empty ones and "." go, ".."
// or an absolute path are refused.
Result<std::vector<std::string>> componentsBeneath(const fs::path& relative) {
    // Works on the text alone and touches no file. "a//./b/" gives {"a", "b"}, while "a/../b"
    // fails with EXDEV, even though it would end up inside, because what ".." means depends on
    // whether "a" is a link. An empty path or "." gives an empty list, which callers must handle
    // before they ask for the last component.
    std::vector<std::string> components;
    if (relative.is_absolute()) {
        return posixError(EXDEV, relative, "open beneath");
    }
    for (const fs::path& component : relative) {
        const std::string& name = component.native();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            return posixError(EXDEV, relative, "open beneath");
        }
        components.push_back(name);
    }
    return components;
}

// Stands in for openat2 by walking one name at a time. Each step starts from the descriptor the
// step before opened, so renaming a directory already passed can't redirect the walk. The list
// must hold at least one name, since back() is taken without a check; openBeneath deals with the
// empty list first.
Result<UniqueFd> openComponentwise(int dirFd, const std::vector<std::string>& components, int flags, mode_t mode,
                                   bool sameFileSystem, const fs::path& relative) {
    struct stat start {};
    if (sameFileSystem && ::fstat(dirFd, &start) != 0) {
        return posixError(errno, relative, "fstat");
    }
    UniqueFd current;
    int at = dirFd;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        // O_PATH needs no read permission on a directory that is merely passed through, as in an
        // ordinary path lookup.
        UniqueFd next(::openat(at, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // A link that is no directory gives ENOTDIR here; say what it is.
            const int e = errno;
            struct stat st {};
            if (::fstatat(at, components[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return posixError(ELOOP, relative, "open beneath");
            }
            return posixError(e, relative, "open beneath");
        }
        // The device is compared at every level, so a mount in the middle of the path is caught as
        // well as one at its end. A failed fstat is reported as EXDEV too.
        if (sameFileSystem) {
            struct stat st {};
            if (::fstat(next.get(), &st) != 0 || st.st_dev != start.st_dev) {
                return posixError(EXDEV, relative, "open beneath");
            }
        }
        // Taking over the new descriptor closes the previous level, so the walk holds few
        // descriptors however deep the path is. The raw number in `at` stays valid as long as
        // `current` owns it, which covers the final open below.
        current = std::move(next);
        at = current.get();
    }
    // The last name gets the caller's flags and may be something other than a directory. With
    // O_PATH a link here opens as the link itself, otherwise O_NOFOLLOW makes it an error.
    UniqueFd last(::openat(at, components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!last) {
        return posixError(errno, relative, "open beneath");
    }
    if (sameFileSystem) {
        struct stat st {};
        if (::fstat(last.get(), &st) != 0 || st.st_dev != start.st_dev) {
            return posixError(EXDEV, relative, "open beneath");
        }
    }
    return last;
}

}  // namespace

Result<UniqueFd> openTrustedDirectory(const fs::path& dir) {
    // O_NOFOLLOW guards the last component alone; links earlier in the path are followed, so the
    // caller must already trust the way to this directory.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return posixError(errno, dir, "open");
    }
    return fd;
}

// Compares whole components of the normalised text, without asking the file system. With base
// "/a/b/", the path "/a/b/c/d" gives "c/d", "/a/b" gives "." and "/a/bc" fails with EXDEV, which a
// plain string prefix test would let through.
Result<fs::path> pathBeneath(const fs::path& base, const fs::path& path) {
    const fs::path normalBase = base.lexically_normal();
    const fs::path normalPath = path.lexically_normal();
    auto b = normalBase.begin();
    auto p = normalPath.begin();
    for (; b != normalBase.end(); ++b) {
        if (b->empty()) {
            continue;  // the trailing "" of "a/b/"
        }
        while (p != normalPath.end() && p->empty()) {
            ++p;
        }
        if (p == normalPath.end() || *p != *b) {
            return posixError(EXDEV, path, "open beneath");
        }
        ++p;
    }
    fs::path rest;
    for (; p != normalPath.end(); ++p) {
        if (*p == "..") {
            return posixError(EXDEV, path, "open beneath");
        }
        if (!p->empty()) {
            rest /= *p;
        }
    }
    // An equal path becomes ".", which openBeneath takes as the start directory itself and
    // openParentBeneath refuses, as it has no parent beneath the base.
    return rest.empty() ? fs::path(".") : rest;
}

// The central open on which the directory, item and parent variants rest. The kernel resolves the
// whole path in one call where openat2 exists; otherwise openComponentwise does it name by name
// with the same refusals.
Result<UniqueFd> openBeneath(int dirFd, const fs::path& relative, int flags, mode_t mode, bool sameFileSystem) {
    auto components = componentsBeneath(relative);
    if (!components.ok()) {
        return components.error();
    }
    if (components->empty()) {
        // The directory itself, with the caller's flags.
        UniqueFd fd(::openat(dirFd, ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC));
        if (!fd) {
            return posixError(errno, relative, "open");
        }
        return fd;
    }
    // Rebuilt from the filtered components, so openat2 and the fallback resolve the same names:
    // "a/./b/" becomes "a/b" for both.
    fs::path clean;
    for (const std::string& c : *components) {
        clean /= c;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // Unlike openat, which ignores a needless mode, openat2 fails with EINVAL when a mode comes
    // without a creating flag.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (sameFileSystem) {
        how.resolve |= RESOLVE_NO_XDEV;
    }
    // The tries are bounded, so someone who keeps renaming directories can make the call fail with
    // EAGAIN but can't hold it here for good.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirFd, clean.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return UniqueFd(static_cast<int>(fd));
        }
        if (errno == EAGAIN || errno == EINTR) {
            continue;  // a rename raced the lookup: the kernel asks to look again
        }
        if (openat2Missing(errno)) {
            return openComponentwise(dirFd, *components, flags, mode, sameFileSystem, relative);
        }
        return posixError(errno, relative, "open beneath");
    }
    return posixError(EAGAIN, relative, "open beneath");
}

Result<UniqueFd> openDirectoryBeneath(int dirFd, const fs::path& relative, bool sameFileSystem) {
    return openBeneath(dirFd, relative, O_RDONLY | O_DIRECTORY, 0, sameFileSystem);
}

Result<UniqueFd> openDirectoryBeneath(const fs::path& base, const fs::path& path, bool sameFileSystem) {
    auto relative = pathBeneath(base, path);
    if (!relative.ok()) {
        return relative.error();
    }
    auto start = openTrustedDirectory(base);
    if (!start.ok()) {
        return start.error();
    }
    return openDirectoryBeneath(start->get(), *relative, sameFileSystem);
}

namespace {

// Opens with O_PATH, which names the item without reading it or waking a driver, then judges its
// type from that descriptor. `st` is handed back so that openItemBeneath can compare what it
// reopens with what was checked here.
Result<UniqueFd> openCheckedItemPath(int dirFd, const fs::path& relative, bool sameFileSystem, struct stat& st) {
    auto item = openBeneath(dirFd, relative, O_PATH, 0, sameFileSystem);
    if (!item.ok()) {
        return item.error();
    }
    if (::fstat(item->get(), &st) != 0) {
        return posixError(errno, relative, "fstat");
    }
    // O_PATH together with O_NOFOLLOW succeeds on a final link and yields the link itself, so this
    // test is what refuses it.
    if (S_ISLNK(st.st_mode)) {
        return posixError(ELOOP, relative, "open beneath");
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return posixError(ENOTSUP, relative, "open (not a file or directory)");
    }
    return item;
}

}  // namespace

Result<UniqueFd> openItemPathBeneath(int dirFd, const fs::path& relative, bool sameFileSystem) {
    struct stat st {};
    return openCheckedItemPath(dirFd, relative, sameFileSystem, st);
}

// Opens in two steps: a descriptor that merely names the item is checked first, and the readable
// or writable one is then made from it. A fifo is thus turned away before an open could block on
// it.
Result<UniqueFd> openItemBeneath(int dirFd, const fs::path& relative, int accessFlags, bool sameFileSystem) {
    struct stat st {};
    auto item = openCheckedItemPath(dirFd, relative, sameFileSystem, st);
    if (!item.ok()) {
        return item.error();
    }
    // Reopened from the checked descriptor itself: the same inode, whatever is renamed meanwhile.
    const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(item->get());
    // Only the access mode survives: O_RDWR | O_CREAT | O_TRUNC becomes O_RDWR, so this call
    // neither creates nor truncates a file.
    const int access = accessFlags & O_ACCMODE;
    if (S_ISDIR(st.st_mode) && access != O_RDONLY) {
        return posixError(EISDIR, relative, "open");
    }
    // O_NOFOLLOW must stay out here, because the /proc entry is itself a link and the open would
    // fail with ELOOP. This step needs /proc to be mounted.
    UniqueFd fd(::open(viaDescriptor.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return posixError(errno, relative, "open");
    }
    struct stat again {};
    // Inode and device together identify the file; an inode number alone can occur on two file
    // systems.
    if (::fstat(fd.get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
        return posixError(EAGAIN, relative, "open");
    }
    return fd;
}

// Opens the directory that holds the last name and returns that name untouched, so the entry may
// be missing or be a link. With sameFileSystem the check covers the parent, not the entry itself.
Result<EntryBeneath> openParentBeneath(int dirFd, const fs::path& relative, bool sameFileSystem) {
    auto components = componentsBeneath(relative);
    if (!components.ok()) {
        return components.error();
    }
    // Taken from the raw path because componentsBeneath drops a trailing "." or slash: "a/." would
    // otherwise pass as the entry "a". Both "a/" and "a/." give EINVAL here.
    const std::string last = relative.filename().native();
    if (components->empty() || last.empty() || last == "." || last == "..") {
        return posixError(EINVAL, relative, "open the parent of");
    }
    fs::path parent;
    for (std::size_t i = 0; i + 1 < components->size(); ++i) {
        parent /= (*components)[i];
    }
    // For a single name the parent is empty, and openBeneath then opens dirFd's own directory
    // anew, so the result owns a descriptor separate from the caller's.
    auto fd = openDirectoryBeneath(dirFd, parent, sameFileSystem);
    if (!fd.ok()) {
        return fd.error();
    }
    return EntryBeneath{std::move(*fd), components->back()};
}

// pathBeneath normalises first, so here a trailing slash is dropped: "base/x/" names the entry
// "x", while the overload above refuses "x/".
Result<EntryBeneath> openParentBeneath(const fs::path& base, const fs::path& path, bool sameFileSystem) {
    auto relative = pathBeneath(base, path);
    if (!relative.ok()) {
        return relative.error();
    }
    if (*relative == ".") {
        return posixError(EINVAL, path, "open the parent of");
    }
    auto start = openTrustedDirectory(base);
    if (!start.ok()) {
        return start.error();
    }
    return openParentBeneath(start->get(), *relative, sameFileSystem);
}

// fstat also works on an O_PATH descriptor, so this can be used on what openItemPathBeneath
// returns; the functions below that change an item need a descriptor really opened.
Result<struct stat> statOf(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return posixError(errno, path, "fstat");
    }
    return st;
}

// An id of -1 leaves that owner or group as it is. Linux clears the set-user-ID and set-group-ID
// bits of an executable when its owner changes, so to set both, call this before changeModeOf.
Result<void> changeOwnerOf(int fd, uid_t uid, gid_t gid, const fs::path& path) {
    if (::fchown(fd, uid, gid) != 0) {
        return posixError(errno, path, "fchown");
    }
    return {};
}

Result<void> changeModeOf(int fd, mode_t mode, const fs::path& path) {
    if (::fchmod(fd, mode) != 0) {
        return posixError(errno, path, "fchmod");
    }
    // On an item with a POSIX access list, chmod writes the group bits into the list's mask, so
    // this has to follow the fchmod. If it fails, the new mode is already in place.
    return keepAclGrantsAfterModeChange(fd, mode, path);
}

// Makes one entry, or opens the directory already there; `made` in the result tells which. An
// existing directory keeps its mode, so asking for 0700 where 0751 stands leaves 0751.
Result<OpenedDirectory> makeDirectoryAt(int dirFd, const std::string& name, mode_t mode, const fs::path& path) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return posixError(EINVAL, path.empty() ? fs::path(name) : path, "mkdir");
    }
    // Private first, then given its mode through the descriptor of what is there: the umask never
    // narrows it, and nobody else can enter it before.
    const bool made = ::mkdirat(dirFd, name.c_str(), 0700) == 0;
    // EEXIST doesn't say what exists; the open below settles that, since it fails on a file or a
    // link.
    if (!made && errno != EEXIST) {
        return posixError(errno, path.empty() ? fs::path(name) : path, "mkdir");
    }
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link in place of the directory is reported as ENOTDIR whichever of the two codes the
        // kernel gives.
        const int e = errno == ELOOP ? ENOTDIR : errno;
        return posixError(e, path.empty() ? fs::path(name) : path, "open");
    }
    if (made && ::fchmod(fd.get(), mode) != 0) {
        return posixError(errno, path.empty() ? fs::path(name) : path, "chmod");
    }
    // A list inherited from the parent keeps its grants whatever the mode's group bits say.
    if (made) {
        if (auto kept = keepAclGrantsAfterModeChange(fd.get(), mode, path.empty() ? fs::path(name) : path);
            !kept.ok()) {
            return kept.error();
        }
    }
    return OpenedDirectory{std::move(fd), made};
}

// Each level is made and opened by a single name from its parent's descriptor, so no link is
// crossed. The whole path is checked first: "real/../x" fails before anything is made. Every
// directory made gets `mode`, and `made` speaks for the last one.
Result<OpenedDirectory> makeDirectoriesBeneath(int dirFd, const fs::path& relative, mode_t mode) {
    auto components = componentsBeneath(relative);
    if (!components.ok()) {
        return components.error();
    }
    OpenedDirectory current;
    current.fd = UniqueFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.fd) {
        return posixError(errno, relative, "open");
    }
    fs::path done;
    for (const std::string& name : *components) {
        done /= name;
        auto next = makeDirectoryAt(current.fd.get(), name, mode, done);
        if (!next.ok()) {
            return next.error();
        }
        current = std::move(*next);
    }
    return current;
}

// Does mkdtemp's work relative to a descriptor. The template must end in six X's and hold no
// slash: "kept.XXXXXX" may become "kept.a9Zk3Q". The chosen name comes back with the open
// descriptor.
Result<TemporaryDirectory> makeTemporaryDirectoryAt(int dirFd, std::string_view nameTemplate, const fs::path& path) {
    static constexpr std::string_view kSuffix = "XXXXXX";
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (nameTemplate.size() < kSuffix.size() || nameTemplate.substr(nameTemplate.size() - kSuffix.size()) != kSuffix ||
        nameTemplate.find('/') != std::string_view::npos) {
        return posixError(EINVAL, path, "mkdtemp in");
    }
    std::string name(nameTemplate);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return posixError(errno ? errno : EIO, path, "mkdtemp in");
        }
        for (std::size_t i = 0; i < kSuffix.size(); ++i) {
            // The minus one leaves out the string's terminating zero, so 62 letters remain: a byte
            // of 61 picks '9' and 62 wraps round to 'a'.
            name[name.size() - kSuffix.size() + i] = kLetters[random[i] % (sizeof kLetters - 1)];
        }
        // mkdirat fails on any existing entry, a link included, so success means the name is new;
        // a name in use leads to another draw.
        if (::mkdirat(dirFd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return posixError(errno, path, "mkdtemp in");
        }
        UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            return posixError(errno, path / name, "open");
        }
        if (::fchmod(fd.get(), 0700) != 0) {  // whatever the umask took away
            return posixError(errno, path / name, "chmod");
        }
        return TemporaryDirectory{name, std::move(fd)};
    }
    return posixError(EEXIST, path, "mkdtemp in");
}

// Rename acts on the entries themselves, so a final link is moved or replaced and not followed.
// Both names should be single entries, as a name with a slash would be resolved by the kernel's
// ordinary rules. RENAME_NOREPLACE in `flags` makes an existing target an error.
Result<void> renameAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName,
                      unsigned flags, const fs::path& path) {
    if (::renameat2(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), flags) != 0) {
        return posixError(errno, path.empty() ? fs::path(fromName) : path, "rename");
    }
    return {};
}

Result<void> removeAt(int dirFd, const std::string& name, bool directory, const fs::path& path) {
    // `directory` must match what is there: AT_REMOVEDIR takes an empty directory and nothing
    // else, and without it a directory is refused. A missing name is an error here, unlike a
    // missing attribute in removeAttributeOf.
    if (::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
        return posixError(errno, path.empty() ? fs::path(name) : path, "unlink");
    }
    return {};
}

Result<void> setAttributeOf(int fd, const std::string& name, std::span<const std::uint8_t> value,
                            const fs::path& path) {
    // Flags of 0 create the attribute or replace its value, whichever applies.
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
        return posixError(errno, path, "setxattr " + name + " on");
    }
    return {};
}

// The buffer is made at the limit and cut to what was read. With a maxSize of 16, a 3-byte value
// comes back as 3 bytes and a 17-byte one fails with ERANGE and isn't cut short.
Result<Value::Data> attributeOf(int fd, const std::string& name, std::size_t maxSize, const fs::path& path) {
    Value::Data bytes(maxSize);
    const ssize_t n = ::fgetxattr(fd, name.c_str(), bytes.data(), bytes.size());
    if (n < 0) {
        return posixError(errno, path, "getxattr " + name + " of");
    }
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

Result<void> removeAttributeOf(int fd, const std::string& name, const fs::path& path) {
    // ENODATA means the attribute is already gone, so removing it twice succeeds.
    if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
        return posixError(errno, path, "removexattr " + name + " of");
    }
    return {};
}

namespace {

// Owned by root or this user, and no one else may write it; a sticky directory others may write
// (/tmp) keeps them from moving what root or this user owns in it, so it counts too.
bool trustedDirectory(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return false;
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // For a directory of root's, 0755 and 1777 pass, while 0775 and 0777 don't.
    return !othersWrite || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

// Walks down from "/" or the working directory as long as each directory passes trustedDirectory,
// and returns the last one open with what remains as `rest`. If /a is root's and /a/b another
// user's, "/a/b/c" gives the descriptor of /a and "b/c". The rest must then go through the
// functions that resolve beneath a descriptor.
Result<TrustedPart> openTrustedPart(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    TrustedPart part;
    part.dir = UniqueFd(::open(normal.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!part.dir) {
        return posixError(errno, path, "open");
    }
    std::vector<fs::path> components;
    for (const fs::path& c : normal.relative_path()) {
        if (!c.empty() && c != ".") {
            components.push_back(c);
        }
    }
    std::size_t i = 0;
    for (; i < components.size(); ++i) {
        // Normalising leaves ".." only at the front of a relative path, as in "../x".
        if (components[i] == "..") {
            break;  // left to the resolution beneath, which refuses it
        }
        UniqueFd next(::openat(part.dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && (errno == ENOTDIR || errno == ELOOP)) {
            // A link of root's (or this user's) in a trusted directory is part of how the system
            // is laid out (a state root moved to another disk); it is followed when what it leads
            // to is trusted too. Anyone else's link ends the trusted part.
            struct stat link {};
            if (::fstatat(part.dir.get(), components[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode) && (link.st_uid == 0 || link.st_uid == ::geteuid())) {
                next = UniqueFd(::openat(part.dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            }
        }
        if (!next) {
            // A missing name, or a file as the last component, also ends the walk without an
            // error: it goes into `rest`, and the later open reports what is wrong or opens the
            // file.
            break;
        }
        struct stat st {};
        // Judged on the opened descriptor, so the directory checked is the one kept. For a
        // followed link this looks at the directory it led to.
        if (::fstat(next.get(), &st) != 0 || !trustedDirectory(st)) {
            break;
        }
        part.dir = std::move(next);
    }
    for (; i < components.size(); ++i) {
        part.rest /= components[i];
    }
    if (part.rest.empty()) {
        part.rest = ".";
    }
    return part;
}

// Absolute paths are allowed here, as nothing confines the lookup to a directory. A final link
// counts as existing even if its target is gone. ENOENT, also from a missing parent, gives false;
// other failures, such as a file used as a directory, are errors and not a "no".
Result<bool> itemExistsWithoutLinks(const fs::path& path) {
    for (const fs::path& component : path) {
        if (component == "..") {
            return posixError(EXDEV, path, "look up");
        }
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        if (errno == EAGAIN || errno == EINTR) {
            continue;  // a rename raced the lookup
        }
        if (errno == ENOENT) {
            return false;
        }
        return posixError(errno, path, "look up");
    }
    return posixError(EAGAIN, path, "look up");
}

Result<UniqueFd> openDirectoryByTrustedPart(const fs::path& path, bool sameFileSystem) {
    auto part = openTrustedPart(path);
    if (!part.ok()) {
        return part.error();
    }
    auto fd = openDirectoryBeneath(part->dir.get(), part->rest, sameFileSystem);
    if (!fd.ok()) {
        // The inner error names only the part beneath the trusted directory; it is made anew with
        // the same code so that the caller sees the path it asked for.
        return posixError(static_cast<int>(fd.error().code()), path, "open");
    }
    return fd;
}

// For a file in a trusted directory the walk stops at the file, so `rest` is its bare name and
// openItemBeneath checks its type and refuses a link.
Result<UniqueFd> openItemByTrustedPart(const fs::path& path, int accessFlags) {
    auto part = openTrustedPart(path);
    if (!part.ok()) {
        return part.error();
    }
    auto fd = openItemBeneath(part->dir.get(), part->rest, accessFlags);
    if (!fd.ok()) {
        return posixError(static_cast<int>(fd.error().code()), path, "open");
    }
    return fd;
}

// Splits off the last name and opens the rest as a directory, leaving the entry itself unexamined.
// "/a/b" gives /a and "b"; "/", "a/" and ".." have no usable last name and give EINVAL.
Result<EntryBeneath> openParentByTrustedPart(const fs::path& path, bool sameFileSystem) {
    const fs::path normal = path.lexically_normal();
    const fs::path name = normal.filename();
    if (name.empty() || name == "." || name == ".." || !normal.has_parent_path()) {
        if (!normal.has_parent_path() && !name.empty() && name != "." && name != "..") {
            // A bare name: an entry of the working directory.
            auto dir = openDirectoryByTrustedPart(".", sameFileSystem);
            if (!dir.ok()) {
                return dir.error();
            }
            return EntryBeneath{std::move(*dir), name.string()};
        }
        return posixError(EINVAL, path, "open the parent of");
    }
    auto dir = openDirectoryByTrustedPart(normal.parent_path(), sameFileSystem);
    if (!dir.ok()) {
        return posixError(static_cast<int>(dir.error().code()), path, "open the parent of");
    }
    return EntryBeneath{std::move(*dir), name.string()};
}

Result<OpenedDirectory> makeDirectoriesByTrustedPart(const fs::path& path, mode_t mode) {
    auto part = openTrustedPart(path);
    if (!part.ok()) {
        return part.error();
    }
    // The whole path exists and is trusted, so there is nothing to make and the descriptor already
    // held is handed over.
    if (part->rest == ".") {
        return OpenedDirectory{std::move(part->dir), false};
    }
    auto made = makeDirectoriesBeneath(part->dir.get(), part->rest, mode);
    if (!made.ok()) {
        return posixError(static_cast<int>(made.error().code()), path, "mkdir");
    }
    return made;
}

// Writes a temporary beside the target and renames it over the name, so a reader finds the old
// content or the new, not a mixture. The result is a new inode: an existing link is replaced and
// not followed, and the old file's owner and attributes aren't carried over.
Result<void> writeFileAtomicallyAt(int dirFd, const std::string& name, std::span<const std::uint8_t> bytes,
                                   mode_t mode, const fs::path& path) {
    const fs::path shown = path.empty() ? fs::path(name) : path;
    std::string temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        std::uint32_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return posixError(errno ? errno : EIO, shown, "write");
        }
        temporary = "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(random);
        // The name for "conf" could be ".conf.tmp.42.7", from process id and random number. O_EXCL
        // refuses anything already there, and 0600 keeps the content private until the final mode
        // is set.
        fd = UniqueFd(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            return posixError(errno, shown, "create a temporary for");
        }
    }
    if (!fd) {
        return posixError(EEXIST, shown, "create a temporary for");
    }
    // The error number is passed by value, so the unlink can't overwrite the errno being reported.
    auto fail = [&](int errnum, std::string_view what) {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return posixError(errnum, shown, what);
    };
    // write may take fewer bytes than asked, so it goes on from what is done. Empty input skips
    // the loop and leaves an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno, "write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0) {
        return fail(errno, "chmod");
    }
    // The data must be on disk before the rename; otherwise a crash could leave the name pointing
    // at a file whose content was never stored.
    if (::fsync(fd.get()) != 0) {
        return fail(errno, "sync");
    }
    if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        return fail(errno, "rename over");
    }
    ::fsync(dirFd);
    return {};
}

// Reads the file whole or fails, and returns no truncated content. Going through openItemBeneath
// means that a link or a fifo under this name is refused.
Result<Value::Data> readFileAt(int dirFd, const std::string& name, std::size_t maxSize, const fs::path& path) {
    const fs::path shown = path.empty() ? fs::path(name) : path;
    auto fd = openItemBeneath(dirFd, name);
    if (!fd.ok()) {
        return posixError(static_cast<int>(fd.error().code()), shown, "open");
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return posixError(errno, shown, "fstat");
    }
    // openItemBeneath lets through regular files and directories alone, so what fails here is a
    // directory, hence EISDIR.
    if (!S_ISREG(st.st_mode)) {
        return posixError(EISDIR, shown, "read");
    }
    // Checked before the reserve below, so an oversized file can't make it claim memory beyond
    // maxSize.
    if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
        return posixError(EFBIG, shown, "read");
    }
    Value::Data bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[16384];
    // Reads to the end of the file and doesn't rely on st_size, which may be out of date by now; a
    // file that shrank simply gives fewer bytes.
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return posixError(errno, shown, "read");
        }
        if (n == 0) {
            return bytes;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > maxSize) {
            return posixError(EFBIG, shown, "read");  // grew while read
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

}  // namespace svx::platform::fileops
