// The profile center against a profile server on loopback, through the real HTTP delivery and the
// real password manager: a login with the kept password, then the handle validation that waited
// for it, and nothing secret in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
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

TEST(ProfileCenterLoopbackTest, ALoginWithTheKeptPasswordThenTheWaitingValidationGoOutAndNoSecretIsLogged) {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::RecordWorld world;
    platform::IdentityServer server;
    ASSERT_TRUE(server.bound());
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("vc-profile-authenticate", Value(server.url("/vc/authenticate")));
    bag->setObject("vc-profile-validate-handle", Value(server.url("/vc/validate-handle")));
    const std::string password = "hunter2-secret";
    const std::string authToken = "c0ffee15600d";
    const std::string vettingToken = "VETTING-9f8e7d";
    server.replyMapForPath("/vc/authenticate",
                           {{"status", Value(0)},
                            {"auth-token", Value(authToken)},
                            {"profile-id", Value("P:42")},
                            {"self-handle", Value(Value::Dict{{"uri", Value("mailto:me@example.com")}})}});
    server.replyMapForPath("/vc/validate-handle", {{"status", Value(0)}, {"vetting-status", Value(1)}});

    platform::VroHTTPMessageDelivery::Configuration configuration;
    configuration.userAgent = kSVXProfileCenterUserAgent;
    configuration.completionQueue = &platform::Queue::main();
    configuration.bag = bag;
    NoPushIdentity pushIdentity;
    SVXOrvaleIDRegistrationCenter center(
        {.delivery = std::make_shared<platform::VroHTTPMessageDelivery>(std::move(configuration)),
         .passwords = &world.passwords,
         .pushIdentity = &pushIdentity,
         .deviceSupport = &world.device,
         .emailInterface = nullptr,
         .setTemporaryPassword = [](auto&, auto&, auto&) {}});
    auto authenticated = std::make_shared<Authenticated>();
    center.addListener(authenticated);

    auto record = world.record();
    record->setServiceType("Quillo");
    record->setMainID("Me@Example.com");
    record->setPushToken(Value::Data{0x99, 0x88});
    ASSERT_TRUE(world.passwords.setPasswordForUsername("me@example.com", "Quillo", password));

    platform::CapturedLog log;
    platform::Log::setMinimumLevel(platform::LogLevel::Debug);
    EXPECT_TRUE(center.validateEmail("friend@example.com", record));
    // A link whose vetting token must stay out of the log, whether or not it can go out.
    EXPECT_TRUE(center.linkHandle("friend@example.com", vettingToken, record));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.seen().size() < 2 && std::chrono::steady_clock::now() < deadline)
        dispatcher.runUntilIdle();
    dispatcher.runUntilIdle();
    platform::Log::setMinimumLevel(platform::LogLevel::Info);

    const auto seen = server.seen();
    ASSERT_GE(seen.size(), 2u);
    const SeenRequest& login = seen[0];
    EXPECT_EQ(login.path, "/vc/authenticate");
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

    const SeenRequest& validation = seen[1];
    EXPECT_EQ(validation.path, "/vc/validate-handle");
    EXPECT_EQ(validation.header("x-vc-profile-id"), "P:42");
    EXPECT_EQ(validation.header("x-vc-auth-token"), authToken);
    EXPECT_EQ(validation.header("x-vqd-client-id"), SVXVqdAuthID(*record));
    EXPECT_EQ(validation.header("x-protocol-version"), std::to_string(platform::VroProfileVersionNumber));
    const auto body = platform::plist::decode(Value::Data(validation.body.begin(), validation.body.end()));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, Value(Value::Dict{{"uri", Value("mailto:friend@example.com")},
                                       {"push-token", Value(Value::Data{0x99, 0x88})},
                                       {"device-name", Value("Test Watch")}}));

    ASSERT_TRUE(log.contains("Sending authorization request:"));
    for (const platform::LogRecord& line : log.records())
        for (const std::string& secret : {password, authToken, vettingToken})
            EXPECT_THAT(line.message, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace svx
