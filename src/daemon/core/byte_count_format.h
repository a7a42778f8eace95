// Short texts of a byte count for log lines and statistics, at most seven characters wide.
#pragma once

#include <cstdint>
#include <string>

namespace svx {

// Steps of 1024: "12345 ", "  98 K", "  9.8 M", " 100 M".
std::string SVXFormatByteCount(std::uint64_t count);
// Steps of 1000, the kilo step written with a small k: "12345 ", " 100 k", " 10.0 M", " 100 M".
std::string SVXFormatByteCountDecimal(std::uint64_t count);

}  // namespace svx
