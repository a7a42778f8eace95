#include "certcollect/crypto/der.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/encode_list.h"

namespace svx::certcollect {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A list that encodes and frees itself.
struct List {
    encode_list head = nullptr;
    ~List() { encode_list_free(&head); }
    Bytes encoded() const {
        std::uint8_t* der = nullptr;
        std::size_t size = 0;
        if (encode_list_dict(&head, &der, &size) != 0)
            return {};
        Bytes bytes(der, der + size);
        encode_list_release_buffer(der, size);
        return bytes;
    }
};

struct DecodeCase {
    const char* what;
    Bytes item;
    bool decodes;
    der_tag tag;
    std::size_t length;
};

// Identifier and length forms the decoder takes and refuses.
TEST(DerTest, DecodesTagsAndLengths) {
    const DecodeCase cases[] = {
        {"short length", {0x04, 0x02, 1, 2}, true, DER_OCTET_STRING, 2},
        {"long form that could be short", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, true, DER_OCTET_STRING, 5},
        {"two length bytes", {0x04, 0x82, 0x00, 0x01, 9}, true, DER_OCTET_STRING, 1},
        {"indefinite length", {0x30, 0x80, 0, 0}, false, 0, 0},
        {"four length bytes", {0x04, 0x84, 0, 0, 0, 1, 9}, false, 0, 0},
        {"length past the end", {0x04, 0x03, 1, 2}, false, 0, 0},
        {"length bytes missing", {0x04, 0x82, 0x00}, false, 0, 0},
        {"long-form tag below 31", {0x1F, 0x02, 0x01, 0x07}, true, DER_INTEGER, 1},
        {"long-form tag with a leading zero digit", {0x1F, 0x80, 0x40, 0x00}, true, 0x40, 0},
        {"constructed context tag", {0xA1, 0x00}, true, 0xA0000001, 0},
        {"tag digits run out", {0x1F, 0x81}, false, 0, 0},
        {"tag over 29 bits", {0x1F, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00}, false, 0, 0},
        {"SEQUENCE", {0x30, 0x00}, true, DER_SEQUENCE, 0},
        {"SET", {0x31, 0x00}, true, DER_SET, 0},
        {"nothing", {}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        der_tag tag = 0;
        std::size_t length = 99;
        const std::uint8_t* end = c.item.data() + c.item.size();
        const std::uint8_t* content = der_decode_any(&tag, &length, c.item.data(), end);
        EXPECT_EQ(content != nullptr, c.decodes);
        if (content != nullptr) {
            EXPECT_EQ(tag, c.tag);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(der_skip_any(c.item.data(), end), content + length);
        }
    }
}

// Every identifier and length form the encoder writes, and that its size functions predict.
TEST(DerTest, EncodesTagsAndLengthsInTheirSizes) {
    struct Case {
        der_tag tag;
        std::size_t length;
        std::string header;
    };
    const Case cases[] = {
        {DER_OCTET_STRING, 0, "0400"},
        {DER_OCTET_STRING, 127, "047f"},
        {DER_OCTET_STRING, 128, "048180"},
        {DER_OCTET_STRING, 255, "0481ff"},
        {DER_OCTET_STRING, 256, "04820100"},
        {DER_OCTET_STRING, 65536, "0483010000"},
        {DER_OCTET_STRING, 1u << 24, "048401000000"},
        {DER_SET, 3, "3103"},
        {30, 0, "1e00"},
        {31, 0, "1f1f00"},
        {0xA0000000 | 200, 0, "bf814800"},
        {(1u << 28) | 5, 0,
         "1f8180808005"
         "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::uint8_t buffer[16];
        std::uint8_t* end = buffer + sizeof buffer;
        std::uint8_t* start = der_encode_tl(c.tag, c.length, buffer, end);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(hex(start, static_cast<std::size_t>(end - start)), c.header);
        EXPECT_EQ(der_sizeof(c.tag, c.length), static_cast<std::size_t>(end - start) + c.length);
        // Too small a buffer gives null, and a null end stays null along the chain.
        EXPECT_EQ(der_encode_tl(c.tag, c.length, end - 1, end), nullptr);
        EXPECT_EQ(der_encode_tag(c.tag, buffer, nullptr), nullptr);
    }
    // A length of 2^24 or more encodes but does not decode.
    Bytes big(der_sizeof(DER_OCTET_STRING, 1u << 24));
    ASSERT_EQ(der_encode_tl(DER_OCTET_STRING, 1u << 24, big.data(), big.data() + 6), big.data());
    EXPECT_EQ(der_skip_any(big.data(), big.data() + big.size()), nullptr);
}

TEST(DerTest, NumbersAndBooleansReadBack) {
    struct Case {
        Bytes item;
        std::int64_t number;
        int boolean;
    };
    const Case cases[] = {
        {{0x02, 0x01, 0x00}, 0, 0},
        {{0x02, 0x01, 0x80}, -128, 0},
        {{0x02, 0x02, 0xFF, 0x7F}, -129, 0},
        {{0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX, 0},
        {{0x02, 0x00}, 0, 0},
        {{0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0},
        {{0x01, 0x01, 0x02}, 0, 1},
        {{0x01, 0x01, 0x00}, 0, 0},
        {{0x01, 0x02, 0x01, 0x01}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.item.data(), c.item.size()));
        const std::uint8_t* end = c.item.data() + c.item.size();
        EXPECT_EQ(der_get_number(c.item.data(), end), c.number);
        EXPECT_EQ(der_get_bool(c.item.data(), end), c.boolean);
    }
}

TEST(DerTest, UnsignedIntegersAndSignaturePairs) {
    struct Case {
        Bytes item;
        bool decodes;
        bn_word low;
    };
    const Case cases[] = {
        {{0x02, 0x01, 0x05}, true, 5},
        {{0x02, 0x00}, true, 0},
        {{0x02, 0x03, 0x00, 0x00, 0x00}, true, 0},
        {{0x02, 0x02, 0x00, 0x80}, true, 0x80},
        {{0x02, 0x01, 0x80}, false, 0},
        {{0x02, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0},
        {{0x02, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},  // 9 bytes do not fit 2 words
        {{0x04, 0x01, 0x05}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.item.data(), c.item.size()));
        bn_word r[2] = {7, 7};
        const std::uint8_t* end = c.item.data() + c.item.size();
        EXPECT_EQ(der_decode_uint(2, r, c.item.data(), end) == end, c.decodes);
        if (c.decodes) {
            EXPECT_EQ(r[0], c.low);
        }
    }
    const Bytes pair = {0x30, 0x07, 0x02, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03};
    bn_word r[2], s[2];
    EXPECT_EQ(der_decode_seqii(2, r, s, pair.data(), pair.data() + pair.size()), pair.data() + pair.size());
    EXPECT_EQ(r[0], 0x102u);
    EXPECT_EQ(s[0], 3u);
    Bytes trailing = pair;
    trailing[1] = 0x08;
    trailing.push_back(0x00);
    EXPECT_EQ(der_decode_seqii(2, r, s, trailing.data(), trailing.data() + trailing.size()), nullptr);
}

TEST(DerTest, CompareOrdersKeysAsPlainText) {
    const std::uint8_t a[] = {0x0C, 1, 'a'};
    const std::uint8_t ab[] = {0x0C, 2, 'a', 'b'};
    const std::uint8_t b[] = {0x0C, 1, 'b'};
    const std::uint8_t number[] = {0x02, 1, 'a'};
    const std::uint8_t broken[] = {0x0C, 5, 'a'};
    EXPECT_EQ(der_compare(a, a + 3, ab, ab + 4), -1);
    EXPECT_EQ(der_compare(ab, ab + 4, b, b + 3), -1);
    EXPECT_EQ(der_compare(b, b + 3, ab, ab + 4), 1);
    EXPECT_EQ(der_compare(a, a + 3, a, a + 3), 0);
    EXPECT_EQ(der_compare(number, number + 3, a, a + 3), -1);
    EXPECT_EQ(der_compare(broken, broken + 3, a, a + 3), -3);
    EXPECT_EQ(der_key_equal(der_key_op_encrypt, der_reserved), 1);
    EXPECT_EQ(der_key_equal(der_key_op, der_key_data), 0);
}

// The builder's cases: number forms, key order, repeated keys, removal and the merges.
TEST(EncodeListTest, BuildsDictionariesInKeyOrder) {
    struct NumberCase {
        std::int64_t value;
        std::string entry;
    };
    const NumberCase numbers[] = {
        {0,
         "3007"
         "0c026b74"
         "020100"},
        {127,
         "3007"
         "0c026b74"
         "02017f"},
        {128,
         "3008"
         "0c026b74"
         "02020080"},
        {-128,
         "3007"
         "0c026b74"
         "020180"},
        {-129,
         "3008"
         "0c026b74"
         "0202ff7f"},
        {INT64_MIN,
         "300e"
         "0c026b74"
         "02088000000000000000"},
        {INT64_MAX,
         "300e"
         "0c026b74"
         "02087fffffffffffffff"},
    };
    for (const auto& c : numbers) {
        List list;
        ASSERT_EQ(encode_list_add_number(&list.head, der_key_type, c.value), 0);
        EXPECT_EQ(hex(list.head->der, list.head->der_len), c.entry) << c.value;
        std::int64_t back = 0;
        const Bytes dict = list.encoded();
        EXPECT_EQ(der_dict_get_number(der_key_type, dict.data(), dict.data() + dict.size(), &back), 1);
        EXPECT_EQ(back, c.value);
    }

    List list;
    EXPECT_EQ(list.encoded(), Bytes{});  // an empty list does not encode
    ASSERT_EQ(encode_list_add_number(&list.head, der_key_crennet_class, 3), 0);
    ASSERT_EQ(encode_list_add_key(&list.head, der_key_op, der_key_op_create), 0);
    EXPECT_EQ(hex(list.encoded().data(), list.encoded().size()),
              "3112"
              "3007"
              "0c026263"
              "020103"
              "3007"
              "0c016f"
              "0c026f63");

    List order;
    const std::uint8_t key_b[] = {0x0C, 1, 'b'};
    const std::uint8_t key_ab[] = {0x0C, 2, 'a', 'b'};
    ASSERT_EQ(encode_list_add_bool(&order.head, key_b, 1), 0);
    ASSERT_EQ(encode_list_add_bool(&order.head, key_ab, 0), 0);
    EXPECT_EQ(hex(order.encoded().data(), order.encoded().size()),
              "3111"
              "3007"
              "0c026162"
              "010100"
              "3006"
              "0c0162"
              "010101");
    EXPECT_EQ(encode_list_sizeof(&order.head), order.encoded().size());
    ASSERT_EQ(encode_list_sort(&order.head), 0);
    EXPECT_EQ(order.head->der[4], 'a');

    // The same key twice: both stay; removal takes the newer; a merged dictionary replaces.
    List twice;
    const std::uint8_t one[] = {1}, two[] = {2};
    ASSERT_EQ(encode_list_add_data(&twice.head, der_key_data, one, 1), 0);
    ASSERT_EQ(encode_list_add_data(&twice.head, der_key_data, two, 1), 0);
    EXPECT_EQ(hex(twice.encoded().data(), twice.encoded().size()),
              "3110"
              "3006"
              "0c0164"
              "040101"
              "3006"
              "0c0164"
              "040102");
    ASSERT_EQ(encode_list_remove_key(&twice.head, der_key_data), 0);
    EXPECT_EQ(hex(twice.encoded().data(), twice.encoded().size()),
              "3108"
              "3006"
              "0c0164"
              "040101");
    List source;
    ASSERT_EQ(encode_list_add_data(&source.head, der_key_data, two, 1), 0);
    ASSERT_EQ(encode_list_add_string(&source.head, der_key_tag, "t"), 0);
    const Bytes merged = source.encoded();
    ASSERT_EQ(encode_list_merge_dict(&twice.head, merged.data(), merged.data() + merged.size()), 0);
    EXPECT_EQ(twice.encoded(), merged);
    List copy;
    ASSERT_EQ(encode_list_add_data(&copy.head, der_key_data, one, 1), 0);
    ASSERT_EQ(encode_list_merge_list(&copy.head, &source.head), 0);
    EXPECT_EQ(copy.encoded(), merged);
    EXPECT_EQ(encode_list_has_key(&copy.head, der_key_tag, nullptr, nullptr), 1);
    EXPECT_EQ(encode_list_has_key(&copy.head, der_key_salt, nullptr, nullptr), 0);

    // A nested dictionary; an empty one cannot be added.
    List outer, empty;
    EXPECT_EQ(encode_list_add_list(&outer.head, der_key_ref_key, &empty.head), -1);
    ASSERT_EQ(encode_list_add_list(&outer.head, der_key_ref_key, &source.head), 0);
    const Bytes nested = outer.encoded();
    const std::uint8_t* value = nullptr;
    ASSERT_EQ(der_dict_find_value(der_key_ref_key, &value, nested.data(), nested.data() + nested.size()), 1);
    EXPECT_EQ(Bytes(value, value + merged.size()), merged);

    // Null arguments.
    EXPECT_EQ(encode_list_add_data(nullptr, der_key_data, one, 1), -1);
    EXPECT_EQ(encode_list_add_data(&outer.head, der_key_invalid, one, 1), -1);
    EXPECT_EQ(encode_list_remove_key(nullptr, der_key_data), -1);
    EXPECT_EQ(encode_list_free(nullptr), -1);
}

TEST(EncodeListTest, SortsAnyNumberOfKeysWithRepeats) {
    const char* texts[] = {"p", "d", "ab", "b", "a", "rk", "d", "osgn", "o", "b", "kt", "acl", "a", "zz"};
    for (std::size_t n = 1; n <= std::size(texts); ++n) {
        List list;
        std::vector<Bytes> keys;
        for (std::size_t i = 0; i < n; ++i) {
            Bytes key = {0x0C, static_cast<std::uint8_t>(std::strlen(texts[i]))};
            key.insert(key.end(), texts[i], texts[i] + std::strlen(texts[i]));
            keys.push_back(key);
            ASSERT_EQ(encode_list_add_number(&list.head, keys.back().data(), static_cast<std::int64_t>(i)),
                      0);
        }
        const Bytes dict = list.encoded();
        std::vector<std::string> seen;
        der_dict_iterate(
            dict.data(), dict.data() + dict.size(),
            [](const std::uint8_t* key, const std::uint8_t*, const std::uint8_t*, void* context) {
                static_cast<std::vector<std::string>*>(context)->emplace_back(key + 2, key + 2 + key[1]);
                return 1;
            },
            &seen);
        std::vector<std::string> expected(texts, texts + n);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected) << n;
    }
}

TEST(DerDictionaryTest, LookupsWalkAndStop) {
    List list;
    const std::uint8_t pub[] = {0xAA, 0xBB};
    ASSERT_EQ(encode_list_add_data(&list.head, der_key_public_key, pub, 2), 0);
    ASSERT_EQ(encode_list_add_bool(&list.head, der_key_flags, 1), 0);
    ASSERT_EQ(encode_list_add_number(&list.head, der_key_version, 2), 0);
    const Bytes dict = list.encoded();
    const std::uint8_t* end = dict.data() + dict.size();

    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(der_dict_get_data(der_key_public_key, dict.data(), end, &data, &size), 1);
    EXPECT_EQ(Bytes(data, data + size), Bytes(pub, pub + 2));
    EXPECT_EQ(der_dict_get_data(der_key_flags, dict.data(), end, &data, &size), 0);
    EXPECT_EQ(der_dict_get_bool(der_key_flags, dict.data(), end), 1);
    EXPECT_EQ(der_dict_get_bool(der_key_salt, dict.data(), end), 0);
    std::int64_t untouched = 42;
    EXPECT_EQ(der_dict_get_number(der_key_public_key, dict.data(), end, &untouched), 0);
    EXPECT_EQ(untouched, 42);
    const std::uint8_t* value = dict.data();
    EXPECT_EQ(der_dict_find_value(der_key_invalid, &value, dict.data(), end), 0);
    EXPECT_EQ(value, dict.data());

    DictLookup lookups[] = {{der_key_version, nullptr, nullptr},
                            {der_key_salt, nullptr, nullptr},
                            {der_key_public_key, nullptr, nullptr}};
    DictFindParams params{3, 0, 0, lookups};
    der_dict_iterate(dict.data(), end, dict_find_params_cb, &params);
    EXPECT_EQ(params.found, 2u);
    EXPECT_EQ(params.repeated_key, 0);
    EXPECT_EQ(der_get_number(lookups[0].value, lookups[0].value_end), 2);
    EXPECT_EQ(lookups[1].value, nullptr);

    // A repeated wanted key sets the flag and stops the walk.
    List twice;
    ASSERT_EQ(encode_list_add_number(&twice.head, der_key_version, 1), 0);
    ASSERT_EQ(encode_list_add_number(&twice.head, der_key_version, 2), 0);
    const Bytes repeated = twice.encoded();
    DictLookup one[] = {{der_key_version, nullptr, nullptr}, {der_key_salt, nullptr, nullptr}};
    DictFindParams again{2, 0, 0, one};
    der_dict_iterate(repeated.data(), repeated.data() + repeated.size(), dict_find_params_cb, &again);
    EXPECT_EQ(again.repeated_key, 1);

    // An entry that is not a SEQUENCE ends the walk; the entries before it were visited.
    Bytes broken = {0x31, 0x0A, 0x30, 0x05, 0x0C, 0x01, 'd', 0x05, 0x00, 0x04, 0x01, 0x00};
    EXPECT_EQ(der_dict_find_value(der_key_data, nullptr, broken.data(), broken.data() + broken.size()), 1);
    broken[2] = 0x31;
    EXPECT_EQ(der_dict_find_value(der_key_data, nullptr, broken.data(), broken.data() + broken.size()), 0);
}

std::string capturedDump(const Bytes& item) {
    testing::internal::CaptureStdout();
    der_dump(item.data(), item.data() + item.size());
    return testing::internal::GetCapturedStdout();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The dump of every kind of item, nested ten deep of which nine print, against its golden text.
TEST(DerDumpTest, PrintsTheTreeAsGolden) {
    List inner;
    ASSERT_EQ(encode_list_add_number(&inner.head, der_key_type, -5), 0);
    List list;
    const std::uint8_t bytes[] = {0x01, 0xFE};
    ASSERT_EQ(encode_list_add_data(&list.head, der_key_data, bytes, 2), 0);
    ASSERT_EQ(encode_list_add_bool(&list.head, der_key_flags, 1), 0);
    ASSERT_EQ(encode_list_add_string(&list.head, der_key_tag, "text"), 0);
    ASSERT_EQ(encode_list_add_list(&list.head, der_key_ref_key, &inner.head), 0);
    const std::uint8_t others[] = {0x30, 0x0B, 0x05, 0x00, 0x18, 0x01, '2',
                                   0x81, 0x01, 0x07, 0x02, 0x01, 0x01};
    ASSERT_EQ(encode_list_add_der(&list.head, der_key_acl, others, others + sizeof others), 0);
    // Ten nested SEQUENCEs around a NULL.
    Bytes deep = {0x05, 0x00};
    for (int i = 0; i < 10; ++i) {
        deep.insert(deep.begin(), {0x30, static_cast<std::uint8_t>(deep.size())});
    }
    ASSERT_EQ(encode_list_add_der(&list.head, der_key_pad, deep.data(), deep.data() + deep.size()), 0);
    const std::string dump = capturedDump(list.encoded());
    EXPECT_EQ(dump, readFile(SVX_TESTDATA_DIR "/der_dump.txt")) << dump;
    EXPECT_EQ(capturedDump({0x1F}), "9 UNKNOWN TAG 0(0) \n");
    EXPECT_EQ(capturedDump({0x04, 0x05, 0x01}), "9 DATA(0) \n");
}

// Dictionaries the builder writes are DER that another reader takes.
TEST(DerInteropTest, ReferenceParserReadsOurEncoding) {
    List list;
    const std::uint8_t digest[32] = {1, 2, 3};
    ASSERT_EQ(encode_list_add_key(&list.head, der_key_op, der_key_op_sign), 0);
    ASSERT_EQ(encode_list_add_data(&list.head, der_key_data, digest, sizeof digest), 0);
    ASSERT_EQ(encode_list_add_number(&list.head, der_key_type, -129), 0);
    Bytes big(300, 0x5A);
    ASSERT_EQ(encode_list_add_data(&list.head, der_key_salt, big.data(), big.size()), 0);
    ASSERT_EQ(encode_list_add_bool(&list.head, der_key_flags, 1), 0);
    const Bytes dict = list.encoded();
    const std::string path = testing::TempDir() + "/dict.der";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(dict.data()), static_cast<std::streamsize>(dict.size()));
    const std::string command = "openssl asn1parse -inform DER -in " + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        output += line;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_NE(output.find("SET"), std::string::npos) << output;
    EXPECT_NE(output.find("UTF8STRING        :osgn"), std::string::npos) << output;
    EXPECT_NE(output.find("INTEGER           :-81"), std::string::npos) << output;
    EXPECT_NE(output.find("BOOLEAN           :1"), std::string::npos) << output;
    EXPECT_NE(output.find("l= 300"), std::string::npos) << output;
    EXPECT_EQ(output.find("error"), std::string::npos) << output;
}

}  // namespace
}  // namespace svx::certcollect
