// The profile pushes as the account hears them through its own push handler: the window after a
// registration, which profile is the account's, the server's re-registration statuses and the
// e-mail alias they name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kAuthToken = "auth-token-SECRET-9";
constexpr const char* kHandles = " => Kicking off handle gathering for: U1";
constexpr const char* kDependents = "Issued dependent registration check for account: U1";
constexpr const char* kEveryAccount = "issueGetDependentAndGetHandlesRequest";
constexpr const char* kUnknownProfile = "  Unknown profile ID ID, not proceeding for: U1";

class AccountPushesTest : public ::testing::Test {
  protected:
    AccountPushesTest() {
        env->monitor = &world.monitor;
        env->device = &world.device;
        env->pushHandler = &push;
        env->velkorManager = &world.velkor;
        env->center = center.get();
        env->services = {service};
        platform::Preferences::setSharedForTesting(preferences);
        push.setPushToken(kOwnToken);
        dispatcher.runUntilIdle();
    }
    ~AccountPushesTest() override {
        dispatcher.runUntilIdle();
        platform::Preferences::setSharedForTesting(nullptr);
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    }

    // An active account on a registered record of profile "D:42" and user "me@orvale.example",
    // with the e-mail alias "Me@Orvale.Example".
    std::shared_ptr<SVXDAccount> registeredAccount(std::int64_t type = SVXAccountTypeOrvaleID,
                                                   Value::Dict extra = {}) {
        extra[kSVXServiceDefaultsAccountTypeKey] = Value(static_cast<long long>(type));
        extra[kSVXServiceDefaultsAliasesKey] =
            Value(Value::Array{accounttest::aliasEntry("Me@Orvale.Example")});
        auto account = SVXDAccount::createWithDictionary(Value(std::move(extra)), service, "U1", env);
        EXPECT_TRUE(account);
        env->hold(account);
        account->activateRegistration();
        record = world.record(kSVXOrvaleRegistrationTypeVqdID);
        record->setServiceType("Quillo");
        record->setMainID("me@orvale.example");
        record->setProfileID("D:42");
        record->setAuthenticationToken(kAuthToken);
        record->setPushToken(kOwnToken);
        record->setAuthenticationCert(Value::Data{1, 2, 3});
        record->setRegistrationCert(Value::Data{4, 5, 6});
        record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
        account->setRegistration(record);
        log.clear();
        env->registryRequests.clear();
        return account;
    }

    void deliver(Value::Dict payload) {
        push.deliverIncomingMessage("t", std::nullopt, Value(std::move(payload)));
        dispatcher.runUntilIdle();
    }
    void devicesUpdated(const std::string& profile, std::optional<Value> token = std::nullopt) {
        Value::Dict payload{{"c", kSVXRegistrationPushCommandDevicesUpdated}, {"i", profile}, {"s", "svc"}};
        if (token)
            payload["p"] = *token;
        deliver(std::move(payload));
    }
    void handlesUpdated(const std::string& profile) {
        deliver({{"c", kSVXRegistrationPushCommandHandlesUpdated}, {"i", profile}, {"s", 1}});
    }
    void emailConfirmed(const std::string& profile, const std::string& email, Value status) {
        deliver(
            {{"c", kSVXRegistrationPushCommandEmailConfirmed}, {"i", profile}, {"e", email}, {"v", status}});
    }
    long requests(const std::string& request) const {
        return std::count(env->registryRequests.begin(), env->registryRequests.end(), request);
    }

    const Value::Data kOwnToken{0xAB, 0xCD};
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    testing::RecordWorld world;
    platform::PushHandler push;
    platform::PushHandler centerPush;
    platform::RecordingRegistrationMetricsLogger metrics;
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = std::make_shared<platform::RecordingMessageDelivery>(),
         .pushHandler = &centerPush,
         .metrics = &metrics});
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<SVXDService> service = accounttest::makeService("com.orvale.tesmor");
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::shared_ptr<SVXOrvaleRegistration> record;
};

// Within 10 s of the last registration (either side of it) the devices and handles pushes wait
// for nothing: they are dropped. The e-mail push knows no window.
TEST_F(AccountPushesTest, DevicesAndHandlesPushesAreDroppedWithinTenSecondsOfTheLastRegistration) {
    struct Case {
        std::optional<double> registeredAgo;  // none: never registered
        bool dropped;
    };
    for (const Case c : {Case{9.9, true}, Case{10.0, false}, Case{-9.9, true}, Case{-10.0, false},
                         Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.registeredAgo ? *c.registeredAgo : -1);
        auto account = registeredAccount();
        center->setDateLastRegisteredForTesting(
            c.registeredAgo ? std::optional<platform::Date>(platform::Date{
                                  dispatcher.now().secondsSinceReferenceDate - *c.registeredAgo})
                            : std::nullopt);
        devicesUpdated("D:42");
        handlesUpdated("D:42");
        EXPECT_EQ(log.count("Ignoring update - we have recent registration events"), c.dropped ? 2u : 0u);
        EXPECT_EQ(requests(kEveryAccount), c.dropped ? 0 : 1);
        EXPECT_EQ(log.count(kHandles), c.dropped ? 0u : 1u);

        emailConfirmed("D:42", "someone@else.example", Value(5034));
        EXPECT_EQ(log.count(" => server requested new registration, starting registration process for: U1"),
                  1u);
        account->deactivateRegistration();
    }
}

// Which pushes are the account's: the devices push knows its profile by profile ID or user ID,
// the handles push by profile ID alone, both ignoring case; the e-mail push only by the exact
// profile ID, and silently.
TEST_F(AccountPushesTest, EachPushMatchesTheProfileItsOwnWay) {
    struct Case {
        const char* profile;
        bool devices;
        bool handles;
        bool email;
    };
    for (const Case c : {Case{"D:42", true, true, true}, Case{"d:42", true, true, false},
                         Case{"mailto:ME@orvale.example", true, false, false},
                         Case{"D:43", false, false, false}, Case{"", false, false, false}}) {
        SCOPED_TRACE(c.profile);
        auto account = registeredAccount();
        devicesUpdated(c.profile);
        EXPECT_EQ(requests(kEveryAccount), c.devices ? 1 : 0);
        handlesUpdated(c.profile);
        EXPECT_EQ(log.count(kHandles), c.handles ? 1u : 0u);
        EXPECT_EQ(log.count(kDependents), c.handles ? 1u : 0u);
        const std::size_t refusals =
            (*c.profile && !c.devices ? 1u : 0u) + (*c.profile && !c.handles ? 1u : 0u);
        EXPECT_EQ(log.count(kUnknownProfile), refusals);
        EXPECT_EQ(log.count("  Empty user ID, ignoring for: U1"), *c.profile ? 0u : 2u);

        // The alias is matched ignoring case; a known status other than the four re-registers.
        log.clear();
        emailConfirmed(c.profile, "me@ORVALE.example", Value(7));
        EXPECT_EQ(log.count("Unknown confirm email push response: 7"), c.email ? 1u : 0u);
        EXPECT_EQ(log.count("  ** Re-registering **"), c.email ? 1u : 0u);
        EXPECT_EQ(log.count("my aliases:"), c.email ? 1u : 0u);
        EXPECT_FALSE(log.contains(kUnknownProfile));
        account->deactivateRegistration();
    }
}

// The device's own token, a missing one, and an unregistered account.
TEST_F(AccountPushesTest, ADevicesPushFromThisDeviceOrOnAnUnregisteredAccountRefreshesNothing) {
    auto account = registeredAccount();
    devicesUpdated("D:42", Value(kOwnToken));
    EXPECT_TRUE(log.contains(" => Ignoring a device update from myself for: U1"));
    EXPECT_EQ(requests(kEveryAccount), 0);
    // Base64 text is the same token.
    devicesUpdated("D:42", Value("q80="));
    EXPECT_EQ(log.count(" => Ignoring a device update from myself for: U1"), 2u);
    devicesUpdated("D:42", Value(Value::Data{1}));
    devicesUpdated("D:42");
    EXPECT_EQ(requests(kEveryAccount), 2);

    record->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
    devicesUpdated("D:42");
    EXPECT_TRUE(log.contains(" => Ignoring, we're not registered for: U1"));
    EXPECT_EQ(requests(kEveryAccount), 2);
    account->deactivateRegistration();
}

// The server's new-signature and new-registration statuses act on the account whatever profile
// the push names; the others need the profile and a known alias.
TEST_F(AccountPushesTest, EmailConfirmedStatusesReidentifyReregisterRevalidateOrRemove) {
    auto account = registeredAccount();
    emailConfirmed("D:999", "nobody@else.example", Value(5033));
    EXPECT_TRUE(log.contains(" => server requested new signature, starting SMS process for: U1"));
    EXPECT_TRUE(log.contains("  ** Re-identifying from beginning **"));
    // Re-identifying starts over: the registration certificate is gone.
    EXPECT_FALSE(record->hasRegistrationCert());

    log.clear();
    emailConfirmed("D:999", "nobody@else.example", Value("5034"));
    EXPECT_TRUE(log.contains(" => server requested new registration, starting registration process for: U1"));
    EXPECT_TRUE(log.contains("  ** Re-registering **"));
    EXPECT_FALSE(log.contains("  ** Re-identifying from beginning **"));

    log.clear();
    emailConfirmed("D:42", "other@orvale.example", Value(5051));
    EXPECT_TRUE(
        log.contains("   email confirmed push was for unknown alias: other@orvale.example  ignoring"));
    EXPECT_FALSE(log.contains("re-validating"));

    emailConfirmed("D:42", "ME@orvale.example", Value(5051));
    EXPECT_TRUE(log.contains("   => re-validating email: ME@orvale.example"));
    emailConfirmed("D:42", "ME@orvale.example", Value(5052));
    EXPECT_TRUE(log.contains("   => removing email: ME@orvale.example"));
    EXPECT_THAT(account->aliases(), ::testing::IsEmpty());
    account->deactivateRegistration();
}

// Pushes that may not reach the account now: before set-up, under the first lock (remembered),
// and on an account that is not its own registration's.
TEST_F(AccountPushesTest, PushesBeforeSetUpAreDroppedAndUnderTheFirstLockReplayedOnce) {
    auto account = registeredAccount();
    world.monitor.setSetupForTesting(false);
    devicesUpdated("D:42");
    handlesUpdated("D:42");
    emailConfirmed("D:42", "me@orvale.example", Value(5033));
    EXPECT_TRUE(log.contains("System not setup, ignoring devices updated push for: U1"));
    EXPECT_TRUE(log.contains("System not setup, ignoring handles update push for: U1"));
    EXPECT_TRUE(log.contains("System not setup, ignoring email confirmation push for: U1"));
    EXPECT_FALSE(log.contains("  ** Re-identifying from beginning **"));
    world.monitor.setSetupForTesting(true);

    world.monitor.setUnderFirstDataProtectionLockForTesting(true);
    devicesUpdated("D:42");
    EXPECT_TRUE(account->hasPendingDependantCheck());
    EXPECT_FALSE(account->hasPendingHandlesCheck());
    EXPECT_EQ(log.count("Device is still under first data protection lock, ignoring for: U1"), 1u);
    EXPECT_EQ(requests(kEveryAccount), 0);
    world.monitor.simulateUnlockForTesting();
    EXPECT_FALSE(account->hasPendingDependantCheck());
    EXPECT_EQ(log.count(kHandles), 1u);
    EXPECT_EQ(log.count(kDependents), 1u);

    world.monitor.setUnderFirstDataProtectionLockForTesting(true);
    emailConfirmed("D:42", "me@orvale.example", Value(5051));
    EXPECT_TRUE(account->hasPendingHandlesCheck());
    account->deactivateRegistration();
}

// The guard comes first: a local or ad-hoc account, or one whose registration went off, only
// warns.
TEST_F(AccountPushesTest, LocalAdHocAndInactiveAccountsOnlyWarn) {
    struct Case {
        std::int64_t type;
        bool active;
        const char* warning;
    };
    SVXRegistrationPushHandler handler(&push);
    for (const Case& c : {Case{SVXAccountTypeLocal, true,
                               "Local account U1, can't call -[SVXDAccount(Registration) handler:"},
                          Case{SVXAccountTypeOrvaleID, false, "Registration is not active on account U1"}}) {
        SCOPED_TRACE(c.warning);
        auto account = registeredAccount(c.type);
        if (!c.active)
            account->deactivateRegistration();
        log.clear();
        account->handlerProfileDeviceUpdated(handler, "D:42", std::nullopt, std::nullopt);
        account->handlerProfileHandlesUpdated(handler, "D:42", std::nullopt);
        account->handlerProfileEmailConfirmed(handler, "D:42", "me@orvale.example", Value(5033));
        EXPECT_EQ(log.count(c.warning), 6u);  // the registration log and the warning log
        EXPECT_FALSE(log.contains("Received"));
        EXPECT_FALSE(log.contains("Re-identifying"));
        EXPECT_EQ(requests(kEveryAccount), 0);
        account->deactivateRegistration();
    }

    // An ad-hoc account rides on its primary's registration and refuses the pushes itself.
    auto primary = registeredAccount();
    auto adHoc = SVXDAccount::createAdHocAccountWithLoginID("me@orvale.example",
                                                            accounttest::makeService("com.orvale.sms"), "A1",
                                                            SVXAccountTypeOrvaleID, {}, "U1", env);
    ASSERT_TRUE(adHoc);
    adHoc->activateRegistration();
    log.clear();
    adHoc->handlerProfileDeviceUpdated(handler, "D:42", std::nullopt, std::nullopt);
    adHoc->handlerProfileHandlesUpdated(handler, "D:42", std::nullopt);
    adHoc->handlerProfileEmailConfirmed(handler, "D:42", "me@orvale.example", Value(5033));
    EXPECT_EQ(log.count("Ad hoc account A1, can't call -[SVXDAccount(Registration) handler:"), 6u);
    EXPECT_FALSE(log.contains("Re-identifying"));
    adHoc->deactivateRegistration();
    primary->deactivateRegistration();
}

}  // namespace
}  // namespace svx
