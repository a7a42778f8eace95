#include "daemon/registration/server/reply_for_log.h"

#include <gtest/gtest.h>

#include "platform/redaction.h"

namespace svx {
namespace {

using platform::Value;

TEST(ReplyForLogTest, SecretsAndBytesAreWithheldAtAnyDepthAndTheRestShown) {
    const Value redacted(platform::kRedactedText);
    struct Case {
        const char* name;
        Value::Dict reply;
        Value expected;
    };
    const Case cases[] = {
        {"plain values stay",
         {{"status", Value(0)}, {"message", Value("ok")}},
         Value(Value::Dict{{"status", Value(0)}, {"message", Value("ok")}})},
        {"bytes show their size, however short",
         {{"blob", Value(Value::Data{1, 2, 3})}},
         Value(Value::Dict{{"blob", Value("<3 bytes>")}})},
        {"secret keys whatever their kind",
         {{"sig", Value("c2ln")},
          {"auth-token", Value("t")},
          {"Password", Value("p")},
          {"x-push-sig", Value(1)},
          {"signature", Value(Value::Dict{{"a", Value(1)}})},
          {"AuthToken", Value("t")},
          {"client-secret", Value("s")},
          {"cert", Value(Value::Data{1, 2, 3})}},
         Value(Value::Dict{{"sig", redacted},
                           {"auth-token", redacted},
                           {"Password", redacted},
                           {"x-push-sig", redacted},
                           {"signature", redacted},
                           {"AuthToken", redacted},
                           {"client-secret", redacted},
                           {"cert", redacted}})},
        {"inside lists and maps",
         {{"registrations", Value(Value::Array{Value(
                                Value::Dict{{"push-token", Value("t")}, {"device-name", Value("Phone")}})})}},
         Value(Value::Dict{
             {"registrations", Value(Value::Array{Value(Value::Dict{{"push-token", redacted},
                                                                    {"device-name", Value("Phone")}})})}})},
        {"keys that only look alike stay",
         {{"design", Value("d")}, {"signal", Value(1)}},
         Value(Value::Dict{{"design", Value("d")}, {"signal", Value(1)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SVXReplyForLog(c.reply), c.expected);
    }

    Value deep("bottom");
    for (int i = 0; i < 100; ++i)
        deep = Value(Value::Array{deep});
    const std::string text = SVXReplyForLog({{"deep", deep}}).description();
    EXPECT_EQ(text.find("bottom"), std::string::npos);
    EXPECT_NE(text.find(platform::kRedactedText), std::string::npos);
}

}  // namespace
}  // namespace svx
