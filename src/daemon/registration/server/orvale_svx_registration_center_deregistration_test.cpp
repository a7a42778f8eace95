#include <gtest/gtest.h>

#include "daemon/registration/server/orvale_svx_registration_center_test_fixture.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/plist.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Value;

using DeregistrationTest = testing::CenterRequestsTest;

TEST_F(DeregistrationTest, DeregistrationsWithinSixSecondsGiveOneRequestSixSecondsAfterTheLast) {
    auto noCert = phoneRecord("+15550009");
    noCert->setSvxUserID(std::nullopt);
    EXPECT_FALSE(center->sendDeregistration(noCert));
    EXPECT_TRUE(log.contains("Not deregistering, we have no cert for: "));
    EXPECT_FALSE(center->sendDeregistration(nullptr));

    const double start = platform::Clock::monotonicNow();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(center->sendDeregistration(phoneRecord("+1555000" + std::to_string(i))));
        dispatcher.advance(i < 2 ? 2 : 0);
    }
    EXPECT_EQ(log.count("Registration - Sending SVX deregistration"), 3u);
    dispatcher.advance(5.9);
    EXPECT_TRUE(built.empty());
    dispatcher.advance(0.1);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_DOUBLE_EQ(built[0].at - start, 4 + 6);
    EXPECT_TRUE(built[0].isDeregister);
    EXPECT_EQ(delivery->messageCount(), 1u);
    EXPECT_FALSE(center->pendingDeregistration());
    dispatcher.advance(60);
    EXPECT_EQ(built.size(), 1u);
}

// The hard deregistration drops what is queued and what the delivery held, sends one request
// with no services, and runs the caller's block once the reply or the time-out is processed.
TEST_F(DeregistrationTest, HardDeregistrationEmptiesTheWaitingListsAndCompletesAfterReplyOrTimeOut) {
    struct Case {
        const char* name;
        bool timesOut;
        bool withPushIdentity;
    };
    for (const Case& c : {Case{"reply", false, true}, Case{"time-out, no push identity", true, false}}) {
        SCOPED_TRACE(c.name);
        if (!c.withPushIdentity)
            pushIdentity.identity.reset();
        center = makeCenter();
        powerEvents.clear();
        built.clear();
        auto inFlight = phoneRecord("+15550001");
        ASSERT_TRUE(center->authenticateRegistration(inFlight));
        dispatcher.advance(3);
        ASSERT_EQ(delivery->messageCount(), 1u);
        center->authenticateRegistration(phoneRecord("+15550002"));
        center->authenticateRegistration(accountRecord("a@example.com", "Quillo"));
        for (const char* number : {"+15550003", "+15550004", "+15550005"})
            ASSERT_TRUE(center->sendRegistration(phoneRecord(number)));

        int completions = 0;
        center->sendHardDeregisterCompletionBlock([&] { ++completions; });
        EXPECT_FALSE(center->queuedAuthentications());
        EXPECT_FALSE(center->queuedRegistrations());
        EXPECT_EQ(center->currentAuthentications(), (RegistrationList{inFlight}));
        ASSERT_EQ(delivery->messageCount(), 2u);
        EXPECT_FALSE(delivery->complete(0, Value::Dict{{"status", Value(0)}}));  // abandoned

        const auto request = sent<SVXRegistrationMessage>(1);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->services(), Value::Array{});
        EXPECT_EQ(request->deviceName(), "Test Watch");
        EXPECT_EQ(request->pushToken(), testing::kCenterPushToken);
        EXPECT_EQ(request->pushPrivateKey().has_value(), c.withPushIdentity);
        EXPECT_EQ(request->pushCertificate().has_value(), c.withPushIdentity);
        EXPECT_EQ(log.contains("  Missing push identity"), !c.withPushIdentity);
        ASSERT_EQ(powerEvents.size(), 1u);
        EXPECT_EQ(powerEvents[0].agent, 13);
        EXPECT_EQ(powerEvents[0].event, "SorvexRegistration");
        EXPECT_EQ(powerEvents[0].payload, Value(Value::Dict{{"action", Value("deregister")}}));

        dispatcher.advance(60);  // the cancelled delayed sends stay cancelled
        EXPECT_TRUE(built.empty());
        EXPECT_EQ(delivery->messageCount(), 2u);
        EXPECT_EQ(completions, 0);
        if (c.timesOut)
            ASSERT_TRUE(delivery->complete(
                1, std::nullopt,
                platform::Error(platform::kVroURLErrorDomain, platform::kVroURLErrorTimedOut)));
        else
            ASSERT_TRUE(delivery->complete(1, Value::Dict{{"status", Value(0)}}));
        EXPECT_EQ(completions, 1);
        log.clear();
    }
}

// Through the real delivery, after it was invalidated: the request reaches the server and the
// caller's block runs once on its reply.
TEST_F(DeregistrationTest, HardDeregistrationGoesThroughTheInvalidatedDeliveryToALoopbackServer) {
    platform::IdentityServer server;
    ASSERT_TRUE(server.bound());
    const auto bytes = platform::plist::encodeBinary(Value(Value::Dict{{"status", Value(0)}})).value();
    server.reply(200, std::string(bytes.begin(), bytes.end()));
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("id-register", Value(server.url("/register")));
    const platform::TestIdentity& identity = platform::TestIdentity::shared();
    pushIdentity.identity = platform::PushIdentity{identity.privateKey, identity.certificate};
    center = makeCenter(std::make_shared<platform::VroHTTPMessageDelivery>(
        platform::VroHTTPMessageDelivery::Configuration{.userAgent = kSVXRegistrationCenterUserAgent,
                                                        .completionQueue = &platform::Queue::main(),
                                                        .bag = bag}));

    int completions = 0;
    center->sendHardDeregisterCompletionBlock([&] { ++completions; });
    for (int i = 0; i < 200 && completions == 0; ++i)
        dispatcher.runUntilIdle();
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, "/register");
    EXPECT_TRUE(log.contains("Sending hard deregister   (ID: "));
}

TEST_F(DeregistrationTest, CredentialValidationProvesTheUserByRecordType) {
    struct Case {
        const char* name;
        std::shared_ptr<SVXOrvaleRegistration> record;
        std::optional<std::string> userID;
        std::optional<Value::Data> signature;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"phone", phoneRecord("+15550001"), "tel:+15550001",
         Value::Data{'s', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'}, std::nullopt},
        {"account", accountRecord("a@example.com", "Quillo"), "profile-7", std::nullopt, "account-token"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        int answered = 0;
        center->sendValidateCredential(c.record, [&](const auto&, const auto&, std::int64_t code) {
            ++answered;
            EXPECT_EQ(code, 0);
        });
        const auto request = sent<SVXValidateCredentialsMessage>(i);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->authenticationDataUserID(), c.userID);
        EXPECT_EQ(request->authenticationDataSig(), c.signature);
        EXPECT_EQ(request->authenticationDataAuthToken(), c.token);
        ASSERT_EQ(request->authUsers().size(), 1u);
        EXPECT_EQ(request->authUsers()[0].userID, *c.record->svxUserID());
        EXPECT_EQ(request->authUsers()[0].certificate, *c.record->authenticationCert());
        EXPECT_TRUE(request->vqdAuthID());
        EXPECT_TRUE(request->pushPrivateKey());
        ASSERT_TRUE(delivery->complete(i, Value::Dict{{"status", Value(0)}}));
        EXPECT_EQ(answered, 1);
    }
    EXPECT_FALSE(center->sendSignatureRecovery(phoneRecord("+15550001")));
    EXPECT_FALSE(center->activeRegistrations());
    EXPECT_EQ(delivery->messageCount(), 2u);
}

}  // namespace
}  // namespace svx
