// The account's registration life cycle on the manual clock: activation and deactivation, the
// waits for set-up, push token and first unlock, the guards and what reaches the controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kAuthToken = "secret-auth-token-7f3a";

// Stands in for the profile server: records the records it is asked to authenticate.
class RecordingProfileCenter : public SVXOrvaleIDRegistrationCenter {
  public:
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> authenticated;
    bool authenticateRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration, bool) override {
        authenticated.push_back(registration);
        return true;
    }
};

class AccountLifeCycleTest : public ::testing::Test {
  protected:
    AccountLifeCycleTest() {
        world.device.smsIdentification = true;
        env->monitor = &world.monitor;
        env->device = &world.device;
        env->pushHandler = &push;
        env->idCenter = &profile;
        env->velkorManager = &world.velkor;
        env->services = {service};
        platform::Preferences::setSharedForTesting(preferences);
    }
    ~AccountLifeCycleTest() override {
        platform::Preferences::setSharedForTesting(nullptr);
        // No log line of these tests carries a secret.
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find(kAuthToken), std::string::npos) << record.message;
    }

    // An account on the messaging service with a record of `type` (0 phone number, 1 Orvale ID)
    // and `status`, not yet active.
    std::shared_ptr<SVXDAccount> account(std::int64_t type = 1, std::int64_t status = 0,
                                         const char* id = "U1") {
        auto a = SVXDAccount::createWithLoginID(type == 0 ? "+15550100" : "a@example.com", service, id, type,
                                                {}, env);
        EXPECT_TRUE(a);
        env->hold(a);
        auto record = world.record(type);
        record->setServiceType(service->identifier());
        record->setMainID(type == 0 ? "+15550100" : "a@example.com");
        record->setRegistrationStatus(status);
        a->setRegistration(record);
        return a;
    }
    long requests(const std::string& request) const {
        return std::count(env->registryRequests.begin(), env->registryRequests.end(), request);
    }
    long topicUpdates() const { return requests("updateTopics"); }
    void giveToken() {
        push.setPushToken(Value::Data{0xAB, 0xCD});
        dispatcher.runUntilIdle();
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    testing::RecordWorld world;
    platform::PushHandler push;
    RecordingProfileCenter profile;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<SVXDService> service = accounttest::makeService("com.orvale.tesmor");
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
};

// Not set up yet: every register waits on one 60 s timer, whose firing registers once more.
TEST_F(AccountLifeCycleTest, RegistersBeforeSetUpLeaveOneRestoreTimerThatRetriesAfterSixtySeconds) {
    world.monitor.setSetupForTesting(false);
    auto a = account();
    a->activateRegistration();  // nothing to register yet: no request
    a->registerAccount();
    const platform::Timer* timer = a->restoreTimer();
    ASSERT_TRUE(timer);
    a->registerAccount();
    EXPECT_EQ(a->restoreTimer(), timer);
    EXPECT_EQ(timer->options().name, "com.orvale.sorvexd-backup-check");
    EXPECT_EQ(timer->interval(), 60.0);
    EXPECT_FALSE(timer->repeats());
    EXPECT_FALSE(timer->options().wakesDevice);
    EXPECT_EQ(a->registration()->registrationStatus(), kSVXDRegistrationStatusWaitingForRestore);
    EXPECT_EQ(log.count("Asked to register, but haven't completed upgrade/restore, current state: NO"), 2u);

    dispatcher.advance(59);
    EXPECT_EQ(log.count("Retrying registration, to check for backup state"), 0u);
    dispatcher.advance(1);
    EXPECT_EQ(log.count("Retrying registration, to check for backup state"), 1u);
    EXPECT_TRUE(a->restoreTimer());  // still not set up: waits again

    world.monitor.setSetupForTesting(true);
    dispatcher.advance(60);
    EXPECT_EQ(log.count("Retrying registration, to check for backup state"), 2u);
    EXPECT_FALSE(a->restoreTimer());
    EXPECT_TRUE(log.contains("Asked to register, but haven't received push token yet"));
    dispatcher.advance(600);
    EXPECT_EQ(log.count("Retrying registration, to check for backup state"), 2u);
}

// Without a push token the record waits; only an unregistered one shows that it does.
TEST_F(AccountLifeCycleTest, WithoutAPushTokenOnlyAnUnregisteredRecordBecomesWaitingForPushToken) {
    struct Case {
        std::int64_t status;
        std::int64_t after;
    };
    for (const Case c :
         {Case{kSVXDRegistrationStatusUnregistered, kSVXDRegistrationStatusWaitingForPushToken},
          Case{kSVXDRegistrationStatusWaitingForAuthenticationResponse,
               kSVXDRegistrationStatusWaitingForAuthenticationResponse}}) {
        SCOPED_TRACE(c.status);
        auto a = account(1, c.status);
        a->activateRegistration();
        a->registerAccount();
        EXPECT_EQ(a->registration()->registrationStatus(), c.after);
        EXPECT_FALSE(a->registration()->hasPushToken());
        EXPECT_FALSE(a->hasPendingReRegister());
        a->deactivateRegistration();
    }
}

// The wait for a token is asked on every deferral pass; it is logged once until the token changes.
TEST_F(AccountLifeCycleTest, TheWaitForAPushTokenIsLoggedOnceUntilTheTokenChanges) {
    auto a = account();
    a->activateRegistration();
    const char* line = "Asked to register, but haven't received push token yet, waiting...";
    for (int pass = 0; pass < 3; ++pass)
        a->registerAccount();
    EXPECT_EQ(log.count(line), 1u);
    push.setPushToken(Value::Data{0xAB, 0xCD});
    dispatcher.runUntilIdle();
    push.setPushToken(std::nullopt);
    dispatcher.runUntilIdle();
    a->registerAccount();
    a->registerAccount();
    EXPECT_EQ(log.count(line), 2u);

    // The same for authentication; the token the record kept shows only its size.
    a->registration()->setPushToken(Value::Data(32, 0x5A));
    const char* authLine = "Asked to authenticate, but haven't received push token yet, waiting...";
    for (int pass = 0; pass < 3; ++pass)
        a->authenticateAccount();
    EXPECT_EQ(log.count(authLine), 1u);
    EXPECT_TRUE(log.contains("<32 bytes>"));
    EXPECT_FALSE(log.contains("5a5a5a5a"));
    a->deactivateRegistration();
}

// With the token the record is prepared for the controller: token, service, no migration.
TEST_F(AccountLifeCycleTest, WithATokenTheRecordTakesItAndTheServiceBeforeItIsHandedOn) {
    giveToken();
    auto a = account();
    // A record with another token than the device's is rebuilt on activation: this one is the
    // device's, kept, and prepared.
    a->registration()->setPushToken(Value::Data{0xAB, 0xCD});
    a->registration()->setNeedsMigration(true);
    a->registration()->setVettedEmails(std::vector<std::string>{"a@example.com"});
    a->activateRegistration();
    EXPECT_TRUE(log.contains("****** Forcing Registration, needs migration ******"));
    const auto& record = *a->registration();
    EXPECT_EQ(record.pushToken(), (Value::Data{0xAB, 0xCD}));
    EXPECT_FALSE(record.needsMigration());
    EXPECT_FALSE(record.vettedEmails());
    ASSERT_TRUE(record.userInfo());
    EXPECT_EQ(*record.userInfo(), (Value::Dict{{"service", Value("com.orvale.tesmor")}}));
}

// Under the first lock after boot requests wait as pending flags, and change nothing else.
TEST_F(AccountLifeCycleTest, RequestsUnderTheFirstLockLeavePendingFlags) {
    giveToken();
    auto a = account();
    a->activateRegistration();
    a->registration()->setRegistrationCert(Value::Data{1, 2});
    world.monitor.setUnderFirstDataProtectionLockForTesting(true);

    a->reIdentify();
    EXPECT_TRUE(a->hasPendingReIdentify());
    EXPECT_FALSE(a->hasPendingReRegister());
    EXPECT_TRUE(a->registration()->hasRegistrationCert());
    a->reregister();
    EXPECT_TRUE(a->hasPendingReRegister());
    EXPECT_EQ(log.count("Device is still under first data protection lock, deferring request"), 2u);

    // An account without a record registers as it activates; that waits too. Its new record has
    // something to register: a validated region and an e-mail.
    auto b = SVXDAccount::createWithLoginID(
        "b@example.com", service, "U2", 1,
        {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{accounttest::aliasEntry("b@example.com")})},
         {kSVXServiceDefaultsProfileKey,
          Value(Value::Dict{{kSVXServiceDefaultsProfileValdationStatusKey, Value(3)},
                            {kSVXServiceDefaultsProfileRegionIDKey, Value("R:1")},
                            {kSVXServiceDefaultsProfileBaseNumberKey, Value("+15550100")}})}},
        env);
    b->activateRegistration();
    EXPECT_TRUE(b->hasPendingReRegister());
    EXPECT_FALSE(b->hasPendingReIdentify());

    a->deactivateRegistration();
    EXPECT_FALSE(a->hasPendingReIdentify() || a->hasPendingReRegister());
}

// Re-identifying unlocked drops what identifies the device, the auth token with it.
TEST_F(AccountLifeCycleTest, ReIdentifyingDropsTheCertificatesAddressesAndToken) {
    auto a = account(1, kSVXDRegistrationStatusRegistered);
    a->activateRegistration();
    auto record = a->registration();
    record->setRegistrationCert(Value::Data{1, 2});
    record->setUris(std::vector<std::string>{"mailto:a@example.com"});
    record->setAuthenticationToken(kAuthToken);
    ASSERT_EQ(record->authenticationToken(), kAuthToken);

    a->reIdentify();
    EXPECT_TRUE(log.contains("  ** Re-identifying from beginning **"));
    EXPECT_FALSE(record->hasRegistrationCert());
    EXPECT_FALSE(record->hasUris());
    EXPECT_EQ(record->authenticationToken(), std::nullopt);
    EXPECT_EQ(record->mainID(), "a@example.com");  // only a phone number's main ID goes
    EXPECT_FALSE(a->hasPendingReIdentify());
}

// The guards, in each operation's order, with the operation's full name.
TEST_F(AccountLifeCycleTest, GuardsRefuseForwardOrPassEachOperation) {
    auto primary = account(1, 0, "P1");
    primary->activateRegistration();
    auto adHoc = SVXDAccount::createAdHocAccountWithLoginID(
        "a@example.com", accounttest::makeService("com.orvale.sms"), "A1", 1, {}, "P1", env);
    auto local = SVXDAccount::createWithLoginID(
        "local@example.com", accounttest::makeService("com.orvale.local"), "L1", 2, {}, env);
    auto inactive = SVXDAccount::createWithLoginID("b@example.com", service, "I1", 1, {}, env);
    ASSERT_TRUE(adHoc && local && inactive);
    adHoc->activateRegistration();
    local->activateRegistration();

    struct Operation {
        const char* name;
        std::function<void(SVXDAccount&)> call;
        bool forwardsAdHoc;
    };
    const std::vector<Operation> operations = {
        {"registerAccount", [](SVXDAccount& x) { x.registerAccount(); }, true},
        {"_reregisterAndReidentify:", [](SVXDAccount& x) { x.reregister(); }, true},
        {"unregisterAccount", [](SVXDAccount& x) { x.unregisterAccount(); }, false},
        {"authenticateAccount", [](SVXDAccount& x) { x.authenticateAccount(); }, false},
        {"deactivateAndPurgeIdentify", [](SVXDAccount& x) { x.deactivateAndPurgeIdentify(); }, false},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        const std::string full = std::string("-[SVXDAccount(Registration) ") + op.name + "]";
        log.clear();
        op.call(*inactive);
        EXPECT_TRUE(log.contains("Registration is not active on account I1, ignoring..."));
        log.clear();
        op.call(*local);
        EXPECT_TRUE(log.contains("Local account L1, can't call " + full + ", ignoring..."));
        log.clear();
        op.call(*adHoc);
        if (op.forwardsAdHoc) {
            EXPECT_TRUE(log.contains(" => Forwarding to Primary: "));
            EXPECT_TRUE(log.contains("UniqueID: P1 "));
        } else {
            EXPECT_TRUE(log.contains("Ad hoc account A1, can't call " + full + ", ignoring..."));
        }
        // Each refusal is a warning as well.
        EXPECT_GE(log.count("ignoring..."), op.forwardsAdHoc ? 0u : 2u);
    }
    // A re-identify of the ad-hoc account re-identifies its primary.
    world.monitor.setUnderFirstDataProtectionLockForTesting(true);
    adHoc->reIdentify();
    EXPECT_TRUE(primary->hasPendingReIdentify());
    EXPECT_FALSE(adHoc->hasPendingReIdentify());
}

// Ad-hoc and local accounts ride on another registration: activation only sets the flag.
TEST_F(AccountLifeCycleTest, ActivatingAnAdHocOrLocalAccountOnlySetsTheFlag) {
    SVXOrvaleRegistrationController controller;
    env->controller = &controller;
    auto primary = account(1, 0, "P1");
    auto adHoc = SVXDAccount::createAdHocAccountWithLoginID(
        "a@example.com", accounttest::makeService("com.orvale.sms"), "A1", 1, {}, "P1", env);
    auto local = SVXDAccount::createWithLoginID(
        "local@example.com", accounttest::makeService("com.orvale.local"), "L1", 2, {}, env);
    for (const auto& a : {adHoc, local}) {
        SCOPED_TRACE(a->uniqueID());
        log.clear();
        a->activateRegistration();
        EXPECT_TRUE(a->isRegistrationActive());
        EXPECT_EQ(a->registrationPushHandler(), nullptr);
        EXPECT_FALSE(log.contains("*** Activating registration"));
        a->deactivateRegistration();
        EXPECT_FALSE(a->isRegistrationActive());
    }
    EXPECT_THAT(controller.listeners(), IsEmpty());
    EXPECT_THAT(world.monitor.listeners(), IsEmpty());
    EXPECT_THAT(env->broadcasts, IsEmpty());
    EXPECT_EQ(topicUpdates(), 0);
}

// Activation joins the listeners, records the bag's server, tells the clients and updates the
// topics; a second activation does nothing; deactivation undoes it all.
TEST_F(AccountLifeCycleTest, ActivationJoinsTellsAndRecordsTheServerAndDeactivationUndoesIt) {
    SVXOrvaleRegistrationController controller;
    env->controller = &controller;
    ASSERT_TRUE(platform::files::writeAtomically(
        *platform::Roots::devicePath(platform::kServerBagDevicePath),
        *platform::plist::encodeBinary(
            Value(Value::Dict{{platform::kServerBagURLKey, Value("https://bag.example.com:8443/bag")}}))));
    ASSERT_TRUE(
        preferences->setValue("ForcePurgeRegistrationData", Value(true), kSVXConferencePreferencesDomain));
    auto a = account();
    a->activateRegistration();
    EXPECT_TRUE(a->isRegistrationActive());
    ASSERT_TRUE(a->registrationPushHandler());
    EXPECT_TRUE(a->registrationPushHandler()->registered());
    EXPECT_EQ(controller.listeners().size(), 1u);
    EXPECT_EQ(world.monitor.listeners().size(), 1u);
    EXPECT_EQ(profile.listeners().size(), 1u);
    ASSERT_TRUE(controller.activeRegistrations());
    EXPECT_THAT(*controller.activeRegistrations(), ElementsAre(a->registration()));
    EXPECT_TRUE(
        log.contains("*** Activating registration: U1   Login: a@example.com   Service: com.orvale.tesmor   "
                     "Type: OrvaleID   Environment: test"));
    EXPECT_EQ(a->accountInfo().at(kSVXServiceDefaultsServerHostKey), Value("bag.example.com"));
    EXPECT_EQ(a->accountInfo().at(kSVXServiceDefaultsServerPortKey), Value(8443));
    EXPECT_TRUE(log.contains("Using server: bag.example.com:8443"));
    EXPECT_TRUE(log.contains("****** Purged velkor data ******"));
    EXPECT_EQ(preferences->copyValue("ForcePurgeRegistrationData", kSVXConferencePreferencesDomain),
              Value(false));
    // Publishing the rebuilt record's status (unregistered) tells the clients of the status change;
    // the register that activation starts and the activation itself refresh the registration.
    ASSERT_EQ(env->broadcasts.size(), 3u);
    for (std::size_t i = 1; i < env->broadcasts.size(); ++i) {
        EXPECT_EQ(env->broadcasts[i].broadcaster, SVXDAccountBroadcaster::RegistrationListeners);
        EXPECT_EQ(env->broadcasts[i].topic, "com.orvale.tesmor.topic");
    }
    EXPECT_THAT(env->sent(),
                ElementsAre("account:registrationStatusInfoChanged:@U1", "refreshRegistrationForAccount:@U1",
                            "refreshRegistrationForAccount:@U1"));
    EXPECT_EQ(topicUpdates(), 2);

    log.clear();
    a->activateRegistration();
    EXPECT_THAT(log.records(), IsEmpty());

    auto record = a->registration();
    a->deactivateRegistration();
    EXPECT_FALSE(a->isRegistrationActive());
    EXPECT_EQ(a->registration(), nullptr);
    EXPECT_EQ(a->registrationPushHandler(), nullptr);
    EXPECT_TRUE(record->isDisabled());
    EXPECT_THAT(controller.listeners(), IsEmpty());
    EXPECT_THAT(world.monitor.listeners(), IsEmpty());
    EXPECT_THAT(profile.listeners(), IsEmpty());
    EXPECT_FALSE(controller.activeRegistrations());
    // Deactivation tells the clients once more.
    EXPECT_THAT(env->sent(),
                ElementsAre("account:registrationStatusInfoChanged:@U1", "refreshRegistrationForAccount:@U1",
                            "refreshRegistrationForAccount:@U1", "refreshRegistrationForAccount:@U1"));
    EXPECT_EQ(topicUpdates(), 3);

    log.clear();
    a->deactivateRegistration();
    EXPECT_THAT(log.records(), IsEmpty());
}

// A record this device cannot register disables the account and leaves registration off.
TEST_F(AccountLifeCycleTest, AnUnsupportedRecordDisablesTheAccount) {
    world.device.smsIdentification = false;
    env->supportsRecords = std::nullopt;  // the device's own answer
    auto a = account(0);
    a->activateRegistration();
    EXPECT_FALSE(a->isRegistrationActive());
    EXPECT_THAT(env->registryRequests, ::testing::Contains("disable:U1"));
    EXPECT_TRUE(log.contains("   ** Failed enabling registration, disabling... **"));
}

// Deactivating a registered account deregisters it; an unregistered one is only forgotten.
TEST_F(AccountLifeCycleTest, DeactivationDeregistersARegisteredAccountAndForgetsAnUnregisteredOne) {
    SVXOrvaleRegistrationController controller;
    env->controller = &controller;
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered);
        auto a =
            account(0, registered ? kSVXDRegistrationStatusRegistered : kSVXDRegistrationStatusUnregistered);
        if (registered)
            a->registration()->setRegistrationCert(Value::Data{7});
        a->activateRegistration();
        const long idMapUpdates = requests("updateDeviceIDMap");
        log.clear();
        a->deactivateRegistration();
        EXPECT_EQ(log.contains("*** simply marking account as unregistered"), registered);
        EXPECT_EQ(log.contains("Request to unregister: "), registered);
        EXPECT_EQ(log.contains("*** removing registration from velkor"), !registered);
        EXPECT_EQ(requests("updateDeviceIDMap") - idMapUpdates, registered ? 1 : 0);
        EXPECT_TRUE(log.contains("  Stop Registration Agent for: "));
    }
}

// Authentication is for Orvale-ID records with a push token; it goes to the profile center.
TEST_F(AccountLifeCycleTest, AuthenticationGoesToTheProfileCenterOnlyForAnOrvaleIDRecordWithAToken) {
    auto phone = account(0, 0, "U0");
    phone->activateRegistration();
    giveToken();
    phone->authenticateAccount();
    EXPECT_TRUE(log.contains("*** Not authenticating SMS account"));

    push.setPushToken(std::nullopt);
    dispatcher.runUntilIdle();
    auto a = account(1, kSVXDRegistrationStatusAuthenticated);
    a->activateRegistration();
    a->authenticateAccount();
    EXPECT_TRUE(log.contains("Asked to authenticate, but haven't received push token yet"));
    EXPECT_THAT(profile.authenticated, IsEmpty());

    giveToken();
    a->authenticateAccount();
    ASSERT_THAT(profile.authenticated, ElementsAre(a->registration()));
    EXPECT_EQ(a->registration()->registrationStatus(), kSVXDRegistrationStatusAuthenticating);
    EXPECT_TRUE(a->registration()->runningSimpleAuthentication());
    EXPECT_FALSE(a->hasPendingAuthenticate());  // nothing is deferred
}

// An Orvale-ID record carried over from an older form takes its e-mail, aliases and validated
// region from the account before it registers, once.
TEST_F(AccountLifeCycleTest, AMigratingOrvaleIDRecordTakesItsAliasesAndValidatedRegionFromTheAccount) {
    auto a = account();
    a->writeAccountDefaults(
        {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{accounttest::aliasEntry("a@example.com"),
                                                            accounttest::aliasEntry("b@example.com", 0)})},
         {kSVXServiceDefaultsProfileKey,
          Value(Value::Dict{
              {kSVXServiceDefaultsProfileValdationStatusKey, Value(3)},
              {kSVXServiceDefaultsProfileRegionIDKey, Value("R:1")},
              {kSVXServiceDefaultsProfileBaseNumberKey, Value("+15550100")},
              {kSVXServiceDefaultsProfileServerContextKey, Value(Value::Dict{{"k", Value("v")}})}})}},
        true);
    // An older form of the record comes after activation: activation would rebuild a record
    // without the account's e-mail instead of keeping it.
    a->activateRegistration();
    auto record = a->registration();
    ASSERT_TRUE(record);
    record->setMainID(std::nullopt);
    record->setMigrationContext(Value("older form"));
    a->registerAccount();

    EXPECT_TRUE(log.contains("Migrating Orvale ID based registration info: "));
    EXPECT_TRUE(log.contains("We have a profile, and it's validated!"));
    EXPECT_EQ(record->email(), "a@example.com");
    EXPECT_THAT(record->candidateEmails(), ::testing::IsSupersetOf({"a@example.com", "b@example.com"}));
    EXPECT_EQ(record->regionID(), "R:1");
    EXPECT_EQ(record->regionBasePhoneNumber(), "+15550100");
    EXPECT_EQ(record->regionServerContext(), (Value::Dict{{"k", Value("v")}}));
    EXPECT_FALSE(record->migrationContext());

    log.clear();
    a->registerAccount();
    EXPECT_FALSE(log.contains("Migrating Orvale ID based registration info: "));
}

}  // namespace
}  // namespace svx
