// The profile center against a profile server on loopback, through the real HTTP delivery and the
// real password manager: a login with the kept password, then the handle validation that waited
// for it, and nothing secret in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/plist.h"
#include "platform/push_identity.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::SeenRequest;
using platform::Value;
using ::testing::HasSubstr;
using ::testing::Not;

class NoPushIdentity : public platform::PushIdentitySource {
  public:
    std::optional<platform::PushIdentity> copyIdentity() override { return std::nullopt; }
};

class Authenticated : public SVXOrvaleIDRegistrationCenterListener {
  public:
    void centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter&,
                                       const std::shared_ptr<SVXOrvaleRegistration>&) override {
        ++calls;
    }
    int calls = 0;
};

class ProfileCenterLoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.bound());
        bag->setObject("vc-profile-authenticate", Value(server.url("/vc/authenticate")));
        bag->setObject("vc-profile-validate-handle", Value(server.url("/vc/validate-handle")));
        record->setServiceType("Quillo");
        record->setMainID("Me@Example.com");
        record->setPushToken(Value::Data{0x99, 0x88});
        ASSERT_TRUE(world.passwords.setPasswordForUsername("me@example.com", "Quillo", password));
        center.addListener(authenticated);
        platform::Log::setMinimumLevel(platform::LogLevel::Debug);
    }
    void TearDown() override { platform::Log::setMinimumLevel(platform::LogLevel::Info); }

    static Value::Dict loginReply(const std::string& token) {
        return {{"status", Value(0)},
                {"auth-token", Value(token)},
                {"profile-id", Value("P:42")},
                {"self-handle", Value(Value::Dict{{"uri", Value("mailto:me@example.com")}})}};
    }
    std::vector<SeenRequest> seenAt(const std::string& path) const {
        std::vector<SeenRequest> out;
        for (const SeenRequest& seen : server.seen())
            if (seen.path == path)
                out.push_back(seen);
        return out;
    }
    // Runs the main queue until `count` requests for `path` reached the server (bounded).
    void runUntilSeen(const std::string& path, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seenAt(path).size() < count && std::chrono::steady_clock::now() < deadline)
            dispatcher.runUntilIdle();
        dispatcher.runUntilIdle();
    }
    void expectNoSecretLogged(const std::vector<std::string>& secrets) const {
        ASSERT_TRUE(log.contains("Sending authorization request:"));
        for (const platform::LogRecord& line : log.records())
            for (const std::string& secret : secrets)
                EXPECT_THAT(line.message, Not(HasSubstr(secret)));
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::RecordWorld world;
    platform::IdentityServer server;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    NoPushIdentity pushIdentity;
    SVXOrvaleIDRegistrationCenter center{
        {.delivery =
             [this] {
                 platform::VroHTTPMessageDelivery::Configuration configuration;
                 configuration.userAgent = kSVXProfileCenterUserAgent;
                 configuration.completionQueue = &platform::Queue::main();
                 configuration.bag = bag;
                 return std::make_shared<platform::VroHTTPMessageDelivery>(std::move(configuration));
             }(),
         .makeRequest = &SVXMakeRequestOfClass,
         .passwords = &world.passwords,
         .pushIdentity = &pushIdentity,
         .deviceSupport = &world.device,
         .emailInterface = nullptr,
         .setTemporaryPassword = [](auto&, auto&, auto&) {}}};
    std::shared_ptr<Authenticated> authenticated = std::make_shared<Authenticated>();
    std::shared_ptr<SVXOrvaleRegistration> record = world.record();
    const std::string password = "hunter2-secret";
    platform::CapturedLog log;
};

TEST_F(ProfileCenterLoopbackTest, ALoginWithTheKeptPasswordThenTheWaitingValidationGoOutAndNoSecretIsLogged) {
    const std::string authToken = "c0ffee15600d";
    const std::string vettingToken = "VETTING-9f8e7d";
    server.replyMapForPath("/vc/authenticate", loginReply(authToken));
    server.replyMapForPath("/vc/validate-handle", {{"status", Value(0)}, {"vetting-status", Value(1)}});

    EXPECT_TRUE(center.validateEmail("friend@example.com", record));
    // A link whose vetting token must stay out of the log, whether or not it can go out.
    EXPECT_TRUE(center.linkHandle("friend@example.com", vettingToken, record));
    runUntilSeen("/vc/validate-handle", 1);

    const auto logins = seenAt("/vc/authenticate");
    ASSERT_EQ(logins.size(), 1u);
    const SeenRequest& login = logins[0];
    EXPECT_EQ(login.header("x-vc-auth-token"), "");
    EXPECT_EQ(login.header("x-vqd-client-id"), SVXVqdAuthID(*record));
    const auto loginBody = platform::plist::decode(Value::Data(login.body.begin(), login.body.end()));
    ASSERT_TRUE(loginBody);
    EXPECT_EQ(*loginBody,
              Value(Value::Dict{{"username", Value("Me@Example.com")}, {"password", Value(password)}}));

    EXPECT_EQ(authenticated->calls, 1);
    EXPECT_EQ(record->profileID(), "P:42");
    EXPECT_EQ(record->vqdHandle(), "mailto:me@example.com");
    EXPECT_EQ(record->authenticationToken(), authToken);

    const auto validations = seenAt("/vc/validate-handle");
    ASSERT_EQ(validations.size(), 1u);
    const SeenRequest& validation = validations[0];
    EXPECT_EQ(validation.header("x-vc-profile-id"), "P:42");
    EXPECT_EQ(validation.header("x-vc-auth-token"), authToken);
    EXPECT_EQ(validation.header("x-vqd-client-id"), SVXVqdAuthID(*record));
    EXPECT_EQ(validation.header("x-protocol-version"), std::to_string(platform::VroProfileVersionNumber));
    const auto body = platform::plist::decode(Value::Data(validation.body.begin(), validation.body.end()));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, Value(Value::Dict{{"uri", Value("mailto:friend@example.com")},
                                       {"push-token", Value(Value::Data{0x99, 0x88})},
                                       {"device-name", Value("Test Watch")}}));
    expectNoSecretLogged({password, authToken, vettingToken});
}

// A validation answered 5000 drops the token, logs in again with the kept password and goes again
// with the new token.
TEST_F(ProfileCenterLoopbackTest, AValidationAnswered5000LogsInAgainAndGoesAgainWithTheNewToken) {
    const std::string firstToken = "a11ce0000001";
    const std::string secondToken = "b0b000000002";
    server.replyMapsForPath("/vc/authenticate", {loginReply(firstToken), loginReply(secondToken)});
    server.replyMapsForPath("/vc/validate-handle", {{{"status", Value(5000)}},
                                                    {{"status", Value(0)}, {"vetting-status", Value(1)}}});

    EXPECT_TRUE(center.validateEmail("friend@example.com", record));
    runUntilSeen("/vc/validate-handle", 2);

    const auto validations = seenAt("/vc/validate-handle");
    ASSERT_EQ(validations.size(), 2u);
    EXPECT_EQ(validations[0].header("x-vc-auth-token"), firstToken);
    EXPECT_EQ(validations[1].header("x-vc-auth-token"), secondToken);
    EXPECT_EQ(validations[1].header("x-vc-profile-id"), "P:42");
    const auto body =
        platform::plist::decode(Value::Data(validations[1].body.begin(), validations[1].body.end()));
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->asDict());
    EXPECT_EQ(body->asDict()->at("uri"), Value("mailto:friend@example.com"));
    EXPECT_GE(seenAt("/vc/authenticate").size(), 2u);
    for (const SeenRequest& login : seenAt("/vc/authenticate"))
        EXPECT_EQ(login.header("x-vc-auth-token"), "");
    EXPECT_EQ(record->authenticationToken(), secondToken);
    expectNoSecretLogged({password, firstToken, secondToken});
}

}  // namespace
}  // namespace svx
