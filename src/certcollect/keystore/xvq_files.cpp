#include "certcollect/keystore/xvq_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/random_source.h"

namespace svx::certcollect {

namespace {

constexpr const char* kLogCategory = "keystore";
// Files larger than this are not ours: a bag is at most what one answer carries.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, bytes, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string temporaryName(const char* path) {
    static const char digits[] = "0123456789abcdef";
    std::string name = std::string(path) + ".tmp-";
    for (int i = 0; i < 8; ++i)
        name += digits[platform::RandomSource::next32() % 16];
    return name;
}

}  // namespace

int _xvq_save_file(const char* path, const std::uint8_t* bytes, std::size_t len) {
    if (path == nullptr || (bytes == nullptr && len > 0))
        return 0;
    const std::string temporary = temporaryName(path);
    // O_EXCL on a fresh name: nothing already there, a link least of all, is opened.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SVX_LOG_ERROR(kLogCategory, "could not create file: %s (%s)", path, std::strerror(errno));
        return 0;
    }
    bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes, len) && ::fsync(fd) == 0;
    const int error = errno;
    written = ::close(fd) == 0 && written;
    // rename() replaces a symbolic link at the path itself; it never writes through it.
    if (!written || ::rename(temporary.c_str(), path) != 0) {
        SVX_LOG_ERROR(kLogCategory, "failed to write restore bag to disk %s",
                      std::strerror(written ? errno : error));
        ::unlink(temporary.c_str());
        return 0;
    }
    // The rename is durable once the directory is synced.
    std::string dir = path;
    const auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return 1;
}

int _xvq_load_file(const char* path, std::uint8_t** out, std::size_t* out_len) {
    if (path == nullptr || out == nullptr || out_len == nullptr)
        return 0;
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SVX_LOG_ERROR(kLogCategory, "could not open file: %s (%s)", path, std::strerror(errno));
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        ::close(fd);
        return 0;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxFileSize)) {
            ::close(fd);
            return 0;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    auto* copy = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (copy == nullptr)
        return 0;
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    *out = copy;
    *out_len = bytes.size();
    return 1;
}

}  // namespace svx::certcollect
