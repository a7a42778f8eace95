// The hang-detection daemon's spool file: a 4096-byte header, then blocks of stackshots (type 400)
// and reason texts (type 401), each with its whole length in its 8-byte header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svx::crashreport {

inline constexpr std::uint32_t kQuelhangMagic = 0x41525430;
inline constexpr std::size_t kQuelhangHeaderSize = 4096;
inline constexpr std::uint32_t kQuelhangStackshotBlock = 400;
inline constexpr std::uint32_t kQuelhangReasonBlock = 401;
inline constexpr std::uint32_t kQuelhangMaxBlockLength = 0x400008;
inline constexpr std::size_t MAX_STACKSHOTS_IN_SEQUENCE = 5;

class QuelhangSpoolFile {
  public:
    struct Contents {
        // Payloads as read: the stackshot data and its 8-byte capture time.
        std::vector<std::vector<std::uint8_t>> stackshots;
        std::vector<std::string> reasons;
    };
    // Reads the open file `fd` (named `workingName` in messages) to a clean end at a block
    // boundary; any fault is logged and gives nothing.
    static std::optional<Contents> read(int fd, const std::string& workingName);
    // The process a spool file's name is about: the text after the last "+" of what precedes the
    // date stamp before the last "-" (all of it when there is no "+"); nothing without a "-".
    static std::optional<std::string> processName(std::string_view fileName);
};

}  // namespace svx::crashreport
