#include "daemon/registration/control/registration_utilities.h"

#include <gtest/gtest.h>

#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_test_support.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/user_notification.h"

namespace svx {
namespace {

using platform::Value;

TEST(RegistrationErrorTest, TextsAndReasons) {
    const std::tuple<SVXRegistrationError, const char*, std::int64_t> cases[] = {
        {-3, "Unknown", 0},
        {-2, "unknown error", 0},
        {-1, "no error", -1},
        {0, "registration cancelled", 14},
        {2, "denied by user", 14},
        {4, "too many sms delivery failures", 8},
        {7, "server not found", 4},
        {13, "no device id", 5},
        {22, "temporarily blocked", 13},
        {26, "alias in use", 19},
        {29, "Unknown", 0},
        {30, "rate limit error", 18},
        {32, "no aliases set", 21},
        {33, "Unknown", 0},
        {34, "Unknown", 0},
    };
    for (const auto& [error, text, reason] : cases) {
        EXPECT_EQ(SVXStringFromRegistrationError(error), text) << error;
        EXPECT_EQ(SVXRegistrationErrorReasonFromRegistrationError(error), reason) << error;
    }
    // The reverse map picks one error per reason; every reason but 7 maps back to itself.
    const std::pair<std::int64_t, SVXRegistrationError> reverse[] = {
        {-2, -2}, {-1, -1}, {0, -2},  {4, 8},   {7, -2},  {8, 3},
        {14, 0},  {16, 28}, {18, 15}, {19, 26}, {21, 32}, {22, -2},
    };
    for (const auto& [reason, error] : reverse)
        EXPECT_EQ(SVXRegistrationErrorFromRegistrationErrorReason(reason), error) << reason;
    for (std::int64_t reason = -1; reason <= 21; ++reason) {
        if (reason == 7)
            continue;
        EXPECT_EQ(SVXRegistrationErrorReasonFromRegistrationError(
                      SVXRegistrationErrorFromRegistrationErrorReason(reason)),
                  reason);
    }
}

TEST(RegistrationUtilitiesTest, WhatBelongsToAServiceTypeOrARegistrationType) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Quillo", "com.orvale.tesmor", "Messenger"},
        {"quillo", "com.orvale.tesmor", "Messenger"},
        {"Vistro", "com.orvale.qev", "Invitation"},
        {"Calling", "com.orvale.private.xqc", "Invitation"},
        {"com.orvale.private.zelkin.multiplex1", "com.orvale.private.zelkin.multiplex1",
         "com.orvale.private.zelkin"},
        {"Other", "Other", "Other"},
        {"", "", ""},
    };
    for (const auto& [type, identifier, domain] : cases) {
        EXPECT_EQ(SVXServiceIdentifierForServiceType(type), identifier) << type;
        EXPECT_EQ(SVXCapabilitiesDomainForServiceType(type), domain) << type;
    }
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(0), "phone-number");
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(1), "vqd-id");
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(2), std::nullopt);
    EXPECT_EQ(SVXAuthenticationRealmForRegistrationType(-1), std::nullopt);
}

TEST(RegistrationUtilitiesTest, VqdAuthIDIsTheClientIdentifierOrTheHashedPushToken) {
    testing::RecordWorld world;
    auto record = world.record();
    record->setPushToken(Value::Data{'a', 'b', 'c'});
    const std::string hashed = "t:A9993E364706816ABA3E25717850C26C9CD0D89D";
    EXPECT_EQ(SVXVqdAuthID(*record, &world.credentials), hashed);
    const std::pair<const char*, std::string> identifiers[] = {{"", hashed}, {"client-7", "client-7"}};
    for (const auto& [identifier, expected] : identifiers) {
        const std::string_view text = identifier;
        ASSERT_TRUE(world.credentials.setItem(
            kSVXOrvaleIDClientIdentifierService, kSVXOrvaleIDClientIdentifierAccount,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        EXPECT_EQ(SVXVqdAuthID(*record, &world.credentials), expected) << identifier;
    }
}

class RecordingNotificationCenter : public platform::UserNotificationCenter {
  public:
    void post(const platform::UserNotice& notice, ResponseHandler) override { posted.push_back(notice); }
    std::vector<platform::UserNotice> posted;
};

TEST(RegistrationUtilitiesTest, AlertIsAlwaysLoggedAndShownWhenForcedOrSwitchedOn) {
    struct Case {
        std::optional<bool> notifySMS;
        bool force;
        bool shown;
    };
    const Case cases[] = {
        {std::nullopt, false, false}, {false, false, false}, {true, false, true}, {false, true, true}};
    for (const auto& c : cases) {
        platform::InMemoryPreferences preferences;
        if (c.notifySMS) {
            ASSERT_TRUE(
                preferences.setValue("NotifySMS", Value(*c.notifySMS), kSVXConferencePreferencesDomain));
        }
        RecordingNotificationCenter center;
        platform::CapturedLog log;
        SVXPostRegistrationAlert(c.force, "Registration", "Could not register", 1005, &preferences, &center);
        EXPECT_TRUE(log.contains("Registration - Could not register"));
        ASSERT_EQ(center.posted.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(center.posted[0].identifier, "Registration");
            EXPECT_EQ(center.posted[0].title, "Registration");
            EXPECT_EQ(center.posted[0].message, "Could not register");
            EXPECT_EQ(center.posted[0].defaultButton, "OK");
            EXPECT_EQ(center.posted[0].alternateButton, "");
        }
    }
}

TEST(RegistrationUtilitiesTest, RemovingAnAuthTokenClearsTheRecordsAndThePasswordManagers) {
    SVXRemoveAuthTokenForRegistration(nullptr);  // nothing to do, nothing to crash

    testing::RecordWorld world;
    for (std::int64_t type : {kSVXOrvaleRegistrationTypePhoneNumber, kSVXOrvaleRegistrationTypeVqdID}) {
        SCOPED_TRACE(type);
        auto record = world.record(type);
        record->setServiceType("Quillo");
        record->setMainID(" Me@Example.com ");
        world.velkor.setSMSSignature("signature", "+15550100");
        ASSERT_TRUE(world.passwords.setAuthTokenForUsername("me@example.com", "Quillo", "token", "P:1",
                                                            std::nullopt, 0));
        platform::CapturedLog log;
        SVXRemoveAuthTokenForRegistration(record.get(), &world.passwords);
        EXPECT_EQ(world.passwords.authTokenForUsername("me@example.com", "Quillo")->authToken, std::nullopt);
        EXPECT_EQ(record->authenticationToken(), std::nullopt);
        // A phone-number record's token is the blob's SMS signature.
        EXPECT_EQ(world.velkor.smsSignatureAndMainID(nullptr).has_value(),
                  type != kSVXOrvaleRegistrationTypePhoneNumber);
        EXPECT_TRUE(log.contains("Successfully removed account auth token (me@example.com:Quillo): YES"));
        EXPECT_FALSE(log.contains("token\n"));
    }
}

}  // namespace
}  // namespace svx
