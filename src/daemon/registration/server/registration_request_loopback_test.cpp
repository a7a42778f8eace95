// The registration-side requests through the real HTTP delivery against an identity server on
// loopback (cpp-httplib on 127.0.0.1, a free port): the server sees the URL of the class's bag key,
// its headers, its body and valid signatures, and the reply fills the response fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/recover_signature_message.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/message_wire.h"
#include "platform/plist.h"
#include "platform/preferred_language.h"

namespace svx {
namespace {

using platform::Error;
using platform::IdentityServer;
using platform::SeenRequest;
using platform::SVXBaseMessage;
using platform::Value;
using platform::VroMessageWire;
using ::testing::HasSubstr;
using ::testing::Not;

struct Completion {
    int calls = 0;
    std::shared_ptr<SVXBaseMessage> message;
    std::optional<Error> error;
    std::int64_t resultCode = 12345;

    SVXBaseMessage::CompletionBlock block() {
        return [this](const std::shared_ptr<SVXBaseMessage>& sent, const std::optional<Error>& e,
                      std::int64_t code) {
            ++calls;
            message = sent;
            error = e;
            resultCode = code;
        };
    }
};

Value::Data bytesOf(const std::string& text) {
    return Value::Data(text.begin(), text.end());
}

class RegistrationRequestLoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.bound());
        platform::setPreferredLanguageForTesting(std::string("en-US"));
    }
    void TearDown() override { platform::clearPreferredLanguageForTesting(); }

    std::shared_ptr<platform::VroHTTPMessageDelivery> makeDelivery() {
        platform::VroHTTPMessageDelivery::Configuration configuration;
        configuration.userAgent = "sorvex-test";
        configuration.completionQueue = &platform::Queue::main();
        configuration.bag = bag;
        return std::make_shared<platform::VroHTTPMessageDelivery>(std::move(configuration));
    }

    // A registration as the center sends it: the push identity, one authenticated user.
    std::shared_ptr<SVXRegistrationMessage> registration() {
        const platform::TestIdentity& identity = platform::sharedTestIdentity();
        auto message = std::make_shared<SVXRegistrationMessage>();
        message->setProtocolVersion(std::string("1640"));
        message->setServices(services);
        message->setOsVersion(std::string("10.2"));
        message->setSoftwareVersion(std::string("21S100"));
        message->setHardwareVersion(std::string("SVXW6,1"));
        message->setDeviceName(std::string("Wrist"));
        message->setPushCertificate(identity.certificate);
        message->setPushPrivateKey(identity.privateKey);
        message->setPushToken(pushToken);
        message->addAuthUserID("D:1234", identity.certificate, identity.privateKey, {});
        message->setTimeout(5);
        return message;
    }

    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    IdentityServer server;
    const Value::Data pushToken{0x70, 0x75, 0x73, 0x68};
    const Value::Array services{
        Value(Value::Dict{{"service", Value("com.orvale.tesmor")},
                          {"users", Value(Value::Array{Value(Value::Dict{{"user-id", Value("D:1234")}})})}})};
};

TEST_F(RegistrationRequestLoopbackTest, ARegistrationReachesItsURLSignedAndItsReplyFillsTheResponseFields) {
    bag->setObject("id-register", Value(server.url("/id/register")));
    const Value::Array results{
        Value(Value::Dict{{"service", Value("com.orvale.tesmor")}, {"status", Value(0)}})};
    const Value::Dict alert{{"title", Value("Welcome")}};
    server.replyMap({{"status", Value(0)},
                     {"services", Value(results)},
                     {"next-hbi", Value(86400)},
                     {"alert", Value(alert)}});
    auto delivery = makeDelivery();
    Completion completion;
    auto message = registration();
    message->setCompletionBlock(completion.block());
    ASSERT_TRUE(delivery->sendMessage(message));
    dispatcher.runUntilIdle();

    ASSERT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.error, std::nullopt);
    EXPECT_EQ(completion.resultCode, 0);
    auto answered = std::dynamic_pointer_cast<SVXRegistrationMessage>(completion.message);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->responseServices(), results);
    EXPECT_EQ(answered->responseHBI(), Value(86400));
    EXPECT_EQ(answered->responseAlertInfo(), alert);

    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.path, "/id/register");
    EXPECT_EQ(seen.header("x-protocol-version"), "1640");
    EXPECT_EQ(seen.header("Content-Encoding"), "");
    EXPECT_EQ(seen.header("x-push-token"), platform::VroStringFromBaseData(pushToken));
    EXPECT_EQ(seen.header("x-auth-user-id-0"), "D:1234");
    const Value::Data body = bytesOf(seen.body);
    EXPECT_EQ(*platform::plist::decode(body), Value(Value::Dict{{"hardware-version", Value("SVXW6,1")},
                                                                {"os-version", Value("10.2")},
                                                                {"software-version", Value("21S100")},
                                                                {"language", Value("en-US")},
                                                                {"services", Value(services)},
                                                                {"device-name", Value("Wrist")}}));
    // The push identity and the user both sign the request: nonce, bag key, query and body.
    const std::optional<Value::Data> nonce = platform::VroDataFromBase64String(seen.header("x-nonce"));
    const std::optional<Value::Data> certificate =
        platform::VroDataFromBase64String(seen.header("x-push-cert"));
    ASSERT_TRUE(nonce && certificate);
    EXPECT_EQ(*certificate, platform::sharedTestIdentity().certificate);
    const Value::Data input = VroMessageWire::requestSigningInput(*nonce, "id-register", "", body);
    for (const char* header : {"x-push-sig", "x-auth-sig-0"}) {
        SCOPED_TRACE(header);
        const std::optional<Value::Data> signature = platform::VroDataFromBase64String(seen.header(header));
        ASSERT_TRUE(signature);
        EXPECT_TRUE(VroMessageWire::verify(*certificate, input, *signature));
    }
}

TEST_F(RegistrationRequestLoopbackTest, DependentRegistrationsGoCompressedAndTheReplyStatusIsTheResultCode) {
    bag->setObject("id-get-dependent-registrations", Value(server.url("/id/dependents")));
    const Value::Array registrations{Value(Value::Dict{{"device-name", Value("Phone")}})};
    server.replyMap({{"status", Value(5032)}, {"registrations", Value(registrations)}});
    auto delivery = makeDelivery();
    Completion completion;
    auto message = std::make_shared<SVXGetDependentRegistrationMessage>();
    message->setService(std::string("com.orvale.tesmor"));
    message->setCompletionBlock(completion.block());
    ASSERT_TRUE(delivery->sendMessage(message));
    dispatcher.runUntilIdle();

    ASSERT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.error, std::nullopt);
    EXPECT_EQ(completion.resultCode, 5032);
    EXPECT_EQ(message->responseRegistrations(), registrations);
    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.path, "/id/dependents");
    EXPECT_EQ(seen.header("Content-Encoding"), "deflate");
    EXPECT_EQ(seen.header("x-protocol-version"), std::to_string(platform::SVXIDProtocolVersionNumber));
    // The server's library inflated the body.
    EXPECT_EQ(*platform::plist::decode(bytesOf(seen.body)),
              Value(Value::Dict{{"service", Value("com.orvale.tesmor")}}));
}

TEST_F(RegistrationRequestLoopbackTest, ARequestThatMayNotGoIsNotSentAndCompletesOnceWithAnError) {
    bag->setObject("id-register", Value(server.url("/id/register")));
    bag->setObject("id-recover-signature", Value(server.url("/id/recover")));
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXBaseMessage>()> make;
        std::int64_t code;
        Value::Array missing;
    };
    const Case cases[] = {
        {"registration without a push certificate",
         [this] {
             auto message = registration();
             message->setPushCertificate(std::nullopt);
             return message;
         },
         platform::kMessageDeliveryErrorMissingPrerequisites, Value::Array{Value("push cert")}},
        {"registration with an empty push token",
         [this] {
             auto message = registration();
             message->setPushToken(Value::Data{});
             return message;
         },
         platform::kMessageDeliveryErrorMissingPrerequisites, Value::Array{Value("push token")}},
        {"registration without services or versions",
         [this] {
             auto message = registration();
             message->setServices(std::nullopt);
             message->setOsVersion(std::nullopt);
             return message;
         },
         platform::kMessageDeliveryErrorMissingRequiredKeys,
         Value::Array{Value("services"), Value("os-version")}},
        {"signature recovery without a push token",
         [] { return std::make_shared<SVXRecoverSignatureMessage>(); },
         platform::kMessageDeliveryErrorMissingPrerequisites, Value::Array{Value("push token")}},
    };
    auto delivery = makeDelivery();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Completion completion;
        std::shared_ptr<SVXBaseMessage> message = c.make();
        message->setCompletionBlock(completion.block());
        delivery->sendMessage(message);
        EXPECT_EQ(completion.calls, 0);  // never inside the call
        dispatcher.advance(10);
        ASSERT_EQ(completion.calls, 1);
        ASSERT_TRUE(completion.error);
        EXPECT_EQ(completion.error->domain(), platform::kMessageDeliveryErrorDomain);
        EXPECT_EQ(completion.error->code(), c.code);
        EXPECT_EQ(completion.error->userInfo().at(platform::kMessageDeliveryMissingKey), Value(c.missing));
        EXPECT_NE(completion.resultCode, 0);
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RegistrationRequestLoopbackTest, ACredentialValidationSendsItsSecretsButLogsNone) {
    bag->setObject("id-validate-credentials", Value(server.url("/id/validate")));
    const platform::TestIdentity& identity = platform::sharedTestIdentity();
    const Value::Data signature{0x5e, 0xc2, 0xe7, 0x51, 0x96, 0x4a, 0x11};
    const std::string authToken = "auth-token-secret-1";
    server.replyMap({{"status", Value(0)},
                     {"message", Value("valid")},
                     {"user-id", Value("D:1234")},
                     {"origin", Value(1)},
                     {"auth-token", Value("reply-token-secret-2")}});
    auto delivery = makeDelivery();
    platform::CapturedLog log;
    platform::Log::setMinimumLevel(platform::LogLevel::Debug);
    Completion completion;
    auto message = std::make_shared<SVXValidateCredentialsMessage>();
    message->setAuthenticationDataUserID(std::string("D:1234"));
    message->setAuthenticationDataSig(signature);
    message->setAuthenticationDataAuthToken(authToken);
    message->setPushCertificate(identity.certificate);
    message->setPushPrivateKey(identity.privateKey);
    message->setPushToken(pushToken);
    message->addAuthUserID("D:1234", identity.certificate, identity.privateKey, {});
    message->setCompletionBlock(completion.block());
    ASSERT_TRUE(delivery->sendMessage(message));
    dispatcher.runUntilIdle();
    platform::Log::setMinimumLevel(platform::LogLevel::Info);

    ASSERT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.error, std::nullopt);
    EXPECT_EQ(message->responseMessage(), "valid");
    EXPECT_EQ(message->responseUserID(), "D:1234");
    EXPECT_EQ(message->responseStatus(), Value(0));
    EXPECT_EQ(message->responseOrigin(), Value(1));
    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.path, "/id/validate");
    EXPECT_EQ(seen.header("x-push-cert"), platform::VroStringFromBaseData(identity.certificate));
    EXPECT_EQ(
        *platform::plist::decode(bytesOf(seen.body)),
        Value(Value::Dict{{"authentication-data", Value(Value::Dict{{"user-id", Value("D:1234")},
                                                                    {"sig", Value(signature)},
                                                                    {"auth-token", Value(authToken)}})}}));

    const std::vector<std::string> secrets{authToken,
                                           "reply-token-secret-2",
                                           Value(signature).description(),
                                           platform::VroHexStringFromData(signature),
                                           platform::VroBase64StringFromData(signature),
                                           seen.header("x-push-sig"),
                                           seen.header("x-auth-sig-0"),
                                           seen.header("x-push-token")};
    ASSERT_FALSE(log.records().empty());
    for (const platform::LogRecord& record : log.records())
        for (const std::string& secret : secrets)
            EXPECT_THAT(record.message, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace svx
