#include "daemon/accounts/account_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using accounttest::CountingPreferences;
using accounttest::ids;
using accounttest::makeService;
using accounttest::RecordingClients;

Value record(const std::string& login, long long type, Value::Dict extra = {}) {
    return Value(accounttest::accountRecord(login, type, 0, std::move(extra)));
}

class AccountControllerTest : public ::testing::Test {
  protected:
    // Under its first lock, so that no repair pass changes what a test looks at. The device has
    // run before: its key manager made its identities and announced them before the registry
    // exists, so no first-run re-registration falls into a test's window.
    AccountControllerTest() {
        monitor.setUnderFirstDataProtectionLockForTesting(true);
        (void)SVXOrvaleRegistrationKeyManager::sharedInstance().publicObrelleDataToRegister();
        dispatcher.advance(kSVXRegeneratedIdentityAnnouncementDelay + 1.0);
    }

    std::shared_ptr<SVXDService> chat = makeService("com.orvale.tesmor");
    std::shared_ptr<SVXDService> calls = makeService("com.orvale.qev");
    std::shared_ptr<SVXDService> relay =
        makeService("com.orvale.relay", {{SVXServicePropertyAdHocServiceType, Value(2)}});
    SVXDService::ServiceList services{chat, calls, relay};

    std::unique_ptr<SVXDAccountController> makeRegistry() {
        clients = std::make_shared<RecordingClients>();
        auto c = accounttest::collaborators(
            &preferences, [this] { return services; }, environment);
        c.clients = clients;
        c.notificationCenter = &center;
        c.brimmond = &brimmond;
        c.systemMonitor = &monitor;
        c.isCurrentDevicePairedOrPairing = [this] { return paired; };
        c.queueOutgoingMessageDatabaseCleanup = [this] { ++cleanups; };
        c.sendHardDeregister = [this](std::function<void()> completion) {
            events.push_back("deregister");
            pendingDeregister = std::move(completion);
        };
        c.shutdownDaemon = [this] { events.push_back("shutdown"); };
        return std::make_unique<SVXDAccountController>(std::move(c));
    }

    std::vector<std::string> events;
    std::function<void()> pendingDeregister;

    std::shared_ptr<SVXDAccount> newAccount(SVXDAccountController& registry,
                                            const std::shared_ptr<SVXDService>& service,
                                            const std::string& id, const std::string& login,
                                            std::int64_t type) {
        auto account =
            SVXDAccount::createWithLoginID(login, service, id, type, {}, registry.accountEnvironment());
        EXPECT_TRUE(account);
        return account;
    }

    void store(const std::shared_ptr<SVXDService>& service, Value::Dict accounts, Value::Array enabled) {
        accounttest::storeAccounts(preferences, *service, std::move(accounts), std::move(enabled));
    }

    // The credential store (and with it the key manager's identities) of this test alone.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    CountingPreferences preferences;
    platform::NotificationCenter center;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    // Paired, so that the local services' stored accounts are kept; the fixture's primary services
    // are among those that get no local account of their own.
    bool paired = true;
    int cleanups = 0;

    // The writes to the services' domains (the daemon's own flags are not account storage).
    std::map<std::string, int, std::less<>> serviceWrites() const {
        auto out = preferences.writes;
        out.erase(kSVXDaemonAppPreferencesDomain);
        return out;
    }
    std::shared_ptr<RecordingClients> clients;
    // The registration blob holds a phone-number record per service, so activation gives the
    // phone-number accounts the number they are stored with.
    testing::RecordWorld world;
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment = [this] {
        auto made = std::make_shared<accounttest::FakeAccountEnvironment>();
        made->velkorManager = &world.velkor;
        for (const auto& service : {chat, calls})
            accounttest::storePhoneRecord(world, *service, 1);
        return made;
    }();
};

TEST_F(AccountControllerTest, RepairsComeWeeklyAfterMigrationAndAfterConstructionWhenUnlocked) {
    struct Case {
        bool underFirstLock;
        std::vector<std::pair<double, std::size_t>> hitsAt;  // seconds after creation -> hits so far
    };
    const Case cases[] = {
        {false, {{9.9, 0}, {10, 1}, {15, 2}, {kSVXDAccountControllerRepairInterval, 3}}},
        {true, {{10, 1}, {15, 1}, {kSVXDAccountControllerRepairInterval, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.underFirstLock ? "under first lock" : "unlocked since boot");
        monitor.setUnderFirstDataProtectionLockForTesting(c.underFirstLock);
        const double start = dispatcher.monotonicNow();
        auto registry = makeRegistry();
        EXPECT_TRUE(registry->waitingForMigration());
        for (const auto& [at, hits] : c.hitsAt) {
            dispatcher.advance(start + at - dispatcher.monotonicNow());
            EXPECT_EQ(registry->repairTimerHitCount(), hits) << "at " << at << " s";
        }
        EXPECT_FALSE(registry->waitingForMigration());
        registry.reset();
        // A registry that is gone leaves no continuation behind that could reach it.
        dispatcher.advance(2 * kSVXDAccountControllerRepairInterval);
    }
}

TEST_F(AccountControllerTest, PairingStateIsReadAtCreationAndFollowsEachNotice) {
    auto token = brimmond.registerCheck(SVXPairingStateChangedNotification);
    ASSERT_TRUE(token);
    ASSERT_TRUE(brimmond.setState(*token, 1));
    auto registry = makeRegistry();
    EXPECT_EQ(registry->hasPairedDeviceState(), 1u);

    platform::CapturedLog log;
    ASSERT_TRUE(brimmond.setState(*token, 0));
    ASSERT_TRUE(brimmond.post(SVXPairingStateChangedNotification));
    dispatcher.runUntilIdle();
    EXPECT_EQ(registry->hasPairedDeviceState(), 0u);
    EXPECT_EQ(log.count("Has paired device state update from 1 to 0"), 1u);

    // No notice reaches a registry that is gone.
    registry.reset();
    ASSERT_TRUE(brimmond.post(SVXPairingStateChangedNotification));
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("Has paired device state update"), 1u);
}

TEST_F(AccountControllerTest, HardDeregistrationShutsDownOnlyOnceTheDeregistrationIsOver) {
    auto registry = makeRegistry();
    registry->hardDeregister();
    EXPECT_EQ(events, (std::vector<std::string>{"deregister"}));
    ASSERT_TRUE(pendingDeregister);
    pendingDeregister();
    EXPECT_EQ(events, (std::vector<std::string>{"deregister", "shutdown"}));
}

TEST_F(AccountControllerTest, OneEnabledAccountPerServiceAndType) {
    // Two accounts of one service and type only come together from storage: adding one would
    // replace the other.
    store(chat,
          {{"A", record("a@x", SVXAccountTypeOrvaleID)},
           {"B", record("b@x", SVXAccountTypeOrvaleID)},
           {"P", record("+15550100", SVXAccountTypePhoneNumber)}},
          {Value("A"), Value("P")});
    store(calls, {{"C", record("a@x", SVXAccountTypeOrvaleID)}}, {Value("C")});
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    clients->events.clear();

    registry->enableAccountWithUniqueID("B");

    EXPECT_THAT(registry->enabledAccounts(), UnorderedElementsAre("B", "P", "C"));
    EXPECT_THAT(clients->events, ElementsAre("enabled:B", "disabled:A"));
    EXPECT_TRUE(registry->accountWithUniqueID("B")->isRegistrationActive());
    EXPECT_FALSE(registry->accountWithUniqueID("A")->isRegistrationActive());

    // A user's disable marks the account; a second enable of an enabled account changes nothing.
    registry->disableAccountWithUniqueID("B");
    EXPECT_TRUE(registry->accountWithUniqueID("B")->isUserDisabled());
    EXPECT_FALSE(registry->isEnabledAccount("B"));
    registry->enableAccountWithUniqueID("P");
    EXPECT_THAT(clients->events, ElementsAre("enabled:B", "disabled:A", "disabled:B"));

    // The user's mark is a record write, which reaches storage through the registry.
    dispatcher.advance(kSVXDAccountControllerSaveDelay);
    const Value stored = preferences.copyValue(kSVXServiceDefaultsAccounts, chat->preferencesDomain());
    ASSERT_TRUE(stored.asDict() && stored.asDict()->contains("B"));
    const Value& b = stored.asDict()->at("B");
    ASSERT_TRUE(b.asDict() && b.asDict()->contains(kSVXServiceDefaultsUserDisabled));
    EXPECT_EQ(b.asDict()->at(kSVXServiceDefaultsUserDisabled), Value(true));
    EXPECT_EQ(preferences.copyValue(kSVXServiceDefaultsEnabledAccounts, chat->preferencesDomain()),
              Value(Value::Array{Value("P")}));
}

TEST_F(AccountControllerTest, AddingAMatchingAccountReplacesTheOldOneButADuplicateUniqueIDIsRefused) {
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    auto original = newAccount(*registry, chat, "A", "a@x", SVXAccountTypeOrvaleID);
    registry->addAccount(original);

    // Same unique ID, different login: neither replaced nor merged.
    auto sameID = newAccount(*registry, chat, "A", "other@x", SVXAccountTypeOrvaleID);
    registry->addAccount(sameID);
    EXPECT_EQ(registry->accountWithUniqueID("A"), original);
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("A"));

    // Same service, type and login under a new ID: the old account goes first.
    auto successor = newAccount(*registry, chat, "A2", "A@X", SVXAccountTypeOrvaleID);
    registry->addAccount(successor);
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("A2"));
    EXPECT_THAT(clients->events, ElementsAre("added:A", "removed:A", "added:A2"));
    EXPECT_EQ(registry->threadSafeServiceWithAccountUniqueID("A"), nullptr);
    EXPECT_EQ(registry->threadSafeServiceWithAccountUniqueID("A2"), chat);
    EXPECT_THAT(registry->serviceToAccountsMap().at(chat->identifier()), ElementsAre("A2"));
}

TEST_F(AccountControllerTest, ReplacingAnAccountRemovesItsLinkedAccountsFirst) {
    struct Lookup : SVXDServiceLookup {
        SVXDService::ServiceList services;
        std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view id) const override {
            for (const auto& service : services)
                if (service->identifier() == id)
                    return service;
            return nullptr;
        }
        SVXDService::ServiceList allServicesWithAdHocServiceType(std::uint32_t) const override { return {}; }
    };
    auto lookup = std::make_shared<Lookup>();
    auto make = [&](const std::string& identifier, Value::Dict extra) {
        extra[SVXServicePropertyIdentifier] = Value(identifier);
        extra[SVXServicePropertyPushTopic] = Value(identifier + ".topic");
        auto service = SVXDService::create(extra, lookup);
        lookup->services.push_back(service);
        return service;
    };
    auto text =
        make("svc.text", {{SVXServicePropertyLinkedServices, Value(Value::Array{Value("svc.video")})}});
    auto video = make("svc.video", {});
    services = {text, video};
    paired = false;  // these services would get local accounts
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    registry->addAccount(newAccount(*registry, text, "T", "a@x", SVXAccountTypeOrvaleID));
    registry->addAccount(newAccount(*registry, video, "V", "a@x", SVXAccountTypeOrvaleID));
    registry->enableAccountWithUniqueID("V");
    clients->events.clear();

    registry->addAccount(newAccount(*registry, text, "T2", "a@x", SVXAccountTypeOrvaleID));

    EXPECT_THAT(clients->events, ElementsAre("disabled:V", "removed:V", "removed:T", "added:T2"));
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("T2"));
}

TEST_F(AccountControllerTest, AdHocAccountsFollowTheirPrimary) {
    store(chat, {{"P1", record("a@x", SVXAccountTypeOrvaleID)}}, {Value("P1")});
    store(relay,
          {{"H1", record("a@x", SVXAccountTypeOrvaleID,
                         {{kSVXServiceDefaultsPrimaryServiceNameKey, Value(chat->identifier())},
                          {kSVXServiceDefaultsPrimaryAccountKey, Value("P1")}})}},
          {Value("H1")});
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    auto primary = registry->accountWithUniqueID("P1");
    auto adHoc = registry->accountWithUniqueID("H1");
    ASSERT_TRUE(primary && adHoc);
    ASSERT_TRUE(adHoc->isAdHocAccount());
    EXPECT_EQ(registry->primaryAccountForAdHocAccount(adHoc), primary);
    EXPECT_THAT(registry->enabledAccounts(), UnorderedElementsAre("P1", "H1"));
    clients->events.clear();

    registry->disableAccountWithUniqueID("P1");
    EXPECT_THAT(registry->enabledAccounts(), IsEmpty());
    registry->enableAccountWithUniqueID("H1");  // refused: ad-hoc accounts are not enabled directly
    EXPECT_THAT(registry->enabledAccounts(), IsEmpty());
    registry->enableAccountWithUniqueID("P1");
    EXPECT_THAT(registry->enabledAccounts(), UnorderedElementsAre("P1", "H1"));
    registry->removeAccount(adHoc);  // refused as well
    registry->removeAccount(primary);

    EXPECT_THAT(clients->events, ElementsAre("disabled:P1", "disabled:H1", "enabled:P1", "enabled:H1",
                                             "disabled:P1", "removed:P1", "disabled:H1", "removed:H1"));
    EXPECT_THAT(registry->accounts(), IsEmpty());
    EXPECT_EQ(registry->primaryAccountForAdHocAccount(adHoc), nullptr);
}

// Stored records are outside input: two ad-hoc records that name each other as primary are cut
// where the registry, the repair and the registration follow primaries, never followed for ever.
TEST_F(AccountControllerTest, AdHocRecordsNamingEachOtherAsPrimaryAreTreatedAsHavingNone) {
    auto chatRelay = makeService("com.orvale.chatrelay", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    auto callRelay = makeService("com.orvale.callrelay", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    services = {chat, calls, chatRelay, callRelay};
    const auto riding = [](const std::shared_ptr<SVXDService>& on, const char* primary) {
        return Value(
            accounttest::accountRecord("loop@x", SVXAccountTypeOrvaleID, SVXRegistrationStatusUnregistered,
                                       {{kSVXServiceDefaultsPrimaryServiceNameKey, Value(on->identifier())},
                                        {kSVXServiceDefaultsPrimaryAccountKey, Value(primary)}}));
    };
    store(chatRelay, {{"A", riding(callRelay, "B")}}, {Value("A")});
    store(callRelay, {{"B", riding(chatRelay, "A")}}, {Value("B")});
    monitor.setUnderFirstDataProtectionLockForTesting(false);  // so the start-up repair runs
    platform::CapturedLog log;
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    auto a = registry->accountWithUniqueID("A");
    auto b = registry->accountWithUniqueID("B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->primaryAccount(), nullptr);
    EXPECT_EQ(b->primaryAccount(), nullptr);
    EXPECT_EQ(a->primaryRegistration(), nullptr);
    EXPECT_EQ(registry->primaryAccountForAdHocAccount(a), nullptr);
    a->activateRegistration();
    b->activateRegistration();
    a->registerAccount();
    b->registerAccount();
    EXPECT_FALSE(a->hasPendingReRegister() || b->hasPendingReRegister());
    a->updateAccountWithAccountInfo({{kSVXServiceDefaultsDisplayNameKey, Value("loop@x")}});
    registry->enableAccountWithUniqueID("A");
    dispatcher.advance(kSVXDAccountControllerRepairInterval);
    EXPECT_GE(registry->repairTimerHitCount(), 1u);
    EXPECT_EQ(log.count("Ad hoc account A names B as its primary account"), 1u);
    EXPECT_EQ(log.count("Ad hoc account B names A as its primary account"), 1u);
}

TEST_F(AccountControllerTest, ChangesWithinTheDelayAreOneWriteAndANewRegistryReloadsThem) {
    {
        auto registry = makeRegistry();
        registry->storeAccounts();  // refused before the load: it would wipe what is stored
        EXPECT_THAT(serviceWrites(), IsEmpty());
        registry->loadStoredAccounts();
        // Changes one second apart, the last a removal.
        registry->addAccount(newAccount(*registry, chat, "A0", "a@x", SVXAccountTypeOrvaleID));
        dispatcher.advance(1.0);
        registry->addAccount(newAccount(*registry, chat, "A1", "+15550100", SVXAccountTypePhoneNumber));
        dispatcher.advance(1.0);
        registry->addAccount(newAccount(*registry, calls, "A2", "a@x", SVXAccountTypeOrvaleID));
        registry->enableAccountWithUniqueID("A1");
        registry->enableAccountWithUniqueID("A2");
        dispatcher.advance(1.0);
        auto gone = newAccount(*registry, calls, "X", "+15550100", SVXAccountTypePhoneNumber);
        registry->addAccount(gone);
        dispatcher.advance(1.0);
        registry->removeAccount(gone);
        dispatcher.advance(1.0);
        dispatcher.advance(kSVXDAccountControllerSaveDelay - 1.0 - 0.01);
        EXPECT_THAT(serviceWrites(), IsEmpty());
        dispatcher.advance(0.02);
        EXPECT_EQ(preferences.writes[chat->preferencesDomain()], 1);
        dispatcher.advance(60);
        EXPECT_EQ(preferences.writes[chat->preferencesDomain()], 1);
    }

    auto reloaded = makeRegistry();
    EXPECT_THAT(ids(reloaded->accounts()), ElementsAre("A0", "A1", "A2"));
    EXPECT_THAT(reloaded->enabledAccounts(), UnorderedElementsAre("A1", "A2"));
    ASSERT_TRUE(reloaded->accountWithUniqueID("A1"));
    EXPECT_EQ(reloaded->accountWithUniqueID("A1")->loginID(), "+15550100");
    // The load itself tells clients only of the enabling, and schedules no write.
    EXPECT_THAT(clients->events, UnorderedElementsAre("enabled:A1", "enabled:A2"));
    preferences.writes.clear();
    dispatcher.advance(60);
    EXPECT_THAT(serviceWrites(), IsEmpty());
}

TEST_F(AccountControllerTest, StoredRecordsOfTheWrongKindAreSkipped) {
    ASSERT_TRUE(preferences.setMultiple({{kSVXServiceDefaultsAccounts, Value("not a dictionary")},
                                         {kSVXServiceDefaultsEnabledAccounts, Value(7)}},
                                        {}, calls->preferencesDomain()));
    store(chat,
          {{"good", record("a@x", SVXAccountTypeOrvaleID)},
           {"number", Value(42)},
           {"badType", record("b@x", 99)},
           {"wrongLogin", Value(Value::Dict{{kSVXServiceDefaultsLoginAsKey, Value(5)}})}},
          {Value(3), Value("good"), Value("missing")});
    auto registry = makeRegistry();
    EXPECT_THAT(ids(registry->accountsOnService(chat)), ::testing::Contains("good"));
    EXPECT_EQ(registry->accountWithUniqueID("number"), nullptr);
    EXPECT_EQ(registry->accountWithUniqueID("badType"), nullptr);
    EXPECT_THAT(registry->accountsOnService(calls), IsEmpty());
    EXPECT_THAT(registry->enabledAccounts(), ElementsAre("good"));
    // A login of the wrong kind reads as absent; the record is still an account.
    auto wrong = registry->accountWithUniqueID("wrongLogin");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->loginID(), std::nullopt);
}

TEST_F(AccountControllerTest, LegacyDomainIsReadAfterTheServiceDomainAndCleared) {
    auto modern =
        makeService("com.orvale.modern", {{SVXServicePropertyLegacyIdentifier, Value("com.orvale.old")}});
    services = {modern};
    paired = false;  // it would get a local account
    const std::string legacy = modern->legacyPreferencesDomain();
    ASSERT_FALSE(legacy.empty());
    store(modern, {{"A", record("new@x", SVXAccountTypeOrvaleID)}}, {});
    ASSERT_TRUE(preferences.setMultiple(
        {{kSVXServiceDefaultsAccounts, Value(Value::Dict{{"A", record("old@x", SVXAccountTypeOrvaleID)},
                                                         {"B", record("b@x", SVXAccountTypePhoneNumber)}})},
         {"Other", Value(1)}},
        {}, legacy));
    preferences.order.clear();
    auto registry = makeRegistry();
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("A", "B"));
    EXPECT_EQ(registry->accountWithUniqueID("A")->loginID(), "new@x");
    EXPECT_THAT(preferences.copyKeyList(legacy), IsEmpty());

    // The legacy domain is the only copy of B until the service domain holds it: the service
    // domain is written first, during the load, and only then is the legacy domain cleared.
    const Value stored = preferences.copyValue(kSVXServiceDefaultsAccounts, modern->preferencesDomain());
    ASSERT_TRUE(stored.asDict());
    EXPECT_TRUE(stored.asDict()->contains("B"));
    const auto written =
        std::find(preferences.order.begin(), preferences.order.end(), modern->preferencesDomain());
    const auto cleared = std::find(preferences.order.begin(), preferences.order.end(), legacy);
    ASSERT_NE(written, preferences.order.end());
    EXPECT_LT(written, cleared);
}

TEST_F(AccountControllerTest, ALegacyDomainStaysWhenItsAccountsCannotBeStored) {
    auto modern =
        makeService("com.orvale.modern", {{SVXServicePropertyLegacyIdentifier, Value("com.orvale.old")}});
    services = {modern};
    paired = false;
    const std::string legacy = modern->legacyPreferencesDomain();
    ASSERT_TRUE(preferences.setMultiple(
        {{kSVXServiceDefaultsAccounts, Value(Value::Dict{{"B", record("b@x", SVXAccountTypeOrvaleID)}})}}, {},
        legacy));
    preferences.refuse.insert(modern->preferencesDomain());
    auto registry = makeRegistry();
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("B"));
    EXPECT_THAT(preferences.copyKeyList(legacy), ElementsAre(kSVXServiceDefaultsAccounts));
}

TEST_F(AccountControllerTest, ExistingAccountKeepsTheFirstAndRemovesSurplusAndMismatched) {
    store(chat,
          {{"L1", record("", SVXAccountTypeLocal)},
           {"L2", record("", SVXAccountTypeLocal)},
           {"L3", record("", SVXAccountTypeLocal)},
           {"O1", record("other@x", SVXAccountTypeOrvaleID)},
           {"O2", record("me@x", SVXAccountTypeOrvaleID)}},
          {Value("L2")});
    auto registry = makeRegistry();
    EXPECT_EQ(registry->existingAccountOnService(chat, SVXAccountTypeLocal, std::nullopt)->uniqueID(), "L1");
    EXPECT_EQ(registry->existingAccountOnService(chat, SVXAccountTypeOrvaleID, "ME@x")->uniqueID(), "O2");
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("L1", "O2"));
    EXPECT_THAT(clients->events,
                ElementsAre("enabled:L2", "disabled:L2", "removed:L2", "removed:L3", "removed:O1"));
    EXPECT_EQ(registry->existingAccountOnService(nullptr, SVXAccountTypeLocal, std::nullopt), nullptr);
}

TEST_F(AccountControllerTest, AccountsOfRemovedServicesGoAndTheOutgoingCleanupIsQueued) {
    store(chat, {{"A", record("a@x", SVXAccountTypeOrvaleID)}}, {});
    store(calls, {{"C", record("c@x", SVXAccountTypeOrvaleID)}}, {Value("C")});
    auto registry = makeRegistry();
    registry->loadStoredAccounts();

    center.post(kSVXDServiceControllerServicesRemovedNotification, nullptr,
                Value(Value::Dict{{kSVXDServiceControllerRemovedServicesKey, Value(Value::Array{})}}));
    center.post(kSVXDServiceControllerServicesRemovedNotification, nullptr, Value("not a dictionary"));
    dispatcher.runUntilIdle();
    EXPECT_EQ(cleanups, 0);
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("A", "C"));

    center.post(
        kSVXDServiceControllerServicesRemovedNotification, nullptr,
        Value(Value::Dict{{kSVXDServiceControllerRemovedServicesKey,
                           Value(Value::Array{Value(calls->identifier()), Value(3), Value("unknown")})}}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(cleanups, 1);
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("A"));
    EXPECT_THAT(clients->events, ElementsAre("enabled:C", "disabled:C", "removed:C"));
}

TEST_F(AccountControllerTest, Lookups) {
    store(chat,
          {{"1-phone", record("+15550100", SVXAccountTypePhoneNumber)},
           {"2-orvale",
            record("Me@Example.com", SVXAccountTypeOrvaleID,
                   {{kSVXServiceDefaultsAuthorizationIDKey, Value("D:auth-1")},
                    {kSVXServiceDefaultsRegistrationInfoKey,
                     Value(Value::Dict{{kSVXServiceDefaultsRegistrationInfoStatusKey, Value(5)}})}})},
           {"3-local", record("", SVXAccountTypeLocal)},
           {"4-disabled", record("off@x", SVXAccountTypeOrvaleID)}},
          {Value("1-phone"), Value("2-orvale"), Value("3-local")});
    store(calls, {{"5-calls", record("me@example.com", SVXAccountTypeOrvaleID)}}, {Value("5-calls")});
    auto hidden = makeService("com.orvale.hidden", {{SVXServicePropertyAdHocServiceType, Value(5)}});
    services.push_back(hidden);
    store(hidden,
          {{"6-hidden",
            record("", SVXAccountTypeLocal,
                   {{kSVXServiceDefaultsPrimaryServiceNameKey, Value("com.orvale.tesmor")},
                    {kSVXServiceDefaultsPrimaryAccountKey, Value("2-orvale")},
                    {kSVXServiceDefaultsRegistrationInfoKey,
                     Value(Value::Dict{{kSVXServiceDefaultsRegistrationInfoStatusKey, Value(5)}})}})}},
          {});
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    // Activation published 2-orvale's new record over its stored status: it is registered once its
    // record is.
    ASSERT_TRUE(accounttest::giveRegisteredRecord(*registry->accountWithUniqueID("2-orvale")));
    // The load kept 2-orvale enabled: 4-disabled is not in the enabled list.
    auto other = makeService("com.orvale.tesmor");

    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXDAccount>()> lookup;
        const char* expected;  // "" for none
    };
    auto& r = *registry;
    const Case cases[] = {
        {"by unique ID", [&] { return r.accountWithUniqueID("4-disabled"); }, "4-disabled"},
        {"no unique ID", [&] { return r.accountWithUniqueID(""); }, ""},
        {"type 1 though phone came first", [&] { return r.accountOnServiceWithType(chat, 1); }, "2-orvale"},
        {"no service", [&] { return r.accountOnServiceWithType(nullptr, 1); }, ""},
        {"equal identifier, other object", [&] { return r.accountOnServiceWithType(other, 1); }, ""},
        {"login ignoring case", [&] { return r.accountOnServiceWithLoginID(chat, "me@EXAMPLE.com"); },
         "2-orvale"},
        {"empty login finds local", [&] { return r.accountOnServiceWithLoginID(chat, ""); }, "3-local"},
        {"disabled login", [&] { return r.accountOnServiceWithLoginID(chat, "off@x"); }, ""},
        {"service name and login",
         [&] { return r.accountWithServiceNameLoginID("COM.ORVALE.QEV", "ME@example.com"); }, "5-calls"},
        {"empty service name", [&] { return r.accountWithServiceNameLoginID("", "me@example.com"); }, ""},
        {"P: exact", [&] { return r.accountWithServiceNameMyID("com.orvale.tesmor", "P:Me@Example.com"); },
         "2-orvale"},
        {"P: other case",
         [&] { return r.accountWithServiceNameMyID("com.orvale.tesmor", "P:me@example.com"); }, ""},
        {"D: authorization", [&] { return r.accountWithServiceNameMyID("com.orvale.tesmor", "D:auth-1"); },
         "2-orvale"},
        {"D: without prefix stored",
         [&] { return r.accountWithServiceNameMyID("com.orvale.tesmor", "auth-1"); }, ""},
        {"P: disabled", [&] { return r.accountWithServiceNameMyID("com.orvale.tesmor", "P:off@x"); }, ""},
    };
    for (const auto& c : cases) {
        auto found = c.lookup();
        EXPECT_EQ(found ? found->uniqueID() : std::string(), c.expected) << c.name;
    }

    EXPECT_THAT(registry->accountUniqueIDsWithType(SVXAccountTypeOrvaleID),
                ElementsAre("2-orvale", "4-disabled", "5-calls"));
    EXPECT_THAT(ids(*registry->accountsOnServiceWithType(chat, SVXAccountTypeOrvaleID)),
                ElementsAre("2-orvale", "4-disabled"));
    EXPECT_THAT(registry->accountsOfAdHocType(0),
                ElementsAre("1-phone", "2-orvale", "3-local", "4-disabled", "5-calls"));
    EXPECT_THAT(registry->accountsOnService(other), IsEmpty());
    EXPECT_THAT(registry->accountsOfAdHocType(5), ElementsAre("6-hidden"));
    EXPECT_THAT(ids(registry->registeredAccountsOnService(chat)), ElementsAre("2-orvale"));
    EXPECT_THAT(ids(registry->registeredAccountsOnService("COM.orvale.tesmor")), ElementsAre("2-orvale"));
    ASSERT_TRUE(registry->accountWithUniqueID("6-hidden")->isRegistered());
    EXPECT_THAT(registry->registeredAccountsOnService(hidden), IsEmpty());
    EXPECT_THAT(registry->registeredAccountsOnService("com.orvale.hidden"), IsEmpty());
    EXPECT_EQ(registry->threadSafeServiceWithAccountUniqueID("5-calls"), calls);
    EXPECT_EQ(registry->threadSafeServiceWithAccountUniqueID(""), nullptr);
}

}  // namespace
}  // namespace svx
