/*
 * Takes an exclusive record lock on a file in the root, making the root first if it is missing.
 * The winner writes its pid into the file; a process that finds the lock taken gets the holder's
 * pid, not an error.
 */
#include "platform/root_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file_util.h"
#include "platform/roots.h"

namespace svx::platform {

Result<RootLock::Attempt> RootLock::lockRootForThisProcess() {
    const std::filesystem::path top = Roots::root();
    std::error_code ec;
    if (!std::filesystem::exists(top, ec)) {
        if (auto made = files::makeDirectory(top, Roots::kSharedDirectoryMode, Roots::kSharedDirectoryMode);
            !made) {
            return made.error();
        }
    }
    const std::filesystem::path path = top / kFileName;
    const auto failed = [&path](const char* doing) {
        // Copied first, since building the text may change errno.
        const int code = errno;
        return Error::withDescription(
            files::kFileErrorDomain, code,
            std::string("Could not ") + doing + " " + path.string() + ": " + std::strerror(code));
    };
    // Never closed: a record lock ends with the first close of any descriptor of its file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return failed("open");
    }
    // Zeroed start and length cover the whole file, however long it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait. POSIX allows either EAGAIN or EACCES for a lock held elsewhere.
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno != EAGAIN && errno != EACCES) {
            Error error = failed("lock");
            ::close(fd);
            return error;
        }
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        // The holder may have let go since the first call; the kernel then answers F_UNLCK and the
        // pid stays 0.
        const pid_t pid = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? holder.l_pid : 0;
        ::close(fd);
        return Attempt{.acquired = false, .holder = pid};
    }
    // The pid is for people and scripts; the lock alone decides.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Done only with the lock held, so a losing process never wipes the holder's pid. Without
    // truncating, "789" written over "123456" would leave "56" on a second line.
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return failed("write");
    }
    return Attempt{.acquired = true, .holder = ::getpid()};
}

}  // namespace svx::platform
