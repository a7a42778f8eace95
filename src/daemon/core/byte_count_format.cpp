#include "daemon/core/byte_count_format.h"

#include <cstdio>

namespace svx {

namespace {

// The largest text is a 20-digit count with its unit.
using Buffer = char[32];

std::string integerText(const char* format, std::uint64_t value) {
    Buffer buffer;
    const int length = std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned long long>(value));
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string fractionText(double value) {
    Buffer buffer;
    const int length = std::snprintf(buffer, sizeof buffer, "%4.1f M", value);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace

std::string SVXFormatByteCount(std::uint64_t count) {
    if (count < 100000)
        return integerText("%5llu ", count);
    // The first count that would round to 10000 KiB (10240000 - 512) moves to megabytes.
    if (count < 10239488)
        return integerText("%4llu K", (count + 512) / 1024);
    // Below 100 MiB (25 << 22) with one decimal.
    if ((count >> 22) <= 24)
        return fractionText(static_cast<double>(count) / 1048576.0);
    return integerText("%4llu M", count / 1048576 + (count % 1048576 >= 524288 ? 1 : 0));
}

std::string SVXFormatByteCountDecimal(std::uint64_t count) {
    if (count < 100000)
        return integerText("%5llu ", count);
    if (count < 9999500)
        return integerText("%4llu k", (count + 500) / 1000);
    if (count < 100000000)
        return fractionText(static_cast<double>(count) / 1000000.0);
    return integerText("%4llu M", count / 1000000 + (count % 1000000 >= 500000 ? 1 : 0));
}

}  // namespace svx
