#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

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

// A hidden name beside the target that no other writer (thread or process) picks at the same time;
// O_EXCL settles the rest.
std::string temporaryName(const std::string& targetName) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint32_t salt = std::random_device{}();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%x-%x-%llx", static_cast<unsigned>(::getpid()), salt,
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    // Stay well inside NAME_MAX however long the target's name is.
    return "." + targetName.substr(0, 200) + suffix;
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

}  // namespace

Result<void> writeAtomically(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return fileError(EINVAL, "Not a file name:", path);
    }
    fs::path dir = path.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return fileError(ec.value(), "Could not create directory", dir);
    }

    FileDescriptor fd;
    fs::path temporary;
    for (int attempt = 0; fd.get() < 0; ++attempt) {
        temporary = dir / temporaryName(name);
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
        if (fd.get() < 0 && (errno != EEXIST || attempt >= 100)) {
            return fileError(errno, "Could not create", temporary);
        }
    }

    auto fail = [&](Error error) -> Result<void> {
        fd.reset();
        ::unlink(temporary.c_str());
        return error;
    };
    // The umask narrowed the mode given to open(); the caller asked for exactly this one.
    if (::fchmod(fd.get(), mode & 07777) != 0) {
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
    if (g_faultBeforeRename.load()) {
        return fileError(EIO, "Simulated crash before renaming over", path);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(fileError(errno, "Could not rename over", path));
    }
    return syncDirectory(dir);
}

Result<Value::Data> readFile(const fs::path& path, std::size_t maxSize) {
    // O_NONBLOCK: opening a FIFO put where a file should be must not hang; it is refused below.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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
}  // namespace testing

}  // namespace svx::platform::files
