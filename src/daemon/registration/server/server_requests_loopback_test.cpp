// Profile requests and the identity query against an identity server on loopback, through the
// real HTTP delivery: the server checks URL, headers, body and signatures, and its reply fills the
// response fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/message_wire.h"
#include "platform/plist.h"

namespace svx {
namespace {

using platform::IdentityServer;
using platform::SeenRequest;
using platform::TestIdentity;
using platform::Value;
using platform::VroMessageWire;
using ::testing::HasSubstr;
using ::testing::Not;

struct Completion {
    int calls = 0;
    std::optional<platform::Error> error;
    std::int64_t resultCode = 12345;
};

class ServerRequestsLoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.bound());
        platform::VroHTTPMessageDelivery::Configuration configuration;
        configuration.userAgent = "sorvex-test";
        configuration.completionQueue = &platform::Queue::main();
        configuration.bag = bag;
        delivery = std::make_shared<platform::VroHTTPMessageDelivery>(std::move(configuration));
    }

    void track(platform::SVXBaseMessage& message, Completion& completion) {
        message.setCompletionBlock([&completion](const std::shared_ptr<platform::SVXBaseMessage>&,
                                                 const std::optional<platform::Error>& error,
                                                 std::int64_t resultCode) {
            ++completion.calls;
            completion.error = error;
            completion.resultCode = resultCode;
        });
    }

    static Value::Data bodyOf(const SeenRequest& seen) {
        return Value::Data(seen.body.begin(), seen.body.end());
    }
    static Value::Data base64Header(const SeenRequest& seen, const char* name) {
        return platform::VroDataFromBase64String(seen.header(name)).value_or(Value::Data{});
    }

    platform::ManualDispatcher dispatcher;
    IdentityServer server;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::VroHTTPMessageDelivery> delivery;
};

TEST_F(ServerRequestsLoopbackTest, ALinkRequestGoesSignedWithItsProfileHeadersAndTheReplyFillsItsStatus) {
    const TestIdentity& identity = TestIdentity::shared();
    const Value::Data pushToken{0xde, 0xad, 0xbe, 0xef};
    bag->setObject("vc-profile-link-handle", Value(server.url("/vc/link")));
    server.replyMap({{"status", Value(0)}, {"vetting-status", Value(2)}});

    auto link = std::make_shared<SVXProfileLinkHandleMessage>();
    link->setProfileID(std::string("P:42"));
    link->setAuthToken(std::string("0a1b2c"));
    link->setVqdAuthID(std::string("vqd-1"));
    link->setURI(std::string("tel:+15550100"));
    link->setAuthenticationData(Value::Dict{{"sms", Value("proof")}});
    link->setPushToken(pushToken);
    link->setPushCertificate(identity.certificate);
    link->setPushPrivateKey(identity.privateKey);
    link->setIDCertificate(identity.certificate);
    link->setIdentityPrivateKey(identity.privateKey);
    Completion completion;
    track(*link, completion);
    ASSERT_TRUE(delivery->sendMessage(link));
    dispatcher.runUntilIdle();

    ASSERT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.error, std::nullopt);
    EXPECT_EQ(completion.resultCode, 0);
    EXPECT_EQ(link->responseVettingStatus(), Value(2));

    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.path, "/vc/link");
    EXPECT_EQ(seen.header("x-vc-profile-id"), "P:42");
    EXPECT_EQ(seen.header("x-vc-auth-token"), "0a1b2c");
    EXPECT_EQ(seen.header("x-vqd-client-id"), "vqd-1");
    EXPECT_EQ(seen.header("x-protocol-version"), std::to_string(platform::VroProfileVersionNumber));
    EXPECT_EQ(seen.header("x-push-token"), platform::VroStringFromBaseData(pushToken));
    EXPECT_EQ(seen.header("Content-Encoding"), "deflate");
    // The server's library inflated the body; the signatures cover the inflated bytes.
    const Value::Data body = bodyOf(seen);
    EXPECT_EQ(*platform::plist::decode(body),
              Value(Value::Dict{{"uri", Value("tel:+15550100")},
                                {"authentication-data", Value(Value::Dict{{"sms", Value("proof")}})}}));
    const Value::Data nonce = base64Header(seen, VroMessageWire::kNonceHeader);
    const Value::Data requestInput =
        VroMessageWire::requestSigningInput(nonce, "vc-profile-link-handle", "", body);
    EXPECT_EQ(base64Header(seen, VroMessageWire::kIDCertificateHeader), identity.certificate);
    EXPECT_TRUE(VroMessageWire::verify(identity.certificate, requestInput,
                                       base64Header(seen, VroMessageWire::kRequestSignatureHeader)));
    EXPECT_TRUE(VroMessageWire::verify(identity.certificate, VroMessageWire::bodySigningInput(nonce, body),
                                       base64Header(seen, VroMessageWire::kBodySignatureHeader)));
    EXPECT_TRUE(VroMessageWire::verify(identity.certificate, requestInput,
                                       base64Header(seen, VroMessageWire::kPushSignatureHeader)));
}

TEST_F(ServerRequestsLoopbackTest, AnIdentityQueryCarriesItsServiceAndWeightAndReadsTheResults) {
    const TestIdentity& identity = TestIdentity::shared();
    bag->setObject("id-query", Value(server.url("/id/query")));
    const Value::Dict results{{"tel:+15550100", Value(Value::Dict{{"status", Value(0)}})}};
    server.replyMap({{"status", Value(0)}, {"results", Value(results)}});

    auto query = std::make_shared<SVXIDQueryMessage>();
    query->setSelfURI(std::string("mailto:me@example.com"));
    query->setURIs(Value::Array{Value("tel:+15550100")});
    query->setService(std::string("com.orvale.tesmor"));
    query->setWeight(std::string("high"));
    query->setIDCertificate(identity.certificate);
    query->setIdentityPrivateKey(identity.privateKey);
    Completion completion;
    track(*query, completion);
    ASSERT_TRUE(delivery->sendMessage(query));
    dispatcher.runUntilIdle();

    ASSERT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.error, std::nullopt);
    EXPECT_EQ(query->responseIdentities(), results);
    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.path, "/id/query");
    EXPECT_EQ(seen.header("x-id-service"), "com.orvale.tesmor");
    EXPECT_EQ(seen.header("x-id-sub-service"), "");
    EXPECT_EQ(seen.header("Content-Encoding"), "");
    const Value::Data body = bodyOf(seen);
    EXPECT_EQ(*platform::plist::decode(body),
              Value(Value::Dict{{"uris", Value(Value::Array{Value("tel:+15550100")})}}));
    EXPECT_TRUE(VroMessageWire::verify(
        identity.certificate,
        VroMessageWire::bodySigningInput(base64Header(seen, VroMessageWire::kNonceHeader), body),
        base64Header(seen, VroMessageWire::kBodySignatureHeader)));

    // A query without its prerequisites never reaches the server and completes once with an error.
    auto incomplete = std::make_shared<SVXIDQueryMessage>();
    Completion refused;
    track(*incomplete, refused);
    EXPECT_FALSE(delivery->sendMessage(incomplete));
    dispatcher.runUntilIdle();
    ASSERT_EQ(refused.calls, 1);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), platform::kMessageDeliveryErrorMissingPrerequisites);
    EXPECT_EQ(refused.error->userInfo().at(platform::kMessageDeliveryMissingKey),
              Value(Value::Array{Value("self URI"), Value("uris")}));
    EXPECT_NE(refused.resultCode, 0);
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(ServerRequestsLoopbackTest, NoPasswordTokenOrSignatureOfTheProfileRequestsReachesTheLog) {
    const TestIdentity& identity = TestIdentity::shared();
    bag->setObject("vc-profile-authenticate", Value(server.url("/vc/authenticate")));
    bag->setObject("vc-profile-validate-invitation-context", Value(server.url("/vc/validate")));
    bag->setObject("vc-profile-link-handle", Value(server.url("/vc/link")));
    const std::string password = "hunter2-secret";
    const std::string authToken = "c0ffee15600d";
    const std::string replyToken = "feedface0001";
    server.replyMap({{"status", Value(0)}, {"auth-token", Value(replyToken)}, {"profile-id", Value("P:42")}});

    platform::CapturedLog log;
    platform::Log::setMinimumLevel(platform::LogLevel::Debug);
    auto authentication = std::make_shared<SVXProfileAuthenticationMessage>();
    authentication->setUsername(std::string("me@example.com"));
    authentication->setPassword(password);
    auto validation = std::make_shared<SVXProfileValidateInvitationContext>();
    auto link = std::make_shared<SVXProfileLinkHandleMessage>();
    for (SVXProfileMessage* message :
         {static_cast<SVXProfileMessage*>(validation.get()), static_cast<SVXProfileMessage*>(link.get())}) {
        message->setProfileID(std::string("P:42"));
        message->setAuthToken(authToken);
        message->setPushToken(Value::Data{0x99, 0x88});
        message->setIDCertificate(identity.certificate);
        message->setIdentityPrivateKey(identity.privateKey);
    }
    validation->setBasePhoneNumber(std::string("+15550100"));
    validation->setRegionID(std::string("R:US"));
    link->setURI(std::string("tel:+15550100"));
    link->setAuthenticationData(Value::Dict{{"sms", Value("proof")}});
    std::vector<Completion> completions(3);
    std::vector<std::shared_ptr<SVXProfileMessage>> messages{authentication, validation, link};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        track(*messages[i], completions[i]);
        ASSERT_TRUE(delivery->sendMessage(messages[i]));
    }
    dispatcher.runUntilIdle();
    platform::Log::setMinimumLevel(platform::LogLevel::Info);

    for (const Completion& completion : completions) {
        EXPECT_EQ(completion.calls, 1);
        EXPECT_EQ(completion.error, std::nullopt);
    }
    EXPECT_EQ(authentication->responseAuthorizationToken(), replyToken);
    ASSERT_EQ(server.seen().size(), 3u);
    std::vector<std::string> secrets{password, authToken, replyToken};
    for (const SeenRequest& seen : server.seen())
        for (const char* header : {VroMessageWire::kBodySignatureHeader,
                                   VroMessageWire::kRequestSignatureHeader, VroMessageWire::kPushTokenHeader})
            if (!seen.header(header).empty())
                secrets.push_back(seen.header(header));
    EXPECT_GT(secrets.size(), 4u);
    ASSERT_TRUE(log.contains("Authentication response:"));
    for (const platform::LogRecord& record : log.records())
        for (const std::string& secret : secrets)
            EXPECT_THAT(record.message, Not(HasSubstr(secret)));
    for (const auto& message : messages)
        for (const std::string& secret : secrets)
            EXPECT_THAT(message->description(), Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace svx
