#include "platform/redaction.h"

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

TEST(RedactionTest, SecretsAreReplacedAtAnyDepthAndNothingElseChanges) {
    const Value record(Value::Dict{
        {"LoginAs", Value("a@example.com")},
        {"AuthToken", Value("T0KEN")},
        {"nested", Value(Value::Array{Value(Value::Dict{{"authtoken", Value("T1")}, {"kept", Value(1)}}),
                                      Value("AuthToken")})},
        {"PASSWORD", Value(Value::Dict{{"inner", Value("P")}})},
    });
    const Value expected(Value::Dict{
        {"LoginAs", Value("a@example.com")},
        {"AuthToken", Value(kRedactedText)},
        {"nested",
         Value(Value::Array{Value(Value::Dict{{"authtoken", Value(kRedactedText)}, {"kept", Value(1)}}),
                            Value("AuthToken")})},
        {"PASSWORD", Value(kRedactedText)},
    });
    EXPECT_EQ(redactedForLog(record), expected);
    EXPECT_EQ(redactedForLog(Value("AuthToken")), Value("AuthToken"));
    const std::string text = redactedForLog(record).description();
    EXPECT_EQ(text.find("T0KEN"), std::string::npos);
    EXPECT_EQ(text.find("T1"), std::string::npos);
}

TEST(RedactionTest, AHostileDepthIsCutNotRecursedInto) {
    Value deep(Value::Dict{{"AuthToken", Value("S")}});
    for (int i = 0; i < 1000; ++i)
        deep = Value(Value::Array{deep});
    EXPECT_EQ(redactedForLog(deep).description().find('S'), std::string::npos);
}

}  // namespace
}  // namespace svx::platform
