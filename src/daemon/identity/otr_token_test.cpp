#include "daemon/identity/otr_token.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "platform/log.h"

namespace svx {
namespace {

TEST(OTRTokenTest, ReservedTokensAreTopicPriorityAndClass) {
    EXPECT_EQ(SVXOTRTokenForPriorityAndDataProtectionClass(300, 1), "svxotr-300-1");
    EXPECT_EQ(SVXOTRTokenForPriorityAndDataProtectionClass(0, 0), "svxotr-0-0");
    EXPECT_EQ(SVXOTRTokenForPriorityAndDataProtectionClass(4294967295u, 12), "svxotr-4294967295-12");
}

// What each read gives, and that exactly the malformed tokens warn, once per read.
TEST(OTRTokenTest, TokensAsATable) {
    struct Case {
        const char* name;
        const char* token;
        std::optional<std::string> topic;
        std::int32_t priority;
        std::int32_t dataProtectionClass;
    };
    const Case cases[] = {
        {"well formed", "svxotr-300-1", "svxotr", 300, 1},
        {"service topic with its flag", "com.orvale.madrid-200-1", "com.orvale.madrid", 200, 1},
        {"two pieces", "svxotr-200", std::nullopt, 200, 3},
        {"one piece", "svxotr", std::nullopt, 200, 3},
        {"empty", "", std::nullopt, 200, 3},
        {"four pieces", "a-100-2-x", "a", 100, 2},
        {"non-numeric priority", "a-x-2", "a", 0, 2},
        {"non-numeric class", "a-100-y", "a", 100, 0},
        {"number then text", "a-300abc-1z", "a", 300, 1},
        {"empty pieces", "--", "", 0, 0},
        {"padded and signed", "a- 7-+2", "a", 7, 2},
        {"beyond 32 bits", "a-99999999999-1", "a", std::numeric_limits<std::int32_t>::max(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool malformed = !c.topic.has_value();
        platform::CapturedLog log;
        EXPECT_EQ(SVXOTRTopicFromToken(c.token), c.topic);
        EXPECT_EQ(SVXOTRPriorityFromToken(c.token), c.priority);
        EXPECT_EQ(SVXOTRDataProtectionClassFromToken(c.token), c.dataProtectionClass);
        const std::string named = std::string("invalid OTR token ") + c.token;
        EXPECT_EQ(log.count("_topicFromToken: " + named), malformed ? 1u : 0u);
        EXPECT_EQ(log.count("_priorityFromToken: " + named), malformed ? 1u : 0u);
        EXPECT_EQ(log.count("_dataProtectionClassFromToken: " + named), malformed ? 1u : 0u);
        EXPECT_EQ(SVXOTRTopicFromTokenQuietly(c.token), c.topic);
    }
}

// A "-" always splits, so only a piece's own text can be negative through the number reader.
TEST(OTRTokenTest, PieceNumbersReadLikeASigned32BitDecimal) {
    EXPECT_EQ(SVXOTRTokenPieceIntegerValue("-12x"), -12);
    EXPECT_EQ(SVXOTRTokenPieceIntegerValue("-99999999999"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(SVXOTRTokenPieceIntegerValue("2147483647"), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(SVXOTRTokenPieceIntegerValue(std::string(400, '9')), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(SVXOTRTokenPieceIntegerValue("x1"), 0);
}

TEST(OTRTokenTest, ReadingBackAFormedTokenGivesItsValues) {
    const std::string token = SVXOTRTokenForPriorityAndDataProtectionClass(300, 1);
    EXPECT_EQ(SVXOTRTopicFromToken(token), kSVXOTRReservedTopic);
    EXPECT_EQ(SVXOTRPriorityFromToken(token), 300);
    EXPECT_EQ(SVXOTRDataProtectionClassFromToken(token), 1);
}

}  // namespace
}  // namespace svx
