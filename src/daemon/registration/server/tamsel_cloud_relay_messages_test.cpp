#include "daemon/registration/server/tamsel_cloud_relay_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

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

using Make = std::function<std::shared_ptr<SVXTamselCloudRelayMessage>(bool filled)>;

const Value kVersion(std::to_string(platform::SVXIDProtocolVersionNumber));
const Value::Data kPairingToken{0x70, 0x61, 0x69, 0x72};
const Value kAccessoryRequest(Value::Dict{{"accessory-id", Value("acc-1")}});

template <class Message>
Make maker(std::function<void(Message&)> fill) {
    return [fill](bool filled) {
        auto message = std::make_shared<Message>();
        if (filled) {
            message->setSubService(std::string("sub"));
            fill(*message);
        }
        return message;
    };
}

const Make kServiceUserIDs =
    maker<SVXTamselCloudRelayServiceUserIDsMessage>([](auto& m) { m.setUserID(std::string("user-1")); });
const Make kAdminToken = maker<SVXTamselCloudRelayAdminAccessTokenMessage>([](auto& m) {
    m.setServiceUserID(std::string("su-1"));
    m.setAccessoryID(std::string("acc-1"));
    m.setPairingToken(kPairingToken);
});
const Make kConsentTokens = maker<SVXTamselCloudRelayConsentTokensMessage>([](auto& m) {
    m.setServiceUserID(std::string("su-1"));
    m.setAccessoryIDs(Value::Array{Value("acc-1"), Value("acc-2")});
    m.setAdminID(std::string("admin-1"));
    m.setExpiry(std::string("3600"));
});
const Make kUserTokens = maker<SVXTamselCloudRelayUserAccessTokensMessage>([](auto& m) {
    m.setServiceUserID(std::string("su-1"));
    m.setUserID(std::string("user-1"));
    m.setUserHandle(std::string("mailto:u@example.com"));
    m.setAccessoryRequests(Value::Array{kAccessoryRequest});
});

const Value::Dict kServiceUserHeaders{{"x-id-sub-service", Value("sub")},
                                      {"x-service-user-id", Value("su-1")},
                                      {"x-protocol-version", kVersion}};

TEST(TamselCloudRelayMessagesTest, HeadersAndBodiesOfEachRequestFilledAndEmpty) {
    struct Case {
        const char* className;
        Make make;
        Value::Dict headers;
        Value::Dict body;
        // Left out of an empty request: with a warning, and without.
        std::vector<const char*> warned;
        std::vector<const char*> silent;
    };
    const Case cases[] = {
        {"SVXTamselCloudRelayServiceUserIDsMessage",
         kServiceUserIDs,
         {{"x-protocol-version", kVersion}, {"x-id-sub-service", Value("sub")}},
         {{"user-id", Value("user-1")}},
         {"x-id-sub-service", "user-id"},
         {"x-service-user-id"}},
        {"SVXTamselCloudRelayAdminAccessTokenMessage",
         kAdminToken,
         kServiceUserHeaders,
         {{"accessory-id", Value("acc-1")}, {"pairing-token", Value(kPairingToken)}},
         {"x-id-sub-service", "x-service-user-id", "accessory-id", "pairing-token"},
         {}},
        {"SVXTamselCloudRelayConsentTokensMessage",
         kConsentTokens,
         kServiceUserHeaders,
         {{"accessory-ids", Value(Value::Array{Value("acc-1"), Value("acc-2")})},
          {"admin-id", Value("admin-1")},
          {"expiry", Value("3600")}},
         {"x-id-sub-service", "x-service-user-id", "accessory-ids", "admin-id"},
         {"expiry"}},
        {"SVXTamselCloudRelayUserAccessTokensMessage",
         kUserTokens,
         kServiceUserHeaders,
         {{"user-id", Value("user-1")},
          {"user-handle", Value("mailto:u@example.com")},
          {"tokens", Value(Value::Array{kAccessoryRequest})}},
         {"x-id-sub-service", "x-service-user-id", "user-id", "user-handle"},
         {"tokens"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        platform::CapturedLog log;
        const auto filled = c.make(true);
        EXPECT_EQ(filled->className(), c.className);
        EXPECT_EQ(filled->additionalMessageHeaders(), c.headers);
        EXPECT_EQ(filled->messageBody(), c.body);
        EXPECT_FALSE(log.contains("Warning, missing"));

        // Only the protocol version is always there; each missing key the server expects is
        // warned about once, naming the request.
        const auto empty = c.make(false);
        EXPECT_EQ(empty->additionalMessageHeaders(), (Value::Dict{{"x-protocol-version", kVersion}}));
        EXPECT_EQ(empty->messageBody(), Value::Dict{});
        for (const char* key : c.warned)
            EXPECT_EQ(log.count(std::string("Warning, missing ") + key + " in " + c.className), 1u) << key;
        for (const char* key : c.silent)
            EXPECT_FALSE(log.contains(std::string("Warning, missing ") + key)) << key;
        EXPECT_EQ(log.count("Warning, missing"), c.warned.size());
    }
}

TEST(TamselCloudRelayMessagesTest, ACopyMadeBeforeTheReplyKeepsEveryRequestAndBaseField) {
    const Value::Data certificate{0xce, 0x27};
    const Value::Data key{0x4b, 0x45};
    const Value::Data pushToken{0x50, 0x54};
    for (const Make& make : {kServiceUserIDs, kAdminToken, kConsentTokens, kUserTokens}) {
        const auto original = make(true);
        original->setIDCertificate(certificate);
        original->setIdentityPrivateKey(key);
        original->setPushToken(pushToken);
        const auto copy = original->copy();
        SCOPED_TRACE(original->className());
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->className(), original->className());
        EXPECT_EQ(copy->bagKey(), original->bagKey());
        EXPECT_EQ(copy->additionalMessageHeaders(), original->additionalMessageHeaders());
        EXPECT_EQ(copy->messageBody(), original->messageBody());
        EXPECT_EQ(copy->IDCertificate(), certificate);
        EXPECT_EQ(copy->identityPrivateKey(), key);
        EXPECT_EQ(copy->pushToken(), pushToken);

        // The copy is its own: changing the original afterwards leaves it as it was.
        original->setSubService(std::string("other"));
        EXPECT_EQ(copy->additionalMessageHeaders()->at("x-id-sub-service"), Value("sub"));
    }
}

// The response fields a reply wrote, by name.
Value::Dict responseFields(const SVXTamselCloudRelayMessage& message) {
    Value::Dict fields;
    const auto put = [&fields](const char* name, const auto& value) {
        if (value)
            fields[name] = Value(*value);
    };
    if (auto* m = dynamic_cast<const SVXTamselCloudRelayServiceUserIDsMessage*>(&message))
        put("responseServiceUserIDs", m->responseServiceUserIDs());
    if (auto* m = dynamic_cast<const SVXTamselCloudRelayAdminAccessTokenMessage*>(&message)) {
        put("responseAccessoryID", m->responseAccessoryID());
        put("responseAdminAcccessToken", m->responseAdminAcccessToken());
        put("responseExpiry", m->responseExpiry());
    }
    if (auto* m = dynamic_cast<const SVXTamselCloudRelayConsentTokensMessage*>(&message))
        put("responseConsentTokens", m->responseConsentTokens());
    if (auto* m = dynamic_cast<const SVXTamselCloudRelayUserAccessTokensMessage*>(&message))
        put("responseAccessTokens", m->responseAccessTokens());
    return fields;
}

TEST(TamselCloudRelayMessagesTest, RepliesFillOnlyTheFieldsTheyHoldWithTheNamedKind) {
    const Value::Data token{0xaa, 0xbb};
    const Value tokens(
        Value::Array{Value(Value::Dict{{"accessory-id", Value("acc-1")}, {"token", Value("t")}})});
    struct Case {
        const char* name;
        Make make;
        Value::Dict reply;
        Value::Dict expected;
    };
    const Case cases[] = {
        {"admin: everything",
         kAdminToken,
         {{"accessory-id", Value("acc-9")}, {"access-token", Value(token)}, {"expiry", Value(3600)}},
         {{"responseAccessoryID", Value("acc-9")},
          {"responseAdminAcccessToken", Value(token)},
          {"responseExpiry", Value(3600)}}},
        {"admin: real expiry only", kAdminToken, {{"expiry", Value(1.5)}}, {{"responseExpiry", Value(1.5)}}},
        {"admin: wrong kinds",
         kAdminToken,
         {{"accessory-id", Value(9)}, {"access-token", Value("text")}, {"expiry", Value("soon")}},
         {}},
        {"admin: another request's keys",
         kAdminToken,
         {{"consent-tokens", tokens}, {"token", Value(token)}},
         {}},
        {"consent: list", kConsentTokens, {{"consent-tokens", tokens}}, {{"responseConsentTokens", tokens}}},
        {"consent: empty list",
         kConsentTokens,
         {{"consent-tokens", Value(Value::Array{})}},
         {{"responseConsentTokens", Value(Value::Array{})}}},
        {"consent: map instead of a list", kConsentTokens, {{"consent-tokens", Value(Value::Dict{})}}, {}},
        {"consent: under the user-token key", kConsentTokens, {{"access-tokens", tokens}}, {}},
        {"user: list", kUserTokens, {{"access-tokens", tokens}}, {{"responseAccessTokens", tokens}}},
        {"user: text instead of a list", kUserTokens, {{"access-tokens", Value("t")}}, {}},
        {"user: under the consent key", kUserTokens, {{"consent-tokens", tokens}}, {}},
        {"service user: ID and expiry",
         kServiceUserIDs,
         {{"service-user-id", Value("su-2")}, {"expiry", Value(60)}},
         {{"responseServiceUserIDs", Value(Value::Array{Value(Value::Dict{{"service-user-id", Value("su-2")},
                                                                          {"expiry", Value(60)}})})}}},
        {"service user: expiry only", kServiceUserIDs, {{"expiry", Value(60)}}, {}},
    };
    // Reading a reply writes no log line, even one full of tokens.
    platform::CapturedLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = c.make(true);
        message->handleResponseDictionary(c.reply);
        EXPECT_EQ(responseFields(*message), c.expected);
    }
    EXPECT_THAT(log.records(), ::testing::IsEmpty());

    // A reply without a service user ID leaves what an earlier one wrote.
    SVXTamselCloudRelayServiceUserIDsMessage message;
    message.handleResponseDictionary({{"service-user-id", Value("su-1")}});
    message.handleResponseDictionary({{"expiry", Value(60)}});
    EXPECT_EQ(message.responseServiceUserIDs(),
              (Value::Array{Value(Value::Dict{{"service-user-id", Value("su-1")}})}));
}

}  // namespace
}  // namespace svx
