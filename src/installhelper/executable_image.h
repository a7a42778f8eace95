// Executables in the executable-image format, thin or fat: the slice iterator, the header and load
// commands of one slice, the largest linked SDK version and the check that a file holds a slice
// this device runs. Every length and offset is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/error.h"

namespace svx::installhelper {

inline constexpr std::uint32_t kImageMagic32 = 0xFEEDFACE;
inline constexpr std::uint32_t kImageMagic64 = 0xFEEDFACF;
inline constexpr std::uint32_t kImageCigam32 = 0xCEFAEDFE;
inline constexpr std::uint32_t kImageCigam64 = 0xCFFAEDFE;
inline constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
inline constexpr std::uint32_t kFatCigam = 0xBEBAFECA;
inline constexpr std::size_t kImageHeaderSize32 = 28;
inline constexpr std::size_t kImageHeaderSize64 = 32;
inline constexpr std::size_t kFatHeaderSize = 8;
inline constexpr std::size_t kFatArchSize = 20;
inline constexpr std::uint32_t kImageFileTypeExecute = 2;
inline constexpr std::uint32_t kLoadCommandSegment32 = 1;
inline constexpr std::uint32_t kLoadCommandSegment64 = 25;
inline constexpr std::uint32_t kLoadCommandCodeSignature = 29;
inline constexpr std::uint32_t kLoadCommandVersionMinMacOS = 0x24;
inline constexpr std::uint32_t kLoadCommandVersionMinPhoneOS = 0x25;
inline constexpr std::uint32_t kLoadCommandVersionMinTVOS = 0x2F;
inline constexpr std::uint32_t kLoadCommandVersionMinWatchOS = 0x30;
inline constexpr std::uint32_t kLoadCommandBuildVersion = 0x32;
inline constexpr std::int32_t kCpuArchABI64 = 0x01000000;
inline constexpr std::int32_t kCpuTypeARM = 12;
inline constexpr std::int32_t kCpuSubtypeARMV8 = 13;

// One arch record of a fat file, in host order.
struct FatArch {
    std::int32_t cputype = 0;
    std::int32_t cpusubtype = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t align = 0;
};

// The device the installer matches executables to: its CPU and whether it runs 32-bit code.
struct PqiHostArchitecture {
    std::int32_t cputype = kCpuTypeARM;
    std::int32_t cpusubtype = 12;
    bool allows32BitApps = true;
};
PqiHostArchitecture PqiCurrentHostArchitecture();
// For tests and for a device whose CPU differs; none restores the default.
void PqiSetHostArchitectureForTesting(std::optional<PqiHostArchitecture> host);

// The best of `archs` for the host, or none: a slice of the host's CPU type (its 64-bit form
// first on a 64-bit capable host) whose subtype is the host's, or the type's generic subtype 0.
std::optional<FatArch> PqiBestFatArch(const PqiHostArchitecture& host, const std::vector<FatArch>& archs);

// The slice's header followed by all its load commands; the callback answers whether to go on.
using ImageSliceCallback =
    std::function<bool(const FatArch* arch, const std::vector<std::uint8_t>& headerAndCommands)>;

bool image_iterate_slices_at_path(const std::filesystem::path& path, const ImageSliceCallback& callback);
bool image_iterate_slices(int fd, const char* path, const ImageSliceCallback& callback);
std::optional<std::vector<std::uint8_t>> image_read_header_and_commands(int fd, std::uint64_t offset,
                                                                        std::uint64_t fileSize);
// The SDK version a slice records in its load commands (0 when none).
std::uint32_t image_sdk_version_of_slice(const std::vector<std::uint8_t>& headerAndCommands);
// The largest of the slices' SDK versions; 0 on failure.
std::uint32_t image_max_linked_sdk_version(const std::filesystem::path& path);

// Whether the file holds a slice this device runs; errors 4 (input and output) or 15 (architecture).
platform::Result<void> PqiImageFileMatchesMyArchitecture(const std::filesystem::path& path);

}  // namespace svx::installhelper
