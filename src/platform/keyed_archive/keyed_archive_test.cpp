/*
 * Checks KeyedArchive from both ends. A value graph goes through archive and unarchive and must
 * come back equal, while object tables built by hand go straight to the decoders. The hand-built
 * tables pass through encode, which wraps a list of entries that refer to each other by index, and
 * the malformed or oversized ones must come back as a failed result.
 */
#include "platform/keyed_archive.h"

#include <gtest/gtest.h>

#include "platform/plist.h"

namespace svx::platform {
namespace {

Value::Data encode(Value::Array objects, Value top) {
    // `top` and the numbers inside entries are indexes into `objects`: with the entries "k", "v",
    // dictionary({0}, {1}) and a top of 2, the root is the third entry and reads as {"k": "v"}.
    auto bytes = plist::encodeBinary(Value(Value::Dict{{"archiver", Value("sorvex")},
                                                       {"version", Value(1)},
                                                       {"top", top},
                                                       {"objects", Value(std::move(objects))}}));
    return bytes ? *bytes : Value::Data{};
}

Value dictionary(Value::Array keys, Value::Array values) {
    return Value(Value::Dict{{"kind", Value("dictionary")},
                             {"keys", Value(std::move(keys))},
                             {"values", Value(std::move(values))}});
}

TEST(KeyedArchiveTest, ArchivedGraphsComeBackAsTheyWere) {
    const Value graph(
        Value::Dict{{"name", Value("alpha")},
                    {"list", Value(Value::Array{Value(1), Value("two"), Value(Value::Dict{})})}});
    auto bytes = KeyedArchive::archive(graph);
    ASSERT_TRUE(bytes);
    // The mask has to name each kind that occurs in the graph, nested values included.
    auto back = KeyedArchive::unarchive(
        *bytes, KeyedArchive::String | KeyedArchive::Number | KeyedArchive::Dictionary | KeyedArchive::Array);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, graph);
    // A Data value is refused on the way in, by archive itself.
    EXPECT_FALSE(KeyedArchive::archive(Value(Value::Data{1})));
}

TEST(KeyedArchiveTest, OnlyDictionariesOfStringsDecodeAsSuch) {
    // In the cycle, entry 1 is a dictionary whose value index is 1, so it contains itself. Index 9
    // points past a table of two entries.
    const struct {
        const char* what;
        Value::Data bytes;
        bool decodes;
    } cases[] = {
        {"strings", encode({Value("k"), Value("v"), dictionary({Value(0)}, {Value(1)})}, Value(2)), true},
        {"a number value", encode({Value("k"), Value(5), dictionary({Value(0)}, {Value(1)})}, Value(2)),
         false},
        {"a nested dictionary",
         encode({Value("k"), dictionary({}, {}), dictionary({Value(0)}, {Value(1)})}, Value(2)), false},
        {"a number key", encode({Value(1), Value("v"), dictionary({Value(0)}, {Value(1)})}, Value(2)), false},
        {"a string root", encode({Value("k")}, Value(0)), false},
        {"an index past the table", encode({Value("k"), dictionary({Value(0)}, {Value(9)})}, Value(1)),
         false},
        {"a negative index", encode({Value("k"), dictionary({Value(0)}, {Value(-1)})}, Value(1)), false},
        {"a cycle", encode({Value("k"), dictionary({Value(0)}, {Value(1)})}, Value(1)), false},
        {"unequal keys and values", encode({Value("k"), dictionary({Value(0)}, {})}, Value(1)), false},
        {"an unknown kind", encode({Value(Value::Dict{{"kind", Value("set")}})}, Value(0)), false},
        {"another archiver", plist::encodeBinary(Value(Value::Dict{{"archiver", Value("x")}})).value(),
         false},
        {"not a property list", Value::Data{'b', 'a', 'd'}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyedArchive::unarchiveStringDictionary(c.bytes).ok(), c.decodes) << c.what;
}

TEST(KeyedArchiveTest, SharedObjectsCannotExpandWithoutBound) {
    // Each array refers twice to the one before it: 2^30 objects once expanded.
    Value::Array objects{Value("leaf")};
    // Entry i is an array whose two items are both index i - 1, so 31 small entries describe a
    // tree that doubles at each level: entry 1 holds two leaves, entry 2 four.
    for (int i = 1; i <= 30; ++i)
        objects.push_back(Value(Value::Dict{{"kind", Value("array")},
                                            {"items", Value(Value::Array{Value(i - 1), Value(i - 1)})}}));
    auto decoded =
        KeyedArchive::unarchive(encode(objects, Value(30)), KeyedArchive::String | KeyedArchive::Array);
    // Both kinds present are allowed, the indexes are in range and nothing is cyclic, so the size
    // of the expansion is what is left to refuse.
    EXPECT_FALSE(decoded);
}

}  // namespace
}  // namespace svx::platform
