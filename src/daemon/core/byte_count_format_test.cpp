#include "daemon/core/byte_count_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace svx {
namespace {

struct ByteCountCase {
    std::uint64_t count;
    std::string binary;
    std::string decimal;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const ByteCountCase kCases[] = {
    {0, "    0 ", "    0 "},
    {99999, "99999 ", "99999 "},
    // Kilo row: rounded to the nearest step.
    {100000, "  98 K", " 100 k"},
    {100511, "  98 K", " 101 k"},
    {100864, "  99 K", " 101 k"},
    {9999499, "9765 K", "9999 k"},
    {9999500, "9765 K", "10.0 M"},
    {10239487, "9999 K", "10.2 M"},
    // Fractional mega row, up to its seven-character top.
    {10239488, " 9.8 M", "10.2 M"},
    {99999999, "95.4 M", "100.0 M"},
    {104857599, "100.0 M", " 105 M"},
    // Whole mega row, rounded to the nearest step.
    {100000000, "95.4 M", " 100 M"},
    {104857600, " 100 M", " 105 M"},
    {1049100287, "1000 M", "1049 M"},
    {1049100288, "1001 M", "1049 M"},
    {100499999, "95.8 M", " 100 M"},
    {100500000, "95.8 M", " 101 M"},
    // Rounding the largest counts must not wrap around.
    {kMax, "17592186044416 M", "18446744073710 M"},
};

TEST(SVXByteCountFormatTest, TableOfCounts) {
    for (const ByteCountCase& c : kCases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(SVXFormatByteCount(c.count), c.binary);
        EXPECT_EQ(SVXFormatByteCountDecimal(c.count), c.decimal);
    }
}

}  // namespace
}  // namespace svx
