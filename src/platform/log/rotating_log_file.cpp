#include "platform/log/rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log.h"

namespace svx::platform {
namespace detail {
namespace {

// The daemons that log to files (kestrind, Grandevel) record other users' pids and paths: their
// files are their own user's alone.
constexpr mode_t kLogFileMode = 0600;

// Guarded by a mutex of its own: a line is appended without holding it.
std::mutex g_currentMutex;
std::shared_ptr<RotatingLogFile> g_current;
std::atomic<bool> g_haveCurrent{false};

Error fileError(const std::string& what, int error) {
    return Error::withDescription("SVXFileErrorDomain", error, what + ": " + std::strerror(error));
}

// To stderr directly: a log line about the log file would come back here.
void report(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Opens `dir` for *At calls without following a link on the way that neither root nor this user
// owns: whoever owns a directory on the way cannot point the log of a more privileged writer (root
// logging into the installation user's directory) somewhere else by swapping in a link.
int openTrustedDirectory(const std::filesystem::path& dir) {
    if (!dir.is_absolute()) {
        return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : dir.relative_path()) {
        if (fd < 0) {
            return -1;
        }
        const std::string name = part.native();
        if (name.empty() || name == ".") {
            continue;
        }
        int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
                (st.st_uid == 0 || st.st_uid == ::geteuid())) {
                next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            } else {
                errno = ELOOP;
            }
        }
        const int error = errno;
        ::close(fd);
        fd = next;
        errno = error;
    }
    return fd;
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::size_t fileCount, std::uint64_t maxBytes)
    : m_path(std::move(path)),
      m_fileCount(fileCount == 0 ? 1 : fileCount),
      m_maxBytes(maxBytes),
      m_name(m_path.filename().native()) {}

RotatingLogFile::~RotatingLogFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
    }
}

Result<void> RotatingLogFile::open() {
    std::lock_guard lock(m_mutex);
    auto opened = openLocked();
    if (opened) {
        tightenOlderFilesLocked();
    }
    return opened;
}

// The older files an earlier version left looser get the mode of the current one, each through a
// descriptor of itself and only when it is this user's one regular file of that name.
void RotatingLogFile::tightenOlderFilesLocked() {
    for (std::size_t n = 1; n < m_fileCount; ++n) {
        const int fd = ::openat(m_dirFd, numbered(n).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
            (st.st_mode & 07777) != kLogFileMode) {
            ::fchmod(fd, kLogFileMode);
        }
        ::close(fd);
    }
}

Result<void> RotatingLogFile::openLocked() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_name.empty() || m_name == "." || m_name == "..") {
        return fileError("The log file " + m_path.native() + " names no file", EINVAL);
    }
    if (m_dirFd < 0) {
        const std::filesystem::path dir = m_path.parent_path().empty() ? "." : m_path.parent_path();
        m_dirFd = openTrustedDirectory(dir);
        if (m_dirFd < 0) {
            return fileError("Cannot open the log directory " + dir.native(), errno);
        }
    }
    // Not through the umask: the mode is the file's whatever the program's umask. Non-blocking, so
    // that a FIFO planted there fails instead of stalling the writer.
    int fd = ::openat(m_dirFd, m_name.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLogFileMode);
    if (fd < 0) {
        return fileError("Cannot open the log file " + m_path.native(), errno);
    }
    struct stat st {};
    // Another user's file, or a second name of one (a hard link), is never written: the writer may
    // be root logging into a directory that user owns.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return fileError("The log file " + m_path.native() + " is not a regular file of this user", EPERM);
    }
    if ((st.st_mode & 07777) != kLogFileMode) {
        ::fchmod(fd, kLogFileMode);
    }
    m_fd = fd;
    m_size = static_cast<std::uint64_t>(st.st_size);
    return {};
}

std::string RotatingLogFile::numbered(std::size_t n) const {
    return m_name + "." + std::to_string(n);
}

void RotatingLogFile::rotateLocked() {
    if (m_fileCount == 1) {
        if (m_fd >= 0 && ::ftruncate(m_fd, 0) == 0) {
            m_size = 0;
            return;
        }
    } else {
        ::unlinkat(m_dirFd, numbered(m_fileCount - 1).c_str(), 0);
        for (std::size_t n = m_fileCount - 1; n > 1; --n) {
            ::renameat(m_dirFd, numbered(n - 1).c_str(), m_dirFd, numbered(n).c_str());
        }
        ::renameat(m_dirFd, m_name.c_str(), m_dirFd, numbered(1).c_str());
    }
    (void)openLocked();
}

void RotatingLogFile::append(std::string_view line) {
    std::lock_guard lock(m_mutex);
    if (m_fd < 0 && !openLocked()) {
        return;
    }
    if (m_size > 0 && m_size + line.size() > m_maxBytes) {
        rotateLocked();
        if (m_fd < 0) {
            return;
        }
    }
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (!m_reportedError) {
                m_reportedError = true;
                report("Cannot write the log file " + m_path.native() + ": " + std::strerror(errno));
            }
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    m_size += line.size();
    m_reportedError = false;
}

std::shared_ptr<RotatingLogFile> RotatingLogFile::current() {
    if (!g_haveCurrent.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard lock(g_currentMutex);
    return g_current;
}

void RotatingLogFile::setCurrent(std::shared_ptr<RotatingLogFile> file) {
    std::lock_guard lock(g_currentMutex);
    g_haveCurrent.store(file != nullptr, std::memory_order_release);
    g_current = std::move(file);
}

}  // namespace detail

Result<void> Log::enableDiskLogging(const std::filesystem::path& path, std::size_t fileCount,
                                    std::uint64_t maxBytes) {
    auto file = std::make_shared<detail::RotatingLogFile>(path, fileCount, maxBytes);
    if (auto opened = file->open(); !opened) {
        return opened.error();
    }
    detail::RotatingLogFile::setCurrent(std::move(file));
    return {};
}

void Log::disableDiskLogging() {
    detail::RotatingLogFile::setCurrent(nullptr);
}

}  // namespace svx::platform
