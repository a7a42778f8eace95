#include "platform/byte_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace svx::platform {
namespace {

TEST(SVXByteBufferTest, FieldsReadBackInOrderAndAFieldPastTheEndEndsTheWalk) {
    Value::Data area;
    auto writer = SVXByteBuffer::initForWrite(area);
    EXPECT_TRUE(writer.writeField(7, Value::Data{1, 2, 3}));
    EXPECT_TRUE(writer.writeField(0, Value::Data{}));
    EXPECT_TRUE(writer.writeField(255, Value::Data(0xFFFF, 9)));
    EXPECT_FALSE(writer.writeField(1, Value::Data(0x10000, 9)));  // its length would not fit
    EXPECT_EQ((Value::Data(area.begin(), area.begin() + 6)), (Value::Data{7, 0, 3, 1, 2, 3}));

    const auto walk = [](std::span<const std::uint8_t> bytes, bool& truncated) {
        std::vector<std::pair<int, std::size_t>> fields;
        auto reader = SVXByteBuffer::initForRead(bytes);
        std::uint8_t type = 0;
        std::span<const std::uint8_t> value;
        while (reader.readField(type, value))
            fields.emplace_back(type, value.size());
        truncated = reader.truncated();
        return fields;
    };
    bool truncated = true;
    EXPECT_EQ(walk(area, truncated),
              (std::vector<std::pair<int, std::size_t>>{{7, 3}, {0, 0}, {255, 0xFFFF}}));
    EXPECT_FALSE(truncated);
    // Cut inside a field: the fields before it, then the end.
    EXPECT_EQ(walk(std::span(area).first(7), truncated), (std::vector<std::pair<int, std::size_t>>{{7, 3}}));
    EXPECT_TRUE(truncated);
    EXPECT_EQ(walk(std::span(area).first(area.size() - 1), truncated),
              (std::vector<std::pair<int, std::size_t>>{{7, 3}, {0, 0}}));
    EXPECT_TRUE(truncated);
    // Cut right after a field: a clean end.
    EXPECT_EQ(walk(std::span(area).first(9), truncated),
              (std::vector<std::pair<int, std::size_t>>{{7, 3}, {0, 0}}));
    EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace svx::platform
