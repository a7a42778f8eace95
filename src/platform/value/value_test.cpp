#include "platform/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/value/payload_arena.h"

namespace svx::platform {
namespace {

TEST(ValueTest, TypedGettersGiveNothingOnAWrongKind) {
    const Value s("text");
    EXPECT_EQ(*s.asString(), "text");
    EXPECT_FALSE(s.asInt());
    EXPECT_FALSE(s.asBool());
    EXPECT_EQ(s.asDict(), nullptr);
    EXPECT_TRUE(s["key"].isNull());

    const Value b(true);
    EXPECT_EQ(b.asBool(), true);
    EXPECT_FALSE(b.asInt());  // a boolean is not a number

    EXPECT_EQ(Value(-5).asInt(), -5);
    EXPECT_FALSE(Value(-5).asUInt());
    EXPECT_EQ(Value(~0ull).asUInt(), ~0ull);
    EXPECT_FALSE(Value(~0ull).asInt());  // does not fit
    EXPECT_EQ(Value(7u).asInt(), 7);
    EXPECT_EQ(Value(2.5).asReal(), 2.5);
    EXPECT_FALSE(Value(2.5).asInt());
    EXPECT_EQ(Value(3).asReal(), 3.0);
}

TEST(ValueTest, AnIntegralIsAnIntegerOrAWholeRealInRange) {
    const struct {
        Value value;
        std::optional<std::int64_t> integral;
    } cases[] = {
        {Value(7), 7},
        {Value(-5), -5},
        {Value(7u), 7},
        {Value(~0ull), std::nullopt},  // does not fit
        {Value(1.0), 1},
        {Value(-2.0), -2},
        {Value(-0.0), 0},
        {Value(5032.0), 5032},
        {Value(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {Value(9223372036854775808.0), std::nullopt},
        {Value(1e300), std::nullopt},
        {Value(2.5), std::nullopt},
        {Value(-0.5), std::nullopt},
        {Value(std::numeric_limits<double>::infinity()), std::nullopt},
        {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {Value(true), std::nullopt},
        {Value("5032"), std::nullopt},
        {Value(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(c.value.asIntegral(), c.integral);
    }
}

TEST(ValueTest, ContainersLookUpAndCopyCheaply) {
    const Value d(Value::Dict{{"a", Value(Value::Array{Value(1), Value("x")})}, {"b", Value()}});
    EXPECT_EQ(d["a"].at(1), Value("x"));
    EXPECT_TRUE(d["a"].at(9).isNull());
    EXPECT_TRUE(d.contains("b"));
    EXPECT_FALSE(d.contains("c"));
    EXPECT_EQ(d.size(), 2u);

    const Value copy = d;
    EXPECT_EQ(copy.asDict(), d.asDict());  // shared payload, not a deep copy
}

TEST(ValueTest, TakeDictMovesOutOnlyWhatNobodyElseHolds) {
    const Value::Dict dict{{"a", Value("x")}, {"b", Value(Value::Array{Value(1)})}};
    Value alone(dict);
    const Value* innerArray = &alone["b"];
    const void* innerPayload = innerArray->asArray();
    std::optional<Value::Dict> moved = std::move(alone).takeDict();
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, dict);
    EXPECT_EQ(moved->at("b").asArray(), innerPayload);  // the entries themselves moved, not copied
    EXPECT_TRUE(alone.isNull());

    Value shared(dict);
    const Value other = shared;
    std::optional<Value::Dict> copied = std::move(shared).takeDict();
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, dict);
    EXPECT_EQ(*other.asDict(), dict);  // the other holder keeps its dictionary whole

    Value text("not a dictionary");
    EXPECT_FALSE(std::move(text).takeDict());
    EXPECT_EQ(text, Value("not a dictionary"));
}

// Payloads made in an arena (a decoder's) live as long as their values, whichever scope or thread
// ends first, and past the arena's room they go to the heap unchanged.
TEST(ValueTest, ValuesMadeInAnArenaOutliveItsScopeAndThread) {
    const std::string longText(300, 'y');  // past the string's own inline room
    std::vector<Value> kept;
    std::thread([&] {
        detail::PayloadArenaScope outer(2);  // room for a few payloads: most overflow
        for (int i = 0; i < 60; ++i)
            kept.push_back(Value("v" + std::to_string(i) + longText));
        {
            detail::PayloadArenaScope inner(4);
            kept.push_back(Value(Value::Dict{{"k", Value(Value::Array{Value("in"), Value(Value::Data{1, 2})})}}));
        }
        kept.push_back(Value(Value::Array{Value("after the inner scope")}));
    }).join();

    ASSERT_EQ(kept.size(), 62u);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(kept[i], Value("v" + std::to_string(i) + longText));
    EXPECT_EQ(kept[60]["k"].at(1), Value(Value::Data{1, 2}));
    EXPECT_EQ(kept[61].at(0), Value("after the inner scope"));

    // Copies die on several threads at once; the last one frees the block.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copies = kept] { (void)copies; });
    std::optional<Value::Dict> taken = std::move(kept[60]).takeDict();
    kept.clear();
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->at("k").at(0), Value("in"));
}

TEST(ValueTest, DeepEqualityComparesNumbersByValue) {
    EXPECT_EQ(Value(1), Value(1u));
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(-1), Value(~0ull));
    EXPECT_EQ(Value(Value::Dict{{"k", Value(Value::Array{Value("v")})}}),
              Value(Value::Dict{{"k", Value(Value::Array{Value("v")})}}));
    EXPECT_NE(Value(Value::Dict{{"k", Value("v")}}), Value(Value::Dict{{"k", Value("w")}}));
    EXPECT_NE(Value(Value::Data{1, 2}), Value(Value::Data{1, 3}));
    EXPECT_EQ(Value(Date{5}), Value(Date{5}));
}

TEST(ValueTest, DatesConvertToAndFromUnixTime) {
    EXPECT_EQ(Date::fromUnix(978307200.0).secondsSinceReferenceDate, 0.0);
    EXPECT_EQ(Date{86400}.unixTime(), 978393600.0);
    EXPECT_EQ(Value(Date{0}).description(), "2001-01-01 00:00:00 +0000");
}

TEST(ValueTest, ADateOutsideTheCalendarPrintsAsItsRawNumber) {
    const double kInf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;  // since the reference date
        const char* expected;
    } cases[] = {
        {-63113904000.0, "0001-01-01 00:00:00 +0000"},  // first second of the calendar
        {252423993599.0, "9999-12-31 23:59:59 +0000"},  // its last
        {-63113904001.0, "-63113904001"},
        {252423993600.0, "252423993600"},
        {1.6e305, "1.6e+305"},
        {-1.6e305, "-1.6e+305"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Value(Date{c.seconds}).description(), c.expected);
    }
}

TEST(ValueTest, DescriptionIsReadable) {
    const Value d(Value::Dict{
        {"name", Value("two words")}, {"n", Value(3)}, {"list", Value(Value::Array{Value("a")})}});
    EXPECT_EQ(d.description(),
              "{\n    list = (\n        a\n    );\n    n = 3;\n    name = \"two words\";\n}");
    EXPECT_EQ(Value("plain").description(), "plain");
    EXPECT_EQ(Value(Value::Data{0xde, 0xad}).description(), "{length = 2, bytes = 0xdead}");
}

TEST(UUIDTest, ParsesPrintsAndGenerates) {
    const auto u = UUID::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(UUID::parse(u->string()), u);
    for (const char* bad : {"", "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",
                            "0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9a"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;

    const UUID r1 = UUID::random(), r2 = UUID::random();
    EXPECT_NE(r1, r2);
    EXPECT_EQ(r1.bytes()[6] >> 4, 4);
    EXPECT_FALSE(r1.isNull());
    EXPECT_TRUE(UUID().isNull());
}

}  // namespace
}  // namespace svx::platform
