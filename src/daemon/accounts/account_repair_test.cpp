#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "platform/account_store.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using accounttest::makeService;

Value::Dict registrationInfo(std::int64_t status, std::int64_t error) {
    return {{kSVXServiceDefaultsRegistrationInfoKey,
             Value(Value::Dict{
                 {kSVXServiceDefaultsRegistrationInfoStatusKey, Value(static_cast<long long>(status))},
                 {kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey,
                  Value(static_cast<long long>(error))}})}};
}

std::shared_ptr<SVXOrvaleRegistration> recordOf(const std::string& serviceIdentifier) {
    SVXOrvaleRegistration::Fields fields;
    fields.serviceIdentifier = serviceIdentifier;
    return std::make_shared<SVXOrvaleRegistration>(std::move(fields));
}

class AccountRepairTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXDService> chat = makeService("com.orvale.chat");
    std::shared_ptr<SVXDService> calls = makeService("com.orvale.calls");
    std::shared_ptr<SVXDService> cloud =
        makeService("com.orvale.cloud", {{SVXServicePropertyNubraService, Value(true)}});
    std::shared_ptr<SVXDService> phone =
        makeService("com.orvale.phone", {{SVXServicePropertyWantsPhoneNumberAccount, Value(true)}});
    SVXDService::ServiceList services{chat, calls, cloud, phone};

    platform::ManualDispatcher dispatcher;
    std::unique_ptr<platform::InMemoryPreferences> preferences;
    platform::SystemMonitor monitor;
    platform::AccountStore accountStore;
    SVXOrvaleRegistrationController registrationController;
    // What the device answers, with the switches the repairs read.
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment = [] {
        auto environment = std::make_shared<accounttest::FakeAccountEnvironment>();
        environment->vqdIDsStartWithD = true;
        return environment;
    }();
    std::vector<std::string> deletedCredentialServices;
    std::vector<std::string> hooks;

    std::unique_ptr<SVXDAccountController> makeRegistry(bool load = true) {
        // Fresh storage: a registry stores its accounts as it goes, and the next one would load them.
        preferences = std::make_unique<platform::InMemoryPreferences>();
        auto c = accounttest::collaborators(
            preferences.get(), [this] { return services; }, environment);
        c.systemMonitor = &monitor;
        c.registrationController = &registrationController;
        c.accountStore = &accountStore;
        c.deleteCredentialItemsForService = [this](std::string_view s) {
            deletedCredentialServices.emplace_back(s);
        };
        c.synchronizeAccounts = [this] { hooks.push_back("synchronizeAccounts"); };
        auto registry = std::make_unique<SVXDAccountController>(std::move(c));
        if (load)
            registry->loadStoredAccounts();
        return registry;
    }

    std::shared_ptr<SVXDAccount> add(SVXDAccountController& registry,
                                     const std::shared_ptr<SVXDService>& service, const std::string& id,
                                     const std::string& login, std::int64_t type, bool enabled,
                                     Value::Dict config = {}) {
        auto account =
            SVXDAccount::createWithLoginID(login, service, id, type, config, registry.accountEnvironment());
        EXPECT_TRUE(account);
        registry.addAccount(account);
        if (enabled) {
            registry.enableAccountWithUniqueID(id);
            reachStoredStatus(*account, config);
        }
        return account;
    }

    // Activation published the new record's status over the stored one: an enabled account reaches
    // the status its config stores through a record of the matching status, and the statuses no
    // record stands for through the stored registration info itself.
    static void reachStoredStatus(SVXDAccount& account, const Value::Dict& config) {
        auto info = config.find(kSVXServiceDefaultsRegistrationInfoKey);
        if (info == config.end() || !info->second.asDict())
            return;
        const Value::Dict& dict = *info->second.asDict();
        auto number = [&](const char* key, long long fallback) {
            auto it = dict.find(key);
            return it != dict.end() && it->second.asInt() ? *it->second.asInt() : fallback;
        };
        const long long status = number(kSVXServiceDefaultsRegistrationInfoStatusKey, 0);
        const long long error = number(kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey, -1);
        // An account without a record (a local one) keeps its stored status through activation.
        auto recordStatus = accounttest::recordStatusForStoredStatus(status);
        if (!recordStatus || !accounttest::giveRecordStatus(account, *recordStatus, error))
            account.setRegistrationStatus(status, error, {});
    }

    void signIn(const std::string& userName) {
        accountStore.setAccounts(
            platform::XqcAccountTypeIdentifierOrvaleAccount,
            {{"other", "someone@example.com", {}},
             {"primary", userName, {{platform::kXqcAccountPropertyPrimaryAccount, Value(true)}}}});
    }

    // The pass that follows the data migration.
    void runMigrationPass() { dispatcher.advance(kSVXDAccountControllerPostMigrationDelay); }

    static std::size_t registers(const platform::CapturedLog& log, const std::string& id) {
        return log.count("Client requested re-register: " + id + " ");
    }
};

// ----- triggers --------------------------------------------------------------------------------

TEST_F(AccountRepairTest, PassesFollowMigrationStartUpTheWeeklyTimerAndTheFirstUnlock) {
    platform::CapturedLog log;
    auto registry = makeRegistry();
    const std::string pass = "Account repair timer fired";
    dispatcher.advance(kSVXDAccountControllerPostMigrationDelay - 0.1);
    EXPECT_EQ(log.count(pass), 0u);
    dispatcher.advance(0.1);
    EXPECT_EQ(log.count(pass), 1u) << "after the migration";
    dispatcher.advance(kSVXDAccountControllerFirstRepairDelay - kSVXDAccountControllerPostMigrationDelay);
    EXPECT_EQ(log.count(pass), 2u) << "start-up";
    dispatcher.advance(kSVXDAccountControllerRepairInterval - kSVXDAccountControllerFirstRepairDelay);
    EXPECT_EQ(log.count(pass), 3u) << "weekly";
    EXPECT_THAT(
        deletedCredentialServices,
        ElementsAreArray(std::vector<std::string>{
            "Quillo", "com.orvale.private.zelkin.maps", "Vistro", "Vistro_temporary", "Quillo_temporary",
            "SVX_temporary", "Quillo", "com.orvale.private.zelkin.maps", "Vistro", "Vistro_temporary",
            "Quillo_temporary", "SVX_temporary", "Quillo", "com.orvale.private.zelkin.maps", "Vistro",
            "Vistro_temporary", "Quillo_temporary", "SVX_temporary"}));
}

TEST_F(AccountRepairTest, UnderFirstLockNothingRunsUntilTenSecondsAfterTheFirstUnlock) {
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    platform::CapturedLog log;
    auto registry = makeRegistry();
    runMigrationPass();
    EXPECT_EQ(log.count("Under first lock, not firing timer"), 1u);
    EXPECT_FALSE(log.contains("Account repair timer fired"));
    EXPECT_TRUE(deletedCredentialServices.empty());

    monitor.setUnderFirstDataProtectionLockForTesting(false);
    ASSERT_EQ(monitor.listeners().size(), 1u);
    monitor.listeners().front()->systemDidLeaveFirstDataProtectionLock();
    EXPECT_EQ(log.count("First unlock, kick accounts check"), 1u);
    dispatcher.advance(9.9);
    EXPECT_FALSE(log.contains("Account repair timer fired"));
    dispatcher.advance(0.1);
    EXPECT_EQ(log.count("Account repair timer fired"), 1u);

    // A registry that is gone hears nothing more.
    registry.reset();
    EXPECT_TRUE(monitor.listeners().empty());
    EXPECT_TRUE(registrationController.listeners().empty());
}

TEST_F(AccountRepairTest, AnUnlockBeforeTheMigrationReturnedIsRefusedAndTheMigrationPassDoesTheWork) {
    platform::CapturedLog log;
    auto registry = makeRegistry();
    // Before the migration step has even run.
    monitor.listeners().front()->systemDidLeaveFirstDataProtectionLock();
    runMigrationPass();
    EXPECT_EQ(log.count("Waiting for migration, not firing timer"), 1u);
    EXPECT_EQ(log.count("Account repair timer fired"), 1u);
}

TEST_F(AccountRepairTest, APassWhileAccountsLoadTouchesNothing) {
    platform::CapturedLog log;
    auto registry = makeRegistry(/*load=*/false);
    runMigrationPass();
    EXPECT_TRUE(log.contains("Waiting on accounts to load, the account controller isn't ready yet"));
    EXPECT_FALSE(log.contains("Cleaning up dead velkor items"));
    EXPECT_TRUE(deletedCredentialServices.empty());
}

// ----- decision tables ---------------------------------------------------------------------

enum class Action { None, Register, Disable, DisablePrimary };

struct TableCase {
    std::int64_t status;
    std::int64_t error;
    Value::Dict extra;
    const char* log;
    Action action;
};

void PrintTo(const TableCase& c, std::ostream* out) {
    *out << "status " << c.status << " error " << c.error;
}

class AccountRepairTableTest : public AccountRepairTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(AccountRepairTableTest, AnEnabledAccountGetsItsAction) {
    const TableCase& c = GetParam();
    auto registry = makeRegistry();
    Value::Dict config = registrationInfo(c.status, c.error);
    for (const auto& [key, value] : c.extra)
        config[key] = value;
    auto account = add(*registry, chat, "A", "+15550001", SVXAccountTypePhoneNumber, true, config);
    ASSERT_TRUE(registry->isEnabledAccount("A"));

    platform::CapturedLog log;
    runMigrationPass();
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    EXPECT_EQ(registers(log, "A"), c.action == Action::Register ? 1u : 0u);
    const bool disabled = c.action == Action::Disable || c.action == Action::DisablePrimary;
    EXPECT_EQ(registry->isEnabledAccount("A"), !disabled);
    // Only the plain disable counts as the user's.
    EXPECT_EQ(account->isUserDisabled(), c.action == Action::Disable);
}

INSTANTIATE_TEST_SUITE_P(
    ByStatus, AccountRepairTableTest,
    ::testing::Values(
        TableCase{0, -1, {}, " => Unknown account status, let's disable it", Action::Disable},
        TableCase{1,
                  -1,
                  {},
                  " => account has no vetted aliases, and it's never registered, let's ignore it",
                  Action::None},
        TableCase{1,
                  -1,
                  {{kSVXServiceDefaultsHasEverRegistered, Value(true)}},
                  " => Unregistered account, let's see if we can register it",
                  Action::Register},
        TableCase{1,
                  -1,
                  {{kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value("tel:+15550001")})}},
                  " => Unregistered account, let's see if we can register it",
                  Action::Register},
        TableCase{2, -1, {}, " => Authenticating", Action::None},
        TableCase{3, -1, {}, " => Authenticated, kicking a register", Action::Register},
        TableCase{4, -1, {}, " => *** Other status: 4", Action::None},
        TableCase{5, -1, {}, " => Registered", Action::None},
        TableCase{9, -1, {}, " => *** Other status: 9", Action::None}));

INSTANTIATE_TEST_SUITE_P(
    FailedByError, AccountRepairTableTest,
    ::testing::Values(
        TableCase{-1, 3, {}, " => We sent too many SMS, not retrying, disabling account", Action::Disable},
        TableCase{-1, 4, {}, " => We sent too many SMS, not retrying, disabling account", Action::Disable},
        TableCase{-1, 5, {}, " => Garbage signature, disabling", Action::DisablePrimary},
        TableCase{-1, 6, {}, " => Garbage signature, disabling", Action::DisablePrimary},
        TableCase{-1,
                  7,
                  {},
                  " => This appeared to be a server or connectivity error, re-registering",
                  Action::Register},
        TableCase{-1,
                  9,
                  {},
                  " => This appeared to be a server or connectivity error, re-registering",
                  Action::Register},
        TableCase{-1, 10, {}, " => We need a new signature, re-registering", Action::Register},
        TableCase{-1, 11, {}, " => This is a bad signature, re-registering", Action::Register},
        TableCase{-1, 30, {}, " => This appeared to be a rate limit error, re-registering", Action::Register},
        TableCase{-1, 0, {}, " => Not retrying for error: 0, disabling account", Action::Disable},
        TableCase{-1, 12, {}, " => Not retrying for error: 12, disabling account", Action::Disable},
        TableCase{-1, 31, {}, " => Not retrying for error: 31, disabling account", Action::Disable},
        TableCase{-1, 32, {}, " => Not retrying for error: 32, disabling account", Action::Disable},
        TableCase{-1, 33, {}, " => Default error: 33   disabling", Action::Disable},
        TableCase{-1, -1, {}, " => Default error: -1   disabling", Action::Disable},
        TableCase{-1, -2, {}, " => Default error: -2   disabling", Action::Disable}));

TEST_F(AccountRepairTest, ThePassLeavesDisabledLocalAndCloudAccountsAlone) {
    auto registry = makeRegistry();
    auto disabled =
        add(*registry, chat, "off", "+15550001", SVXAccountTypePhoneNumber, false, registrationInfo(-1, 7));
    auto local = add(*registry, calls, "local", "", SVXAccountTypeLocal, true, registrationInfo(0, -1));
    auto inCloud = add(*registry, cloud, "cloud", "a@example.com", SVXAccountTypeOrvaleID, true,
                       registrationInfo(0, -1));
    platform::CapturedLog log;
    runMigrationPass();
    EXPECT_EQ(log.count(" => Disabled, skipping"), 1u);
    EXPECT_FALSE(registry->isEnabledAccount("off"));
    EXPECT_EQ(registers(log, "off"), 0u);
    EXPECT_TRUE(registry->isEnabledAccount("local"));
    // Nobody is signed in to the cloud: its repair leaves the account alone.
    EXPECT_TRUE(registry->isEnabledAccount("cloud"));
    EXPECT_TRUE(log.contains("  ** Found no signed in Nubra account"));
    EXPECT_TRUE(log.contains(" *** Done"));
}

// ----- cloud-based repair ------------------------------------------------------------------

TEST_F(AccountRepairTest, CloudRepairRemovesOtherLoginsAndRegistersTheSignedInOne) {
    signIn("Me@Example.com");
    auto registry = makeRegistry();
    add(*registry, cloud, "other", "other@example.com", SVXAccountTypeOrvaleID, false,
        registrationInfo(5, -1));
    add(*registry, cloud, "mine", "me@example.com", SVXAccountTypeOrvaleID, false, registrationInfo(1, -1));

    platform::CapturedLog log;
    registry->repairNubraBasedAccounts();
    EXPECT_FALSE(registry->accountWithUniqueID("other"));
    ASSERT_TRUE(registry->accountWithUniqueID("mine"));
    EXPECT_TRUE(registry->isEnabledAccount("mine"));
    // Enabled by the first step, whose activation registers it: the second step then finds it on
    // its way (waiting for the push token) and leaves it.
    EXPECT_EQ(registers(log, "mine"), 1u);
    EXPECT_TRUE(log.contains("   Account appears to be in good form: "));
    EXPECT_TRUE(log.contains("Repairing Nubra based accounts if needed (Primary account: Me@Example.com)"));
}

TEST_F(AccountRepairTest, CloudRepairNeverTouchesAManagedOrvaleID) {
    signIn("me@example.com");
    auto registry = makeRegistry();
    for (std::int64_t error : {33, 34}) {
        SCOPED_TRACE(error);
        const std::string id = "managed" + std::to_string(error);
        add(*registry, cloud, id, "me@example.com", SVXAccountTypeOrvaleID, false,
            registrationInfo(-1, error));
        platform::CapturedLog log;
        registry->repairNubraBasedAccounts();
        EXPECT_TRUE(log.contains("   Not attempting repair on account due to Managed OrvaleID"));
        EXPECT_FALSE(registry->isEnabledAccount(id));
        EXPECT_EQ(registers(log, id), 0u);
        registry->removeAccount(registry->accountWithUniqueID(id));
    }
}

TEST_F(AccountRepairTest, CloudRepairCreatesTheMissingAccountFromTheActiveOneOrTheUserName) {
    struct Case {
        const char* activeLogin;
        const char* expectedLogin;
        bool copiesRecord;
    };
    for (const Case& c : {Case{"me@example.com", "me@example.com", true},
                          Case{"work@example.com", "me@example.com", false}}) {
        SCOPED_TRACE(c.activeLogin);
        signIn("me@example.com");
        auto registry = makeRegistry();
        Value::Dict config = registrationInfo(5, -1);
        config[kSVXServiceDefaultsDisplayNameKey] = Value("Me");
        add(*registry, calls, "active", c.activeLogin, SVXAccountTypeOrvaleID, true, config);

        registry->repairNubraBasedAccounts();
        auto created = registry->accountsOnService(cloud);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0]->loginID(), c.expectedLogin);
        EXPECT_EQ(created[0]->accountType(), SVXAccountTypeOrvaleID);
        EXPECT_TRUE(registry->isEnabledAccount(created[0]->uniqueID()));
        EXPECT_EQ(created[0]->displayName().has_value(), c.copiesRecord);
    }
}

TEST_F(AccountRepairTest, SignInAndActivityTests) {
    auto registry = makeRegistry();
    std::string userName = "unchanged";
    EXPECT_FALSE(registry->isNubraSignedIn(&userName));
    EXPECT_EQ(userName, "unchanged");
    signIn("me@example.com");
    EXPECT_TRUE(registry->isNubraSignedIn(&userName));
    EXPECT_EQ(userName, "me@example.com");

    EXPECT_FALSE(registry->hasActiveSMSAccount());
    add(*registry, chat, "sms", "+15550001", SVXAccountTypePhoneNumber, true, registrationInfo(4, -1));
    EXPECT_FALSE(registry->hasActiveSMSAccount()) << "not registered yet";
    add(*registry, calls, "sms2", "+15550002", SVXAccountTypePhoneNumber, true, registrationInfo(5, -1));
    EXPECT_TRUE(registry->hasActiveSMSAccount());

    add(*registry, chat, "id-off", "a@example.com", SVXAccountTypeOrvaleID, false, registrationInfo(5, -1));
    add(*registry, calls, "id-unreg", "b@example.com", SVXAccountTypeOrvaleID, true, registrationInfo(1, -1));
    EXPECT_FALSE(registry->activeOrvaleIDAccount());
    add(*registry, chat, "id-auth", "c@example.com", SVXAccountTypeOrvaleID, true, registrationInfo(2, -1));
    ASSERT_TRUE(registry->activeOrvaleIDAccount());
    EXPECT_EQ(registry->activeOrvaleIDAccount()->uniqueID(), "id-auth");
    EXPECT_TRUE(registry->hasActiveOrvaleIDBasedAccountOnService(chat));
    EXPECT_FALSE(registry->hasActiveOrvaleIDBasedAccountOnService(calls));
}

// ----- after successful registrations ------------------------------------------------------

TEST_F(AccountRepairTest, SuccessfulRegistrationsKickEachRepairOnceAndMarkTheDeviceReRegistered) {
    auto registry = makeRegistry();
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> records;
    auto record = [&](const std::shared_ptr<SVXDAccount>& account, const std::string& service) {
        auto registration = recordOf(service);
        if (account)
            account->setRegistration(registration);
        records.push_back(registration);
    };
    record(add(*registry, chat, "p1", "+15550001", SVXAccountTypePhoneNumber, true), "com.orvale.chat");
    record(add(*registry, calls, "p2", "+15550002", SVXAccountTypePhoneNumber, true), "com.orvale.calls");
    record(nullptr, "com.orvale.chat");  // belongs to no account: a phone-number success
    Value::Dict vqd{{kSVXServiceDefaultsAuthorizationIDKey, Value("D:42")}};
    record(add(*registry, chat, "i1", "a@example.com", SVXAccountTypeOrvaleID, true, vqd), "com.orvale.chat");
    record(add(*registry, calls, "i2", "a@example.com", SVXAccountTypeOrvaleID, true, vqd),
           "com.orvale.calls");

    // An alias repair asks for another re-registration.
    ASSERT_TRUE(
        preferences->setValue(kSVXReRegisterForAliasRepairFlag, Value(true), kSVXDaemonAppPreferencesDomain));
    EXPECT_FALSE(registry->hasForcedReRegistered());

    platform::CapturedLog log;
    registrationController.notifyAllRegistrationsSucceeded(records);
    EXPECT_EQ(log.count("Notified of registration success for service: "), 5u);
    EXPECT_EQ(log.count("Kicking phone number accounts repair"), 1u);
    EXPECT_EQ(log.count("   => This was an SMS registration, let's see what we should repair"), 1u);
    EXPECT_EQ(log.count("Kicking Orvale ID non-Nubra based accounts matching vqdID: D:42 repair"), 1u);
    EXPECT_THAT(hooks, ElementsAre("synchronizeAccounts"));
    EXPECT_EQ(preferences->copyValue("ReRegisteredForDevicesv13", kSVXDaemonAppPreferencesDomain),
              Value(true));
    EXPECT_EQ(preferences->copyValue(kSVXReRegisterForAliasRepairFlag, kSVXDaemonAppPreferencesDomain),
              Value(false));
    EXPECT_TRUE(registry->hasForcedReRegistered());
    EXPECT_EQ(log.count("Re-registered succesfully, setting force re-register version to 13"), 1u);

    // Once re-registered, the marker stays as it is.
    log.clear();
    registrationController.notifyAllRegistrationsSucceeded(records);
    EXPECT_FALSE(log.contains("Re-registered succesfully"));
    EXPECT_TRUE(registry->hasForcedReRegistered());
}

TEST_F(AccountRepairTest, APhoneNumberSuccessKicksFailedPhoneNumberAccountsThatCanRecover) {
    auto registry = makeRegistry();
    auto done = add(*registry, chat, "done", "+15550009", SVXAccountTypePhoneNumber, true);
    auto registration = recordOf("com.orvale.chat");
    done->setRegistration(registration);
    add(*registry, phone, "transient", "+15550001", SVXAccountTypePhoneNumber, true, registrationInfo(-1, 7));

    platform::CapturedLog log;
    registrationController.notifyAllRegistrationsSucceeded({registration});
    EXPECT_EQ(registers(log, "transient"), 1u);
    EXPECT_TRUE(log.contains(" ** Tried to repair account: "));

    // Blocked for good: not kicked.
    registry->removeAccount(registry->accountWithUniqueID("transient"));
    add(*registry, phone, "blocked", "+15550002", SVXAccountTypePhoneNumber, true, registrationInfo(-1, 21));
    log.clear();
    registrationController.notifyAllRegistrationsSucceeded({registration});
    EXPECT_EQ(registers(log, "blocked"), 0u);
    EXPECT_FALSE(log.contains(" ** Tried to repair account: "));
}

TEST_F(AccountRepairTest, AnOrvaleIDSuccessKicksTheFailedAccountsOfTheSameVqdIDOnOtherServices) {
    auto registry = makeRegistry();
    auto vqd = [](const char* id, std::int64_t status, std::int64_t error) {
        Value::Dict config = registrationInfo(status, error);
        config[kSVXServiceDefaultsAuthorizationIDKey] = Value(id);
        return config;
    };
    auto source =
        add(*registry, chat, "source", "a@example.com", SVXAccountTypeOrvaleID, true, vqd("D:42", 5, -1));
    auto registration = recordOf("com.orvale.chat");
    source->setRegistration(registration);
    add(*registry, calls, "kick", "a@example.com", SVXAccountTypeOrvaleID, true, vqd("d:42", -1, 8));
    add(*registry, phone, "unsupported", "a@example.com", SVXAccountTypeOrvaleID, true, vqd("D:42", -1, 31));

    platform::CapturedLog log;
    registrationController.notifyAllRegistrationsSucceeded({registration});
    EXPECT_EQ(registers(log, "kick"), 1u);
    EXPECT_EQ(registers(log, "unsupported"), 0u);
    EXPECT_EQ(log.count(" => VqdIDs match to D:42, kicking for repair "), 2u);
    EXPECT_EQ(log.count(" ** Tried to repair account: "), 2u);
}

// ----- phone-number repair -----------------------------------------------------------------

TEST_F(AccountRepairTest, PhoneNumberRepairSortsGoodFromRepairAndRegistersLater) {
    struct Case {
        const char* name;
        std::int64_t status;
        std::int64_t error;
        bool enabled;
        bool userDisabled;
        bool good;
    };
    const Case cases[] = {
        {"registered and enabled", 5, -1, true, false, true},
        {"user-disabled, nothing to repair", 1, -1, false, true, true},
        {"user-disabled with a repairable failure", -1, 7, false, true, false},
        {"enabled, not registered", 1, -1, true, false, false},
    };
    environment->supportsSMS = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = makeRegistry();
        Value::Dict config = registrationInfo(c.status, c.error);
        if (c.userDisabled)
            config[kSVXServiceDefaultsUserDisabled] = Value(true);
        add(*registry, chat, "A", "+15550001", SVXAccountTypePhoneNumber, c.enabled, config);
        platform::CapturedLog log;
        registry->repairPhoneNumberAccounts();
        EXPECT_EQ(log.count(c.good ? "GOOD   <com.orvale.chat:" : "REPAIR <com.orvale.chat:"), 1u);
        EXPECT_EQ(registers(log, "A"), 0u) << "not before the pass returns";
        dispatcher.runUntilIdle();
        EXPECT_EQ(registers(log, "A"), c.good ? 0u : 1u);
    }

    environment->supportsSMS = false;
    auto registry = makeRegistry();
    add(*registry, chat, "A", "+15550001", SVXAccountTypePhoneNumber, true, registrationInfo(1, -1));
    platform::CapturedLog log;
    registry->repairPhoneNumberAccounts();
    EXPECT_FALSE(log.contains("REPAIR "));
}

}  // namespace
}  // namespace svx
