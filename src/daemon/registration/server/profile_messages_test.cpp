#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_get_default_invitation_context.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_message.h"
#include "daemon/registration/server/profile_unlink_handle_message.h"
#include "daemon/registration/server/profile_validate_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_push.h"
#include "platform/message_wire.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kVersionText = std::to_string(platform::VroProfileVersionNumber);
const Value::Data kPushToken{0x01, 0x02, 0xfe};

void fillProfile(SVXProfileMessage& message) {
    message.setProfileID(std::string("P:42"));
    message.setAuthToken(std::string("0a1B"));
    message.setVqdAuthID(std::string("vqd-1"));
}

TEST(ProfileMessagesTest, PrerequisitesAreCheckedInOrderAndOnlyTheFirstMissingOneIsNamed) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXProfileMessage>()> make;
        bool expected;
        std::vector<std::string> missing;
        const char* warning;
    };
    auto profile = [](std::optional<std::string> token, std::optional<std::string> profileID) {
        return [=] {
            auto message = std::make_shared<SVXProfileValidateHandleMessage>();
            message->setAuthToken(token);
            message->setProfileID(profileID);
            return std::static_pointer_cast<SVXProfileMessage>(message);
        };
    };
    auto authentication = [](std::optional<std::string> user, std::optional<std::string> password) {
        return [=] {
            auto message = std::make_shared<SVXProfileAuthenticationMessage>();
            message->setUsername(user);
            message->setPassword(password);
            return std::static_pointer_cast<SVXProfileMessage>(message);
        };
    };
    const Case cases[] = {
        {"neither token nor profile ID",
         profile(std::nullopt, std::nullopt),
         false,
         {"auth token"},
         "No auth token"},
        {"empty token", profile("", "P:42"), false, {"auth token"}, "No auth token"},
        {"no profile ID", profile("0a1B", std::nullopt), false, {"profile-id"}, "No profile ID"},
        {"empty profile ID", profile("0a1B", ""), false, {"profile-id"}, "No profile ID"},
        {"both", profile("0a1B", "P:42"), true, {}, nullptr},
        // The authentication needs neither token nor profile ID, only its own two fields.
        {"authentication without user name",
         authentication(std::nullopt, "pw"),
         false,
         {"user-name"},
         "No username"},
        {"authentication with an empty password",
         authentication("me", ""),
         false,
         {"password"},
         "No password"},
        {"authentication complete", authentication("me", "pw"), true, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        std::vector<std::string> missing{"untouched"};
        EXPECT_EQ(c.make()->hasRequiredKeys(&missing), c.expected);
        EXPECT_EQ(missing, c.expected ? std::vector<std::string>{"untouched"} : c.missing);
        // Without a place for the list the answer is the same.
        EXPECT_EQ(c.make()->hasRequiredKeys(nullptr), c.expected);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 2u);
        }
    }
}

TEST(ProfileMessagesTest, HeadersOverHTTPAndOverPush) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXProfileMessage>()> make;
        Value::Dict http;
        Value::Dict push;
        std::vector<std::string> warnings;
    };
    auto filled = [](auto message, bool withPushToken = true) {
        fillProfile(*message);
        if (withPushToken)
            message->setPushToken(kPushToken);
        return std::static_pointer_cast<SVXProfileMessage>(message);
    };
    const Value::Dict profileHTTP{{"x-vc-profile-id", Value("P:42")},
                                  {"x-vc-auth-token", Value("0a1B")},
                                  {"x-vqd-client-id", Value("vqd-1")},
                                  {"x-protocol-version", Value(kVersionText)}};
    // "va" is the token's bytes and "xp" the version as a number.
    const Value::Dict profilePush{{"vp", Value("P:42")},
                                  {"va", Value(Value::Data{0x0a, 0x1b})},
                                  {"x-vqd-client-id", Value("vqd-1")},
                                  {"xp", Value(platform::VroProfileVersionNumber)}};
    Value::Dict withPushTokenText = profileHTTP;
    withPushTokenText["x-push-token"] = Value(platform::VroStringFromBaseData(kPushToken));
    const Case cases[] = {
        {"validate handle",
         [&] { return filled(std::make_shared<SVXProfileValidateHandleMessage>()); },
         profileHTTP,
         profilePush,
         {}},
        {"link with push token",
         [&] { return filled(std::make_shared<SVXProfileLinkHandleMessage>()); },
         withPushTokenText,
         profilePush,
         {}},
        {"unlink without push token: no header and no warning",
         [&] { return filled(std::make_shared<SVXProfileUnlinkHandleMessage>(), false); },
         profileHTTP,
         profilePush,
         {}},
        {"token that is not hexadecimal",
         [&] {
             auto message = filled(std::make_shared<SVXProfileGetDefaultInvitationContext>());
             message->setAuthToken(std::string("not-hex"));
             return message;
         },
         [&] {
             Value::Dict headers = profileHTTP;
             headers["x-vc-auth-token"] = Value("not-hex");
             return headers;
         }(),
         [&] {
             Value::Dict headers = profilePush;
             headers.erase("va");
             return headers;
         }(),
         {"Warning, missing va in SVXProfileGetDefaultInvitationContext"}},
        {"nothing set",
         [] { return std::static_pointer_cast<SVXProfileMessage>(std::make_shared<SVXProfileMessage>()); },
         {{"x-protocol-version", Value(kVersionText)}},
         {{"xp", Value(platform::VroProfileVersionNumber)}},
         {"Warning, missing x-vc-profile-id in SVXProfileMessage",
          "Warning, missing x-vc-auth-token in SVXProfileMessage",
          "Warning, missing x-vqd-client-id in SVXProfileMessage", "Warning, missing vp in SVXProfileMessage",
          "Warning, missing va in SVXProfileMessage",
          "Warning, missing x-vqd-client-id in SVXProfileMessage"}},
        {"authentication: fresh maps without the profile headers",
         [] {
             auto message = std::make_shared<SVXProfileAuthenticationMessage>();
             fillProfile(*message);
             return std::static_pointer_cast<SVXProfileMessage>(message);
         },
         {{"x-vqd-client-id", Value("vqd-1")}, {"x-protocol-version", Value(kVersionText)}},
         {{"x-vqd-client-id", Value("vqd-1")}, {"xp", Value(platform::VroProfileVersionNumber)}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        const std::shared_ptr<SVXProfileMessage> message = c.make();
        EXPECT_EQ(message->additionalMessageHeaders(), c.http);
        EXPECT_EQ(message->additionalMessageHeadersForOutgoingPush(), c.push);
        // A key missing from both forms is warned in each.
        for (const std::string& warning : c.warnings)
            EXPECT_EQ(log.count(warning),
                      static_cast<std::size_t>(std::count(c.warnings.begin(), c.warnings.end(), warning)))
                << warning;
        EXPECT_EQ(log.count("Warning, missing"), c.warnings.size());
    }
}

TEST(ProfileMessagesTest, OverPushTheRequestTravelsInTheBinaryFormWithItsShortHeaders) {
    SVXProfileValidateHandleMessage message;
    fillProfile(message);
    message.setURI(std::string("mailto:a@example.com"));
    message.setPushToken(kPushToken);
    message.setDeviceName(std::string("Watch"));
    platform::VroPushMessageDelivery delivery(platform::Queue::main(),
                                              std::make_shared<platform::InProcessPushTransport>());
    delivery.setProtocolVersion(9);
    const platform::Result<Value::Dict> payload = delivery.payloadForMessage(message);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->at("c"), Value(96));
    EXPECT_EQ(payload->at("h"), Value(Value::Dict{{"vp", Value("P:42")},
                                                  {"va", Value(Value::Data{0x0a, 0x1b})},
                                                  {"x-vqd-client-id", Value("vqd-1")},
                                                  {"xp", Value(platform::VroProfileVersionNumber)}}));
    // The body goes deflated, as over HTTP.
    const Value::Data* body = payload->at("b").asData();
    ASSERT_TRUE(body);
    const platform::Result<Value::Dict> decoded =
        platform::VroMessageWire::decodeReply(platform::VroMessageWire::kCompressedEncoding, *body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *message.messageBody());
}

TEST(ProfileMessagesTest, BodiesHoldWhatIsSetAndWarnForEachAbsentKey) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXProfileMessage>(bool filled)> make;
        Value::Dict body;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"authentication",
         [](bool filled) {
             auto m = std::make_shared<SVXProfileAuthenticationMessage>();
             if (filled) {
                 m->setUsername(std::string("me@example.com"));
                 m->setPassword(std::string("pw"));
             }
             return m;
         },
         {{"username", Value("me@example.com")}, {"password", Value("pw")}},
         {"username", "password"}},
        {"default invitation context",
         [](bool) { return std::make_shared<SVXProfileGetDefaultInvitationContext>(); },
         {},
         {}},
        {"validate invitation context",
         [](bool filled) {
             auto m = std::make_shared<SVXProfileValidateInvitationContext>();
             if (filled) {
                 m->setBasePhoneNumber(std::string("+15550100"));
                 m->setRegionID(std::string("R:US"));
             }
             return m;
         },
         {{"base-phone-number", Value("+15550100")}, {"region-id", Value("R:US")}},
         {"base-phone-number", "region-id"}},
        {"validate handle",
         [](bool filled) {
             auto m = std::make_shared<SVXProfileValidateHandleMessage>();
             if (filled) {
                 m->setURI(std::string("mailto:a@example.com"));
                 m->setPushToken(kPushToken);
                 m->setDeviceName(std::string("Watch"));
             }
             return m;
         },
         {{"uri", Value("mailto:a@example.com")},
          {"push-token", Value(kPushToken)},
          {"device-name", Value("Watch")}},
         {"uri", "push-token", "device-name"}},
        {"link handle",
         [](bool filled) {
             auto m = std::make_shared<SVXProfileLinkHandleMessage>();
             if (filled) {
                 m->setURI(std::string("tel:+15550100"));
                 m->setAuthenticationData(Value::Dict{{"sig", Value(Value::Data{9})}});
             }
             return m;
         },
         {{"uri", Value("tel:+15550100")},
          {"authentication-data", Value(Value::Dict{{"sig", Value(Value::Data{9})}})}},
         {"uri", "authentication-data"}},
        {"unlink handle",
         [](bool filled) {
             auto m = std::make_shared<SVXProfileUnlinkHandleMessage>();
             if (filled)
                 m->setURI(std::string("tel:+15550100"));
             return m;
         },
         {{"uri", Value("tel:+15550100")}},
         {"uri"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        const std::shared_ptr<SVXProfileMessage> filled = c.make(true);
        EXPECT_EQ(filled->messageBody(), c.body);
        EXPECT_FALSE(log.contains("Warning, missing"));
        // What the server insists on is what the body carries.
        std::vector<std::string> bodyKeys;
        for (const auto& entry : c.body)
            bodyKeys.push_back(entry.first);
        EXPECT_THAT(filled->requiredKeys(), ::testing::UnorderedElementsAreArray(bodyKeys));

        const std::shared_ptr<SVXProfileMessage> empty = c.make(false);
        EXPECT_EQ(empty->messageBody(), Value::Dict{});
        for (const std::string& key : c.keys)
            EXPECT_EQ(log.count("Warning, missing " + key + " in " + empty->className()), 1u) << key;
    }
}

TEST(ProfileMessagesTest, RepliesFillTheResponseFieldsAndValuesOfAnotherKindLeaveThemEmpty) {
    const Value::Dict alert{{"title", Value("Check your account")}};
    const Value::Dict good{{"profile-id", Value("P:42")},
                           {"auth-token", Value("t0k3n")},
                           {"self-handle", Value(Value::Dict{{"uri", Value("mailto:me@example.com")}})},
                           {"alert", Value(alert)},
                           {"region-id", Value("R:US")},
                           {"base-phone-number", Value("+15550100")},
                           {"extra", Value(Value::Dict{{"k", Value(1)}})},
                           {"validated", Value(1)},
                           {"vetting-status", Value(3)}};
    // Every key of another kind: strings as numbers, maps as strings, and so on.
    const Value::Dict hostile{{"profile-id", Value(42)},
                              {"auth-token", Value(Value::Data{1, 2})},
                              {"self-handle", Value("mailto:me@example.com")},
                              {"alert", Value(Value::Array{Value("x")})},
                              {"region-id", Value(Value::Dict{})},
                              {"base-phone-number", Value(15550100)},
                              {"extra", Value("extra")},
                              {"validated", Value(Value::Array{})},
                              {"vetting-status", Value("3")}};
    const Value::Dict selfHandleWithoutURI{{"self-handle", Value(Value::Dict{{"uri", Value(7)}})}};

    SVXProfileAuthenticationMessage authentication;
    authentication.handleResponseDictionary(good);
    EXPECT_EQ(authentication.responseProfileID(), "P:42");
    EXPECT_EQ(authentication.responseAuthorizationToken(), "t0k3n");
    EXPECT_EQ(authentication.responseSelfHandle(), "mailto:me@example.com");
    EXPECT_EQ(authentication.responseAlertInfo(), alert);
    for (const Value::Dict& reply : {hostile, selfHandleWithoutURI, Value::Dict{}}) {
        authentication.handleResponseDictionary(reply);
        EXPECT_EQ(authentication.responseProfileID(), std::nullopt);
        EXPECT_EQ(authentication.responseAuthorizationToken(), std::nullopt);
        EXPECT_EQ(authentication.responseSelfHandle(), std::nullopt);
        EXPECT_EQ(authentication.responseAlertInfo(), std::nullopt);
    }

    SVXProfileGetDefaultInvitationContext context;
    context.handleResponseDictionary(good);
    EXPECT_EQ(context.responseRegionID(), "R:US");
    EXPECT_EQ(context.responseBasePhoneNumber(), "+15550100");
    EXPECT_EQ(context.responseExtraInfo(), (Value::Dict{{"k", Value(1)}}));
    EXPECT_TRUE(context.responseValidated());
    EXPECT_EQ(context.responseAlertInfo(), alert);
    context.handleResponseDictionary(hostile);
    EXPECT_EQ(context.responseRegionID(), std::nullopt);
    EXPECT_EQ(context.responseBasePhoneNumber(), std::nullopt);
    EXPECT_EQ(context.responseExtraInfo(), std::nullopt);
    EXPECT_FALSE(context.responseValidated());
    EXPECT_EQ(context.responseAlertInfo(), std::nullopt);

    SVXProfileValidateInvitationContext validation;
    validation.handleResponseDictionary(good);
    EXPECT_EQ(validation.responseRegionID(), "R:US");
    EXPECT_EQ(validation.responseBasePhoneNumber(), "+15550100");
    EXPECT_EQ(validation.responseExtraInfo(), (Value::Dict{{"k", Value(1)}}));
    validation.handleResponseDictionary(hostile);
    EXPECT_EQ(validation.responseRegionID(), std::nullopt);
    EXPECT_EQ(validation.responseExtraInfo(), std::nullopt);

    SVXProfileValidateHandleMessage validate;
    SVXProfileLinkHandleMessage link;
    validate.handleResponseDictionary(good);
    link.handleResponseDictionary(good);
    EXPECT_EQ(validate.responseVettingStatus(), Value(3));
    EXPECT_EQ(link.responseVettingStatus(), Value(3));
    EXPECT_EQ(link.responseAlertInfo(), alert);
    validate.handleResponseDictionary(hostile);
    link.handleResponseDictionary(hostile);
    EXPECT_EQ(validate.responseVettingStatus(), std::nullopt);
    EXPECT_EQ(link.responseVettingStatus(), std::nullopt);

    SVXProfileUnlinkHandleMessage unlink;
    unlink.handleResponseDictionary(good);
    EXPECT_EQ(unlink.responseAlertInfo(), alert);
}

TEST(ProfileMessagesTest, ValidatedIsTheIntegerValueOfWhatTheServerSent) {
    struct Case {
        const char* name;
        std::optional<Value> validated;
        bool expected;
    };
    const Case cases[] = {
        {"number 1", Value(1), true},           {"text \"1\"", Value("1"), true},
        {"absent", std::nullopt, false},        {"number 0", Value(0), false},
        {"text \"0\"", Value("0"), false},      {"text \" 12abc\"", Value(" 12abc"), true},
        {"text \"abc\"", Value("abc"), false},  {"real 0.5", Value(0.5), false},
        {"real 2.5", Value(2.5), true},         {"true", Value(true), true},
        {"data", Value(Value::Data{1}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SVXProfileGetDefaultInvitationContext context;
        Value::Dict reply;
        if (c.validated)
            reply["validated"] = *c.validated;
        context.handleResponseDictionary(reply);
        EXPECT_EQ(context.responseValidated(), c.expected);
    }
}

TEST(ProfileMessagesTest, ACopyCarriesRequestAndResponseFieldsAndHoldsItsOwnPushKey) {
    const Value::Data key{0x30, 0x77, 0x02};
    auto link = std::make_unique<SVXProfileLinkHandleMessage>();
    fillProfile(*link);
    link->setURI(std::string("tel:+15550100"));
    link->setAuthenticationData(Value::Dict{{"a", Value(1)}});
    link->setPushCertificate(Value::Data{0xce});
    link->setPushPrivateKey(key);
    link->setPushToken(kPushToken);
    link->handleResponseDictionary({{"vetting-status", Value(2)}});

    auto copy = std::dynamic_pointer_cast<SVXProfileLinkHandleMessage>(link->copy());
    ASSERT_TRUE(copy);
    link.reset();  // the copy outlives the original and keeps its key
    EXPECT_EQ(copy->profileID(), "P:42");
    EXPECT_EQ(copy->authToken(), "0a1B");
    EXPECT_EQ(copy->URI(), "tel:+15550100");
    EXPECT_EQ(copy->authenticationData(), (Value::Dict{{"a", Value(1)}}));
    EXPECT_EQ(copy->pushCertificate(), (Value::Data{0xce}));
    EXPECT_EQ(copy->pushPrivateKey(), key);
    EXPECT_EQ(copy->pushToken(), kPushToken);
    EXPECT_EQ(copy->responseVettingStatus(), Value(2));
    EXPECT_EQ(copy->command(), 96);
    EXPECT_EQ(copy->topic(), platform::YrxConferenceTopic());

    copy->setPushPrivateKey(key);
    EXPECT_EQ(copy->pushPrivateKey(), key);
    copy->setPushPrivateKey(Value::Data{0x31});
    EXPECT_EQ(copy->pushPrivateKey(), (Value::Data{0x31}));

    SVXProfileAuthenticationMessage authentication;
    authentication.setUsername(std::string("me"));
    authentication.setPassword(std::string("pw"));
    authentication.handleResponseDictionary({{"profile-id", Value("P:1")}, {"auth-token", Value("t")}});
    auto authenticationCopy =
        std::dynamic_pointer_cast<SVXProfileAuthenticationMessage>(authentication.copy());
    ASSERT_TRUE(authenticationCopy);
    EXPECT_EQ(authenticationCopy->username(), "me");
    EXPECT_EQ(authenticationCopy->password(), "pw");
    EXPECT_EQ(authenticationCopy->responseProfileID(), "P:1");
    EXPECT_EQ(authenticationCopy->responseAuthorizationToken(), "t");
}

TEST(ProfileMessagesTest, NoPasswordTokenOrKeyReachesALogLineOrADescription) {
    platform::CapturedLog log;
    const std::string password = "hunter2-pw";
    const std::string token = "c0ffee15bad";
    const std::string replyToken = "reply-t0ken-secret";
    SVXProfileAuthenticationMessage authentication;
    authentication.setUsername(std::string("me@example.com"));
    authentication.setPassword(password);
    authentication.handleResponseDictionary(
        {{"auth-token", Value(replyToken)}, {"profile-id", Value("P:42")}, {"password", Value(password)}});
    EXPECT_TRUE(log.contains("Authentication response:"));
    EXPECT_TRUE(log.contains("P:42"));

    SVXProfileLinkHandleMessage link;
    link.setAuthToken(token);
    link.setProfileID(std::string("P:42"));
    link.setPushPrivateKey(Value::Data{0x30, 0x42});
    link.setAuthenticationData(Value::Dict{{"signature", Value("sig-secret")}});
    link.handleResponseDictionary({{"auth-token", Value(replyToken)}, {"AuthToken", Value(replyToken)}});
    EXPECT_TRUE(log.contains("Link handles query response:"));

    SVXProfileValidateInvitationContext validation;
    validation.setAuthToken(token);
    // Secrets a level down, and bytes, are kept out as in every other reply.
    const Value::Data keyBytes{0x5E, 0xC2, 0xE7, 0x0B, 0x17, 0xE5, 0x99, 0x42};
    validation.handleResponseDictionary(
        {{"auth-token", Value(replyToken)},
         {"handles", Value(Value::Array{
                         Value(Value::Dict{{"auth-token", Value(replyToken)}, {"key", Value(keyBytes)}})})}});
    EXPECT_TRUE(log.contains("Profile validation response:"));
    EXPECT_FALSE(log.contains("5ec2e70b"));
    EXPECT_FALSE(log.contains("<5ec2"));

    std::vector<std::string> texts{authentication.description(), link.description(),
                                   validation.description()};
    for (const platform::LogRecord& record : log.records())
        texts.push_back(record.message);
    for (const std::string& text : texts)
        for (const std::string& secret : {password, token, replyToken, std::string("sig-secret")})
            EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(authentication.description(), HasSubstr("password: present"));
    EXPECT_THAT(link.description(), HasSubstr("authToken: present"));
}

}  // namespace
}  // namespace svx
