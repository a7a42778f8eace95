#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/peer_accessory_message.h"
#include "daemon/registration/server/peer_message.h"
#include "daemon/registration/server/pending_offline_message_response.h"
#include "daemon/registration/server/server_message.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_push.h"

namespace svx {
namespace {

using platform::Date;
using platform::Value;

const char* const kMessageID = "2B6F0CC9-04A8-4F43-9A6B-0C1D2E3F4A5B";
const Value::Data kMessageIDBytes{0x2b, 0x6f, 0x0c, 0xc9, 0x04, 0xa8, 0x4f, 0x43,
                                  0x9a, 0x6b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b};
const Value::Data kToken{0x70, 0x75};
const Value::Data kSessionToken{0x53, 0x54};
const Value::Data kPayload{0x01, 0x02, 0x03};

void address(SVXPeerMessage& message) {
    message.setSourcePeerID(std::string("mailto:me@example.com"));
    message.setTargetPeerID(std::string("tel:+15550100"));
    message.setTargetToken(kToken);
    message.setTargetSessionToken(kSessionToken);
    message.setEncryptedData(kPayload);
}

Value::Dict addressed() {
    return {{"sP", Value("mailto:me@example.com")},
            {"tP", Value("tel:+15550100")},
            {"t", Value(kToken)},
            {"sT", Value(kSessionToken)},
            {"P", Value(kPayload)}};
}

TEST(PushCarriedMessagesTest, ThePeerBodyIsBuiltInOrderWithLaterEntriesWinning) {
    struct Case {
        const char* name;
        std::function<void(SVXPeerMessage&)> change;
        Value::Dict extra;  // on top of the addressed body
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"message ID as its 16 bytes",
         [](SVXPeerMessage& m) { m.setMessageID(std::string(kMessageID)); },
         {{"U", Value(kMessageIDBytes)}},
         {}},
        {"lower-case message ID",
         [](SVXPeerMessage& m) { m.setMessageID(std::string("2b6f0cc9-04a8-4f43-9a6b-0c1d2e3f4a5b")); },
         {{"U", Value(kMessageIDBytes)}},
         {}},
        {"message ID that is not a UUID",
         [](SVXPeerMessage& m) { m.setMessageID(std::string("not-a-uuid")); },
         {},
         {"U"}},
        {"message ID with a trailing byte",
         [](SVXPeerMessage& m) { m.setMessageID(std::string(kMessageID) + "0"); },
         {},
         {"U"}},
        {"additional entries go in, the message's own fields overwrite them",
         [](SVXPeerMessage& m) {
             m.setAdditionalDictionary(Value::Dict{{"sP", Value("spoofed")}, {"x", Value(1)}});
         },
         {{"x", Value(1)}},
         {}},
        {"an additional \"U\" replaces the message ID's bytes",
         [](SVXPeerMessage& m) {
             m.setMessageID(std::string(kMessageID));
             m.setAdditionalDictionary(Value::Dict{{"U", Value("caller's")}});
         },
         {{"U", Value("caller's")}},
         {}},
        {"encryption type none, in any case, and priority 10 are left out",
         [](SVXPeerMessage& m) {
             m.setEncryptionType(std::string("NoNe"));
             m.setPriority(10);
         },
         {},
         {"E", "pri"}},
        {"another encryption type and priority go in",
         [](SVXPeerMessage& m) {
             m.setEncryptionType(std::string(platform::SVXEncryptionTypeStringFromEncryptionType(1)));
             m.setPriority(300);
         },
         {{"E", Value(platform::SVXEncryptionTypeStringFromEncryptionType(1))}, {"pri", Value(300)}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        SVXPeerMessage message;
        address(message);
        c.change(message);
        Value::Dict expected = addressed();
        for (const auto& [key, value] : c.extra)
            expected[key] = value;
        const std::optional<Value::Dict> body = message.messageBody();
        EXPECT_EQ(body, expected);
        for (const std::string& key : c.absent)
            EXPECT_FALSE(body->contains(key)) << key;
        EXPECT_FALSE(log.contains("Warning, missing"));
    }
}

TEST(PushCarriedMessagesTest, ExpirationIsWholeSecondsSince1970ClampedTo32Bits) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* name;
        bool fireAndForget;
        std::optional<double> unixTime;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"no date", false, std::nullopt, std::nullopt},
        {"fraction dropped", false, 1700000000.9, 1700000000},
        {"1970 itself", false, 0.0, 0},
        {"before 1970", false, -5.5, 0},
        {"the last second in range", false, 4294967295.0, kMax},
        {"beyond 32 bits", false, 1e12, kMax},
        {"not a number", false, std::nan(""), 0},
        {"fire and forget wins over a date", true, 1700000000.0, 0},
        {"fire and forget without a date", true, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SVXPeerMessage message;
        address(message);
        message.setFireAndForget(c.fireAndForget);
        if (c.unixTime)
            message.setExpirationDate(Date::fromUnix(*c.unixTime));
        const std::optional<Value::Dict> body = message.messageBody();
        ASSERT_TRUE(body);
        if (!c.expected) {
            EXPECT_FALSE(body->contains(platform::SVXExpirationDateKey));
            continue;
        }
        const Value& expiration = body->at(platform::SVXExpirationDateKey);
        EXPECT_EQ(expiration.asUInt(), c.expected);
    }
}

TEST(PushCarriedMessagesTest, RequiredKeysWarningsAndTimeOutsOfPeerAndAccessoryMessages) {
    platform::CapturedLog log;
    SVXPeerMessage peer;
    EXPECT_EQ(peer.requiredKeys(), (std::vector<std::string>{"sP", "t", "sT"}));
    EXPECT_EQ(peer.messageBody(), Value::Dict{});
    // Only the sender is warned: the rest may be absent for some destinations.
    EXPECT_EQ(log.count("Warning, missing sP in SVXPeerMessage"), 1u);
    EXPECT_EQ(log.count("Warning, missing"), 1u);
    EXPECT_TRUE(peer.wantsResponse());
    EXPECT_EQ(peer.timeout(), platform::kVroDefaultTimeout);
    EXPECT_FALSE(peer.highPriority());

    EXPECT_EQ(SVXPeerMessage(true).timeout(), platform::kVroDefaultTimeout);
    EXPECT_TRUE(SVXPeerMessage(true).highPriority());
    EXPECT_EQ(SVXPeerMessage(false).timeout(), 1200);
    EXPECT_EQ(SVXPeerAccessoryMessage(false).timeout(), 1200);

    log.clear();
    SVXPeerAccessoryMessage accessory;
    accessory.setSourcePeerID(std::string("mailto:me@example.com"));
    EXPECT_EQ(accessory.requiredKeys(), (std::vector<std::string>{"sP", "hT"}));
    EXPECT_EQ(accessory.messageBody(), (Value::Dict{{"sP", Value("mailto:me@example.com")}}));
    EXPECT_EQ(log.count("Warning, missing hT in SVXPeerAccessoryMessage"), 1u);
    accessory.setAccessToken(Value::Data{0x68});
    accessory.setPriority(10);
    EXPECT_EQ(accessory.messageBody(),
              (Value::Dict{{"sP", Value("mailto:me@example.com")}, {"hT", Value(Value::Data{0x68})}}));
    auto copy = std::dynamic_pointer_cast<SVXPeerAccessoryMessage>(accessory.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->accessToken(), (Value::Data{0x68}));
    EXPECT_EQ(copy->sourcePeerID(), "mailto:me@example.com");
    EXPECT_EQ(copy->priority(), 10);
}

TEST(PushCarriedMessagesTest, AnAccessoryMessageIsCompleteWithSenderAndAccessTokenThroughThePushDelivery) {
    platform::ManualDispatcher dispatcher;
    auto transport = std::make_shared<platform::InProcessPushTransport>();
    auto delivery = std::make_shared<platform::VroPushMessageDelivery>(platform::Queue::main(), transport);
    auto accessory = std::make_shared<SVXPeerAccessoryMessage>();
    accessory->setSourcePeerID(std::string("mailto:me@example.com"));
    accessory->setAccessToken(Value::Data{0x68});
    accessory->setMessageID(std::string(kMessageID));
    ASSERT_TRUE(delivery->sendMessage(accessory));
    ASSERT_EQ(transport->pushes().size(), 1u);
    const Value::Dict payload = transport->pushes()[0].payload;
    EXPECT_EQ(payload.at("U"), Value(kMessageIDBytes));
    EXPECT_EQ(payload.at("hT"), Value(Value::Data{0x68}));
    EXPECT_FALSE(payload.contains("t"));
}

TEST(PushCarriedMessagesTest, ServerAndPendingOfflineMessagesCarryTheirCommands) {
    SVXServerMessage server(Value::Dict{{"a", Value(1)}, {"b", Value("two")}}, 130);
    EXPECT_EQ(server.command(), 130);
    EXPECT_EQ(server.messageBody(), (Value::Dict{{"a", Value(1)}, {"b", Value("two")}}));
    auto copy = std::dynamic_pointer_cast<SVXServerMessage>(server.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->command(), 130);
    EXPECT_EQ(copy->payload(), server.payload());
    EXPECT_EQ(SVXServerMessage().command(), std::nullopt);
    EXPECT_EQ(SVXServerMessage().messageBody(), Value::Dict{});
    EXPECT_THAT(server.description(), ::testing::Not(::testing::HasSubstr("two")));

    SVXPendingOfflineMessageResponse pending;
    pending.setRetryCount(3);
    EXPECT_EQ(pending.command(), 160);
    auto pendingCopy = pending.copy();
    EXPECT_EQ(pendingCopy->command(), 160);
    EXPECT_EQ(pendingCopy->retryCount(), 3);
}

TEST(PushCarriedMessagesTest, ACopyCarriesEveryPeerFieldAndTheDescriptionShowsNoToken) {
    SVXPeerMessage message(false);
    address(message);
    message.setMessageID(std::string(kMessageID));
    message.setPriority(200);
    message.setEncryptionType(std::string("pair"));
    message.setFireAndForget(true);
    message.setExpirationDate(Date::fromUnix(100));
    message.setAdditionalDictionary(Value::Dict{{"x", Value(1)}});
    auto copy = std::dynamic_pointer_cast<SVXPeerMessage>(message.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->messageBody(), message.messageBody());
    EXPECT_EQ(copy->timeout(), 1200);
    EXPECT_EQ(copy->expirationDate(), Date::fromUnix(100));
    const std::string description = copy->description();
    EXPECT_THAT(description, ::testing::HasSubstr("targetToken: present"));
    for (const Value::Data& secret : {kToken, kSessionToken, kPayload})
        EXPECT_THAT(description, ::testing::Not(::testing::HasSubstr(Value(secret).description())));
}

}  // namespace
}  // namespace svx
