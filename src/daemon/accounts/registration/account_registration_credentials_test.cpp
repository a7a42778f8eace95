// What changes underneath an active account: the first unlock's replay, the system's migration,
// restore and backup, a new password or authorization credentials, a new push token and the
// reload-bag push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_svx_registration_center_requests.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "platform/address_format.h"
#include "platform/line_showing_token.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/password_manager.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/registration_metrics.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kAuthToken = "auth-token-SECRET-1";
constexpr const char* kNewToken = "auth-token-SECRET-2";
constexpr const char* kLogin = "Me@Orvale.Example";

// Stands in for the profile server: records the records it is asked to authenticate, with the
// status each had then.
class RecordingProfileCenter : public SVXOrvaleIDRegistrationCenter {
  public:
    std::vector<std::int64_t> statuses;
    bool authenticateRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration, bool) override {
        statuses.push_back(registration->registrationStatus());
        return true;
    }
};

// Stands in for the identity-server center behind the registration controller: records what it
// is asked, with the record.
class RecordingSVXRequests final : public SVXOrvaleSVXRegistrationCenterRequests {
  public:
    std::vector<std::pair<std::string, Registration>> calls;
    bool authenticateRegistration(const Registration& r) override { return note("auth", r); }
    bool sendRegistration(const Registration& r) override { return note("register", r); }
    bool sendDeregistration(const Registration& r) override { return note("deregister", r); }
    bool sendSignatureRecovery(const Registration& r) override { return note("recover", r); }
    bool queryValidatedEmailsForRegistration(const Registration& r, bool) override {
        return note("emails", r);
    }
    void reportSpamWithMessages(const Value::Array& messages, const std::string& uri,
                                const Registration& r) override {
        note("spam " + std::to_string(messages.size()) + " " + uri, r);
    }
    void cancelActionsForRegistrationInfo(const Registration&) override {}
    void addListener(const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>&) override {}
    void removeListener(const SVXOrvaleSVXRegistrationCenterListener*) override {}

  private:
    bool note(std::string call, const Registration& r) {
        calls.emplace_back(std::move(call), r);
        return true;
    }
};

class AccountCredentialsTest : public ::testing::Test {
  protected:
    AccountCredentialsTest() {
        env->monitor = &world.monitor;
        env->device = &world.device;
        env->pushHandler = &push;
        env->velkorManager = &world.velkor;
        env->center = center.get();
        env->idCenter = &profile;
        env->services = {service};
        platform::Preferences::setSharedForTesting(preferences);
        push.setPushToken(kOwnToken);
        dispatcher.runUntilIdle();
    }
    ~AccountCredentialsTest() override {
        dispatcher.runUntilIdle();
        platform::Preferences::setSharedForTesting(nullptr);
        for (const auto& line : log.records())
            EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    }

    // An active account of `type` on a record of that type with `status` (registered: both
    // certificates), profile "D:42".
    std::shared_ptr<SVXDAccount> activeAccount(std::int64_t type = SVXAccountTypeOrvaleID,
                                               std::int64_t status = kSVXDRegistrationStatusRegistered) {
        Value::Dict info{
            {kSVXServiceDefaultsAccountTypeKey, Value(static_cast<long long>(type))},
            {kSVXServiceDefaultsLoginAsKey, Value(type == SVXAccountTypePhoneNumber ? "+15550100" : kLogin)}};
        auto account = SVXDAccount::createWithDictionary(Value(std::move(info)), service, "U1", env);
        EXPECT_TRUE(account);
        env->hold(account);
        account->activateRegistration();
        const bool phone = type == SVXAccountTypePhoneNumber;
        record =
            world.record(phone ? kSVXOrvaleRegistrationTypePhoneNumber : kSVXOrvaleRegistrationTypeVqdID);
        record->setServiceType("Quillo");
        record->setMainID(phone ? "+15550100" : "me@orvale.example");
        record->setProfileID("D:42");
        if (!phone)
            record->setAuthenticationToken(kAuthToken);
        record->setPushToken(kOwnToken);
        record->setSvxUserID(phone ? "tel:+15550100" : "mailto:me@orvale.example");
        record->setUris(std::vector<std::string>{"mailto:me@orvale.example"});
        record->setAuthenticationCert(Value::Data{1, 2, 3});
        record->setRegistrationCert(Value::Data{4, 5, 6});
        record->setRegistrationStatus(status);
        account->setRegistration(record);
        log.clear();
        env->registryRequests.clear();
        return account;
    }
    // Where the first record whose message contains `text` lies in the log; -1 when none does.
    long position(const std::string& text) const {
        const auto records = log.records();
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].message.find(text) != std::string::npos)
                return static_cast<long>(i);
        return -1;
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
    RecordingProfileCenter profile;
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

// ----- the first unlock ------------------------------------------------------------------------

// Leaving the first lock runs the deferred queries first, both whichever was deferred, then one
// re-identification, which stands for a deferred re-register too.
TEST_F(AccountCredentialsTest, TheFirstUnlockReplaysTheQueriesThenOneReidentifyOrReregister) {
    struct Case {
        bool handles;
        bool dependents;
        bool reidentify;
        bool reregister;
    };
    for (const Case c :
         {Case{true, true, true, true}, Case{true, false, false, false}, Case{false, true, false, true},
          Case{false, false, true, false}, Case{false, false, false, false}}) {
        SCOPED_TRACE(::testing::Message() << c.handles << c.dependents << c.reidentify << c.reregister);
        auto account = activeAccount();
        world.monitor.setUnderFirstDataProtectionLockForTesting(true);
        if (c.handles)
            account->updateHandles(true);
        if (c.dependents)
            account->issueDependantCheck();
        if (c.reidentify)
            account->reIdentify();
        if (c.reregister)
            account->reregister();
        ASSERT_EQ(account->hasPendingHandlesCheck(), c.handles);
        ASSERT_EQ(account->hasPendingDependantCheck(), c.dependents);
        log.clear();

        world.monitor.simulateUnlockForTesting();
        EXPECT_EQ(position("System did leave first unlock, checking pending items"), 0);
        const bool queries = c.handles || c.dependents;
        EXPECT_EQ(log.count("   We had a pending handle request, kicking off"), c.handles ? 1u : 0u);
        EXPECT_EQ(log.count("   We had a dependent reg request, kicking off"), c.dependents ? 1u : 0u);
        EXPECT_EQ(log.count(" => Kicking off handle gathering for: U1"), queries ? 1u : 0u);
        EXPECT_EQ(log.count("Issued dependent registration check for account: U1"), queries ? 1u : 0u);
        EXPECT_EQ(log.count("  ** Re-identifying from beginning **"), c.reidentify ? 1u : 0u);
        EXPECT_EQ(log.count("  ** Re-registering **"), !c.reidentify && c.reregister ? 1u : 0u);
        EXPECT_EQ(log.count("   We had a pending re-register request, kicking off"),
                  !c.reidentify && c.reregister ? 1u : 0u);
        if (queries && (c.reidentify || c.reregister)) {
            EXPECT_LT(position("Issued dependent registration check"), position("  ** Re-"));
            EXPECT_LT(position(" => Kicking off handle gathering"),
                      position("Issued dependent registration check"));
        }
        EXPECT_FALSE(account->hasPendingHandlesCheck());
        EXPECT_FALSE(account->hasPendingDependantCheck());
        EXPECT_FALSE(account->hasPendingReIdentify());
        EXPECT_FALSE(account->hasPendingReRegister());
        account->deactivateRegistration();
    }
}

// Migration and restore register again, unless the setup assistant made the account; a backup is
// only noted.
TEST_F(AccountCredentialsTest, MigrationAndRestoreReregisterAnAccountNotMadeDuringSetUp) {
    for (const bool duringSetup : {false, true}) {
        SCOPED_TRACE(duringSetup);
        auto account = activeAccount();
        account->setCreatedDuringSetup(duringSetup);
        world.monitor.simulateDataMigrationFinishedForTesting();
        world.monitor.simulateRestoreStateChangeForTesting(true);
        world.monitor.simulateBackupStartedForTesting();
        EXPECT_EQ(log.count("Migration is complete, checking to see if we should re-register now"), 1u);
        EXPECT_EQ(log.count("System restore state changed: "), 1u);
        EXPECT_EQ(log.count("System started backup: "), 1u);
        EXPECT_EQ(log.count("Account was created during setup assistant, no need to re-register: "),
                  duringSetup ? 2u : 0u);
        EXPECT_EQ(log.count("  ** Re-registering **"), duringSetup ? 0u : 2u);
        account->deactivateRegistration();
    }
}

// ----- credentials from clients ----------------------------------------------------------------

// A new password clears what the old one earned; an authenticated record logs in again, any other
// registers again. A phone number's record has no password.
TEST_F(AccountCredentialsTest, APasswordChangeReauthenticatesAtStatusSixAndReregistersOtherwise) {
    struct Case {
        std::int64_t status;
        bool authenticates;
    };
    for (const Case c :
         {Case{kSVXDRegistrationStatusAuthenticated, true}, Case{kSVXDRegistrationStatusRegistered, false},
          Case{kSVXDRegistrationStatusWaitingForAuthenticationResponse, false}}) {
        SCOPED_TRACE(c.status);
        profile.statuses.clear();
        auto account = activeAccount(SVXAccountTypeOrvaleID, c.status);
        account->passwordUpdated();
        EXPECT_TRUE(log.contains("Client password updated"));
        EXPECT_TRUE(log.contains("Clearing signature, and re-registering"));
        EXPECT_FALSE(record->hasRegistrationCert());
        EXPECT_TRUE(record->uris().empty());
        EXPECT_EQ(log.count("  ** Re-registering **"), c.authenticates ? 0u : 1u);
        if (c.authenticates) {
            EXPECT_EQ(profile.statuses, (std::vector<std::int64_t>{kSVXDRegistrationStatusAuthenticating}));
        } else {
            EXPECT_TRUE(profile.statuses.empty());
            EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusUnregistered);
        }
        account->deactivateRegistration();
    }

    auto phone = activeAccount(SVXAccountTypePhoneNumber);
    phone->passwordUpdated();
    EXPECT_FALSE(log.contains("Client password updated"));
    EXPECT_TRUE(record->hasRegistrationCert());
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusRegistered);
}

// New credentials go to the record, the credential store and the account information; the token
// is never written to a log (the fixture checks every line).
TEST_F(AccountCredentialsTest, NewAuthorizationCredentialsReachTheRecordTheStoreAndTheAccount) {
    auto account = activeAccount();
    account->updateAuthorizationCredentials("D:77", kNewToken);
    EXPECT_TRUE(log.contains("Client updating auth ID: D:77"));
    EXPECT_EQ(record->profileID(), "D:77");
    EXPECT_EQ(record->authenticationToken(), kNewToken);
    EXPECT_EQ(platform::YrxVelkorAuthToken(platform::YrxCanonicalFormForEmail(kLogin)), kNewToken);
    EXPECT_EQ(account->accountInfo().at(kSVXServiceDefaultsAuthorizationIDKey), Value("D:77"));

    // No ID: the account information keeps what it had.
    account->updateAuthorizationCredentials("", kAuthToken);
    EXPECT_EQ(record->profileID(), std::nullopt);
    EXPECT_EQ(account->accountInfo().at(kSVXServiceDefaultsAuthorizationIDKey), Value("D:77"));
    account->deactivateRegistration();

    auto phone = activeAccount(SVXAccountTypePhoneNumber);
    phone->updateAuthorizationCredentials("D:88", kNewToken);
    EXPECT_EQ(record->profileID(), "D:42");
    EXPECT_FALSE(phone->accountInfo().contains(kSVXServiceDefaultsAuthorizationIDKey));
    phone->deactivateRegistration();
}

// ----- the push handler ------------------------------------------------------------------------

// A token the record already has changes nothing; a new one, or a first one, registers again.
TEST_F(AccountCredentialsTest, OnlyANewPushTokenRegistersAgain) {
    auto account = activeAccount();
    SVXRegistrationPushHandler handler(&push);
    account->handlerPushTokenChanged(handler, kOwnToken);
    account->handlerPushTokenChanged(handler, std::nullopt);
    EXPECT_FALSE(log.contains("Informed of push token change"));
    EXPECT_EQ(requests("updateTopics"), 0);
    EXPECT_TRUE(record->authenticationCert());

    push.setPushToken(Value::Data{1, 2, 3});
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("Informed of push token change to: "), 1u);
    EXPECT_EQ(record->pushToken(), (Value::Data{1, 2, 3}));
    EXPECT_FALSE(record->authenticationCert());
    EXPECT_EQ(requests("updateTopics"), 1);
    EXPECT_LT(position("Informed of push token change"), position("Re-register called"));
    account->deactivateRegistration();

    auto fresh = activeAccount();
    auto bare = world.record(kSVXOrvaleRegistrationTypeVqdID);
    fresh->setRegistration(bare);
    fresh->handlerPushTokenChanged(handler, Value::Data{1, 2, 3});
    EXPECT_EQ(log.count("Informed of push token change to: "), 1u);
    EXPECT_EQ(bare->pushToken(), (Value::Data{1, 2, 3}));
    fresh->deactivateRegistration();
}

// A push token is the device's address at the push broker: the line of a change shows the sizes of
// the new and the registered token, and no line shows either token.
TEST_F(AccountCredentialsTest, APushTokenChangeShowsNoToken) {
    Value::Data registered(32);
    Value::Data fresh(32);
    for (std::size_t i = 0; i < registered.size(); ++i) {
        registered[i] = static_cast<std::uint8_t>(0x5C + 37 * i);
        fresh[i] = static_cast<std::uint8_t>(0x3A + 53 * i);
    }
    struct Case {
        const char* name;
        bool recordHasToken;
        const char* line;
    };
    for (const Case& c :
         {Case{"a new token", true,
               "Informed of push token change to: <32 bytes>, reregistering (from: <32 bytes>)"},
          Case{"a first token", false,
               "Informed of push token change to: <32 bytes>, reregistering (from: (null))"}}) {
        SCOPED_TRACE(c.name);
        auto account = activeAccount();
        if (c.recordHasToken)
            record->setPushToken(registered);
        else
            account->setRegistration(world.record(kSVXOrvaleRegistrationTypeVqdID));
        log.clear();
        SVXRegistrationPushHandler handler(&push);
        account->handlerPushTokenChanged(handler, fresh);
        dispatcher.runUntilIdle();
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(platform::lineShowingToken(log, registered), std::nullopt);
        EXPECT_EQ(platform::lineShowingToken(log, fresh), std::nullopt);
        account->deactivateRegistration();
    }
}

// The bag of each service the push names is loaded again; a push that names none reloads every
// bag, the calling bag once for each of its two services.
TEST_F(AccountCredentialsTest, TheReloadBagPushForceLoadsTheBagsOfTheServicesItNames) {
    struct Case {
        std::optional<const char*> service;
        std::size_t messaging;
        std::size_t calling;
    };
    auto account = activeAccount();
    auto messaging = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    auto calling = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::VideoCall);
    for (const Case& c : {Case{"", 1, 2}, Case{std::nullopt, 1, 2}, Case{"com.orvale.tesmor", 1, 0},
                          Case{"Quillo", 1, 0}, Case{"com.orvale.qev", 0, 1},
                          Case{"com.orvale.private.xqc", 0, 1}, Case{"com.orvale.elsewhere", 0, 0}}) {
        SCOPED_TRACE(c.service.value_or("(absent)"));
        const std::size_t messagingBefore = messaging->forcedLoadCount();
        const std::size_t callingBefore = calling->forcedLoadCount();
        log.clear();
        Value::Dict payload{{"c", kSVXRegistrationPushCommandReloadBag}};
        if (c.service)
            payload["s"] = Value(*c.service);
        push.deliverIncomingMessage("t", std::nullopt, Value(std::move(payload)));
        dispatcher.runUntilIdle();
        EXPECT_EQ(log.count("Received reload bag push for: "), 1u);
        EXPECT_EQ(messaging->forcedLoadCount() - messagingBefore, c.messaging);
        EXPECT_EQ(calling->forcedLoadCount() - callingBefore, c.calling);
        EXPECT_EQ(log.count(" => Reloading Quillo bag"), c.messaging);
        EXPECT_EQ(log.count(" => Reloading Vistro bag") + log.count(" => Reloading Vistro Audio bag"),
                  c.calling);
    }
    account->deactivateRegistration();
}

// The forwards hand the account's record on as it is, with no guard: also when registration is
// off, with no record at all.
TEST_F(AccountCredentialsTest, SignatureRecoveryAndSpamReportsGoToTheControllerWithTheRecord) {
    RecordingSVXRequests svx;
    SVXOrvaleRegistrationController controller{{.svxCenter = &svx}};
    env->controller = &controller;
    auto account = activeAccount(SVXAccountTypePhoneNumber);
    svx.calls.clear();
    account->recoverSMSSignature();
    account->reportSpamWithMessages(Value::Array{Value("m1"), Value("m2")}, "tel:+15550111");
    ASSERT_EQ(svx.calls.size(), 2u);
    EXPECT_EQ(svx.calls[0].first, "recover");
    EXPECT_EQ(svx.calls[0].second, record);
    EXPECT_EQ(svx.calls[1].first, "spam 2 tel:+15550111");
    EXPECT_EQ(svx.calls[1].second, record);
    EXPECT_FALSE(log.contains("m1"));  // the messages are the user's

    account->deactivateRegistration();
    svx.calls.clear();
    account->recoverSMSSignature();
    ASSERT_EQ(svx.calls.size(), 1u);
    EXPECT_EQ(svx.calls[0].second, nullptr);
    EXPECT_FALSE(log.contains("Registration is not active"));
    env->controller = nullptr;
}

// Each of these refuses a local account, or one whose registration is off, with its warning.
TEST_F(AccountCredentialsTest, CredentialAndPushChangesRefuseLocalAndInactiveAccounts) {
    SVXRegistrationPushHandler handler(&push);
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local);
        auto account = activeAccount(local ? SVXAccountTypeLocal : SVXAccountTypeOrvaleID);
        if (!local)
            account->deactivateRegistration();
        log.clear();
        account->passwordUpdated();
        account->updateAuthorizationCredentials("D:9", kNewToken);
        account->handlerPushTokenChanged(handler, Value::Data{9});
        account->handlerReloadBag(handler, std::string());
        const char* warning = local ? "Local account U1, can't call -[SVXDAccount(Registration) "
                                    : "Registration is not active on account U1, ignoring...";
        EXPECT_EQ(log.count(warning), 8u);  // the registration log and the warning log
        for (const char* name : {"passwordUpdated]", "updateAuthorizationCredentials:token:]",
                                 "handler:pushTokenChanged:]", "handler:reloadBag:]"})
            EXPECT_EQ(log.contains(name), local) << name;
        EXPECT_EQ(record->profileID(), "D:42");
        EXPECT_TRUE(record->hasRegistrationCert());
        account->deactivateRegistration();
    }
}

}  // namespace
}  // namespace svx
