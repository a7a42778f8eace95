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
    std::vector<SeenRequest> seenAt(const std::string& path) const { return server.seenAt(path); }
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

// A login reply whose status is text is a failed login, not a success: the record keeps no token
// and the waiting validation does not go out.
TEST_F(ProfileCenterLoopbackTest, ALoginReplyWithAStatusInTextFailsTheLogin) {
    Value::Dict reply = loginReply("c0ffee15600d");
    reply["status"] = Value("0");
    server.replyMapForPath("/vc/authenticate", reply);

    EXPECT_TRUE(center.validateEmail("friend@example.com", record));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.contains("  Received auth response with result: ") &&
           std::chrono::steady_clock::now() < deadline)
        dispatcher.runUntilIdle();
    dispatcher.runUntilIdle();

    EXPECT_EQ(seenAt("/vc/authenticate").size(), 1u);
    EXPECT_TRUE(log.contains("  Received auth response with result: -1 "));
    EXPECT_EQ(authenticated->calls, 0);
    EXPECT_EQ(record->authenticationToken(), std::nullopt);
    EXPECT_EQ(record->profileID(), std::nullopt);
    EXPECT_FALSE(center.registrationIsAuthenticating(record));
    EXPECT_TRUE(seenAt("/vc/validate-handle").empty());
}

// A handle validation or link answered 5000 drops the token, logs in again once with the kept
// password and goes again with the new token.
struct Reauthentication {
    const char* name;
    const char* path;
    const char* bagKey;
    bool (*send)(SVXOrvaleIDRegistrationCenter&, const std::shared_ptr<SVXOrvaleRegistration>&);
};

void PrintTo(const Reauthentication& c, std::ostream* out) {
    *out << c.name;
}

class ProfileCenterReauthenticationTest : public ProfileCenterLoopbackTest,
                                          public ::testing::WithParamInterface<Reauthentication> {};

TEST_P(ProfileCenterReauthenticationTest, AHandleRequestAnswered5000LogsInAgainOnceAndGoesAgain) {
    const Reauthentication& c = GetParam();
    const std::string firstToken = "a11ce0000001";
    const std::string secondToken = "b0b000000002";
    bag->setObject(c.bagKey, Value(server.url(c.path)));
    server.replyMapsForPath("/vc/authenticate", {loginReply(firstToken), loginReply(secondToken)});
    server.replyMapsForPath(
        c.path, {{{"status", Value(5000)}}, {{"status", Value(0)}, {"vetting-status", Value(5051)}}});

    EXPECT_TRUE(c.send(center, record));
    runUntilSeen(c.path, 2);

    const auto requests = seenAt(c.path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-vc-auth-token"), firstToken);
    EXPECT_EQ(requests[1].header("x-vc-auth-token"), secondToken);
    EXPECT_EQ(requests[1].header("x-vc-profile-id"), "P:42");
    const auto body = platform::plist::decode(Value::Data(requests[1].body.begin(), requests[1].body.end()));
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->asDict());
    EXPECT_EQ(body->asDict()->at("uri"), Value("mailto:friend@example.com"));
    // The first login, then exactly one for the 5000.
    EXPECT_EQ(seenAt("/vc/authenticate").size(), 2u);
    EXPECT_EQ(log.count("Sending authorization request:"), 2u);
    for (const SeenRequest& login : seenAt("/vc/authenticate"))
        EXPECT_EQ(login.header("x-vc-auth-token"), "");
    EXPECT_EQ(authenticated->calls, 2);
    EXPECT_FALSE(center.registrationIsAuthenticating(record));
    EXPECT_EQ(record->authenticationToken(), secondToken);
    expectNoSecretLogged({password, firstToken, secondToken});
}

INSTANTIATE_TEST_SUITE_P(
    HandleRequests, ProfileCenterReauthenticationTest,
    ::testing::Values(Reauthentication{"Validation", "/vc/validate-handle", "vc-profile-validate-handle",
                                       [](SVXOrvaleIDRegistrationCenter& center,
                                          const std::shared_ptr<SVXOrvaleRegistration>& r) {
                                           return center.validateEmail("friend@example.com", r);
                                       }},
                      Reauthentication{"Link", "/vc/link-handle", "vc-profile-link-handle",
                                       [](SVXOrvaleIDRegistrationCenter& center,
                                          const std::shared_ptr<SVXOrvaleRegistration>& r) {
                                           return center.linkHandle("friend@example.com",
                                                                    std::string("VETTING-1a2b"), r);
                                       }}),
    [](const ::testing::TestParamInfo<Reauthentication>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace svx
