#include "platform/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "platform/crypto.h"
#include "platform/device_users.h"
#include "platform/file_operations/posix_acl.h"
#include "platform/key_bag.h"
#include "platform/roots.h"

namespace svx::platform::fileops {

namespace fs = std::filesystem;
using qlm::UniqueFd;

namespace {

constexpr const char* kAclAttribute = "trusted.svx.acl";
constexpr const char* kProtectionClassAttribute = "trusted.svx.protection-class";
// The stored ACL: a magic, an entry count, then per entry tag, qualifier, permissions and flags,
// all little-endian.
constexpr std::uint32_t kAclMagic = 0x4c434153;  // "SACL"
constexpr std::size_t kAclEntrySize = 4 + 16 + 4 + 4;

Error errnoError(const fs::path& path, std::string_view what) {
    return posixError(errno, path, what);
}

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

std::uint32_t getU32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

Error posixError(int errnum, const fs::path& path, std::string_view what) {
    Value::Dict info;
    info[kErrorDescriptionKey] =
        Value(std::string(what) + " " + path.string() + ": " + std::strerror(errnum));
    info[files::kFileErrorPathKey] = Value(path.string());
    return Error(files::kFileErrorDomain, errnum, std::move(info));
}

Result<void> makeDirectoryWithModeByPath(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
        return errnoError(dir, "mkdir");
    }
    // Made private first, then given its mode: the umask never narrows it, and nobody else can
    // enter it before its mode is set.
    if (::chmod(dir.c_str(), mode) != 0) {
        return errnoError(dir, "chmod");
    }
    return {};
}

Result<void> makePathWithModeByPath(const fs::path& dir, mode_t mode) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        return posixError(S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR, dir, "mkpath");
    }
    fs::path current;
    bool madeLast = false;
    for (const fs::path& component : dir.lexically_normal()) {
        if (component.empty()) {
            continue;
        }
        current /= component;
        if (current == current.root_path()) {
            continue;
        }
        if (::lstat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                // A link to a directory on the way is followed, as the path says to.
                struct stat target {};
                if (!S_ISLNK(st.st_mode) || ::stat(current.c_str(), &target) != 0 ||
                    !S_ISDIR(target.st_mode)) {
                    return posixError(ENOTDIR, current, "mkpath");
                }
            }
            madeLast = false;
            continue;
        }
        auto made = makeDirectoryWithModeByPath(current, mode);
        if (!made.ok() && made.error().code() != EEXIST) {
            return made;
        }
        madeLast = made.ok();
    }
    if (!madeLast) {
        return posixError(EEXIST, dir, "mkpath");
    }
    return {};
}

Result<bool> makeDirectoryBeneath(const fs::path& base, const fs::path& relative, mode_t mode,
                                  std::optional<std::pair<uid_t, gid_t>> owner) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dir(::open(base.c_str(), kFlags));
    if (dir.get() < 0) {
        return errnoError(base, "open");
    }
    fs::path current = base;
    for (const fs::path& component : relative) {
        const std::string name = component.native();
        if (name.empty() || name == "." || name == "/") {
            continue;
        }
        current /= component;
        if (name == "..") {
            return posixError(EINVAL, current, "mkdir");
        }
        const bool made = ::mkdirat(dir.get(), name.c_str(), mode) == 0;
        if (!made && errno != EEXIST) {
            return errnoError(current, "mkdir");
        }
        UniqueFd next(::openat(dir.get(), name.c_str(), kFlags));
        if (next.get() < 0) {
            return errnoError(current, "open");
        }
        // The umask had its say in mkdirat; the mode is the caller's.
        if (made && ::fchmod(next.get(), mode) != 0) {
            return errnoError(current, "chmod");
        }
        if (made) {
            if (auto kept = keepAclGrantsAfterModeChange(next.get(), mode, current); !kept.ok()) {
                return kept.error();
            }
        }
        dir = std::move(next);
    }
    return owner && ::fchown(dir.get(), owner->first, owner->second) == 0;
}

Result<fs::path> makeTemporaryDirectoryByPath(const fs::path& parent, std::string_view nameTemplate) {
    std::string path = (parent / std::string(nameTemplate)).string();
    if (::mkdtemp(path.data()) == nullptr) {
        return errnoError(parent, "mkdtemp in");
    }
    if (::chmod(path.c_str(), 0700) != 0) {  // whatever the umask took away
        return errnoError(path, "chmod");
    }
    return fs::path(path);
}

Result<void> renameItemByPath(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return errnoError(from, "rename");
    }
    return {};
}

Result<fs::path> realPath(const fs::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return errnoError(path, "realpath");
    }
    return fs::path(buffer);
}

Result<std::string> readLink(const fs::path& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) {
        return errnoError(path, "readlink");
    }
    if (static_cast<std::size_t>(n) == sizeof buffer) {
        return posixError(ENAMETOOLONG, path, "readlink");
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

Result<struct stat> statNoFollow(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errnoError(path, "lstat");
    }
    return st;
}

Result<void> changeOwnerByPath(const fs::path& path, uid_t uid, gid_t gid) {
    return changeOwnerAt(AT_FDCWD, path.string(), uid, gid);
}

Result<void> changeModeByPath(const fs::path& path, mode_t mode) {
    return changeModeAt(AT_FDCWD, path.string(), mode);
}

Result<void> changeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
    if (::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return errnoError(name, "lchown");
    }
    return {};
}

Result<void> changeModeAt(int dirFd, const std::string& name, mode_t mode) {
    // The item as it is now, never what a link there points to: one descriptor for the check and
    // the change.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return errnoError(name, "open");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return errnoError(name, "fstat");
    }
    if (S_ISLNK(st.st_mode)) {
        // Only where the kernel changes a link itself; chmod would change what it points to. Most
        // refuse (the mode of a link means nothing on Linux), which leaves it as it is.
        if (::fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOTSUP &&
            errno != EOPNOTSUPP) {
            return errnoError(name, "fchmodat");
        }
        return {};
    }
    const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(viaDescriptor.c_str(), mode) != 0) {
        return errnoError(name, "chmod");
    }
    return keepAclGrantsAfterModeChange(fd.get(), mode, name);
}

// --- copy ------------------------------------------------------------------------------------

namespace {

// A path made only when an error names it: in a deep tree, making each entry's path would cost
// more than the work itself.
class LazyPath {
  public:
    LazyPath(const fs::path& path) : m_path(&path) {}
    explicit LazyPath(std::function<fs::path()> make) : m_make(std::move(make)) {}
    operator fs::path() const { return m_path ? *m_path : m_make(); }

  private:
    const fs::path* m_path = nullptr;
    std::function<fs::path()> m_make;
};

Result<void> copyExtendedAttributes(int from, int to, const LazyPath& path) {
    std::string names(4096, '\0');
    ssize_t n;
    for (;;) {
        n = ::flistxattr(from, names.data(), names.size());
        if (n >= 0) {
            break;
        }
        if (errno == ERANGE && names.size() < (1u << 20)) {
            names.resize(names.size() * 4);
            continue;
        }
        if (errno == ENOTSUP) {
            return {};
        }
        return errnoError(path, "listxattr");
    }
    std::string value;
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(n);) {
        const char* name = names.data() + pos;
        pos += std::strlen(name) + 1;
        const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
        if (size < 0) {
            return errnoError(path, "getxattr");
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
        if (got < 0) {
            return errnoError(path, "getxattr");
        }
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
            return errnoError(path, std::string("setxattr ") + name + " on the copy of");
        }
    }
    return {};
}

// Owner, group, mode and times of `st` onto `to`. The owner can only be given by a privileged
// process; anyone else's copy stays its own.
Result<void> copyMetadata(const struct stat& st, int to, const LazyPath& path) {
    if (::fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        return errnoError(path, "chown the copy of");
    }
    if (::fchmod(to, st.st_mode & 07777) != 0) {
        return errnoError(path, "chmod the copy of");
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) {
        return errnoError(path, "set the times of the copy of");
    }
    return {};
}

// --- walking a tree without recursion -------------------------------------------------------

// A place in a tree: the descriptor of the directory it stands in and the identity of every
// directory above it up to the start, which the caller holds. Going down opens the child from the
// current descriptor, never through a link; going up opens ".." and checks that it is the very
// directory it came from (someone may have moved the branch meanwhile). So a walk holds the same
// few descriptors at any depth, and a tree its owner rearranges never leads it outside.
class TreeCursor {
  public:
    explicit TreeCursor(int start) : m_start(start) {}

    int fd() const { return m_frames.empty() ? m_start : m_current.get(); }
    std::size_t depth() const { return m_frames.size(); }

    // Enters the directory `name` of the current one; its status through `status`.
    int descend(const std::string& name, struct stat* status) {
        UniqueFd next(::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return errno;
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) {
            return errno;
        }
        if (status) {
            *status = st;
        }
        m_frames.push_back(Frame{name, st.st_dev, st.st_ino});
        m_current = std::move(next);
        return 0;
    }

    // Back to the parent; an error (ESTALE) when ".." is not the directory it came from.
    int ascend() {
        if (m_frames.size() == 1) {
            m_frames.pop_back();
            m_current.reset();
            return 0;
        }
        UniqueFd parent(::openat(m_current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!parent || ::fstat(parent.get(), &st) != 0) {
            return errno ? errno : ESTALE;
        }
        const Frame& above = m_frames[m_frames.size() - 2];
        if (st.st_dev != above.device || st.st_ino != above.inode) {
            return ESTALE;
        }
        m_frames.pop_back();
        m_current = std::move(parent);
        return 0;
    }

    // The path of the current directory's entry `name` below `root` (the start's entry).
    fs::path pathOf(const fs::path& root, const std::string& name) const {
        fs::path path = root;
        for (std::size_t i = 1; i < m_frames.size(); ++i) {
            path /= m_frames[i].name;
        }
        if (!m_frames.empty() && !name.empty()) {
            path /= name;
        }
        return path;
    }

  private:
    struct Frame {
        std::string name;
        dev_t device;
        ino_t inode;
    };
    int m_start;
    UniqueFd m_current;
    std::vector<Frame> m_frames;
};

// The names of an open directory, "." and ".." left out (read whole before any is changed:
// removing while reading may skip entries).
int readNamesOf(int fd, std::vector<std::string>& names) {
    std::vector<std::uint8_t> buffer(32768);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        forEachDirectoryEntry(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                              [&](const DirectoryEntry& e) {
                                  if (e.name != "." && e.name != "..") {
                                      names.emplace_back(e.name);
                                  }
                              });
    }
}

// One directory being worked through.
struct Level {
    std::vector<std::string> names;
    std::size_t next = 0;
    struct stat status {};
};

// --- copy data ---------------------------------------------------------------------------------

// Copies [offset, end) of `from` into `to` at the same offsets: in the kernel where it can,
// through a buffer where it cannot.
Result<void> copyRange(int from, int to, off_t offset, off_t end, const LazyPath& path) {
    bool inKernel = true;
    std::vector<char> buffer;
    while (offset < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - offset, off_t(1) << 30));
        if (inKernel) {
            off_t in = offset;
            off_t out = offset;
            const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
            if (n > 0) {
                offset += n;
                continue;
            }
            if (n == 0) {
                return {};  // the source shrank meanwhile
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF) {
                return errnoError(path, "copy the data of");
            }
            inKernel = false;
            buffer.resize(1 << 16);
        }
        const ssize_t n = ::pread(from, buffer.data(), std::min(buffer.size(), want), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errnoError(path, "read");
        }
        if (n == 0) {
            return {};
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errnoError(path, "write the copy of");
            }
            done += w;
        }
        offset += n;
    }
    return {};
}

// The data of a regular file, holes kept: only the ranges the source has data for are written,
// and the copy gets the source's length.
Result<void> copyFileData(int from, int to, off_t size, const LazyPath& path) {
    off_t position = 0;
    while (position < size) {
        off_t data = ::lseek(from, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break;  // a hole to the end
            }
            if (errno != EINVAL && errno != EOPNOTSUPP) {
                return errnoError(path, "seek the data of");
            }
            data = position;  // a file system without holes: all data
        }
        if (data >= size) {
            break;
        }
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0 || hole > size) {
            hole = size;
        }
        if (auto copied = copyRange(from, to, data, hole, path); !copied.ok()) {
            return copied;
        }
        position = hole;
    }
    if (::ftruncate(to, size) != 0) {
        return errnoError(path, "set the length of the copy of");
    }
    return {};
}

// What a copy must find room for: the allocated bytes of the regular files of the tree (its
// directories and links need next to nothing).
std::uint64_t bytesToCopy(int parentFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    }
    std::uint64_t total = 0;
    TreeCursor cursor(parentFd);
    std::vector<Level> levels;
    if (cursor.descend(name, nullptr) != 0) {
        return 0;
    }
    levels.emplace_back();
    readNamesOf(cursor.fd(), levels.back().names);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (!levels.empty() && cursor.ascend() != 0) {
                return total;  // moved meanwhile: the copy itself will say so
            }
            continue;
        }
        const std::string& child = level.names[level.next++];
        if (::fstatat(cursor.fd(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_blocks) * 512;
        } else if (S_ISDIR(st.st_mode) && cursor.descend(child, nullptr) == 0) {
            levels.emplace_back();
            readNamesOf(cursor.fd(), levels.back().names);
        }
    }
    return total;
}

// Room for `bytes` more on the file system of the open directory `dirFd`, as a process without
// privileges may use it: a copy gives up before it would fill the volume.
Result<void> checkRoom(int dirFd, std::uint64_t bytes, const LazyPath& path) {
    struct statvfs vfs {};
    if (::fstatvfs(dirFd, &vfs) != 0) {
        return errnoError(path, "statvfs for the copy of");
    }
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (bytes > available) {
        return posixError(ENOSPC, path, "copy (not enough room left)");
    }
    return {};
}

// Copies one entry that is no directory: a regular file or a symbolic link. Anything else (fifo,
// socket, device node) is refused and never opened; a file is opened only once a descriptor of
// the entry itself showed it is one.
Result<void> copyEntry(int fromDir, const std::string& name, int toDir, const std::string& toName,
                       const LazyPath& path, std::uint64_t& remaining) {
    UniqueFd item(::openat(fromDir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item) {
        return errnoError(path, "open");
    }
    struct stat st {};
    if (::fstat(item.get(), &st) != 0) {
        return errnoError(path, "fstat");
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(item.get(), "", target, sizeof target - 1);
        if (n < 0) {
            return errnoError(path, "readlink");
        }
        target[n] = '\0';
        ::unlinkat(toDir, toName.c_str(), 0);
        if (::symlinkat(target, toDir, toName.c_str()) != 0) {
            return errnoError(path, "symlink the copy of");
        }
        if (::fchownat(toDir, toName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
            return errnoError(path, "chown the copy of");
        }
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        return posixError(ENOTSUP, path, "copy (not a file, directory or link)");
    }
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (auto room = checkRoom(toDir, std::max(remaining, allocated), path); !room.ok()) {
        return room;
    }
    const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(item.get());
    UniqueFd from(::open(viaDescriptor.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!from) {
        return errnoError(path, "open");
    }
    UniqueFd to(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!to && (errno == ELOOP || errno == ENXIO || errno == EISDIR) && ::unlinkat(toDir, toName.c_str(), 0) == 0) {
        // A link (or fifo) where the copy goes is replaced by the copy, never written through.
        to = UniqueFd(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!to) {
        return errnoError(path, "create the copy of");
    }
    struct stat made {};
    if (::fstat(to.get(), &made) != 0 || !S_ISREG(made.st_mode)) {
        return posixError(ENOTSUP, path, "copy over what is no file at the copy of");
    }
    if (auto r = copyFileData(from.get(), to.get(), st.st_size, path); !r.ok()) {
        return r;
    }
    remaining -= std::min(remaining, allocated);
    if (auto x = copyExtendedAttributes(from.get(), to.get(), path); !x.ok()) {
        return x;
    }
    return copyMetadata(st, to.get(), path);
}

Result<void> makeCopyDirectory(int toDir, const std::string& name, const LazyPath& path) {
    if (::mkdirat(toDir, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return errnoError(path, "mkdir the copy of");
    }
    return {};
}

}  // namespace

Result<void> copyTree(const fs::path& from, const fs::path& to) {
    const fs::path fromParent = from.parent_path().empty() ? fs::path(".") : from.parent_path();
    const fs::path toParent = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    UniqueFd fromDir(::open(fromParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fromDir.get() < 0) {
        return errnoError(fromParent, "open");
    }
    UniqueFd toDir(::open(toParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (toDir.get() < 0) {
        return errnoError(toParent, "open");
    }
    return copyTreeAt(fromDir.get(), from.filename().string(), toDir.get(), to.filename().string(), from);
}

Result<void> copyTreeAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName,
                        const fs::path& path) {
    std::uint64_t remaining = bytesToCopy(fromDirFd, fromName);
    if (auto room = checkRoom(toDirFd, remaining, path); !room.ok()) {
        return room;
    }
    struct stat st {};
    if (::fstatat(fromDirFd, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errnoError(path, "lstat");
    }
    if (!S_ISDIR(st.st_mode)) {
        return copyEntry(fromDirFd, fromName, toDirFd, toName, path, remaining);
    }
    // Both trees are walked in step, each with its own cursor; the copy of a directory gets its
    // attributes and mode once its content is in (a read-only one could not take it before).
    TreeCursor source(fromDirFd);
    TreeCursor copy(toDirFd);
    if (auto made = makeCopyDirectory(toDirFd, toName, path); !made.ok()) {
        return made;
    }
    std::vector<Level> levels;
    auto enter = [&](const std::string& name, const std::string& copyName, const LazyPath& where) -> Result<void> {
        Level level;
        if (const int e = source.descend(name, &level.status); e != 0) {
            return posixError(e, where, "open");
        }
        if (const int e = copy.descend(copyName, nullptr); e != 0) {
            return posixError(e, where, "open the copy of");
        }
        if (const int e = readNamesOf(source.fd(), level.names); e != 0) {
            return posixError(e, where, "read the directory");
        }
        levels.push_back(std::move(level));
        return {};
    };
    if (auto entered = enter(fromName, toName, path); !entered.ok()) {
        return entered;
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            const LazyPath where([&source, &path] { return source.pathOf(path, {}); });
            if (auto x = copyExtendedAttributes(source.fd(), copy.fd(), where); !x.ok()) {
                return x;
            }
            if (auto m = copyMetadata(level.status, copy.fd(), where); !m.ok()) {
                return m;
            }
            levels.pop_back();
            if (const int e = source.ascend(); e != 0) {
                return posixError(e, where, "return from");
            }
            if (const int e = copy.ascend(); e != 0) {
                return posixError(e, where, "return from the copy of");
            }
            continue;
        }
        const std::string name = level.names[level.next++];
        const LazyPath where([&source, &path, &name] { return source.pathOf(path, name); });
        if (::fstatat(source.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errnoError(where, "lstat");
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto made = makeCopyDirectory(copy.fd(), name, where); !made.ok()) {
                return made;
            }
            if (auto entered = enter(name, name, where); !entered.ok()) {
                return entered;
            }
            continue;
        }
        if (auto copied = copyEntry(source.fd(), name, copy.fd(), name, where, remaining); !copied.ok()) {
            return copied;
        }
    }
    return {};
}

// --- removal ---------------------------------------------------------------------------------

Result<void> removeTree(const fs::path& path, const RemoveErrorCallback& onError) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errnoError(path, "lstat");
    }
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) {
        return errnoError(parent, "open");
    }
    return removeTreeAt(parentFd.get(), path.filename().string(), path, onError);
}

Result<void> removeTreeAt(int parentFd, const std::string& name, const fs::path& path,
                          const RemoveErrorCallback& onError) {
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errnoError(path, "lstat");
    }
    std::optional<Error> firstError;
    auto failed = [&](int dirFd, const std::string& item, const LazyPath& itemPath, int errnum) {
        if (onError) {
            onError(dirFd, item, itemPath, errnum);
        } else if (!firstError) {
            firstError = posixError(errnum, itemPath, "remove");
        }
    };
    const dev_t device = st.st_dev;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0) {
            failed(parentFd, name, path, errno);
        }
        return firstError ? Result<void>(*firstError) : Result<void>();
    }
    // Depth first without recursion: a directory's entries are removed, then it, from its
    // parent's descriptor. The branch of another device is not entered (its mount point stays).
    TreeCursor cursor(parentFd);
    std::vector<Level> levels;
    auto enter = [&](const std::string& dir, const LazyPath& dirPath) {
        Level level;
        if (const int e = cursor.descend(dir, &level.status); e != 0) {
            failed(cursor.fd(), dir, dirPath, e);
            return false;
        }
        if (const int e = readNamesOf(cursor.fd(), level.names); e != 0) {
            failed(cursor.fd(), ".", dirPath, e);
        }
        level.names.push_back(dir);  // the directory itself, last, removed once back in its parent
        levels.push_back(std::move(level));
        return true;
    };
    if (!enter(name, path)) {
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
            failed(parentFd, name, path, errno);
        }
        return firstError ? Result<void>(*firstError) : Result<void>();
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next + 1 == level.names.size()) {
            const std::string dir = level.names.back();
            levels.pop_back();
            if (const int e = cursor.ascend(); e != 0) {
                // Moved away meanwhile: what is left of it is not ours to chase.
                failed(cursor.fd(), dir, LazyPath([&cursor, &path] { return cursor.pathOf(path, {}); }), e);
                return firstError ? Result<void>(*firstError) : Result<void>();
            }
            if (::unlinkat(cursor.fd(), dir.c_str(), AT_REMOVEDIR) != 0) {
                failed(cursor.fd(), dir, LazyPath([&cursor, &path, &dir] { return cursor.pathOf(path, dir); }), errno);
            }
            continue;
        }
        const std::string child = level.names[level.next++];
        const LazyPath childPath([&cursor, &path, &child] { return cursor.pathOf(path, child); });
        if (::fstatat(cursor.fd(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed(cursor.fd(), child, childPath, errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device || !enter(child, childPath)) {
                if (::unlinkat(cursor.fd(), child.c_str(), AT_REMOVEDIR) != 0) {
                    failed(cursor.fd(), child, childPath, errno);
                }
            }
            continue;
        }
        if (::unlinkat(cursor.fd(), child.c_str(), 0) != 0) {
            failed(cursor.fd(), child, childPath, errno);
        }
    }
    return firstError ? Result<void>(*firstError) : Result<void>();
}

// --- walks -----------------------------------------------------------------------------------

namespace {

// A physical walk on descriptors: each directory is opened from its parent's descriptor without
// following a link, so a tree whose owner swaps a directory for a link while we walk it never leads
// the walk (or what the visitor does at parentFd/name) outside it. It keeps its own stack of
// pending names and one cursor (TreeCursor), so neither the call stack nor the open descriptors
// grow with the depth of the tree.
class Walk {
  public:
    Walk(int start, const std::function<bool(const WalkEntry&)>& visitor) : m_cursor(start), m_visitor(visitor) {}

    Result<bool> run(const std::string& name, const fs::path& path) {
        if (!visit(name, path, 0)) {
            return finished(false);
        }
        while (!m_pending.empty()) {
            Pending& top = m_pending.back();
            if (top.next == top.names.size()) {
                Pending done = std::move(top);
                m_pending.pop_back();
                if (const int e = m_cursor.ascend(); e != 0) {
                    return posixError(e, done.path, "fts_read (moved during the walk)");
                }
                WalkEntry post{done.path, WalkKind::DirectoryPost, done.level, 0, done.status, m_cursor.fd(), done.name};
                if (!m_visitor(post)) {
                    return false;
                }
                continue;
            }
            const std::string child = top.names[top.next++];
            const fs::path childPath = top.path / child;
            if (!visit(child, childPath, top.level + 1)) {
                return finished(false);
            }
        }
        return true;
    }

  private:
    struct Pending {
        std::vector<std::string> names;
        std::size_t next = 0;
        fs::path path;
        struct stat status {};
        std::string name;
        int level = 0;
    };

    // Visits one entry of the cursor's directory; a directory to enter is left pending. False when
    // the visitor stopped the walk.
    bool visit(const std::string& name, const fs::path& path, int level) {
        WalkEntry entry{path, WalkKind::File, level, 0, {}, m_cursor.fd(), name};
        if (::fstatat(m_cursor.fd(), name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
            entry.kind = WalkKind::StatFailed;
            entry.errnum = errno;
            entry.status = {};
            return m_visitor(entry);
        }
        if (level == 0) {
            m_device = entry.status.st_dev;
        }
        const mode_t type = entry.status.st_mode & S_IFMT;
        if (type != S_IFDIR) {
            entry.kind = type == S_IFREG   ? WalkKind::File
                         : type == S_IFLNK ? WalkKind::Symlink
                                           : WalkKind::Default;
            return m_visitor(entry);
        }
        entry.kind = WalkKind::Directory;
        if (!m_visitor(entry)) {
            return false;
        }
        if (entry.status.st_dev != m_device) {
            entry.kind = WalkKind::DirectoryPost;  // another device: its entries are not ours
            return m_visitor(entry);
        }
        if (const int e = m_cursor.descend(name, nullptr); e != 0) {
            entry.kind = WalkKind::DirectoryUnreadable;
            entry.errnum = e;
            return m_visitor(entry);
        }
        Pending pending{{}, 0, path, entry.status, name, level};
        if (const int failed = readNamesOf(m_cursor.fd(), pending.names); failed != 0) {
            if (const int e = m_cursor.ascend(); e != 0) {
                m_failure = posixError(e, path, "fts_read (moved during the walk)");
                return false;
            }
            entry.kind = WalkKind::Error;
            entry.errnum = failed;
            entry.parentFd = m_cursor.fd();
            return m_visitor(entry);
        }
        m_pending.push_back(std::move(pending));
        return true;
    }

    // False (the visitor stopped it), or the failure that ended the walk.
    Result<bool> finished(bool result) {
        if (m_failure) {
            return *m_failure;
        }
        return result;
    }

    TreeCursor m_cursor;
    const std::function<bool(const WalkEntry&)>& m_visitor;
    std::vector<Pending> m_pending;
    std::optional<Error> m_failure;
    dev_t m_device = 0;
};

}  // namespace

Result<bool> walkTree(const fs::path& root, const std::function<bool(const WalkEntry&)>& visitor) {
    const fs::path parent =
        root.has_parent_path() && root.parent_path() != root ? root.parent_path() : fs::path(".");
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) {
        return errnoError(root, "fts_open");
    }
    const std::string name =
        root.filename().empty() ? root.parent_path().filename().string() : root.filename().string();
    return walkTreeAt(parentFd.get(), name.empty() ? "." : name, root, visitor);
}

Result<bool> walkTreeAt(int parentFd, const std::string& name, const fs::path& path,
                        const std::function<bool(const WalkEntry&)>& visitor) {
    Walk walk(parentFd, visitor);
    return walk.run(name, path);
}

Result<UniqueFd> openDirectoryNoFollow(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return errnoError(dir, "open");
    }
    return fd;
}

Result<std::size_t> readDirectoryEntries(int dirFd, std::span<std::uint8_t> buffer) {
    const long n = ::syscall(SYS_getdents64, dirFd, buffer.data(), buffer.size());
    if (n < 0) {
        return posixError(errno, fs::path(), "getdents64");
    }
    return static_cast<std::size_t>(n);
}

void forEachDirectoryEntry(std::span<const std::uint8_t> bytes,
                           const std::function<void(const DirectoryEntry&)>& fn) {
    // struct linux_dirent64: u64 d_ino, s64 d_off, u16 d_reclen, u8 d_type, char d_name[].
    constexpr std::size_t kHeader = 8 + 8 + 2 + 1;
    std::size_t pos = 0;
    while (pos + kHeader <= bytes.size()) {
        std::uint64_t inode;
        std::uint16_t reclen;
        std::memcpy(&inode, bytes.data() + pos, 8);
        std::memcpy(&reclen, bytes.data() + pos + 16, 2);
        if (reclen < kHeader || pos + reclen > bytes.size()) {
            return;
        }
        const unsigned char type = bytes[pos + 18];
        const char* name = reinterpret_cast<const char*>(bytes.data() + pos + kHeader);
        const std::size_t nameLength = ::strnlen(name, reclen - kHeader);
        fn(DirectoryEntry{inode, type, std::string_view(name, nameLength)});
        pos += reclen;
    }
}

Result<ItemStatus> statusAt(int dirFd, const std::string& name, bool followLinks) {
    struct statx sx {};
    int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (name.empty()) {
        flags |= AT_EMPTY_PATH;
    }
    if (::statx(dirFd, name.c_str(), flags,
                STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_BLOCKS | STATX_SIZE, &sx) != 0) {
        return posixError(errno, fs::path(name), "statx");
    }
    ItemStatus status;
    status.inode = sx.stx_ino;
    status.device = (std::uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    status.linkCount = sx.stx_nlink;
    status.mode = sx.stx_mode;
    status.allocatedBytes = sx.stx_blocks * 512;
    status.size = sx.stx_size;
    return status;
}

// --- immutable -------------------------------------------------------------------------------

namespace {

// Opens a regular file or directory for its inode flags; nothing (and no error) for other kinds.
// The kind is checked on the descriptor that is then used, never on a name looked up twice.
Result<std::optional<UniqueFd>> openForFlagsAt(int dirFd, const std::string& name) {
    UniqueFd item(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (item.get() < 0) {
        return errnoError(name, "open");
    }
    struct stat st {};
    if (::fstat(item.get(), &st) != 0) {
        return errnoError(name, "fstat");
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::optional<UniqueFd>();
    }
    const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(item.get());
    UniqueFd fd(::open(viaDescriptor.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return errnoError(name, "open");
    }
    return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

Result<bool> isImmutable(const fs::path& path) {
    return isImmutableAt(AT_FDCWD, path.string());
}

Result<void> setImmutableByPath(const fs::path& path, bool immutable) {
    return setImmutableAt(AT_FDCWD, path.string(), immutable);
}

Result<bool> isImmutableAt(int dirFd, const std::string& name) {
    auto fd = openForFlagsAt(dirFd, name);
    if (!fd.ok()) {
        return fd.error();
    }
    if (!fd->has_value()) {
        return false;
    }
    int flags = 0;
    if (::ioctl((*fd)->get(), FS_IOC_GETFLAGS, &flags) != 0) {
        if (errno == ENOTTY || errno == ENOTSUP) {
            return false;
        }
        return errnoError(name, "get the flags of");
    }
    return (flags & FS_IMMUTABLE_FL) != 0;
}

Result<void> setImmutableAt(int dirFd, const std::string& name, bool immutable) {
    auto fd = openForFlagsAt(dirFd, name);
    if (!fd.ok()) {
        return fd.error();
    }
    if (!fd->has_value()) {
        return posixError(ENOTSUP, name, "set the immutable flag of");
    }
    int flags = 0;
    if (::ioctl((*fd)->get(), FS_IOC_GETFLAGS, &flags) != 0) {
        return errnoError(name, "get the flags of");
    }
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl((*fd)->get(), FS_IOC_SETFLAGS, &flags) != 0) {
        return errnoError(name, "set the flags of");
    }
    return {};
}

// --- ACLs and protection classes -------------------------------------------------------------

Result<UUID> groupUUID(std::string_view name) {
    std::uint32_t id = 0;
    if (auto device = DeviceUsers::groupIdForName(name)) {
        id = *device;
    } else if (const struct group* host = ::getgrnam(std::string(name).c_str())) {
        id = host->gr_gid;
    } else {
        return posixError(ENOENT, fs::path(std::string(name)), "no group named");
    }
    // The device's membership service gives each group a UUID of its own; ours is the group's
    // number under a fixed prefix, so that it is the same on every run and every machine.
    UUID::Bytes bytes = {0x53, 0x56, 0x58, 0x47, 0x52, 0x4f, 0x55, 0x50, 0x80, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    bytes[12] = static_cast<std::uint8_t>(id >> 24);
    bytes[13] = static_cast<std::uint8_t>(id >> 16);
    bytes[14] = static_cast<std::uint8_t>(id >> 8);
    bytes[15] = static_cast<std::uint8_t>(id);
    return UUID(bytes);
}

Result<void> setExtendedAclByPath(const fs::path& path, const Acl& acl) {
    return setExtendedAclAt(AT_FDCWD, path.string(), acl);
}

namespace {

std::string encodeAcl(const Acl& acl) {
    std::string bytes;
    putU32(bytes, kAclMagic);
    putU32(bytes, static_cast<std::uint32_t>(acl.entries.size()));
    for (const AclEntry& entry : acl.entries) {
        putU32(bytes, entry.tag);
        bytes.append(reinterpret_cast<const char*>(entry.qualifier.bytes().data()), 16);
        putU32(bytes, entry.permissions);
        putU32(bytes, entry.flags);
    }
    return bytes;
}

// `read` fills the buffer as getxattr does.
Result<std::optional<Acl>> readAcl(const fs::path& path, const std::function<ssize_t(char*, std::size_t)>& read) {
    std::string bytes(8 + kMaxAclEntries * kAclEntrySize, '\0');
    const ssize_t n = read(bytes.data(), bytes.size());
    if (n < 0) {
        if (errno == ENODATA) {
            return std::optional<Acl>();
        }
        if (errno == ERANGE) {
            return posixError(EINVAL, path, "read an oversized ACL of");
        }
        return errnoError(path, "read the ACL of");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (n < 8 || getU32(p) != kAclMagic) {
        return posixError(EINVAL, path, "read a malformed ACL of");
    }
    const std::uint32_t count = getU32(p + 4);
    if (count > kMaxAclEntries || static_cast<std::size_t>(n) != 8 + count * kAclEntrySize) {
        return posixError(EINVAL, path, "read a malformed ACL of");
    }
    Acl acl;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = p + 8 + i * kAclEntrySize;
        AclEntry entry;
        entry.tag = getU32(e);
        UUID::Bytes qualifier;
        std::memcpy(qualifier.data(), e + 4, 16);
        entry.qualifier = UUID(qualifier);
        entry.permissions = getU32(e + 20);
        entry.flags = getU32(e + 24);
        acl.entries.push_back(entry);
    }
    return std::optional<Acl>(std::move(acl));
}

}  // namespace

Result<void> setExtendedAclAt(int dirFd, const std::string& name, const Acl& acl) {
    const fs::path path = name;
    if (acl.entries.size() > kMaxAclEntries) {
        return posixError(EINVAL, path, "set an ACL of too many entries on");
    }
    // As for modes: the item itself, through one descriptor, never a link's target.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return errnoError(path, "open");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return errnoError(path, "fstat");
    }
    if (S_ISLNK(st.st_mode)) {
        return {};  // nothing is reached through a link's own ACL on Linux
    }
    const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
    if (acl.entries.empty()) {
        if (::removexattr(viaDescriptor.c_str(), kAclAttribute) != 0 && errno != ENODATA) {
            return errnoError(path, "remove the ACL of");
        }
        return writeAclAsPosixLists(fd.get(), st, acl, path);
    }
    const std::string bytes = encodeAcl(acl);
    if (::setxattr(viaDescriptor.c_str(), kAclAttribute, bytes.data(), bytes.size(), 0) != 0) {
        return errnoError(path, "set the ACL of");
    }
    // The record is what is read back; the kernel enforces its POSIX form.
    return writeAclAsPosixLists(fd.get(), st, acl, path);
}

Result<void> setExtendedAclOf(int fd, const Acl& acl, const fs::path& path) {
    if (acl.entries.size() > kMaxAclEntries) {
        return posixError(EINVAL, path, "set an ACL of too many entries on");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errnoError(path, "fstat");
    }
    if (acl.entries.empty()) {
        if (::fremovexattr(fd, kAclAttribute) != 0 && errno != ENODATA) {
            return errnoError(path, "remove the ACL of");
        }
        return writeAclAsPosixLists(fd, st, acl, path);
    }
    const std::string bytes = encodeAcl(acl);
    if (::fsetxattr(fd, kAclAttribute, bytes.data(), bytes.size(), 0) != 0) {
        return errnoError(path, "set the ACL of");
    }
    return writeAclAsPosixLists(fd, st, acl, path);
}

Result<std::optional<Acl>> extendedAcl(const fs::path& path) {
    return readAcl(path, [&](char* buffer, std::size_t size) {
        return ::lgetxattr(path.c_str(), kAclAttribute, buffer, size);
    });
}

Result<std::optional<Acl>> extendedAclOf(int fd, const fs::path& path) {
    return readAcl(path, [&](char* buffer, std::size_t size) { return ::fgetxattr(fd, kAclAttribute, buffer, size); });
}

namespace {

// The protection-class attribute of an open descriptor, or of the item an O_PATH descriptor names
// (through its /proc/self/fd entry, which leads to that very inode and opens nothing).
class ProtectionClassTarget {
  public:
    ProtectionClassTarget(int fd, bool pathDescriptor)
        : m_fd(fd), m_proc(pathDescriptor ? "/proc/self/fd/" + std::to_string(fd) : std::string()) {}
    ssize_t get(void* bytes, std::size_t size) const {
        return m_proc.empty() ? ::fgetxattr(m_fd, kProtectionClassAttribute, bytes, size)
                              : ::getxattr(m_proc.c_str(), kProtectionClassAttribute, bytes, size);
    }
    int set(const void* bytes, std::size_t size, int flags) const {
        return m_proc.empty() ? ::fsetxattr(m_fd, kProtectionClassAttribute, bytes, size, flags)
                              : ::setxattr(m_proc.c_str(), kProtectionClassAttribute, bytes, size, flags);
    }

  private:
    int m_fd;
    std::string m_proc;
};

Result<std::int32_t> protectionClassOf(const ProtectionClassTarget& target) {
    unsigned char bytes[4];
    const ssize_t n = target.get(bytes, sizeof bytes);
    if (n < 0) {
        if (errno == ENODATA) {
            return kNoProtectionClassRecorded;
        }
        return posixError(errno, fs::path(), "read the protection class");
    }
    if (n != 4) {
        return posixError(EINVAL, fs::path(), "read a malformed protection class");
    }
    return static_cast<std::int32_t>(getU32(bytes));
}

}  // namespace

Result<std::int32_t> protectionClass(int fd) {
    return protectionClassOf(ProtectionClassTarget(fd, false));
}

Result<std::int32_t> protectionClassOfPathDescriptor(int pathFd) {
    return protectionClassOf(ProtectionClassTarget(pathFd, true));
}

namespace {

// While the device is locked the keys of classes A (1) and B (2) are gone: an item cannot be given
// one of them, nor leave one, as the device answers. The other classes keep their keys.
bool protectionClassNeedsUnlockedKeys(std::int32_t value) {
    return value == 1 || value == 2;
}

}  // namespace

Result<void> setProtectionClass(int fd, std::int32_t value) {
    return setProtectionClass(fd, value, KeyBag::TqbGetDeviceLockState());
}

namespace {

Result<void> setProtectionClassOf(const ProtectionClassTarget& target, std::int32_t value,
                                  std::int32_t deviceLockState, bool onlyWhereNone) {
    if (deviceLockState == kTqbDeviceLocked) {
        bool refused = protectionClassNeedsUnlockedKeys(value);
        if (onlyWhereNone) {
            // An item that has a class answers as it would unlocked: the caller then asks about it.
            Result<std::int32_t> current = protectionClassOf(target);
            if (current && *current != kNoProtectionClassRecorded) {
                return posixError(EEXIST, fs::path(), "set the protection class");
            }
            refused = refused || !current;
        } else if (!refused) {
            Result<std::int32_t> current = protectionClassOf(target);
            refused = !current || protectionClassNeedsUnlockedKeys(*current);
        }
        if (refused) {
            return posixError(EPERM, fs::path(), "set the protection class while locked");
        }
    }
    std::string bytes;
    putU32(bytes, static_cast<std::uint32_t>(value));
    // XATTR_CREATE fails with EEXIST where a class is recorded: none recorded needs no unlocked key.
    if (target.set(bytes.data(), bytes.size(), onlyWhereNone ? XATTR_CREATE : 0) != 0) {
        return posixError(errno, fs::path(), "set the protection class");
    }
    return {};
}

}  // namespace

Result<void> setProtectionClass(int fd, std::int32_t value, std::int32_t deviceLockState) {
    return setProtectionClassOf(ProtectionClassTarget(fd, false), value, deviceLockState, false);
}

Result<void> setProtectionClassOfPathDescriptor(int pathFd, std::int32_t value, std::int32_t deviceLockState,
                                                bool onlyWhereNone) {
    return setProtectionClassOf(ProtectionClassTarget(pathFd, true), value, deviceLockState, onlyWhereNone);
}

// --- named semaphores ------------------------------------------------------------------------

std::string qualifiedSemaphoreName(std::string_view name) {
    const std::string runtime = Roots::runtimeDir().string();
    const Value::Data digest = sha256(Value::Data(runtime.begin(), runtime.end()));
    static const char* hex = "0123456789abcdef";
    std::string out = "/svx-";
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    out += "-";
    for (char c : name) {
        out.push_back(c == '/' ? '_' : c);
    }
    return out;
}

Result<void> createNamedSemaphore(std::string_view name) {
    const std::string qualified = qualifiedSemaphoreName(name);
    sem_t* sem = ::sem_open(qualified.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) {
        return posixError(errno, fs::path(qualified), "sem_open");
    }
    ::sem_close(sem);
    return {};
}

Result<bool> namedSemaphoreExists(std::string_view name) {
    const std::string qualified = qualifiedSemaphoreName(name);
    sem_t* sem = ::sem_open(qualified.c_str(), 0);
    if (sem == SEM_FAILED) {
        if (errno == ENOENT) {
            return false;
        }
        return posixError(errno, fs::path(qualified), "sem_open");
    }
    ::sem_close(sem);
    return true;
}

Result<void> removeNamedSemaphore(std::string_view name) {
    const std::string qualified = qualifiedSemaphoreName(name);
    if (::sem_unlink(qualified.c_str()) != 0) {
        return posixError(errno, fs::path(qualified), "sem_unlink");
    }
    return {};
}

namespace {
std::string userAttributeName(std::string_view name) {
    return "user." + std::string(name);
}
}  // namespace

Result<void> setItemAttributeByPath(const std::filesystem::path& path, std::string_view name,
                              std::span<const std::uint8_t> value) {
    if (::lsetxattr(path.c_str(), userAttributeName(name).c_str(), value.data(), value.size(), 0) != 0) {
        return posixError(errno, path, "lsetxattr");
    }
    return {};
}

Result<Value::Data> itemAttribute(const std::filesystem::path& path, std::string_view name,
                                  std::size_t maxSize) {
    Value::Data bytes(maxSize);
    const ssize_t n = ::lgetxattr(path.c_str(), userAttributeName(name).c_str(), bytes.data(), bytes.size());
    if (n < 0) {
        return posixError(errno, path, "lgetxattr");
    }
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

}  // namespace svx::platform::fileops
