#include "platform/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/log.h"
#include "platform/plist.h"

namespace svx::platform::files {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_faultBeforeRename{false};

Error fileError(int code, const std::string& what, const fs::path& path) {
    Value::Dict info;
    info[kErrorDescriptionKey] = Value(what + " " + path.string() + ": " + std::strerror(code));
    info[kFileErrorPathKey] = Value(path.string());
    return Error(kFileErrorDomain, code, std::move(info));
}

// Closes a descriptor on every path out of a function.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    // Closes now and reports the result, which for a written file can carry a deferred write error.
    int close() {
        int fd = m_fd;
        m_fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

  private:
    int m_fd;
};

std::atomic<bool> g_unnamedTemporariesDisabled{false};

constexpr const char* kTemporaryMarker = ".tmp-";

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat): with
// the pid it names one process for good, since a pid is reused only by a process started later.
// Nothing when the process does not exist; 0 when /proc cannot tell.
std::optional<unsigned long long> startTimeOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ESRCH) {
            return std::nullopt;
        }
        return 0;
    }
    char buffer[1024];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return n == 0 ? std::nullopt : std::optional<unsigned long long>(0);  // empty: it just exited
    }
    buffer[n] = '\0';
    // The command name (field 2) is in parentheses and may hold anything, spaces included.
    const char* field = std::strrchr(buffer, ')');
    if (field == nullptr) {
        return 0;
    }
    ++field;
    for (int i = 3; i < 22 && field != nullptr; ++i) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) {
        return 0;
    }
    return std::strtoull(field + 1, nullptr, 10);
}

unsigned long long ownStartTime() {
    static const unsigned long long start = startTimeOf(::getpid()).value_or(0);
    return start;
}

// A hidden name beside the target that no other writer (thread or process) picks at the same time;
// O_EXCL and link() settle the rest. The pid and start time let a later writer tell that the
// process that made it has died.
std::string temporaryName(const std::string& targetName) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint32_t salt = std::random_device{}();
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, "-%x-%llx", salt,
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return testing::temporaryNameFor(targetName, ::getpid(), ownStartTime()) + suffix;
}

bool parseHex(std::string_view text, unsigned long long& out) {
    if (text.empty() || text.size() > 16) {
        return false;
    }
    out = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return false;
        }
        out = out * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// True for a name of our temporaries (".<target>.tmp-<pid>-<start>-<salt>-<counter>", hexadecimal;
// an earlier form had no start time) whose writer is gone.
bool isStaleTemporary(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') {
        return false;
    }
    const std::size_t marker = name.rfind(kTemporaryMarker);
    if (marker == std::string_view::npos || marker == 0) {
        return false;
    }
    std::vector<unsigned long long> fields;
    std::string_view rest = name.substr(marker + std::strlen(kTemporaryMarker));
    for (;;) {
        const std::size_t dash = rest.find('-');
        unsigned long long value = 0;
        if (!parseHex(rest.substr(0, dash), value)) {
            return false;
        }
        fields.push_back(value);
        if (dash == std::string_view::npos) {
            break;
        }
        rest = rest.substr(dash + 1);
    }
    if (fields.size() != 3 && fields.size() != 4) {
        return false;
    }
    const unsigned long long pid = fields[0];
    if (pid == 0 || pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    const std::optional<unsigned long long> running = startTimeOf(static_cast<pid_t>(pid));
    if (!running) {
        return true;
    }
    // Running, and with a known start time that differs: the pid was reused by a later process.
    return fields.size() == 4 && *running != 0 && fields[1] != 0 && *running != fields[1];
}

// Removes the temporaries of dead writers in `dir`: regular files of this user with our names.
void removeStaleTemporaries(const fs::path& dir) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(stream);
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name.find(kTemporaryMarker) == std::string_view::npos || !isStaleTemporary(name)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == self) {
            (void)::unlinkat(dirFd, entry->d_name, 0);
        }
    }
    ::closedir(stream);
}

Result<void> writeAll(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fileError(errno, "Could not write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes the directories of `dir` that are missing, each with exactly its mode (`mode` for `dir`,
// `parentMode` above it); those that exist stay as they are.
Result<void> makeMissingDirectories(const fs::path& dir, mode_t mode, mode_t parentMode) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return fileError(ENOTDIR, "Not a directory:", p);
            }
            break;
        }
        if (errno != ENOENT) {
            return fileError(errno, "Could not examine", p);
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const mode_t wanted = (*it == dir ? mode : parentMode) & 07777;
        if (::mkdir(it->c_str(), wanted) != 0) {
            if (errno == EEXIST) {
                continue;  // made by someone else meanwhile; makeDirectory checks the leaf
            }
            return fileError(errno, "Could not create directory", *it);
        }
        // The umask narrowed the mode given to mkdir().
        if (::chmod(it->c_str(), wanted) != 0) {
            return fileError(errno, "Could not set the mode of", *it);
        }
    }
    return {};
}

fs::path directoryOf(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Writes `bytes` to a new synced file of `dir` with exactly `mode`. When `finalName` is given, the
// file is linked there at once (EEXIST when something is there) and nothing else is returned;
// otherwise the file gets a temporary name, which is returned.
Result<fs::path> writeNewFile(const fs::path& dir, const std::string& name,
                              std::span<const std::uint8_t> bytes, mode_t mode, const fs::path* finalName) {
    mode &= 07777;
    if (!g_unnamedTemporariesDisabled.load()) {
        // An unnamed file is gone by itself should we die before it is linked.
        FileDescriptor fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd.get() >= 0) {
            if (::fchmod(fd.get(), mode) != 0) {
                return fileError(errno, "Could not set the mode of a new file in", dir);
            }
            if (auto written = writeAll(fd.get(), bytes, dir); !written) {
                return written.error();
            }
            if (::fsync(fd.get()) != 0) {
                return fileError(errno, "Could not sync a new file in", dir);
            }
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
            for (int attempt = 0; attempt < 100; ++attempt) {
                const fs::path link = finalName ? *finalName : dir / temporaryName(name);
                int linked = ::linkat(AT_FDCWD, self, AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW);
                if (linked != 0 && errno == ENOENT) {  // no /proc: by descriptor, which needs privilege
                    linked = ::linkat(fd.get(), "", AT_FDCWD, link.c_str(), AT_EMPTY_PATH);
                }
                if (linked == 0) {
                    if (fd.close() != 0) {
                        int code = errno;
                        ::unlink(link.c_str());
                        return fileError(code, "Could not close", link);
                    }
                    return link;
                }
                if (errno == EEXIST && finalName) {
                    return fileError(EEXIST, "Already exists:", *finalName);
                }
                if (errno != EEXIST) {
                    break;  // no /proc, or no right to link by descriptor: use a named file
                }
            }
        }
    }

    FileDescriptor fd;
    fs::path temporary;
    for (int attempt = 0; fd.get() < 0; ++attempt) {
        temporary = dir / temporaryName(name);
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() < 0 && (errno != EEXIST || attempt >= 100)) {
            return fileError(errno, "Could not create", temporary);
        }
    }
    auto fail = [&](Error error) -> Result<fs::path> {
        fd.reset();
        ::unlink(temporary.c_str());
        return error;
    };
    // The umask narrowed the mode given to open(); the caller asked for exactly this one.
    if (::fchmod(fd.get(), mode) != 0) {
        return fail(fileError(errno, "Could not set the mode of", temporary));
    }
    if (auto written = writeAll(fd.get(), bytes, temporary); !written) {
        return fail(written.error());
    }
    if (::fsync(fd.get()) != 0) {
        return fail(fileError(errno, "Could not sync", temporary));
    }
    if (fd.close() != 0) {
        return fail(fileError(errno, "Could not close", temporary));
    }
    if (finalName) {
        const int linked = ::link(temporary.c_str(), finalName->c_str());
        const int code = errno;
        ::unlink(temporary.c_str());
        if (linked != 0) {
            return fileError(code, code == EEXIST ? "Already exists:" : "Could not create", *finalName);
        }
        return *finalName;
    }
    return temporary;
}

Result<fs::path> prepareDirectoryOf(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return fileError(EINVAL, "Not a file name:", path);
    }
    const fs::path dir = directoryOf(path);
    if (auto made = makeMissingDirectories(dir, 0700, 0700); !made) {
        return made.error();
    }
    removeStaleTemporaries(dir);
    return dir;
}

}  // namespace

Result<void> writeAtomically(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    auto dir = prepareDirectoryOf(path);
    if (!dir) {
        return dir.error();
    }
    auto temporary = writeNewFile(*dir, path.filename().string(), bytes, mode, nullptr);
    if (!temporary) {
        return temporary.error();
    }
    if (g_faultBeforeRename.load()) {
        return fileError(EIO, "Simulated crash before renaming over", path);
    }
    if (::rename(temporary->c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary->c_str());
        return fileError(code, "Could not rename over", path);
    }
    return syncDirectory(*dir);
}

Result<void> syncDirectory(const fs::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fileError(errno, "Could not open directory", dir);
    }
    // Some file systems cannot sync a directory (EINVAL); the rename is then as durable as it gets.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        return fileError(errno, "Could not sync directory", dir);
    }
    return {};
}

Result<void> createExclusivelyLeavingDirectoryUnsynced(const fs::path& path,
                                                       std::span<const std::uint8_t> bytes, mode_t mode) {
    auto dir = prepareDirectoryOf(path);
    if (!dir) {
        return dir.error();
    }
    if (auto created = writeNewFile(*dir, path.filename().string(), bytes, mode, &path); !created) {
        return created.error();
    }
    return {};
}

Result<void> createExclusively(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    if (auto created = createExclusivelyLeavingDirectoryUnsynced(path, bytes, mode); !created) {
        return created;
    }
    return syncDirectory(directoryOf(path));
}

Result<void> makeDirectory(const fs::path& dir, mode_t mode, mode_t parentMode) {
    mode &= 07777;
    if (auto made = makeMissingDirectories(dir, mode, parentMode); !made) {
        return made;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return fileError(errno, "Could not examine", dir);
    }
    if (!S_ISDIR(st.st_mode)) {
        return fileError(ENOTDIR, "Not a directory:", dir);
    }
    if ((st.st_mode & 07777) == mode) {
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        return fileError(EACCES, "Not owned by this user, so its mode cannot be set:", dir);
    }
    if (::chmod(dir.c_str(), mode) != 0) {
        return fileError(errno, "Could not set the mode of", dir);
    }
    SVX_LOG_DEFAULT("Files", "Set the mode of %s to %04o (it was %04o)", dir.string(),
                    static_cast<unsigned>(mode), static_cast<unsigned>(st.st_mode & 07777));
    return {};
}

namespace {
// Set by testing::setAvailableBytes; the maximum stands for none.
std::atomic<std::uint64_t> g_availableBytesOverride{std::numeric_limits<std::uint64_t>::max()};
}  // namespace

Result<std::uint64_t> availableBytes(const fs::path& path) {
    if (const std::uint64_t forced = g_availableBytesOverride.load();
        forced != std::numeric_limits<std::uint64_t>::max()) {
        return forced;
    }
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) {
        return fileError(errno, "Could not examine the volume of", path);
    }
    // f_bavail, not f_bfree: the blocks kept for root are not ours to fill.
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

namespace {

Result<Value::Data> readRegularFile(const fs::path& path, std::size_t maxSize, bool rootOwned,
                                    bool noFollow = false) {
    // O_NONBLOCK: opening a FIFO put where a file should be must not hang; it is refused below.
    FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rootOwned || noFollow ? O_NOFOLLOW : 0)));
    if (fd.get() < 0) {
        return fileError(errno, "Could not open", path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fileError(errno, "Could not examine", path);
    }
    if (S_ISDIR(st.st_mode)) {
        return fileError(EISDIR, "Not a file:", path);
    }
    if (!S_ISREG(st.st_mode)) {
        return fileError(EINVAL, "Not a regular file:", path);
    }
    // What is checked is what is read: the same descriptor.
    if (rootOwned && (st.st_uid != 0 || whyOthersCanChange(st, false))) {
        return fileError(EACCES, "Not root's alone:", path);
    }
    if (static_cast<std::uintmax_t>(st.st_size) > maxSize) {
        return fileError(EFBIG, "Too large:", path);
    }
    Value::Data data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
        // The file may grow while we read it; the limit still holds.
        if (done == data.size()) {
            if (data.size() > maxSize) {
                return fileError(EFBIG, "Too large:", path);
            }
            // One byte past the limit is enough to tell that the file is too large.
            const std::size_t limit = maxSize == SIZE_MAX ? maxSize : maxSize + 1;
            data.resize(std::min(std::max<std::size_t>(data.size() * 2, 4096), limit));
        }
        ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fileError(errno, "Could not read", path);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done > maxSize) {
        return fileError(EFBIG, "Too large:", path);
    }
    data.resize(done);
    return data;
}

}  // namespace

Result<Value::Data> readFile(const fs::path& path, std::size_t maxSize) {
    return readRegularFile(path, maxSize, false);
}

Result<Value::Data> readRootOwnedFile(const fs::path& path, std::size_t maxSize) {
    return readRegularFile(path, maxSize, true);
}

Result<Value::Data> readFileNoFollow(const fs::path& path, std::size_t maxSize) {
    return readRegularFile(path, maxSize, false, true);
}

namespace {

// True when `p` is `root` or lies below it, compared component by component (so that "/a/bc" is
// not inside "/a/b").
bool isWithin(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri) {
        if (ri->empty()) {
            continue;  // trailing separator
        }
        if (pi == p.end() || *pi != *ri) {
            return false;
        }
        ++pi;
    }
    return true;
}

}  // namespace

std::optional<std::string> whyOthersCanChange(const struct stat& st, bool stickyAllowed) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return "owned by user " + std::to_string(st.st_uid) + ", neither root nor this user";
    }
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(stickyAllowed && sticky)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    return std::nullopt;
}

Result<std::optional<Value::Dict>> readRootOwnedDictionary(const fs::path& path, std::size_t maxSize) {
    // Checked and read through one descriptor: what is trusted is what is read.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::optional<Value::Dict>();
        }
        return fileError(errno, "Could not open", path);
    }
    auto read = readRootOwnedDictionaryOf(fd.get(), path, maxSize);
    if (!read) {
        return read.error();
    }
    return std::optional<Value::Dict>(std::move(*read));
}

Result<Value::Dict> readRootOwnedDictionaryOf(int fd, const fs::path& path, std::size_t maxSize) {
    auto refuse = [&](const std::string& why) {
        Value::Dict info;
        info[kErrorDescriptionKey] = Value(why);
        info[kFileErrorPathKey] = Value(path.string());
        return Error(kFileErrorDomain, EPERM, std::move(info));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fileError(errno, "Could not examine", path);
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    if (st.st_uid != 0) {
        return refuse("owned by user " + std::to_string(st.st_uid) + ", not root");
    }
    if (auto why = whyOthersCanChange(st, false)) {
        return refuse(*why);
    }
    if (static_cast<std::uintmax_t>(st.st_size) > maxSize) {
        return refuse("larger than " + std::to_string(maxSize) + " bytes");
    }
    Value::Data bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fileError(errno, "Could not read", path);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    auto decoded = plist::decode(bytes);
    if (!decoded || !decoded->asDict()) {
        return refuse("not a dictionary property list");
    }
    return *decoded->asDict();
}

Result<fs::path> resolveInside(const fs::path& root, std::string_view relative) {
    auto refuse = [&](int code, const char* why) {
        fs::path shown = root / fs::path(std::string(relative.substr(0, relative.find('\0'))));
        return fileError(code, why, shown);
    };
    if (relative.empty()) {
        return refuse(EINVAL, "Empty path below");
    }
    if (relative.front() == '/') {
        return refuse(EINVAL, "Absolute path where a relative one is expected:");
    }
    if (relative.find('\0') != std::string_view::npos) {
        return refuse(EINVAL, "Path with a NUL byte:");
    }
    fs::path joined;
    std::size_t pos = 0;
    while (pos <= relative.size()) {
        std::size_t end = relative.find('/', pos);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        std::string_view component = relative.substr(pos, end - pos);
        if (component == "..") {
            return refuse(EINVAL, "Path with \"..\":");
        }
        if (!component.empty() && component != ".") {
            joined /= std::string(component);
        }
        pos = end + 1;
    }

    std::error_code ec;
    const fs::path canonicalRoot = fs::weakly_canonical(root, ec);
    if (ec) {
        return fileError(ec.value(), "Could not resolve", root);
    }
    const fs::path resolved = fs::weakly_canonical(canonicalRoot / joined, ec);
    if (ec) {
        return refuse(EACCES, "Could not resolve");
    }
    if (!isWithin(resolved, canonicalRoot)) {
        return refuse(EACCES, "Path leads outside its directory:");
    }
    // weakly_canonical followed every link that leads somewhere; a link still on the way is dangling,
    // and creating a file through it would put the file wherever it points.
    fs::path walked = canonicalRoot;
    for (const fs::path& component : resolved.lexically_relative(canonicalRoot)) {
        if (component.empty() || component == ".") {
            continue;
        }
        walked /= component;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) {
            break;  // nothing exists from here on
        }
        if (S_ISLNK(st.st_mode)) {
            return refuse(EACCES, "Path runs through a dangling symbolic link:");
        }
    }
    return resolved;
}

namespace testing {
void setFaultBeforeRename(bool enabled) {
    g_faultBeforeRename.store(enabled);
}

void setUnnamedTemporariesDisabled(bool disabled) {
    g_unnamedTemporariesDisabled.store(disabled);
}

std::string temporaryNameFor(std::string_view targetName, pid_t pid, unsigned long long startTime) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%s%x-%llx", kTemporaryMarker, static_cast<unsigned>(pid),
                  startTime);
    // Stay well inside NAME_MAX however long the target's name is.
    return "." + std::string(targetName.substr(0, 200)) + suffix;
}
}  // namespace testing

bool isPlainPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

// Whether a process of `uid` and `gid` has all of `wanted` (read 4, write 2, search 1) on `st`.
bool mayAccess(const struct stat& st, uid_t uid, gid_t gid, unsigned wanted) {
    if (uid == 0)
        return true;
    unsigned bits = 0;
    if (st.st_uid == uid)
        bits = (st.st_mode >> 6) & 7u;
    else if (st.st_gid == gid)
        bits = (st.st_mode >> 3) & 7u;
    else
        bits = st.st_mode & 7u;
    return (bits & wanted) == wanted;
}

bool isAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;  // a trailing separator
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> whyClientMayNotHandOverFile(std::string_view path, uid_t uid, gid_t gid,
                                                       const std::vector<std::filesystem::path>& ownState,
                                                       HandedOverFile* opened) {
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return "not a path";
    const std::filesystem::path file(path);
    if (!file.is_absolute())
        return "not an absolute path";
    std::vector<std::string> components;
    std::filesystem::path walked("/");
    for (const auto& component : file.relative_path()) {
        if (component.empty())
            continue;
        if (component == "." || component == "..")
            return "a relative component in the path";
        components.push_back(component.string());
        walked /= component;
    }
    if (components.empty())
        return "not a regular file";
    // Opened without following a link: what is checked is what the descriptors hold, whatever the
    // names come to hold later.
    qlm::UniqueFd directory(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return "no root directory";
    const std::string& name = components.back();
    auto whyNotOpened = [&](const std::string& component) -> std::string {
        const int error = errno;
        struct stat link {};
        if (::fstatat(directory.get(), component.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode))
            return "reached through a symbolic link";
        return format("cannot be read (errno %d)", error);
    };
    if (components.size() > 1) {
        std::string below;
        for (std::size_t i = 0; i + 1 < components.size(); ++i)
            below += (i ? "/" : "") + components[i];
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        qlm::UniqueFd whole(
            static_cast<int>(::syscall(SYS_openat2, directory.get(), below.c_str(), &how, sizeof how)));
        if (whole) {
            directory = std::move(whole);
        } else if (errno == ELOOP) {
            return "reached through a symbolic link";
        } else if (errno != ENOSYS && errno != EPERM) {
            // EPERM: a seccomp filter that does not know the call.
            return format("cannot be read (errno %d)", errno);
        } else {
            for (std::size_t i = 0; i + 1 < components.size(); ++i) {
                qlm::UniqueFd next(::openat(directory.get(), components[i].c_str(),
                                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next)
                    return whyNotOpened(components[i]);
                directory = std::move(next);
            }
        }
    }
    struct stat st {};
    if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return format("cannot be read (errno %d)", errno);
    if (S_ISLNK(st.st_mode))
        return "reached through a symbolic link";
    // Looked at before it is opened, so that no device or FIFO is ever opened; the open file is
    // what counts.
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    qlm::UniqueFd handle(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!handle)
        return whyNotOpened(name);
    struct stat parent {};
    if (::fstat(handle.get(), &st) != 0 || ::fstat(directory.get(), &parent) != 0)
        return format("cannot be read (errno %d)", errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // Another name could be one the client may not remove, or reach a file it does not own.
    if (st.st_nlink != 1)
        return "it has more than one link";
    for (const auto& root : ownState) {
        std::error_code error;
        const std::filesystem::path canonicalRoot = std::filesystem::weakly_canonical(root, error);
        if (isAtOrBelow(walked, root) || (!error && isAtOrBelow(walked, canonicalRoot)))
            return "inside the daemon's own state";
    }
    if (uid != 0 && st.st_uid != uid)
        return "the client does not own it";
    if (!mayAccess(st, uid, gid, 4))
        return "the client cannot read it";
    // Its owner may remove it from a sticky directory too: write and search on it are enough.
    if (!mayAccess(parent, uid, gid, 2 | 1))
        return "the client cannot remove it from its directory";
    if (opened) {
        opened->directory = std::move(directory);
        opened->file = std::move(handle);
        opened->name = name;
        opened->status = st;
    }
    return std::nullopt;
}

namespace {

std::function<void()> g_beforeHandedOverFileMoves;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Calls `part(offset, length)` for each part of `fd` that holds data, in order, up to its end as
// it is by then; a part that returns false stops the walk. Holes are skipped (SEEK_DATA and
// SEEK_HOLE); where the file system cannot tell them, the rest of the file is one part.
bool forEachDataPart(int fd, const std::function<bool(off_t, off_t)>& part) {
    for (off_t offset = 0;;) {
        off_t data = ::lseek(fd, offset, SEEK_DATA);
        off_t hole = -1;
        if (data < 0 && errno == ENXIO)
            return true;  // only a hole, or nothing, from here on
        if (data >= 0) {
            hole = ::lseek(fd, data, SEEK_HOLE);
        } else if (errno == EINVAL) {
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                return false;
            data = offset;
            hole = std::max<off_t>(offset, st.st_size);
        }
        if (data < 0 || hole < 0)
            return false;
        if (hole == data)
            return true;
        if (!part(data, hole - data))
            return false;
        offset = hole;
    }
}

// Copies `length` bytes at `offset` of `from` to the same place of `to`; a source that ends
// sooner (the client shortened it) ends the copy there.
bool copyPart(int from, int to, off_t offset, off_t length) {
    loff_t in = offset;
    loff_t out = offset;
    for (off_t left = length; left > 0;) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(left), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;  // pread and pwrite below
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        left -= n;
        if (left == 0)
            return true;
    }
    std::vector<char> buffer(1 << 16);
    for (off_t at = in, end = offset + length; at < end;) {
        const ssize_t n =
            ::pread(from, buffer.data(), static_cast<std::size_t>(std::min<off_t>(end - at, 1 << 16)), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::pwrite(to, buffer.data() + written, static_cast<std::size_t>(n - written), at + written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            written += w;
        }
        at += n;
    }
    return true;
}

}  // namespace

Result<bool> takeHandedOverFile(HandedOverFile& file, const std::filesystem::path& destination,
                                const HandOverBounds& bounds) {
    if (g_beforeHandedOverFileMoves)
        g_beforeHandedOverFileMoves();
    const std::string destinationName = destination.filename().string();
    FileDescriptor target(::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.get() < 0)
        return fileError(errno, "Could not open directory", destination.parent_path());
    struct stat existing {};
    if (::fstatat(target.get(), destinationName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return fileError(EEXIST, "Already exists:", destination);

    // The most the copy may write: the bound, or what the volume has beyond its reserve.
    const auto available = availableBytes(destination.parent_path());
    if (!available)
        return available.error();
    const std::uint64_t room =
        *available > bounds.freeSpaceReserve ? *available - bounds.freeSpaceReserve : 0;
    const std::uint64_t budget = std::min(bounds.maxDataBytes, room);
    std::uint64_t data = 0;
    auto withinBudget = [&](off_t length) {
        data += static_cast<std::uint64_t>(length);
        return data <= budget;
    };
    auto overBudget = [&]() -> Error {
        return data > bounds.maxDataBytes
                   ? fileError(EFBIG, "Holds more data than a handed-over file may:", destination)
                   : fileError(ENOSPC, "Would leave too little free space on the volume of", destination);
    };
    auto tooLong = [&](const struct stat& st) {
        return static_cast<std::uint64_t>(st.st_size) > bounds.maxLength;
    };
    auto tooLongError = [&] {
        return fileError(EFBIG, "Is longer than a handed-over file may be:", destination);
    };
    // Its length is what a reader of the copy gets, holes or not.
    struct stat now {};
    if (::fstat(file.file.get(), &now) != 0)
        return fileError(errno, "Could not read", destination);
    if (tooLong(now))
        return tooLongError();
    // Measured before anything is written: a file over the budget leaves no trace.
    if (!forEachDataPart(file.file.get(), [&](off_t, off_t length) { return withinBudget(length); }))
        return data > budget ? overBudget() : fileError(errno, "Could not read", destination);

    FileDescriptor copy(::openat(target.get(), destinationName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0) {
        const int error = errno;
        return fileError(error, error == EEXIST ? "Already exists:" : "Could not create", destination);
    }
    auto discard = [&](Error error) -> Error {
        copy.close();
        ::unlinkat(target.get(), destinationName.c_str(), 0);
        return error;
    };
    // The client may still be writing to its file: the budget holds for what is copied as well.
    data = 0;
    const bool copied = forEachDataPart(file.file.get(), [&](off_t offset, off_t length) {
        return withinBudget(length) && copyPart(file.file.get(), copy.get(), offset, length);
    });
    if (!copied)
        return discard(data > budget ? overBudget() : fileError(errno, "Could not write", destination));
    struct stat source {};
    if (::fstat(file.file.get(), &source) != 0)
        return discard(fileError(errno, "Could not read", destination));
    // The client may have made it longer while it was copied.
    if (tooLong(source))
        return discard(tooLongError());
    if (::ftruncate(copy.get(), source.st_size) != 0 || ::fchmod(copy.get(), 0600) != 0 ||
        ::fdatasync(copy.get()) != 0 || copy.close() != 0)
        return discard(fileError(errno, "Could not write", destination));
    ::fsync(target.get());

    struct stat original {};
    if (::fstatat(file.directory.get(), file.name.c_str(), &original, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(original, file.status))
        return discard(fileError(ESTALE, "Not the file that was checked:", destination));
    return ::unlinkat(file.directory.get(), file.name.c_str(), 0) == 0;
}

namespace testing {
void setBeforeHandedOverFileMoves(std::function<void()> hook) {
    g_beforeHandedOverFileMoves = std::move(hook);
}

void setAvailableBytes(std::optional<std::uint64_t> bytes) {
    g_availableBytesOverride.store(bytes.value_or(std::numeric_limits<std::uint64_t>::max()));
}
}  // namespace testing

}  // namespace svx::platform::files
