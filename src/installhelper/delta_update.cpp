#include "installhelper/delta_update.h"

#include <bzlib.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "installhelper/delta_manifest.h"
#include "installhelper/logging.h"
#include "platform/file_operations.h"

namespace svx::installhelper {

namespace {

constexpr std::size_t kPatchBufferSize = 65536;
constexpr std::size_t kControlTupleSize = 24;
constexpr std::size_t kPathMax = 1023;
constexpr std::size_t kLinkTargetMax = 1024;

std::uint64_t readLE64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// A stored seek: sign and magnitude, the top bit the sign.
std::uint64_t signMagnitudeToTwosComplement(std::uint64_t stored) {
    const std::uint64_t magnitude = stored & ~(std::uint64_t(1) << 63);
    return (stored >> 63) ? std::uint64_t(0) - magnitude : magnitude;
}

// One block of a patch: the patch callback at the block's offset, read sequentially through a
// buffered stream with the bzip2 reader over it.
struct PatchStream {
    const PatchIOCallback* callback = nullptr;
    int operation = 0;
    std::uint64_t patchSize = 0;
    std::uint64_t offset = 0;
    FILE* file = nullptr;
    BZFILE* bz = nullptr;
    bool ended = false;

    ~PatchStream() {
        if (bz != nullptr) {
            int bzerr = BZ_OK;
            BZ2_bzReadClose(&bzerr, bz);
        }
        if (file != nullptr)
            std::fclose(file);
    }
};

ssize_t patchStreamRead(void* cookie, char* buffer, std::size_t size) {
    auto* stream = static_cast<PatchStream*>(cookie);
    const ssize_t n = (*stream->callback)(stream->operation, buffer, size, stream->offset);
    if (n < 0)
        return -1;
    stream->offset += static_cast<std::uint64_t>(n);
    return n;
}

std::unique_ptr<PatchStream> BZOpen(const PatchIOCallback& callback, int operation, std::uint64_t patchSize,
                                    std::uint64_t offset) {
    std::unique_ptr<PatchStream> stream(new (std::nothrow) PatchStream);
    if (!stream) {
        PQI_LOG_ERROR("malloc of wrapper failed: %s\n", std::strerror(ENOMEM));
        return nullptr;
    }
    stream->callback = &callback;
    stream->operation = operation;
    stream->patchSize = patchSize;
    stream->offset = offset;
    cookie_io_functions_t functions{};
    functions.read = patchStreamRead;
    stream->file = ::fopencookie(stream.get(), "r", functions);
    if (stream->file == nullptr) {
        PQI_LOG_ERROR("fropen failed: %s\n", std::strerror(errno));
        return nullptr;
    }
    int bzerr = BZ_OK;
    stream->bz = BZ2_bzReadOpen(&bzerr, stream->file, 0, 0, nullptr, 0);
    if (stream->bz == nullptr || bzerr != BZ_OK) {
        PQI_LOG_ERROR("BZ2_bzReadOpen failed: %d\n", bzerr);
        if (stream->bz != nullptr) {
            BZ2_bzReadClose(&bzerr, stream->bz);
            stream->bz = nullptr;
        }
        return nullptr;
    }
    return stream;
}

// Up to `length` bytes of the block; fewer at its end or on a failure (logged).
ssize_t BZRead(PatchStream& stream, void* buffer, std::size_t length) {
    std::size_t got = 0;
    while (got < length && !stream.ended) {
        int bzerr = BZ_OK;
        const int n =
            BZ2_bzRead(&bzerr, stream.bz, static_cast<char*>(buffer) + got, static_cast<int>(length - got));
        if (bzerr != BZ_OK && bzerr != BZ_STREAM_END) {
            PQI_LOG_ERROR("BZ2_bzRead failed: %d\n", bzerr);
            break;
        }
        if (n > 0)
            got += static_cast<std::size_t>(n);
        if (bzerr == BZ_STREAM_END)
            stream.ended = true;
        else if (n <= 0)
            break;
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

bool patchFile(const PatchIOCallback& oldFile, std::uint64_t /*oldSize*/, const PatchIOCallback& patch,
               std::uint64_t patchSize, const PatchIOCallback& newFile) {
    std::uint8_t header[kPatchHeaderSize];
    errno = 0;
    if (patch(kPatchIOReadHeader, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        PQI_LOG_ERROR("failed to read header: %s\n", std::strerror(errno));
        return false;
    }
    if (std::memcmp(header, "BSDIFF40", 8) != 0) {
        PQI_LOG_ERROR("bad magic\n");
        return false;
    }
    const std::uint64_t controlLength = readLE64(header + 8);
    const std::uint64_t diffLength = readLE64(header + 16);
    const std::uint64_t newSize = readLE64(header + 24);

    const auto control = BZOpen(patch, kPatchIOReadControl, patchSize, kPatchHeaderSize);
    if (!control) {
        PQI_LOG_ERROR("failed to open control region: %s\n", std::strerror(errno));
        return false;
    }
    const auto diff = BZOpen(patch, kPatchIOReadDiff, patchSize, kPatchHeaderSize + controlLength);
    if (!diff) {
        PQI_LOG_ERROR("failed to open diff region: %s\n", std::strerror(errno));
        return false;
    }
    const auto extra =
        BZOpen(patch, kPatchIOReadExtra, patchSize, kPatchHeaderSize + controlLength + diffLength);
    if (!extra) {
        PQI_LOG_ERROR("failed to open extra region: %s\n", std::strerror(errno));
        return false;
    }
    std::unique_ptr<std::uint8_t[]> fileBuffer(new (std::nothrow) std::uint8_t[kPatchBufferSize]);
    if (!fileBuffer) {
        PQI_LOG_ERROR("malloc of filebuf failed: %s\n", std::strerror(ENOMEM));
        return false;
    }
    std::unique_ptr<std::uint8_t[]> patchBuffer(new (std::nothrow) std::uint8_t[kPatchBufferSize]);
    if (!patchBuffer) {
        PQI_LOG_ERROR("malloc of patchbuf failed: %s\n", std::strerror(ENOMEM));
        return false;
    }
    if (newSize == 0)
        return true;

    // Positions are unsigned: a seek before the start leaves the old file's range and its read
    // fails, as any read outside it does.
    std::uint64_t oldPosition = 0;
    std::uint64_t newPosition = 0;
    for (;;) {
        std::uint8_t tuple[kControlTupleSize];
        if (BZRead(*control, tuple, sizeof tuple) != static_cast<ssize_t>(sizeof tuple)) {
            PQI_LOG_ERROR("failed to read control block\n");
            return false;
        }
        std::uint64_t x = readLE64(tuple);
        std::uint64_t y = readLE64(tuple + 8);
        const std::uint64_t z = signMagnitudeToTwosComplement(readLE64(tuple + 16));
        // The new file is as long as the header says: a tuple writing past it is a corrupt patch.
        if (x > newSize - newPosition || y > newSize - newPosition - x) {
            PQI_LOG_ERROR("corrupt patch: control tuple passes the new size\n");
            return false;
        }
        while (x > 0) {
            const int n = x < kPatchBufferSize ? static_cast<int>(x) : static_cast<int>(kPatchBufferSize);
            const ssize_t gotOld = oldFile(kPatchIOReadOld, fileBuffer.get(), n, oldPosition);
            if (gotOld != n) {
                PQI_LOG_ERROR("read %zd from orig file, expected %d\n", gotOld, n);
                return false;
            }
            const ssize_t gotDiff = BZRead(*diff, patchBuffer.get(), n);
            if (gotDiff != n) {
                PQI_LOG_ERROR("read %zd from diff sect, expected %d\n", gotDiff, n);
                return false;
            }
            for (int i = 0; i < n; ++i)
                patchBuffer[i] = static_cast<std::uint8_t>(patchBuffer[i] + fileBuffer[i]);
            const ssize_t wrote = newFile(kPatchIOWriteNew, patchBuffer.get(), n, newPosition);
            if (wrote != n) {
                PQI_LOG_ERROR("wrote %zd to new file, expected %d\n", wrote, n);
                return false;
            }
            oldPosition += n;
            newPosition += n;
            x -= n;
        }
        while (y > 0) {
            const int n = y < kPatchBufferSize ? static_cast<int>(y) : static_cast<int>(kPatchBufferSize);
            const ssize_t gotExtra = BZRead(*extra, patchBuffer.get(), n);
            if (gotExtra != n) {
                PQI_LOG_ERROR("read %zd from extra sect, expected %d\n", gotExtra, n);
                return false;
            }
            const ssize_t wrote = newFile(kPatchIOWriteNew, patchBuffer.get(), n, newPosition);
            if (wrote != n) {
                PQI_LOG_ERROR("wrote %zd to new file, expected %d\n", wrote, n);
                return false;
            }
            newPosition += n;
            y -= n;
        }
        oldPosition += z;
        if (newPosition >= newSize)
            return true;
    }
}

namespace {

// Positional I/O on a descriptor, whole lengths unless the file ends first.
ssize_t readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t writeAt(int fd, const void* buffer, std::size_t length, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, static_cast<const char*>(buffer) + done, length - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

int patch_file(const char* oldPath, const char* patchPath, int newFd) {
    Descriptor old{::open(oldPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (old.fd < 0) {
        PQI_LOG_ERROR("open(%s): %s\n", oldPath, std::strerror(errno));
        return -1;
    }
    Descriptor patch{::open(patchPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (patch.fd < 0) {
        PQI_LOG_ERROR("open(%s): %s\n", patchPath, std::strerror(errno));
        return -1;
    }
    struct stat status {};
    if (::fstat(patch.fd, &status) != 0) {
        PQI_LOG_ERROR("fstat(%s): %s\n", patchPath, std::strerror(errno));
        return -1;
    }
    const PatchIOCallback oldCallback = [&](int, void* buffer, std::size_t length, std::uint64_t offset) {
        return readAt(old.fd, buffer, length, offset);
    };
    const PatchIOCallback patchCallback = [&](int, void* buffer, std::size_t length, std::uint64_t offset) {
        return readAt(patch.fd, buffer, length, offset);
    };
    const PatchIOCallback newCallback = [&](int, void* buffer, std::size_t length, std::uint64_t offset) {
        return writeAt(newFd, buffer, length, offset);
    };
    if (!patchFile(oldCallback, 0, patchCallback, static_cast<std::uint64_t>(status.st_size), newCallback)) {
        PQI_LOG_ERROR("patch failed\n");
        return -1;
    }
    return 0;
}

namespace {

struct DestPath {
    std::string path;
    mode_t mode = 0;  // of what is there; 0 for nothing
};

// The parent of `path` made canonical and the last element appended.
bool realpath_parent_no_symlink(const std::string& path, std::string& out) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        PQI_LOG_ERROR("Failed to find parent of '%s'", path);
        return false;
    }
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::string canonical;
    if (parent == "/") {
        canonical = "/";
    } else {
        char resolved[PATH_MAX];
        if (::realpath(parent.c_str(), resolved) == nullptr) {
            const int e = errno;
            // Name the first element that does not resolve.
            std::string element = parent;
            for (std::size_t at = parent.find('/', 1); at != std::string::npos;
                 at = parent.find('/', at + 1)) {
                if (::realpath(parent.substr(0, at).c_str(), resolved) == nullptr) {
                    element = parent.substr(0, at);
                    break;
                }
            }
            PQI_LOG_ERROR("realpath of '%s' failed at element '%s': %s", parent, element, std::strerror(e));
            return false;
        }
        canonical = resolved;
    }
    out = canonical == "/" ? "/" + path.substr(slash + 1) : canonical + path.substr(slash);
    if (out.size() > kPathMax) {
        PQI_LOG_ERROR("Path was too long");
        return false;
    }
    return true;
}

std::optional<DestPath> make_and_check_dest_path(const std::string& root, const std::string& relative) {
    std::string composed = root + "/" + relative;
    if (composed.size() > kPathMax) {
        PQI_LOG_ERROR("Dest path '%s/%s' was too long", root, relative);
        return std::nullopt;
    }
    if (composed.size() > 1 && composed.back() == '/')
        composed.pop_back();
    DestPath dest;
    if (!realpath_parent_no_symlink(composed, dest.path))
        return std::nullopt;
    struct stat status {};
    if (::lstat(dest.path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            PQI_LOG_ERROR("Found symlink at destination path \"%s\"; this is not allowed.", dest.path);
            return std::nullopt;
        }
        dest.mode = status.st_mode;
    }
    if (dest.path != composed) {
        PQI_LOG_ERROR("realpath'd destpath '%s' is different from non-realpath '%s'", dest.path, composed);
        return std::nullopt;
    }
    return dest;
}

// Changes the mode of the directory at `path` itself, never through a link planted there, and
// also when it gives its owner no read permission; errno tells a failure.
int chmodDirectory(const std::string& path, mode_t mode) {
    if (auto changed = platform::fileops::changeModeByPath(path, mode); !changed.ok()) {
        errno = static_cast<int>(changed.error().code());
        return -1;
    }
    return 0;
}

int compareNames(const FTSENT** a, const FTSENT** b) {
    return std::strcmp((*a)->fts_name, (*b)->fts_name);
}

// The "^" command: the patch at the destination becomes the new file.
bool patchInPlace(const char* source, const std::string& root, const std::string& relative) {
    const auto dest = make_and_check_dest_path(root, relative);
    if (!dest) {
        PQI_LOG_ERROR("Failed to make dest path for file %s", source);
        return false;
    }
    if (dest->mode == 0) {
        PQI_LOG_ERROR("Entity does not exist at file location in dest path %s", dest->path);
        return false;
    }
    std::string temporary = dest->path + ".XXXXXX";
    if (temporary.size() > kPathMax) {
        PQI_LOG_ERROR("failed to make newfile path: %s.XXXXXXX", dest->path);
        return false;
    }
    Descriptor out{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        PQI_LOG_ERROR("mktemp failed for %s : %s", temporary, std::strerror(errno));
        return false;
    }
    // The temporary name is ours alone: it goes on every failure.
    bool done = false;
    struct RemoveUnlessDone {
        const std::string& path;
        const bool& done;
        ~RemoveUnlessDone() {
            if (!done)
                ::unlink(path.c_str());
        }
    } cleanup{temporary, done};
    if (patch_file(source, dest->path.c_str(), out.fd) != 0) {
        PQI_LOG_ERROR("patch_file failed for:\n\t%s\n\t%s\n\t%s", source, temporary, dest->path);
        return false;
    }
    if (::fchmod(out.fd, dest->mode & 07777) != 0) {
        PQI_LOG_ERROR("chmod failed for %s : %s", temporary, std::strerror(errno));
        return false;
    }
    ::close(out.fd);
    out.fd = -1;
    if (::rename(temporary.c_str(), dest->path.c_str()) != 0) {
        PQI_LOG_ERROR("rename of %s to %s failed: %s", temporary, dest->path, std::strerror(errno));
        return false;
    }
    done = true;
    return true;
}

bool linkOrCopyFile(const char* source, const std::string& root, const std::string& relative) {
    const auto dest = make_and_check_dest_path(root, relative);
    if (!dest) {
        PQI_LOG_ERROR("Failed to make dest path for file %s", source);
        return false;
    }
    if (dest->mode != 0) {
        PQI_LOG_ERROR("Entity with mode 0%o exists at file location in dest path %s", dest->mode, dest->path);
        return false;
    }
    PQI_LOG_DEBUG("Hardlinking %s to %s", source, dest->path);
    if (::link(source, dest->path.c_str()) == 0)
        return true;
    PQI_LOG_ERROR("link of %s to %s failed: %s", source, dest->path, std::strerror(errno));
    if (auto copied = platform::fileops::copyTree(source, dest->path); !copied.ok()) {
        PQI_LOG_ERROR("copyfile of %s to %s failed: %s", source, dest->path,
                      copied.error().localizedDescription());
        return false;
    }
    return true;
}

bool copySymlink(const char* source, const std::string& root, const std::string& relative) {
    const auto dest = make_and_check_dest_path(root, relative);
    if (!dest) {
        PQI_LOG_ERROR("Failed to make dest path for symlink %s", source);
        return false;
    }
    if (dest->mode != 0) {
        PQI_LOG_ERROR("Entity with mode 0%o exists at symlink location in dest path %s", dest->mode,
                      dest->path);
        return false;
    }
    char target[kLinkTargetMax + 1];
    const ssize_t n = ::readlink(source, target, kLinkTargetMax);
    bool copied = false;
    if (n < 0 || static_cast<std::size_t>(n) >= kLinkTargetMax) {
        PQI_LOG_ERROR("Can't read symlink %s: %s", source, std::strerror(n < 0 ? errno : ENAMETOOLONG));
    } else {
        target[n] = '\0';
        PQI_LOG_DEBUG("Copying symlink %s to %s", source, dest->path);
        copied = ::symlink(target, dest->path.c_str()) == 0;
        if (!copied)
            PQI_LOG_ERROR("Can't create symlink %s: %s", dest->path, std::strerror(errno));
    }
    if (!copied)
        PQI_LOG_ERROR("Failed to copy symlink %s to %s", source, dest->path);
    return copied;
}

struct FtsCloser {
    void operator()(FTS* fts) const { ::fts_close(fts); }
};

}  // namespace

bool hardlink_copy_hierarchy(const char* source, const char* destination, const char* manifestPath,
                             const char* expectedSourceVersion1, const char* expectedSourceVersion2,
                             const char* expectedInfoPlistHash, const void* /*unused*/,
                             const std::vector<std::string>* expectedSupportedDevices,
                             std::uint64_t* byteCount) {
    std::string root;
    std::unique_ptr<DeltaManifest> manifest;
    DeltaManifestCommand command;
    bool matching = false;
    if (manifestPath != nullptr) {
        char resolved[PATH_MAX];
        if (::realpath(destination, resolved) == nullptr) {
            PQI_LOG_ERROR("realpath of '%s' failed at element '%s': %s", destination, destination,
                          std::strerror(errno));
            return false;
        }
        root = resolved;
        manifest = DeltaManifest::open_delta_manifest(
            manifestPath, {expectedSourceVersion1, expectedSourceVersion2, expectedInfoPlistHash,
                           expectedSupportedDevices});
        if (!manifest) {
            PQI_LOG_ERROR("Failed to open manifest %s", manifestPath);
            return false;
        }
        if (!manifest->read_next_manifest_command(command)) {
            PQI_LOG_ERROR("Failed to read first manifest command");
            return false;
        }
        matching = command.command != 'x';
    } else {
        const std::string path = destination;
        if (path.size() > kPathMax) {
            PQI_LOG_ERROR("Destination path was too long");
            return false;
        }
        if (!realpath_parent_no_symlink(path, root)) {
            PQI_LOG_ERROR("Failed to realpath parent of %s", path);
            return false;
        }
        struct stat status {};
        if (::lstat(root.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            PQI_LOG_ERROR("Entity exists at %s but it's not a directory", root);
            return false;
        }
    }

    // Opened once the destination and the manifest are known good: a traversal that is never read
    // keeps its root entries past fts_close.
    char* roots[] = {const_cast<char*>(source), nullptr};
    std::unique_ptr<FTS, FtsCloser> fts(
        ::fts_open(roots, FTS_COMFOLLOW | FTS_NOCHDIR | FTS_PHYSICAL | FTS_XDEV, compareNames));
    if (!fts) {
        PQI_LOG_ERROR("fts_open of %s failed: %s", source, std::strerror(errno));
        return false;
    }
    const std::size_t sourceLength = std::strlen(source);
    std::uint64_t blocks = 0;
    for (;;) {
        errno = 0;
        FTSENT* entry = ::fts_read(fts.get());
        if (entry == nullptr) {
            if (errno == 0)
                break;
            PQI_LOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy", errno,
                          source);
            return false;
        }
        std::string relative =
            entry->fts_pathlen > sourceLength ? std::string(entry->fts_path + sourceLength) : "";
        if (!relative.empty() && relative.front() == '/')
            relative.erase(0, 1);
        const int info = entry->fts_info;
        const bool visits = info == FTS_D || info == FTS_DP || info == FTS_F || info == FTS_DEFAULT ||
                            info == FTS_SL || info == FTS_SLNONE;
        const bool matched = visits && matching && info != FTS_DP && relative == command.path;
        const bool leftOut = matched && (command.command == '+' || command.command == '-');
        switch (info) {
            case FTS_D: {
                if (leftOut) {
                    PQI_LOG_DEBUG("Skipping directory %s", entry->fts_path);
                    if (::fts_set(fts.get(), entry, FTS_SKIP) != 0) {
                        PQI_LOG_ERROR("Failed to skip directory %s: %s", entry->fts_path,
                                      std::strerror(errno));
                        return false;
                    }
                    break;
                }
                const auto dest = make_and_check_dest_path(root, relative);
                if (!dest) {
                    PQI_LOG_ERROR("Failed to make dest path for directory %s", entry->fts_path);
                    return false;
                }
                const mode_t wanted = (entry->fts_statp->st_mode & 07777) | S_IWUSR;
                if (dest->mode != 0 && !S_ISDIR(dest->mode)) {
                    PQI_LOG_ERROR(
                        "Non-directory entity with mode 0%o exists at directory location in dest path %s",
                        dest->mode, dest->path);
                    return false;
                }
                if (dest->mode == 0) {
                    PQI_LOG_DEBUG("Making directory %s", dest->path);
                    if (::mkdir(dest->path.c_str(), wanted) != 0) {
                        PQI_LOG_ERROR("mkdir of '%s' failed: %s", dest->path, std::strerror(errno));
                        return false;
                    }
                } else if ((dest->mode & 07777) != wanted && chmodDirectory(dest->path, wanted) != 0) {
                    PQI_LOG_ERROR("Failed to make destination directory \"%s\" writable: %s", dest->path,
                                  std::strerror(errno));
                    return false;
                }
                break;
            }
            case FTS_F:
            case FTS_DEFAULT:
                if (leftOut) {
                    PQI_LOG_DEBUG("Skipping link creation for %s", entry->fts_path);
                } else if (matched && command.command == '^') {
                    if (!patchInPlace(entry->fts_path, root, relative))
                        return false;
                } else if (!linkOrCopyFile(entry->fts_path, root, relative)) {
                    return false;
                }
                blocks += static_cast<std::uint64_t>(entry->fts_statp->st_blocks);
                break;
            case FTS_SL:
            case FTS_SLNONE:
                if (!leftOut && !copySymlink(entry->fts_path, root, relative))
                    return false;
                blocks += static_cast<std::uint64_t>(entry->fts_statp->st_blocks);
                break;
            case FTS_DP: {
                const auto dest = make_and_check_dest_path(root, relative);
                if (!dest)
                    return false;
                const mode_t mode = entry->fts_statp->st_mode & 07777;
                if (S_ISDIR(dest->mode) && (dest->mode & 07777) != mode) {
                    PQI_LOG_DEBUG("Setting final perms of %s to 0%o", dest->path, mode);
                    if (chmodDirectory(dest->path, mode) != 0) {
                        PQI_LOG_ERROR("chmod of '%s' failed: %s", dest->path, std::strerror(errno));
                        return false;
                    }
                } else {
                    PQI_LOG_DEBUG("Skipping post-traversal directory fixup for entity type 0%o at path %s",
                                  dest->mode & S_IFMT, dest->path);
                }
                break;
            }
            case FTS_DNR:
            case FTS_ERR:
            case FTS_NS:
                PQI_LOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy",
                              entry->fts_errno, entry->fts_path);
                return false;
            default:
                break;  // cycles, dot entries
        }
        if (matched) {
            if (!manifest->read_next_manifest_command(command)) {
                PQI_LOG_ERROR("Failed to read next manifest command");
                return false;
            }
            if (command.command == 'x') {
                PQI_LOG_DEBUG("Hit EOF so terminating manifest processing");
                matching = false;
            }
        }
    }
    if (manifest && command.command != 'x') {
        PQI_LOG_ERROR("Got done processing bundle but there were still commands remaining in manifest.");
        return false;
    }
    if (byteCount != nullptr)
        *byteCount = blocks * 512;
    return true;
}

}  // namespace svx::installhelper
