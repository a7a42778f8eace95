#include "installhelper/executable_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "installhelper/errors.h"
#include "installhelper/logging.h"
#include "platform/log.h"
#include "platform/qlm_unique_fd.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Value;
using platform::qlm::UniqueFd;

namespace {

constexpr std::uint64_t kSSizeMax = std::numeric_limits<std::int32_t>::max();  // 2^31 - 1

std::mutex gHostMutex;
std::optional<PqiHostArchitecture> gHostOverride;

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint32_t swap32(std::uint32_t v) {
    return __builtin_bswap32(v);
}

std::uint32_t fromBigEndian(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        return swap32(v);
    }
    return v;
}

// pread until `length` bytes or the end of the file; -1 on an error.
ssize_t readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, static_cast<std::uint8_t*>(buffer) + done, length - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool isThinMagic(std::uint32_t magic) {
    return magic == kImageMagic32 || magic == kImageMagic64 || magic == kImageCigam32 ||
           magic == kImageCigam64;
}

}  // namespace

#define IMAGE_LOG_ERROR(fmt, ...) SVX_LOG_ERROR(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define IMAGE_LOG_DEBUG(fmt, ...) SVX_LOG_DEBUG(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)

PqiHostArchitecture PqiCurrentHostArchitecture() {
    std::lock_guard lock(gHostMutex);
    return gHostOverride.value_or(PqiHostArchitecture{});
}

void PqiSetHostArchitectureForTesting(std::optional<PqiHostArchitecture> host) {
    std::lock_guard lock(gHostMutex);
    gHostOverride = host;
}

std::optional<FatArch> PqiBestFatArch(const PqiHostArchitecture& host, const std::vector<FatArch>& archs) {
    const std::int32_t base = host.cputype & ~kCpuArchABI64;
    const bool host64 = (host.cputype & kCpuArchABI64) != 0 ||
                        (host.cputype == kCpuTypeARM && host.cpusubtype == kCpuSubtypeARMV8);
    std::optional<FatArch> best;
    int bestRank = 0;
    for (const FatArch& arch : archs) {
        int rank = 0;
        if (host64 && arch.cputype == (base | kCpuArchABI64)) {
            rank = arch.cpusubtype == 0 ? 4 : 3;
        } else if (arch.cputype == base && arch.cpusubtype == host.cpusubtype) {
            rank = 2;
        } else if (arch.cputype == base && arch.cpusubtype == 0) {
            rank = 1;
        }
        if (rank > bestRank) {
            bestRank = rank;
            best = arch;
        }
    }
    return best;
}

std::optional<std::vector<std::uint8_t>> image_read_header_and_commands(int fd, std::uint64_t offset,
                                                                        std::uint64_t fileSize) {
    std::uint8_t header[kImageHeaderSize64];
    const ssize_t got = readAt(fd, header, sizeof header, offset);
    if (got < 0) {
        IMAGE_LOG_ERROR("Failed to read image header at offset %zd : %s", static_cast<ssize_t>(offset),
                        std::strerror(errno));
        return std::nullopt;
    }
    if (static_cast<std::size_t>(got) < kImageHeaderSize32) {
        IMAGE_LOG_ERROR("Expected to read at least sizeof(struct image_header) but only got %zd bytes", got);
        return std::nullopt;
    }
    const std::uint32_t magic = load32(header);
    std::size_t headerSize = 0;
    bool swapped = false;
    if (magic == kImageMagic32 || magic == kImageCigam32) {
        headerSize = kImageHeaderSize32;
        swapped = magic == kImageCigam32;
    } else if (magic == kImageMagic64 || magic == kImageCigam64) {
        if (static_cast<std::size_t>(got) < kImageHeaderSize64) {
            IMAGE_LOG_ERROR("Got 64-bit magic but didn't read size of 64-bit image header");
            return std::nullopt;
        }
        headerSize = kImageHeaderSize64;
        swapped = magic == kImageCigam64;
    } else {
        IMAGE_LOG_ERROR("Unknown magic in image header at offset %llu: 0x%08x",
                        static_cast<unsigned long long>(offset), magic);
        return std::nullopt;
    }
    std::uint32_t ncmds = load32(header + 16);
    std::uint32_t sizeofcmds = load32(header + 20);
    if (swapped) {
        ncmds = swap32(ncmds);
        sizeofcmds = swap32(sizeofcmds);
    }
    // Every load command takes at least 8 bytes.
    if (ncmds >= (1u << 29) || 8ull * ncmds > sizeofcmds) {
        IMAGE_LOG_ERROR(
            "Space required for total size of load commands (%llu) is greater than indicated size of "
            "commands (%u).",
            8ull * ncmds, sizeofcmds);
        return std::nullopt;
    }
    const std::uint64_t total = headerSize + static_cast<std::uint64_t>(sizeofcmds);
    if (total >= kSSizeMax) {
        IMAGE_LOG_ERROR("Size of image_header + load commands is greater than SSIZE_MAX");
        return std::nullopt;
    }
    if (offset + total >= fileSize) {
        IMAGE_LOG_ERROR("File is not large enough to contain commands with length %u", sizeofcmds);
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(total));
    std::memcpy(buffer.data(), header, headerSize);
    const ssize_t n = readAt(fd, buffer.data() + headerSize, sizeofcmds, offset + headerSize);
    if (n < 0) {
        IMAGE_LOG_ERROR("Failed to read %u bytes at offset %lld : %s", sizeofcmds,
                        static_cast<long long>(offset + headerSize), std::strerror(errno));
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(n) != sizeofcmds) {
        IMAGE_LOG_ERROR("Expected to read %zd bytes of commands but only got %zd bytes",
                        static_cast<ssize_t>(sizeofcmds), n);
        return std::nullopt;
    }
    return buffer;
}

bool image_iterate_slices(int fd, const char* path, const ImageSliceCallback& callback) {
    const std::string name = path ? path : "";
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        IMAGE_LOG_ERROR("Failed to stat %s : %s", name, std::strerror(errno));
        return false;
    }
    const std::uint64_t fileSize = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    if (fileSize <= 8) {
        IMAGE_LOG_ERROR("File at %s is not a valid executable image (too small to contain a valid header)",
                        name);
        return false;
    }
    std::uint8_t magicBytes[4];
    if (readAt(fd, magicBytes, 4, 0) != 4) {
        IMAGE_LOG_ERROR("Failed to read magic from %s : %s", name, std::strerror(errno));
        return false;
    }
    const std::uint32_t magic = load32(magicBytes);
    if (magic == kFatMagic || magic == kFatCigam) {
        std::uint8_t header[kFatHeaderSize];
        if (readAt(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            IMAGE_LOG_ERROR("Failed to read fat header of %s : %s", name, std::strerror(errno));
            return false;
        }
        std::uint32_t headerMagic = load32(header);
        std::uint32_t count = load32(header + 4);
        if (magic == kFatCigam) {
            headerMagic = swap32(headerMagic);
            count = swap32(count);
        }
        IMAGE_LOG_DEBUG("Got fat header with magic 0x%08x and %u archs", headerMagic, count);
        const std::uint64_t archsSize = kFatArchSize * static_cast<std::uint64_t>(count);
        if (kFatHeaderSize + archsSize >= fileSize) {
            IMAGE_LOG_ERROR(
                "File is not large enough to contain %u fat arch headers and their referenced slices.",
                count);
            return false;
        }
        if (archsSize >= kSSizeMax) {
            IMAGE_LOG_ERROR("Fat archs size (%llu) is greater than SSIZE_MAX; failing",
                            static_cast<unsigned long long>(archsSize));
            return false;
        }
        std::vector<std::uint8_t> records(static_cast<std::size_t>(archsSize));
        if (readAt(fd, records.data(), records.size(), kFatHeaderSize) !=
            static_cast<ssize_t>(records.size())) {
            IMAGE_LOG_ERROR("Failed to read fat archs from %s : %s", name, std::strerror(errno));
            return false;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* r = records.data() + kFatArchSize * i;
            FatArch arch{static_cast<std::int32_t>(fromBigEndian(load32(r))),
                         static_cast<std::int32_t>(fromBigEndian(load32(r + 4))),
                         fromBigEndian(load32(r + 8)), fromBigEndian(load32(r + 12)),
                         fromBigEndian(load32(r + 16))};
            IMAGE_LOG_DEBUG("Evaluating fat slice with cputype %d; subtype %d; offset %u; size %u; align %u",
                            arch.cputype, arch.cpusubtype, arch.offset, arch.size, arch.align);
            if (arch.offset >= fileSize) {
                IMAGE_LOG_ERROR("Fat arch %u in %s specifies offset which is beyond the end of the file", i,
                                name);
                return false;
            }
            auto slice = image_read_header_and_commands(fd, arch.offset, fileSize);
            if (!slice) {
                IMAGE_LOG_ERROR("Failed to read image header and load commands in %s at %u", name,
                                arch.offset);
                return false;
            }
            if (!callback(&arch, *slice)) {
                break;
            }
        }
        return true;
    }
    if (isThinMagic(magic)) {
        auto slice = image_read_header_and_commands(fd, 0, fileSize);
        if (!slice) {
            IMAGE_LOG_ERROR("Failed to read image header and load commands in %s at %u", name, 0u);
            return false;
        }
        (void)callback(nullptr, *slice);
        return true;
    }
    IMAGE_LOG_ERROR("Unknown binary with magic 0x%08x at %s", magic, name);
    return false;
}

bool image_iterate_slices_at_path(const fs::path& path, const ImageSliceCallback& callback) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        IMAGE_LOG_ERROR("Failed to open image file at %s for reading: %s", path.string(),
                        std::strerror(errno));
        return false;
    }
    return image_iterate_slices(fd.get(), path.c_str(), callback);
}

std::uint32_t image_sdk_version_of_slice(const std::vector<std::uint8_t>& buffer) {
    if (buffer.size() < kImageHeaderSize32) {
        return 0;
    }
    const std::uint32_t magic = load32(buffer.data());
    const bool swapped = magic == kImageCigam32 || magic == kImageCigam64;
    const std::size_t headerSize =
        (magic == kImageMagic64 || magic == kImageCigam64) ? kImageHeaderSize64 : kImageHeaderSize32;
    const auto field = [&](std::size_t at) {
        return swapped ? swap32(load32(buffer.data() + at)) : load32(buffer.data() + at);
    };
    const std::uint32_t ncmds = field(16);
    std::size_t at = headerSize;
    for (std::uint32_t i = 0; i < ncmds && at + 8 <= buffer.size(); ++i) {
        const std::uint32_t cmd = field(at);
        const std::uint32_t cmdsize = field(at + 4);
        if (cmdsize < 8 || cmdsize > buffer.size() - at) {
            return 0;
        }
        if ((cmd == kLoadCommandVersionMinMacOS || cmd == kLoadCommandVersionMinPhoneOS ||
             cmd == kLoadCommandVersionMinTVOS || cmd == kLoadCommandVersionMinWatchOS) &&
            cmdsize >= 16) {
            return field(at + 12);
        }
        if (cmd == kLoadCommandBuildVersion && cmdsize >= 24) {
            return field(at + 16);
        }
        at += cmdsize;
    }
    return 0;
}

std::uint32_t image_max_linked_sdk_version(const fs::path& path) {
    std::uint32_t maxVersion = 0;
    const std::string name = path.string();
    const bool iterated = image_iterate_slices_at_path(path, [&](const FatArch*,
                                                                 const std::vector<std::uint8_t>& slice) {
        const std::uint32_t version = image_sdk_version_of_slice(slice);
        if (version == 0) {
            SVX_LOG_ERROR("image_max_linked_sdk_version", "Failed to get SDK version from slice in %s", name);
        }
        SVX_LOG_DEBUG("image_max_linked_sdk_version", "Slice had version 0x%08x", version);
        maxVersion = std::max(maxVersion, version);
        return true;
    });
    if (!iterated) {
        IMAGE_LOG_ERROR("Failed to iterate image file at %s", name);
        return 0;
    }
    return maxVersion;
}

namespace {

Error ioError(const char* function, int line, int errnum, std::string message) {
    const Error underlying(PqiPOSIXErrorDomain, errnum);
    return PqiCreateAndLogError(function, line, PqiInstallerErrorDomain, 4, &underlying, nullptr,
                                std::move(message));
}

Error archError(const char* function, int line, std::string message) {
    const Value::Dict info{{PqiLegacyErrorStringKey, Value("IncorrectArchitecture")}};
    return PqiCreateAndLogError(function, line, PqiInstallerErrorDomain, 15, nullptr, &info,
                                std::move(message));
}

}  // namespace

#define ARCH_IO_ERROR(fmt, ...) \
    ioError(__func__, __LINE__, errno, platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
#define ARCH_ERROR(fmt, ...) archError(__func__, __LINE__, platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))

Result<void> PqiImageFileMatchesMyArchitecture(const fs::path& path) {
    if (path.empty()) {
        return PQI_ERROR(4, nullptr, nullptr, "input path is NULL");
    }
    const PqiHostArchitecture host = PqiCurrentHostArchitecture();
    const std::string name = path.string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return ARCH_IO_ERROR("can't open input file %s: %s", name, std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return ARCH_IO_ERROR("Can't stat input file %s: %s", name, std::strerror(errno));
    }
    const std::uint64_t size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    std::uint8_t magicBytes[4] = {};
    if (size >= 4 && readAt(fd.get(), magicBytes, 4, 0) != 4) {
        return ARCH_IO_ERROR("Failed to read header for file %s: %s", name, std::strerror(errno));
    }
    const std::uint32_t magic = size >= 4 ? load32(magicBytes) : 0;
    if (size >= kFatHeaderSize && magic == kFatCigam) {
        std::uint8_t header[kFatHeaderSize];
        if (readAt(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            return ARCH_IO_ERROR("Failed to read fat header from input file %s: %s", name,
                                 std::strerror(errno));
        }
        const std::uint32_t count = fromBigEndian(load32(header + 4));
        if (kFatHeaderSize + kFatArchSize * static_cast<std::uint64_t>(count) > size) {
            return PQI_ERROR(4, nullptr, nullptr, "Malformed fat file: %s", name);
        }
        std::vector<std::uint8_t> records(kFatArchSize * static_cast<std::size_t>(count));
        if (readAt(fd.get(), records.data(), records.size(), kFatHeaderSize) !=
            static_cast<ssize_t>(records.size())) {
            return ARCH_IO_ERROR("Failed to read fat arch(s) from input file %s: %s", name,
                                 std::strerror(errno));
        }
        std::vector<FatArch> archs;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* r = records.data() + kFatArchSize * i;
            archs.push_back({static_cast<std::int32_t>(fromBigEndian(load32(r))),
                             static_cast<std::int32_t>(fromBigEndian(load32(r + 4))),
                             fromBigEndian(load32(r + 8)), fromBigEndian(load32(r + 12)),
                             fromBigEndian(load32(r + 16))});
        }
        auto best = PqiBestFatArch(host, archs);
        if (!best) {
            return ARCH_ERROR("Failed to find matching arch for FAT input file %s", name);
        }
        PQI_LOG_DEBUG("FAT matching_arch cpu_type: 0x%x cpu_subtype: 0x%x",
                      static_cast<unsigned>(best->cputype), static_cast<unsigned>(best->cpusubtype));
        if ((best->cputype & kCpuArchABI64) == 0 && !host.allows32BitApps) {
            return ARCH_ERROR(
                "The best architecture for this device is 32-bit, but 32-bit apps are not allowed on "
                "this platform.");
        }
        return {};
    }
    const bool is32 = magic == kImageMagic32 || magic == kImageCigam32;
    const bool is64 = magic == kImageMagic64 || magic == kImageCigam64;
    if (size < kImageHeaderSize32 || !(is32 || is64) || (is64 && size < kImageHeaderSize64)) {
        return ARCH_ERROR("Unknown binary format for input file %s.", name);
    }
    if (is32 && !host.allows32BitApps) {
        return ARCH_ERROR("This app is 32-bit only, but 32-bit apps are not allowed on this platform.");
    }
    const std::size_t headerSize = is32 ? kImageHeaderSize32 : kImageHeaderSize64;
    std::uint8_t header[kImageHeaderSize64];
    if (readAt(fd.get(), header, headerSize, 0) != static_cast<ssize_t>(headerSize)) {
        return ARCH_IO_ERROR("Failed to read image header from input file %s: %s", name,
                             std::strerror(errno));
    }
    const bool swapped = magic == kImageCigam32 || magic == kImageCigam64;
    FatArch arch;
    arch.cputype = static_cast<std::int32_t>(swapped ? swap32(load32(header + 4)) : load32(header + 4));
    arch.cpusubtype = static_cast<std::int32_t>(swapped ? swap32(load32(header + 8)) : load32(header + 8));
    if (is64 && host.cputype == kCpuTypeARM && host.cpusubtype == kCpuSubtypeARMV8) {
        arch.cputype &= 0x00FFFFFF;  // capability and ABI bits
    }
    auto best = PqiBestFatArch(host, {arch});
    if (!best) {
        if (is32) {
            return ARCH_ERROR("Failed to find matching arch for 32-bit executable-image input file %s", name);
        }
        return ARCH_ERROR("Failed to find matching arch for 64-bit executable-image input file %s", name);
    }
    if (is32) {
        PQI_LOG_DEBUG("32-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x",
                      static_cast<unsigned>(best->cputype), static_cast<unsigned>(best->cpusubtype));
    } else {
        PQI_LOG_DEBUG("64-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x",
                      static_cast<unsigned>(best->cputype), static_cast<unsigned>(best->cpusubtype));
    }
    return {};
}

}  // namespace svx::installhelper
