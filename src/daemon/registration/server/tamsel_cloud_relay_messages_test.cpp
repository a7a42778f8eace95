#include "daemon/registration/server/tamsel_cloud_relay_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/message_constants.h"

namespace svx {
namespace {

using platform::Value;

TEST(TamselCloudRelayMessagesTest, ServiceUserIDRepliesAreReadOnlyWithAnID) {
    struct Case {
        const char* name;
        Value::Dict reply;
        std::optional<Value::Array> expected;
    };
    const Case cases[] = {
        {"ID and expiry",
         {{"service-user-id", Value("su-1")}, {"expiry", Value(60)}},
         Value::Array{Value(Value::Dict{{"service-user-id", Value("su-1")}, {"expiry", Value(60)}})}},
        {"ID only",
         {{"service-user-id", Value("su-1")}},
         Value::Array{Value(Value::Dict{{"service-user-id", Value("su-1")}})}},
        {"expiry of the wrong kind",
         {{"service-user-id", Value("su-1")}, {"expiry", Value("soon")}},
         Value::Array{Value(Value::Dict{{"service-user-id", Value("su-1")}})}},
        {"no ID", {{"expiry", Value(60)}}, std::nullopt},
        {"ID of the wrong kind", {{"service-user-id", Value(7)}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SVXTamselCloudRelayServiceUserIDsMessage message;
        message.handleResponseDictionary(c.reply);
        EXPECT_EQ(message.responseServiceUserIDs(), c.expected);
    }
}

TEST(TamselCloudRelayMessagesTest, BodiesAndHeadersLeaveOutWhatIsAbsentAndWarnOnlyForExpectedKeys) {
    platform::CapturedLog log;
    SVXTamselCloudRelayConsentTokensMessage consent;
    consent.setSubService(std::string("sub"));
    consent.setServiceUserID(std::string("su-1"));
    consent.setAccessoryIDs(Value::Array{Value("acc-1")});
    consent.setAdminID(std::string("admin-1"));
    EXPECT_EQ(consent.messageBody(), (Value::Dict{{"accessory-ids", Value(Value::Array{Value("acc-1")})},
                                                  {"admin-id", Value("admin-1")}}));
    EXPECT_EQ(
        consent.additionalMessageHeaders(),
        (Value::Dict{{"x-id-sub-service", Value("sub")},
                     {"x-service-user-id", Value("su-1")},
                     {"x-protocol-version", Value(std::to_string(platform::SVXIDProtocolVersionNumber))}}));
    EXPECT_FALSE(log.contains("Warning, missing"));

    SVXTamselCloudRelayUserAccessTokensMessage user;
    user.setUserID(std::string("user-1"));
    EXPECT_EQ(user.messageBody(), (Value::Dict{{"user-id", Value("user-1")}}));
    EXPECT_EQ(log.count("Warning, missing user-handle in SVXTamselCloudRelayUserAccessTokensMessage"), 1u);
}

TEST(TamselCloudRelayMessagesTest, ACopyKeepsItsFieldsAndDescriptionsShowNoTokens) {
    const Value::Data pairingToken{0x01, 0x02, 0x03};
    const Value::Data adminToken{0x0a, 0x0b};
    SVXTamselCloudRelayAdminAccessTokenMessage message;
    message.setAccessoryID(std::string("acc-1"));
    message.setPairingToken(pairingToken);
    message.setIdentityPrivateKey(Value::Data{0x4b});
    message.handleResponseDictionary({{"access-token", Value(adminToken)}, {"expiry", Value(1.5)}});

    auto copy = std::dynamic_pointer_cast<SVXTamselCloudRelayAdminAccessTokenMessage>(message.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->accessoryID(), "acc-1");
    EXPECT_EQ(copy->responseAdminAcccessToken(), adminToken);
    EXPECT_EQ(copy->responseExpiry(), Value(1.5));
    EXPECT_EQ(copy->responseAccessoryID(), std::nullopt);

    const std::string description = copy->description();
    EXPECT_THAT(description, ::testing::HasSubstr("acc-1"));
    EXPECT_THAT(description, ::testing::Not(::testing::HasSubstr(Value(pairingToken).description())));
    EXPECT_THAT(description, ::testing::Not(::testing::HasSubstr(Value(adminToken).description())));
}

}  // namespace
}  // namespace svx
