#include "containers/first_boot_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "containers/core/logging.h"
#include "platform/file_operations.h"
#include "platform/qlm_unique_fd.h"

namespace svx::containers {

namespace fs = std::filesystem;
using platform::qlm::UniqueFd;

namespace {

constexpr std::size_t kMaxMarkerSize = 64;

// The directory, when it is a directory of this process's user that nobody else can write: what
// lies in it then has the names its owner gave.
UniqueFd openTrustedDirectory(const fs::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        return UniqueFd();
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return UniqueFd();
    }
    return fd;
}

platform::Error markerError(int errnum, const fs::path& path, std::string_view what) {
    return platform::fileops::posixError(errnum, path, what);
}

}  // namespace

KqmFirstBootMarker::KqmFirstBootMarker(fs::path directory, std::string name)
    : m_directory(std::move(directory)), m_name(std::move(name)) {}

std::string KqmFirstBootMarker::currentBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

bool KqmFirstBootMarker::exists() const {
    const fs::path path = m_directory / m_name;
    UniqueFd dir = openTrustedDirectory(m_directory);
    if (dir.get() < 0) {
        return false;
    }
    UniqueFd fd(::openat(dir.get(), m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) {
        return false;
    }
    struct stat st {};
    const bool isRootsFile = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                             st.st_uid == ::geteuid() && st.st_nlink == 1 &&
                             (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!isRootsFile) {
        KQM_LOG_ERROR("Ignoring first boot marker %s: not a file of the daemon's own", path.native());
        return false;
    }
    char content[kMaxMarkerSize];
    const ssize_t n = ::read(fd.get(), content, sizeof content);
    // A marker of an earlier boot, where the directory outlived it, is no marker of this one.
    return n >= 0 && std::string(content, static_cast<std::size_t>(n)) == currentBootId() + "\n";
}

platform::Result<void> KqmFirstBootMarker::create() const {
    const fs::path path = m_directory / m_name;
    UniqueFd dir = openTrustedDirectory(m_directory);
    if (dir.get() < 0) {
        return markerError(errno, m_directory, "open the marker's directory");
    }
    // Whatever has the name goes first: a file or link by its name, a directory as a tree that is
    // never left through a link. The directory is ours alone, so nothing new takes the name.
    struct stat st {};
    if (::fstatat(dir.get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (auto removed = platform::fileops::removeTree(path, {}); !removed) {
                return removed;
            }
        } else if (::unlinkat(dir.get(), m_name.c_str(), 0) != 0) {
            return markerError(errno, path, "remove");
        }
    }
    UniqueFd fd(
        ::openat(dir.get(), m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    if (fd.get() < 0) {
        return markerError(errno, path, "create");
    }
    const std::string content = currentBootId() + "\n";
    if (::fchmod(fd.get(), 0400) != 0 ||
        ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        const int error = errno;
        ::unlinkat(dir.get(), m_name.c_str(), 0);
        return markerError(error, path, "write");
    }
    return {};
}

}  // namespace svx::containers
