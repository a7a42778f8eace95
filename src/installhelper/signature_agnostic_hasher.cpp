#include "installhelper/signature_agnostic_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installhelper/errors.h"
#include "installhelper/executable_image.h"
#include "installhelper/logging.h"
#include "platform/crypto.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Value;

namespace {

constexpr std::int64_t kHashErrorCode = 73;

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A part of the slice that signing rewrites: left out of the hash.
struct Range {
    std::uint64_t start;
    std::uint64_t length;
};

}  // namespace

#define HASH_ERROR(underlying, fmt, ...) \
    PQI_ERROR(kHashErrorCode, underlying, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)

PqiSignatureAgnosticHasher::PqiSignatureAgnosticHasher(fs::path executable,
                                                       std::optional<std::string> sectionName)
    : m_url(std::move(executable)), m_sectionName(std::move(sectionName)) {}

PqiSignatureAgnosticHasher::~PqiSignatureAgnosticHasher() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::uint64_t PqiSignatureAgnosticHasher::packedNumberForCPUType(std::int32_t cputype,
                                                                 std::int32_t cpusubtype) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cputype)) << 32) |
           static_cast<std::uint32_t>(cpusubtype);
}

void PqiSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(std::uint64_t packed, std::int32_t* cputype,
                                                               std::int32_t* cpusubtype) {
    if (cputype) {
        *cputype = static_cast<std::int32_t>(static_cast<std::uint32_t>(packed >> 32));
    }
    if (cpusubtype) {
        *cpusubtype = static_cast<std::int32_t>(static_cast<std::uint32_t>(packed));
    }
}

Result<void> PqiSignatureAgnosticHasher::performHash() {
    const std::string path = m_url.string();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) {
        const int e = errno;
        const Error underlying = PQI_POSIX_ERROR(e, "Failed to open %s: %s", path, std::strerror(e));
        return HASH_ERROR(&underlying, "Failed to open executable for reading at %@ : %s", path,
                          std::strerror(e));
    }
    m_hashes.clear();
    m_countOfSlicesWithNamedSection = 0;
    std::optional<Error> failure;
    const bool iterated = image_iterate_slices(
        m_fd, path.c_str(), [&](const FatArch* arch, const std::vector<std::uint8_t>& slice) {
            const std::uint32_t filetype = load32(slice.data() + 12);
            if (filetype != kImageFileTypeExecute) {
                failure = HASH_ERROR(nullptr, "Image header specified unknown filetype %u", filetype);
                return false;
            }
            std::uint64_t offset = 0;
            std::uint64_t size = 0;
            if (!arch) {
                struct stat st {};
                if (::fstat(m_fd, &st) != 0) {
                    const int e = errno;
                    const Error underlying =
                        PQI_POSIX_ERROR(e, "fstat of %@ failed: %s", path, std::strerror(e));
                    failure = HASH_ERROR(&underlying, "Could not determine size of %@ : %s", path,
                                         std::strerror(e));
                    return false;
                }
                size = static_cast<std::uint64_t>(st.st_size);
            } else {
                const auto cputype = static_cast<std::int32_t>(load32(slice.data() + 4));
                const auto cpusubtype = static_cast<std::int32_t>(load32(slice.data() + 8));
                if (arch->cputype != cputype) {
                    failure = HASH_ERROR(
                        nullptr, "Mismatched cputype between fat_arch and image_header: fa: %d, mh: %d",
                        arch->cputype, cputype);
                    return false;
                }
                if (arch->cpusubtype != cpusubtype) {
                    failure = HASH_ERROR(
                        nullptr, "Mismatched cpusubtype between fat_arch and image_header: fa: %d, mh: %d",
                        arch->cpusubtype, cpusubtype);
                    return false;
                }
                offset = arch->offset;
                size = arch->size;
            }
            std::uint64_t key = 0;
            if (auto hashed = hashSlice(offset, size, slice, &key); !hashed.ok()) {
                failure = hashed.error();
                return false;
            }
            return true;
        });
    ::close(m_fd);
    m_fd = -1;
    if (!iterated) {
        return HASH_ERROR(nullptr, "Could not iterate slices in image %@", path);
    }
    m_hasNamedSection = m_hashes.size() == m_countOfSlicesWithNamedSection;
    if (failure) {
        return *failure;
    }
    return {};
}

Result<void> PqiSignatureAgnosticHasher::hashSlice(std::uint64_t offset, std::uint64_t size,
                                                   const std::vector<std::uint8_t>& buffer,
                                                   std::uint64_t* keyOut) {
    const std::string path = m_url.string();
    const std::uint32_t magic = load32(buffer.data());
    if (magic == kImageCigam32 || magic == kImageCigam64) {
        return HASH_ERROR(nullptr, "Header magic indicates non-native-endian slice; that's not allowed.");
    }
    if (magic != kImageMagic32 && magic != kImageMagic64) {
        return HASH_ERROR(nullptr, "Invalid image_header.magic in %@ : 0x%08x", path, magic);
    }
    const bool is64 = magic == kImageMagic64;
    const std::size_t headerSize = is64 ? kImageHeaderSize64 : kImageHeaderSize32;
    const std::uint64_t key = packedNumberForCPUType(static_cast<std::int32_t>(load32(buffer.data() + 4)),
                                                     static_cast<std::int32_t>(load32(buffer.data() + 8)));
    const std::uint32_t ncmds = load32(buffer.data() + 16);
    const std::uint32_t sizeofcmds = load32(buffer.data() + 20);
    if (sizeofcmds > kMaxSizeOfCommands || headerSize + sizeofcmds > buffer.size()) {
        return HASH_ERROR(nullptr, "Invalid image_header.sizeofcmds in %@", path);
    }
    const std::size_t segmentSize = is64 ? 72 : 56;
    const std::size_t sectionSize = is64 ? 80 : 68;
    const std::size_t sizeFieldLength = is64 ? 8 : 4;
    std::optional<std::size_t> linkeditVmsize, linkeditFilesize, signatureCommand;
    bool hasNamedSection = false;
    std::size_t at = headerSize;
    const std::size_t end = headerSize + sizeofcmds;
    for (std::uint32_t i = 0; i < ncmds; ++i) {
        if (at + 8 > end || load32(buffer.data() + at + 4) < 8 || load32(buffer.data() + at + 4) > end - at) {
            return HASH_ERROR(nullptr, "Load command %d exceeds bounds in %@", static_cast<int>(i), path);
        }
        const std::uint32_t cmd = load32(buffer.data() + at);
        const std::uint32_t cmdsize = load32(buffer.data() + at + 4);
        if (cmd == kLoadCommandCodeSignature) {
            if (cmdsize != 16) {
                return HASH_ERROR(nullptr, "Invalid LC_CODE_SIGNATURE command in %@", path);
            }
            signatureCommand = at;
        } else if (cmd == (is64 ? kLoadCommandSegment64 : kLoadCommandSegment32)) {
            if (cmdsize < segmentSize) {
                return HASH_ERROR(nullptr, "Load command %d exceeds bounds in %@", static_cast<int>(i), path);
            }
            const char* segname = reinterpret_cast<const char*>(buffer.data() + at + 8);
            if (std::strncmp(segname, "__LINKEDIT", 10) == 0) {
                linkeditVmsize = at + (is64 ? 32 : 28);
                linkeditFilesize = at + (is64 ? 48 : 36);
            } else if (std::strncmp(segname, "__DATA", 6) == 0 && m_sectionName) {
                const std::uint32_t nsects = load32(buffer.data() + at + (is64 ? 64 : 48));
                if (nsects > 4096) {
                    return HASH_ERROR(nullptr, "__DATA segment has too many sections in %@", path);
                }
                if (segmentSize + sectionSize * nsects > cmdsize) {
                    return HASH_ERROR(nullptr, "__DATA segment exceeds bounds in %@", path);
                }
                for (std::uint32_t s = 0; s < nsects; ++s) {
                    const char* sectname =
                        reinterpret_cast<const char*>(buffer.data() + at + segmentSize + sectionSize * s);
                    if (std::strncmp(sectname, m_sectionName->c_str(), 16) == 0) {
                        hasNamedSection = true;
                    }
                }
            }
        }
        at += cmdsize;
    }
    if (!linkeditVmsize) {
        return HASH_ERROR(nullptr, "Failed to find __LINKEDIT segment in %@", path);
    }
    if (!signatureCommand) {
        return HASH_ERROR(nullptr, "Failed to find LC_CODE_SIGNATURE load command in %@", path);
    }
    if (*signatureCommand < *linkeditFilesize) {
        return HASH_ERROR(nullptr, "__LINKEDIT segment found after LC_CODE_SIGNATURE load command in %@",
                          path);
    }
    const std::uint32_t dataoff = load32(buffer.data() + *signatureCommand + 8);
    const std::uint32_t datasize = load32(buffer.data() + *signatureCommand + 12);
    if (dataoff < sizeofcmds) {
        return HASH_ERROR(
            nullptr,
            "LC_CODE_SIGNATURE command's data offset is less than the size of the image header in %@", path);
    }
    const Range ranges[] = {{*linkeditVmsize, sizeFieldLength},
                            {*linkeditFilesize, sizeFieldLength},
                            {*signatureCommand + 12, 4},
                            {dataoff, datasize}};

    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        const int e = errno;
        return HASH_ERROR(nullptr, "Failed to seek to %lld in %@ : %s", static_cast<long long>(offset), path,
                          std::strerror(e));
    }
    std::vector<std::uint8_t> readBuffer(kReadBufferSize);
    platform::StreamingDigest digest(platform::StreamingDigest::Algorithm::SHA1);
    const auto hashBytes = [&](std::uint64_t count) -> Result<void> {
        while (count > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, readBuffer.size()));
            ssize_t n;
            do {
                n = ::read(m_fd, readBuffer.data(), want);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                const int e = errno;
                return HASH_ERROR(nullptr, "Failed to read file at %@: %s", path, std::strerror(e));
            }
            if (static_cast<std::size_t>(n) != want) {
                return HASH_ERROR(nullptr, "Expected to read %zu bytes but got %ld bytes when reading %@",
                                  want, static_cast<long>(n), path);
            }
            digest.update(readBuffer.data(), want);
            count -= want;
        }
        return {};
    };
    std::uint64_t position = 0;
    for (const Range& range : ranges) {
        if (range.start > position) {
            if (auto hashed = hashBytes(range.start - position); !hashed.ok()) {
                return hashed;
            }
            position = range.start;
        }
        if (::lseek(m_fd, static_cast<off_t>(range.length), SEEK_CUR) < 0) {
            const int e = errno;
            return HASH_ERROR(nullptr, "Failed to seek to %lld from current offset in %@ : %s",
                              static_cast<long long>(range.length), path, std::strerror(e));
        }
        position += range.length;
    }
    if (position > size) {
        return HASH_ERROR(nullptr, "Hashed more (%lld) than slice length %llu in %@",
                          static_cast<long long>(position), static_cast<unsigned long long>(size), path);
    }
    if (auto hashed = hashBytes(size - position); !hashed.ok()) {
        return hashed;
    }
    if (m_hashes.count(key) != 0) {
        return HASH_ERROR(nullptr, "Already have an entry in hashes dictionary for key %@",
                          Value(static_cast<unsigned long long>(key)));
    }
    m_hashes[key] = digest.finish();
    if (hasNamedSection) {
        ++m_countOfSlicesWithNamedSection;
    }
    *keyOut = key;
    return {};
}

}  // namespace svx::installhelper
