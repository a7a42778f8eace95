#include "platform/dictionary_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/plist.h"

namespace svx::platform {
namespace {

using Bytes = Value::Data;

Value::Dict sampleDictionary() {
    return Value::Dict{{"c", Value(227)},
                       {"n", Value(Value::Dict{{"deep", Value(Value::Array{Value("x"), Value(true)})}})},
                       {"d", Value(Bytes{0, 1, 2, 0xff})},
                       {"t", Value(Date{12345})}};
}

TEST(DictionaryEncodingTest, MapsAndArraysComeBackAsTheyWent) {
    const Value::Dict dictionary = sampleDictionary();
    const std::optional<Bytes> encodedDictionary = ZqwEncodeDictionary(dictionary);
    ASSERT_TRUE(encodedDictionary);
    EXPECT_EQ(std::string(encodedDictionary->begin(), encodedDictionary->begin() + 8), "bplist00");
    EXPECT_EQ(ZqwDecodeDictionary(*encodedDictionary), dictionary);

    const Value::Array array{Value("token:abc"), Value(Value::Dict{{"k", Value(1)}}), Value()};
    const std::optional<Bytes> encodedArray = ZqwEncodeArray(array);
    ASSERT_TRUE(encodedArray);
    EXPECT_EQ(ZqwDecodeArray(*encodedArray), array);

    // Empty containers are values too, not absence.
    EXPECT_EQ(ZqwDecodeDictionary(*ZqwEncodeDictionary({})), Value::Dict{});
    EXPECT_EQ(ZqwDecodeArray(*ZqwEncodeArray({})), Value::Array{});
}

TEST(DictionaryEncodingTest, WhatCannotBeWrittenEncodesToNothing) {
    EXPECT_FALSE(ZqwEncodeDictionary(Value::Dict{{"bad", Value(std::string("\xff\xfe"))}}));
    EXPECT_FALSE(ZqwEncodeArray(Value::Array{Value(std::string("\xc3"))}));
}

// A row written by another tool may hold the XML form: it is the same map.
TEST(DictionaryEncodingTest, TheXMLFormDecodesToo) {
    const std::string dictionary = *plist::encodeXML(Value(sampleDictionary()));
    EXPECT_EQ(ZqwDecodeDictionary(Bytes(dictionary.begin(), dictionary.end())), sampleDictionary());
    const Value::Array array{Value("x"), Value(2)};
    const std::string arrayText = *plist::encodeXML(Value(array));
    EXPECT_EQ(ZqwDecodeArray(Bytes(arrayText.begin(), arrayText.end())), array);
}

TEST(DictionaryEncodingTest, HostileBytesDecodeToNothing) {
    const Bytes dictionary = *ZqwEncodeDictionary(sampleDictionary());
    const Bytes array = *ZqwEncodeArray(Value::Array{Value(1)});
    Bytes truncated(dictionary.begin(), dictionary.end() - 5);
    Bytes corruptTrailer = dictionary;
    for (std::size_t i = corruptTrailer.size() - 16; i < corruptTrailer.size(); ++i)
        corruptTrailer[i] = 0xff;
    const std::string xml = *plist::encodeXML(Value(sampleDictionary()));
    const std::string xmlArray = *plist::encodeXML(Value(Value::Array{Value(1)}));
    const Bytes scalar = *plist::encodeBinary(Value("just a string"));

    struct Case {
        const char* name;
        Bytes bytes;
        bool asDictionary;
    };
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"empty as array", {}, false},
        {"not a property list", Bytes{'h', 'e', 'l', 'l', 'o'}, true},
        {"magic only", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}, true},
        {"truncated", truncated, true},
        {"corrupt trailer", corruptTrailer, false},
        {"array where a map is asked", array, true},
        {"map where an array is asked", dictionary, false},
        {"scalar", scalar, true},
        {"scalar as array", scalar, false},
        {"XML array where a map is asked", Bytes(xmlArray.begin(), xmlArray.end()), true},
        {"XML cut short", Bytes(xml.begin(), xml.end() - 12), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asDictionary)
            EXPECT_FALSE(ZqwDecodeDictionary(c.bytes));
        else
            EXPECT_FALSE(ZqwDecodeArray(c.bytes));
    }
}

}  // namespace
}  // namespace svx::platform
