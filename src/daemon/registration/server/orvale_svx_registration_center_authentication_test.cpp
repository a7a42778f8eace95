#include <gtest/gtest.h>

#include "daemon/registration/control/registration_debug_switches.h"
#include "daemon/registration/server/authenticate_message.h"
#include "daemon/registration/server/orvale_svx_registration_center_test_fixture.h"

namespace svx {
namespace {

using platform::Value;

const Value::Data kIssuedCert{0xc0, 0xde};

class AuthenticationTest : public testing::CenterRequestsTest {
  protected:
    void setSwitch(std::string_view key, const Value& value) {
        ASSERT_TRUE(preferences.setValue(key, value, kSVXRegistrationDebugDomain));
    }
    // Queues the record, lets its request go and answers it with `code` and `userID`.
    void authenticateAndAnswer(const std::shared_ptr<SVXOrvaleRegistration>& record, std::int64_t code,
                               const std::string& userID) {
        ASSERT_TRUE(center->authenticateRegistration(record));
        dispatcher.advance(SVXOrvaleSVXRegistrationCenter::kSendDelay);
        ASSERT_EQ(delivery->messageCount(), 1u);
        ASSERT_TRUE(delivery->complete(0, Value::Dict{{"status", Value(static_cast<long long>(code))},
                                                      {"cert", Value(kIssuedCert)},
                                                      {"user-id", Value(userID)}}));
    }
};

TEST_F(AuthenticationTest, TheRequestCarriesTheRecordsIdentityAndOnlyOneGoesAtATime) {
    auto phone = phoneRecord("+15550001");
    auto account = accountRecord("a@example.com", "Quillo");
    pushHandler.setPushToken(Value::Data{});
    center->authenticateRegistration(phone);
    dispatcher.advance(3 + 2 + 2);
    EXPECT_EQ(delivery->messageCount(), 0u);  // no push token: deferred on every pass, logged once
    EXPECT_EQ(log.count("Push handler returned push token: (null), deferring"), 1u);
    pushHandler.setPushToken(testing::kCenterPushToken);
    dispatcher.advance(2);
    ASSERT_EQ(delivery->messageCount(), 1u);

    const auto request = sent<SVXAuthenticateMessage>(0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->userID(), "tel:+15550001");
    EXPECT_EQ(request->realm(), "phone-number");
    EXPECT_TRUE(request->csr());
    EXPECT_EQ(request->protocolVersion(), "1");
    EXPECT_DOUBLE_EQ(request->timeout(), 36000.0);
    EXPECT_EQ(request->authenticationInfo()->at("signature"),
              Value(Value::Data{'s', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'}));
    EXPECT_FALSE(log.contains("c2lnbmF0dXJl"));

    // A second record waits for the first reply.
    center->authenticateRegistration(account);
    dispatcher.advance(3);
    EXPECT_EQ(delivery->messageCount(), 1u);
    EXPECT_TRUE(log.contains("*** We have current SVX Authentications, deferring ("));
    ASSERT_TRUE(delivery->complete(0, Value::Dict{{"status", Value(0)}, {"user-id", Value("U:phone")}}));
    dispatcher.advance(2);
    ASSERT_EQ(delivery->messageCount(), 2u);
    const auto second = sent<SVXAuthenticateMessage>(1);
    EXPECT_EQ(second->userID(), "P:profile-7");
    EXPECT_EQ(second->realm(), "vqd-id");
    EXPECT_EQ(second->authenticationInfo()->at("auth-token"), Value("account-token"));
    EXPECT_FALSE(log.contains("account-token"));
}

// One reply per case, on a fresh center.
TEST_F(AuthenticationTest, TheResultCodeDecidesTheOutcome) {
    struct Case {
        const char* name;
        bool account;
        std::int64_t code;
        std::optional<std::int64_t> overrideCode;
        bool success;
        SVXRegistrationError error;
        bool fatal;
        bool tokenKept;
    };
    const Case cases[] = {
        {"0", false, 0, std::nullopt, true, kSVXRegistrationErrorNone, false, true},
        {"5000 phone", false, 5000, std::nullopt, false, kSVXRegistrationErrorLoginFailed, false, true},
        {"5000 account", true, 5000, std::nullopt, false, kSVXRegistrationErrorLoginFailed, false, false},
        {"5003", false, 5003, std::nullopt, false, kSVXRegistrationErrorServerError, true, false},
        {"5068", true, 5068, std::nullopt, false, kSVXRegistrationErrorNewSignatureRequired, true, false},
        {"6000", false, 6000, std::nullopt, false, kSVXRegistrationErrorNewSignatureRequired, true, false},
        {"override 0 -> 5000", true, 0, 5000, false, kSVXRegistrationErrorLoginFailed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSwitch("overrideProvisionResponseCode", Value(c.overrideCode.has_value()));
        setSwitch("provisionCodeOverride", Value(static_cast<long long>(c.overrideCode.value_or(0))));
        center = makeCenter();
        auto record = c.account ? accountRecord("a@example.com", "Quillo") : phoneRecord("+15550001");
        authenticateAndAnswer(record, c.code, "U:issued-1");

        EXPECT_EQ(results->authenticated.size(), c.success ? 1u : 0u);
        if (c.success) {
            // "-1" is dropped from the server's user ID before it is stored.
            EXPECT_EQ(record->svxUserID(), "U:issued");
            EXPECT_EQ(world.velkor.authenticationCertForID("U:issued"), kIssuedCert);
            EXPECT_EQ(record->isCDMA(), Value(true));
            EXPECT_EQ(record->keyPairSignature(), testing::kCenterKeyPairSignature);
        } else {
            ASSERT_EQ(results->failed.size(), 1u);
            EXPECT_EQ(results->failed[0].error, c.error);
            EXPECT_EQ(record->registrationStatus() == kSVXDRegistrationStatusFailed, c.fatal);
            EXPECT_EQ(record->svxUserID(), c.account ? "U:account" : "U:+15550001");
        }
        EXPECT_EQ(record->authenticationToken().has_value(), c.tokenKept);
        EXPECT_EQ(log.contains("Overriding response code for registration with: 5000"),
                  c.overrideCode.has_value());
        EXPECT_TRUE(center->currentAuthentications().empty());
        log.clear();
    }
}

TEST_F(AuthenticationTest, TheOverrideIsReadOncePerCenter) {
    setSwitch("overrideProvisionResponseCode", Value(false));
    center = makeCenter();
    authenticateAndAnswer(phoneRecord("+15550001"), 0, "U:one");
    setSwitch("overrideProvisionResponseCode", Value(true));
    setSwitch("provisionCodeOverride", Value(5003));
    ASSERT_TRUE(center->authenticateRegistration(phoneRecord("+15550002")));
    dispatcher.advance(3 + 2);
    ASSERT_EQ(delivery->messageCount(), 2u);
    ASSERT_TRUE(delivery->complete(1, Value::Dict{{"status", Value(0)}, {"user-id", Value("U:two")}}));
    EXPECT_EQ(results->authenticated.size(), 2u);
    EXPECT_FALSE(log.contains("Overriding response code"));
}

// A user with three active records: all three are brought up to date and saved, but only the
// records the center was working on are reported.
TEST_F(AuthenticationTest, SuccessUpdatesEveryActiveRecordOfTheUserAndReportsThoseInHand) {
    auto info = accountRecord("a@example.com", "Quillo");
    auto queued = accountRecord("A@example.com", "Vistro");
    auto idle = accountRecord("a@example.com", "Calling");
    auto otherUser = accountRecord("b@example.com", "Quillo");
    for (const auto& r : {info, queued, idle, otherUser})
        controller.startTrackingActiveRegistration(r);
    ASSERT_TRUE(center->authenticateRegistration(queued));
    ASSERT_TRUE(center->authenticateRegistration(info));
    dispatcher.advance(3);
    ASSERT_EQ(delivery->messageCount(), 1u);  // the most recent, `info`
    ASSERT_TRUE(delivery->complete(
        0, Value::Dict{{"status", Value(0)}, {"cert", Value(kIssuedCert)}, {"user-id", Value("U:user")}}));

    for (const auto& r : {info, queued, idle}) {
        EXPECT_EQ(r->svxUserID(), "U:user");
        EXPECT_EQ(r->keyPairSignature(), testing::kCenterKeyPairSignature);
        EXPECT_EQ(r->isCDMA(), Value(true));
    }
    EXPECT_EQ(otherUser->svxUserID(), "U:account");
    EXPECT_EQ(results->authenticated, (RegistrationList{info, queued}));
    EXPECT_FALSE(center->queuedAuthentications());
    EXPECT_EQ(world.velkor.registrations().size(), 3u);
    // The reply is logged with its user ID and without the certificate's bytes.
    EXPECT_TRUE(log.contains("U:user"));
    EXPECT_FALSE(log.contains("response dict: (null)"));
    EXPECT_FALSE(log.contains("c0de"));
}

}  // namespace
}  // namespace svx
