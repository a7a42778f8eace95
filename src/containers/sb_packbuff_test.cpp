#include "containers/sb_packbuff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Free {
    void operator()(sb_packbuff* buffer) const { sb_packbuff_free(buffer); }
};
using Buffer = std::unique_ptr<sb_packbuff, Free>;

Bytes bytesOf(const sb_packbuff* buffer) {
    const auto* start = static_cast<const std::uint8_t*>(sb_packbuff_get_bytes(buffer));
    return Bytes(start, start + sb_packbuff_get_size(buffer));
}

// An item header as the kernel writes it.
Bytes header(std::uint16_t itemType, std::uint16_t valueType, std::uint32_t word) {
    Bytes out(8);
    out[0] = static_cast<std::uint8_t>(itemType);
    out[1] = static_cast<std::uint8_t>(itemType >> 8);
    out[2] = static_cast<std::uint8_t>(valueType);
    out[3] = static_cast<std::uint8_t>(valueType >> 8);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool havePython() {
    return std::system("python3 -c 'import struct' >/dev/null 2>&1") == 0;
}

// Runs a Python script with the file as its argument; its exit status.
int python(const fs::path& dir, const std::string& script, const fs::path& file) {
    const fs::path program = dir / "check.py";
    std::ofstream(program) << script;
    return std::system(("python3 '" + program.native() + "' '" + file.native() + "'").c_str());
}

class SbPackbuffTest : public ::testing::Test {
  protected:
    fs::path write(const Bytes& bytes) {
        const fs::path file = root.path() / "buffer.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    Bytes read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    platform::ScopedTestRoot root;
};

TEST_F(SbPackbuffTest, ANewBufferIsOneEndHeaderInABlockOf256) {
    Buffer buffer(sb_packbuff_new(0));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(sb_packbuff_get_size(buffer.get()), 8u);
    EXPECT_EQ(buffer->block_size, 256u);
    EXPECT_EQ(buffer->bytes_allocated, 256u);
    EXPECT_EQ(buffer->bytes_remaining, 248u);
    EXPECT_EQ(buffer->dealloc_type, SB_PACKBUFF_DEALLOC_FREE);
    EXPECT_EQ(bytesOf(buffer.get()), Bytes(8, 0));
}

TEST_F(SbPackbuffTest, PackedItemsHaveTheLayoutAnotherProgramReads) {
    Buffer ab(sb_packbuff_new(0));
    ASSERT_EQ(sb_packbuff_pack_string(ab.get(), 1, "ab", 2), 0);
    EXPECT_EQ(bytesOf(ab.get()), (Bytes{2, 0, 1, 0, 3, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0} + Bytes(8, 0)));
    EXPECT_EQ(sb_packbuff_get_size(ab.get()), 24u);

    Buffer one(sb_packbuff_new(0));
    ASSERT_EQ(sb_packbuff_pack_uint32(one.get(), 0, 1), 0);
    EXPECT_EQ(bytesOf(one.get()), (Bytes{1, 0, 0, 0, 1, 0, 0, 0} + Bytes(8, 0)));

    if (!havePython()) {
        GTEST_SKIP() << "no python3";
    }
    Buffer mixed(sb_packbuff_new(0));
    ASSERT_EQ(sb_packbuff_pack_string(mixed.get(), 1, "ab", 2), 0);
    ASSERT_EQ(sb_packbuff_pack_uint32(mixed.get(), 3, 501), 0);
    const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(sb_packbuff_pack_bytes(mixed.get(), 9, eight, 8), 0);
    ASSERT_EQ(sb_packbuff_pack_key_with_string_value(mixed.get(), 3, "group.a", 4, "/g/a"), 0);
    EXPECT_EQ(python(root.path(),
                     "import struct, sys\n"
                     "d = open(sys.argv[1], 'rb').read()\n"
                     "assert struct.unpack_from('<HHI3s5x', d, 0) == (2, 1, 3, b'ab\\0'), d\n"
                     "assert struct.unpack_from('<HHI', d, 16) == (1, 3, 501), d\n"
                     "assert struct.unpack_from('<HHI8s', d, 24) == (3, 9, 8, bytes(range(1, 9))), d\n"
                     "assert struct.unpack_from('<HHI8s', d, 40) == (2, 3, 8, b'group.a\\0'), d\n"
                     "assert struct.unpack_from('<HHI5s3x', d, 56) == (2, 4, 5, b'/g/a\\0'), d\n"
                     "assert d[72:] == bytes(8) and len(d) == 80, d\n",
                     write(bytesOf(mixed.get()))),
              0);
}

TEST_F(SbPackbuffTest, ItemsAnotherProgramPackedReadInOrderUpToTheEnd) {
    if (!havePython()) {
        GTEST_SKIP() << "no python3";
    }
    const fs::path file = root.path() / "theirs.bin";
    ASSERT_EQ(python(root.path(),
                     "import struct, sys\n"
                     "d = struct.pack('<HHI', 2, 0, 12) + b'com.example\\0' + bytes(4)\n"
                     "d += struct.pack('<HHI', 1, 3, 501)\n"
                     "d += struct.pack('<HHI', 3, 7, 3) + b'xyz' + bytes(5)\n"
                     "d += bytes(8)\n"
                     "open(sys.argv[1], 'wb').write(d)\n",
                     file),
              0);
    Bytes bytes = read(file);
    Buffer buffer(sb_packbuff_init_with_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), true,
                                               SB_PACKBUFF_DEALLOC_NONE));
    ASSERT_TRUE(buffer);
    std::uint16_t type = 99;
    int error = -1;
    ASSERT_EQ(sb_packbuff_get_item_value_type(buffer.get(), &type), 1);
    EXPECT_EQ(type, 0);
    std::size_t length = 0;
    const char* string = sb_packbuff_unpack_string(buffer.get(), &length, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(std::string(string), "com.example");
    EXPECT_EQ(length, 11u);
    ASSERT_EQ(sb_packbuff_get_item_value_type(buffer.get(), &type), 1);
    EXPECT_EQ(type, 3);
    // The uint32 read as a string: refused, and the position stays.
    EXPECT_EQ(sb_packbuff_unpack_string(buffer.get(), &length, &error), nullptr);
    EXPECT_EQ(error, 22);
    EXPECT_EQ(sb_packbuff_unpack_uint32(buffer.get(), &error), 501u);
    EXPECT_EQ(error, 0);
    std::uint32_t size = 0;
    const void* data = sb_packbuff_unpack_bytes(buffer.get(), &size, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "xyz");
    EXPECT_EQ(sb_packbuff_get_item_value_type(buffer.get(), &type), 0);
    EXPECT_EQ(sb_packbuff_unpack_uint32(buffer.get(), &error), 0u);
    EXPECT_EQ(error, 22);  // END is not a uint32
}

TEST_F(SbPackbuffTest, APayloadLargerThanABlockGrowsByABlockPlusTheItemInOneCall) {
    Buffer buffer(sb_packbuff_new(256));
    const Bytes payload(1000, 0xAB);
    ASSERT_EQ(sb_packbuff_pack_bytes(buffer.get(), 5, payload.data(), 1000), 0);
    EXPECT_EQ(buffer->bytes_allocated, 256u + 256u + 1008u);
    EXPECT_EQ(sb_packbuff_get_size(buffer.get()), 8u + 1008u);
    EXPECT_EQ(buffer->bytes_remaining, buffer->bytes_allocated - buffer->bytes_used);
    // A small item still fits the block that came with it.
    ASSERT_EQ(sb_packbuff_pack_uint32(buffer.get(), 1, 2), 0);
    EXPECT_EQ(buffer->bytes_allocated, 1520u);
    Bytes bytes = bytesOf(buffer.get());
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 1008), payload);
    EXPECT_EQ(Bytes(bytes.end() - 16, bytes.end()), (header(1, 1, 2) + Bytes(8, 0)));
}

TEST_F(SbPackbuffTest, FixedMemoryWithoutRoomAnswers45AndStaysAsItWas) {
    std::uint8_t memory[16];
    std::memset(memory, 0xEE, sizeof memory);
    Buffer buffer(sb_packbuff_init_with_buffer(memory, sizeof memory, false, SB_PACKBUFF_DEALLOC_NONE));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(sb_packbuff_get_size(buffer.get()), 8u);
    ASSERT_EQ(sb_packbuff_pack_uint32(buffer.get(), 2, 7), 0);
    const sb_packbuff before = *buffer;
    const Bytes contents(memory, memory + sizeof memory);
    EXPECT_EQ(sb_packbuff_pack_uint32(buffer.get(), 2, 8), 45);
    EXPECT_EQ(sb_packbuff_pack_string(buffer.get(), 2, "x", 1), 45);
    EXPECT_EQ(std::memcmp(&before, buffer.get(), sizeof before), 0);
    EXPECT_EQ(Bytes(memory, memory + sizeof memory), contents);
    // Too small even for the END header of an empty buffer.
    EXPECT_EQ(sb_packbuff_init_with_buffer(memory, 7, false, SB_PACKBUFF_DEALLOC_NONE), nullptr);
}

TEST_F(SbPackbuffTest, WritesThatCannotBeMadeAreRefusedBeforeAnythingIsWritten) {
    Buffer buffer(sb_packbuff_new(0));
    const Bytes empty = bytesOf(buffer.get());
    EXPECT_EQ(sb_packbuff_pack_item(buffer.get(), 4, 0, 0, nullptr, 0), 22);
    EXPECT_EQ(sb_packbuff_pack_string(buffer.get(), 0, "abc", 2), 22);  // no zero at [2]
    EXPECT_EQ(sb_packbuff_pack_string(buffer.get(), 0, "abc", SIZE_MAX), 22);
    EXPECT_EQ(sb_packbuff_pack_bytes(buffer.get(), 0, nullptr, 4), 22);
    EXPECT_EQ(sb_packbuff_pack_item(buffer.get(), SB_PACKBUFF_ITEM_BYTES, 0, 0, "x", 0xFFFFFFFF), 34);
    EXPECT_EQ(bytesOf(buffer.get()), empty);
}

// Hostile buffers: every read stays inside and answers an error, leaving the position.
TEST_F(SbPackbuffTest, MalformedBuffersAreRefusedWithoutReadingOutside) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint16_t itemType;  // what is asked for
        int valueTypeAnswer;     // sb_packbuff_get_item_value_type
        int error;
    };
    const Case cases[] = {
        {"no bytes", {}, SB_PACKBUFF_ITEM_UINT32, 0, 34},
        {"a truncated header", Bytes{1, 0, 0, 0}, SB_PACKBUFF_ITEM_UINT32, 0, 22},
        {"an item then half a header", header(1, 0, 1) + Bytes(4, 0), SB_PACKBUFF_ITEM_UINT32, 1, 22},
        {"a uint32 without END", header(1, 0, 1), SB_PACKBUFF_ITEM_UINT32, 1, 34},
        {"a string filling the buffer without END", header(2, 0, 8) + Bytes(7, 'a') + Bytes(1, 0),
         SB_PACKBUFF_ITEM_STRING, 1, 34},
        {"padding running into the end", header(2, 0, 3) + Bytes{'a', 'b', 0, 0, 0, 0, 0, 0},
         SB_PACKBUFF_ITEM_STRING, 1, 34},
        {"a length past the end", header(3, 0, 100) + Bytes(8, 0), SB_PACKBUFF_ITEM_BYTES, 1, 34},
        {"a length of 2^32 - 1", header(2, 0, 0xFFFFFFFF) + Bytes(8, 0), SB_PACKBUFF_ITEM_STRING, 1, 34},
        {"a length of 2^32 - 7", header(3, 0, 0xFFFFFFF9) + Bytes(8, 0), SB_PACKBUFF_ITEM_BYTES, 1, 34},
        {"a length of 2^32 - 8", header(3, 0, 0xFFFFFFF8) + Bytes(8, 0), SB_PACKBUFF_ITEM_BYTES, 1, 34},
        {"a string without its zero", header(2, 0, 2) + Bytes{'a', 'b', 0, 0, 0, 0, 0, 0} + Bytes(8, 0),
         SB_PACKBUFF_ITEM_STRING, 1, 22},
        {"a string with a zero inside", header(2, 0, 4) + Bytes{'a', 0, 'b', 0, 0, 0, 0, 0} + Bytes(8, 0),
         SB_PACKBUFF_ITEM_STRING, 1, 22},
        {"an empty string", header(2, 0, 0) + Bytes(8, 0), SB_PACKBUFF_ITEM_STRING, 1, 22},
        {"another item type than asked", header(3, 4, 0) + Bytes(8, 0), SB_PACKBUFF_ITEM_STRING, 1, 22},
        {"END asked for", Bytes(8, 0), SB_PACKBUFF_ITEM_END, 0, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the case's size, so that the sanitizer sees any read past it.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        Buffer buffer(sb_packbuff_init_with_buffer(copy.get(), static_cast<std::uint32_t>(c.bytes.size()),
                                                   true, SB_PACKBUFF_DEALLOC_NONE));
        ASSERT_TRUE(buffer);
        std::uint16_t type = 0;
        EXPECT_EQ(sb_packbuff_get_item_value_type(buffer.get(), &type), c.valueTypeAnswer);
        // Strings through their own reader, which also checks what the payload holds.
        if (c.itemType == SB_PACKBUFF_ITEM_STRING) {
            int error = 0;
            EXPECT_EQ(sb_packbuff_unpack_string(buffer.get(), nullptr, &error), nullptr);
            EXPECT_EQ(error, c.error);
        } else {
            std::uint32_t value = 0;
            const void* data = nullptr;
            std::uint32_t length = 0;
            EXPECT_EQ(sb_packbuff_unpack_item(buffer.get(), c.itemType, &value, &data, &length), c.error);
        }
        EXPECT_EQ(buffer->item, copy.get());
    }
    // A position outside the memory.
    Bytes bytes = header(1, 0, 1) + Bytes(8, 0);
    Buffer buffer(sb_packbuff_init_with_buffer(bytes.data(), 16, true, SB_PACKBUFF_DEALLOC_NONE));
    buffer->item = bytes.data() + 16;
    std::uint16_t type = 0;
    int error = 0;
    EXPECT_EQ(sb_packbuff_get_item_value_type(buffer.get(), &type), 0);
    EXPECT_EQ(sb_packbuff_unpack_uint32(buffer.get(), &error), 0u);
    EXPECT_EQ(error, 34);
}

TEST_F(SbPackbuffTest, AKeyAndItsValueReadBackWithTheValuesType) {
    Buffer written(sb_packbuff_new(0));
    ASSERT_EQ(sb_packbuff_pack_key_with_string_value(written.get(), 102, "systemgroup.a", 103, "/sg/a"), 0);
    ASSERT_EQ(sb_packbuff_pack_string(written.get(), 3, "alone", 5), 0);
    Bytes bytes = bytesOf(written.get());
    Buffer buffer(sb_packbuff_init_with_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), true,
                                               SB_PACKBUFF_DEALLOC_NONE));
    const char* key = nullptr;
    const char* value = nullptr;
    std::uint16_t type = 0;
    std::size_t length = 0;
    ASSERT_EQ(sb_packbuff_unpack_key_with_string_value(buffer.get(), &key, &type, &value, &length), 0);
    EXPECT_EQ(std::string(key), "systemgroup.a");
    EXPECT_EQ(type, 103);
    EXPECT_EQ(std::string(value), "/sg/a");
    EXPECT_EQ(length, 5u);
    // A key with END after it has no value.
    EXPECT_EQ(sb_packbuff_unpack_key_with_string_value(buffer.get(), &key, &type, &value, &length), 22);
}

TEST_F(SbPackbuffTest, TheDumpNamesEachItemAndStopsAtTheEndOfTheBuffer) {
    Buffer buffer(sb_packbuff_new(64));
    ASSERT_EQ(sb_packbuff_pack_uint32(buffer.get(), 0, 1), 0);
    ASSERT_EQ(sb_packbuff_pack_string(buffer.get(), 1, "ab", 2), 0);
    ASSERT_EQ(sb_packbuff_pack_bytes(buffer.get(), 2, "xyz", 3), 0);
    const std::uint8_t* b = buffer->item_buffer;
    auto p = [](const void* pointer) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", pointer);
        return std::string(text);
    };
    ::testing::internal::CaptureStdout();
    sb_packbuff_print(buffer.get());
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "packbuff: " + p(buffer.get()) +
                  "\n"
                  "  block_size:      64\n"
                  "  dealloc_type:    free()\n"
                  "  bytes_allocated: 64\n"
                  "  bytes_used:      48\n"
                  "  bytes_remaining: 16\n"
                  "  item_buffer " +
                  p(b) + ", item: " + p(b + 40) +
                  "\n\n"
                  "   0:" +
                  p(b) +
                  " -- value type 0 --inline value: 1\n"
                  "   1:" +
                  p(b + 8) + " -- value type 1 --string (" + p(b + 16) +
                  ", 5 pad bytes, size: 3): \n"
                  "     `ab'\n"
                  "   2:" +
                  p(b + 24) + " -- value type 2 --bytes (" + p(b + 32) +
                  ", 5 pad bytes, size: 3)\n"
                  "*  3: " +
                  p(b + 40) + " -- END\n");
    // A length past the end of a wrapped buffer ends the walk there.
    Bytes bad = header(9, 1, 0) + header(2, 1, 64) + Bytes(8, 0);
    Buffer wrapped(sb_packbuff_init_with_buffer(bad.data(), 24, true, SB_PACKBUFF_DEALLOC_NONE));
    ::testing::internal::CaptureStdout();
    sb_packbuff_print(wrapped.get());
    std::fflush(stdout);
    const std::string dump = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("  dealloc_type:    None\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(" -- value type 1 --*Unknown item type* 9\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("size: 64): \n>> item pointer exceeds end of buffer. <<\n"), std::string::npos)
        << dump;
}

}  // namespace
}  // namespace svx::containers
