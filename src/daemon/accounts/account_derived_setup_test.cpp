#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/registration_test_support.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/remote_credential.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kPavrolinTopic = "com.orvale.private.zelkin.pavrolin";

using accounttest::ids;

Value::Dict record(const std::string& login, long long type, long long status = 0, Value::Dict extra = {}) {
    return accounttest::accountRecord(login, type, status, std::move(extra));
}

Value::Dict adHocRecord(const std::string& login, long long type, const std::string& primaryService,
                        const std::string& primaryID, long long status = 0) {
    return record(login, type, status,
                  {{kSVXServiceDefaultsPrimaryServiceNameKey, Value(primaryService)},
                   {kSVXServiceDefaultsPrimaryAccountKey, Value(primaryID)}});
}

class DerivedAccountsTest : public ::testing::Test {
  protected:
    // The services' lookup answers from the fixture's list.
    std::shared_ptr<accounttest::FakeServiceLookup> lookup =
        std::make_shared<accounttest::FakeServiceLookup>();
    SVXDService::ServiceList& services = lookup->services;
    bool pairedOrPairing = false;
    bool paired = false;
    bool registrationSupported = true;
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    int topicUpdates = 0;
    int setupCompletions = 0;
    std::vector<std::pair<std::string, std::size_t>> synchronized;  // topic, number of infos
    std::vector<std::shared_ptr<platform::FakeRemoteCredential>> credentials;
    testing::RecordWorld world;

    DerivedAccountsTest() {
        environment->localSetupFollows = &pairedOrPairing;
        environment->velkorManager = &world.velkor;
        platform::RemoteCredential::setFactory([this] {
            credentials.push_back(std::make_shared<platform::FakeRemoteCredential>());
            return credentials.back();
        });
    }
    ~DerivedAccountsTest() override { platform::RemoteCredential::setFactory({}); }

    std::shared_ptr<SVXDService> addService(const std::string& identifier, Value::Dict extra = {}) {
        auto service = accounttest::makeService(identifier, std::move(extra), lookup);
        services.push_back(service);
        return service;
    }

    std::unique_ptr<SVXDAccountController> makeRegistry() {
        auto c = accounttest::collaborators(
            &preferences, [this] { return services; }, environment);
        c.notificationCenter = &center;
        c.brimmond = &brimmond;
        c.systemMonitor = &monitor;
        c.registrationSupported = [this] { return registrationSupported; };
        c.isCurrentDevicePairedOrPairing = [this] { return pairedOrPairing; };
        c.isPaired = [this] { return paired; };
        c.updateTopics = [this] { ++topicUpdates; };
        c.localAccountSetupCompleted = [this] { ++setupCompletions; };
        c.synchronizeAccountsWithRemoteInfo = [this](const Value::Array& infos, const std::string& topic) {
            synchronized.emplace_back(topic, infos.size());
        };
        return std::make_unique<SVXDAccountController>(std::move(c));
    }

    void storePhoneRecord(const std::shared_ptr<SVXDService>& service, long long storedStatus) {
        accounttest::storePhoneRecord(world, *service, storedStatus);
    }

    void store(const std::shared_ptr<SVXDService>& service, Value::Dict accounts, Value::Array enabled) {
        accounttest::storeAccounts(preferences, *service, std::move(accounts), std::move(enabled));
    }

    static SVXDAccountController::AccountList onService(SVXDAccountController& registry,
                                                        const std::shared_ptr<SVXDService>& service,
                                                        std::int64_t type) {
        return registry.accountsOnServiceWithType(service, type)
            .value_or(SVXDAccountController::AccountList{});
    }

    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter center;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
};

// ----- local accounts ------------------------------------------------------------------------

TEST_F(DerivedAccountsTest, LocalAccountsExistWhilePairedOrPairingAndGoWhenLocalSetupEnds) {
    auto chat = addService("com.orvale.chat");
    auto excluded = addService("COM.orvale.Tesmor");
    auto localService = addService("com.orvale.relay", {{SVXServicePropertyAdHocServiceType, Value(2)}});
    // Two stored local accounts: the first is kept, the second removed.
    store(chat, {{"L1", record("", 2)}, {"L2", record("", 2)}}, {});
    pairedOrPairing = true;

    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    EXPECT_THAT(ids(onService(*registry, chat, 2)), ElementsAre("L1"));
    EXPECT_THAT(onService(*registry, excluded, 2), IsEmpty());
    EXPECT_THAT(onService(*registry, localService, 2), IsEmpty());
    EXPECT_EQ(topicUpdates, 1);
    EXPECT_EQ(setupCompletions, 1);

    // A fresh start on the paired device: the missing local account is made and enabled, once.
    store(chat, {}, {});
    auto fresh = makeRegistry();
    fresh->loadStoredAccounts();
    auto local = onService(*fresh, chat, 2);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0]->loginID().value_or(""), "");
    EXPECT_TRUE(fresh->isEnabledAccount(local[0]->uniqueID()));
    fresh->startLocalSetup();
    EXPECT_EQ(ids(onService(*fresh, chat, 2)), ids(local));

    fresh->stopLocalSetup();
    EXPECT_THAT(fresh->accountsWithType(2), IsEmpty());
    EXPECT_FALSE(fresh->isEnabledAccount(local[0]->uniqueID()));

    // Stored local accounts of a device that is no longer paired go at the next load.
    store(chat, {{"L1", record("", 2)}}, {Value("L1")});
    pairedOrPairing = false;
    auto unpaired = makeRegistry();
    platform::CapturedLog log;
    unpaired->loadStoredAccounts();
    EXPECT_TRUE(log.contains("Not setting up local"));
    EXPECT_THAT(unpaired->accountsWithType(2), IsEmpty());
}

// A local account made at start is stored at once, not after the save delay: a daemon killed
// right after finds it again (with the messages stored for it) when it starts anew.
TEST_F(DerivedAccountsTest, ALocalAccountMadeAtStartIsFoundByTheNextStartAtOnce) {
    auto chat = addService("com.orvale.chat");
    pairedOrPairing = true;
    auto first = makeRegistry();
    first->loadStoredAccounts();
    const auto made = ids(onService(*first, chat, 2));
    ASSERT_EQ(made.size(), 1u);

    auto next = makeRegistry();
    next->loadStoredAccounts();
    EXPECT_EQ(ids(onService(*next, chat, 2)), made);
}

TEST_F(DerivedAccountsTest, CleanupReRegistersOnlyWhenALocalServiceAccountWasRegistered) {
    struct Case {
        const char* name;
        long long localServiceStatus;
        bool reRegisters;
    };
    const Case cases[] = {{"registered local-service account", 5, true},
                          {"unregistered local-service account", 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.clear();
        auto chat = addService("com.orvale.chat");
        auto localService = addService("com.orvale.relay", {{SVXServicePropertyAdHocServiceType, Value(2)}});
        store(chat, {{"A-local", record("", 2)}, {"C-phone", record("", 0, 5)}}, {Value("C-phone")});
        store(localService,
              {{"B-adhoc", adHocRecord("", 0, chat->identifier(), "C-phone", c.localServiceStatus)}}, {});
        world.velkor.removeAllRegistrations();
        storePhoneRecord(chat, 5);
        pairedOrPairing = false;
        auto registry = makeRegistry();
        platform::CapturedLog log;
        registry->loadStoredAccounts();  // not paired: the load cleans up
        EXPECT_THAT(ids(registry->accounts()), ElementsAre("C-phone"));
        EXPECT_EQ(accounttest::askedToRegister(log, "C-phone"), c.reRegisters);
    }
}

TEST_F(DerivedAccountsTest, RecordHelpersForTheAccountSync) {
    const Value::Dict plain{{"LoginAs", Value("a")}};
    EXPECT_EQ(SVXDAccountController::strippedAccountInfo(plain), plain);
    Value::Dict full = record(
        "a", 1, 5,
        {{kSVXServiceDefaultsHasEverRegistered, Value(true)}, {kSVXServiceDefaultsUniqueIDKey, Value("U")}});
    EXPECT_EQ(SVXDAccountController::strippedAccountInfo(full), plain);
    EXPECT_EQ(full.size(), 5u);  // the argument is left alone

    for (auto [status, registered] : {std::pair{0LL, false}, {4LL, false}, {5LL, true}})
        EXPECT_EQ(SVXDAccountController::isAccountInfoRegistered(record("a", 1, status)), registered)
            << status;
    EXPECT_FALSE(SVXDAccountController::isAccountInfoRegistered(
        {{kSVXServiceDefaultsRegistrationInfoKey, Value("not a dictionary")}}));
}

// ----- phone-number accounts -----------------------------------------------------------------

struct PhoneCase {
    const char* name;
    bool sms;
    bool registrationSupported;
    // Stored phone-number accounts of the service: unique ID -> (registration status, enabled).
    std::map<std::string, std::pair<long long, bool>> stored;
    bool activeSMSElsewhere;
    // After the set-up: the phone-number accounts of the service ("?" stands for a new one),
    // which of them are enabled and which asked for a registration.
    std::vector<std::string> accounts;
    std::vector<std::string> enabled;
    std::vector<std::string> registering;
};

TEST_F(DerivedAccountsTest, PhoneNumberAccountRules) {
    const PhoneCase cases[] = {
        {"created on an SMS device", true, true, {}, false, {"?"}, {"?"}, {"?"}},
        {"none without SMS identification", false, true, {}, false, {}, {}, {}},
        {"none without registration support", true, false, {}, false, {}, {}, {}},
        {"enabled and unknown: registers", true, true, {{"P", {0, true}}}, false, {"P"}, {"P"}, {"P"}},
        // Activation itself registers an active account that it finds unregistered.
        {"unregistered: activation registers it", true, true, {{"P", {1, true}}}, false, {"P"}, {"P"}, {"P"}},
        {"registered is stable", true, true, {{"P", {5, true}}}, false, {"P"}, {"P"}, {}},
        {"disabled stays disabled", true, true, {{"P", {0, false}}}, false, {"P"}, {}, {}},
        {"disabled with an active SMS account elsewhere: enabled and registering",
         true,
         true,
         {{"P", {4, false}}},
         true,
         {"P"},
         {"P"},
         {"P"}},
        {"an extra one is dropped",
         true,
         true,
         {{"P", {5, true}}, {"Q", {5, false}}},
         false,
         {"P"},
         {"P"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.clear();
        auto chat = addService("com.orvale.chat", {{SVXServicePropertyWantsPhoneNumberAccount, Value(true)}});
        auto calls = addService("com.orvale.calls");
        environment->supportsSMS = c.sms;
        registrationSupported = c.registrationSupported;
        Value::Dict stored;
        Value::Array enabled;
        for (const auto& [id, state] : c.stored) {
            stored[id] = record("", 0, state.first);
            if (state.second)
                enabled.emplace_back(id);
        }
        store(chat, stored, enabled);
        store(calls, c.activeSMSElsewhere ? Value::Dict{{"S", record("", 0, 5)}} : Value::Dict{},
              c.activeSMSElsewhere ? Value::Array{Value("S")} : Value::Array{});
        world.velkor.removeAllRegistrations();
        if (!c.stored.empty())
            storePhoneRecord(chat, c.stored.begin()->second.first);
        if (c.activeSMSElsewhere)
            storePhoneRecord(calls, 5);

        auto registry = makeRegistry();
        // Before the load nothing is decided.
        platform::CapturedLog log;
        center.post(platform::VistroDeviceCapabilityChangedNotification, nullptr, Value());
        dispatcher.runUntilIdle();
        EXPECT_TRUE(log.contains("Waiting on accounts to load, the account controller isn't ready yet"));

        registry->loadStoredAccounts();
        dispatcher.runUntilIdle();  // the deferred registrations
        std::vector<std::string> accounts, enabledNow, registering;
        for (const auto& account : onService(*registry, chat, 0)) {
            const bool isNew = !c.stored.contains(account->uniqueID());
            const std::string name = isNew ? "?" : account->uniqueID();
            if (isNew) {
                // Its new record has no number yet: publishing its status clears the placeholder.
                EXPECT_EQ(account->loginID().value_or(""), "");
            }
            accounts.push_back(name);
            if (registry->isEnabledAccount(account->uniqueID()))
                enabledNow.push_back(name);
            if (accounttest::askedToRegister(log, account->uniqueID()))
                registering.push_back(name);
        }
        EXPECT_EQ(accounts, c.accounts);
        EXPECT_EQ(enabledNow, c.enabled);
        EXPECT_EQ(registering, c.registering);
    }
}

TEST_F(DerivedAccountsTest, ExtraPhoneNumberAccountIsDroppedFromMemoryOnly) {
    auto chat = addService("com.orvale.chat");
    environment->supportsSMS = true;
    store(chat, {{"P", record("", 0, 5)}, {"Q", record("", 0, 5)}}, {Value("P")});
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    EXPECT_THAT(ids(registry->accounts()), ElementsAre("P"));
    EXPECT_THAT(registry->serviceToAccountsMap().at(chat->identifier()), ElementsAre("P"));
    // Nothing was written: a load before the next write finds both again.
    environment->supportsSMS = false;
    auto again = makeRegistry();
    again->loadStoredAccounts();
    EXPECT_THAT(ids(again->accounts()), ElementsAre("P", "Q"));
}

// ----- ad-hoc accounts -----------------------------------------------------------------------

struct AdHocCase {
    const char* name;
    long long primaryType;
    bool localSetup;
    std::vector<std::string> expected;  // ad-hoc services that get an account
};

TEST_F(DerivedAccountsTest, AdHocAccountsFollowTheirPrimary) {
    const AdHocCase cases[] = {
        {"Orvale ID with local setup", 1, true, {"ah.1", "ah.2.pavrolin"}},
        {"Orvale ID without local setup", 1, false, {"ah.1"}},
        {"phone number takes only the services that want one", 0, true, {"ah.1"}},
        {"local account takes them all", 2, true, {"ah.1", "ah.2.pavrolin", "ah.2.other", "ah.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.clear();
        auto multiplex = addService(SVXRegistrationServiceTypeMultiplex1);
        addService("ah.1", {{SVXServicePropertyAdHocServiceType, Value(1)},
                            {SVXServicePropertyWantsPhoneNumberAccount, Value(true)}});
        addService("ah.2.pavrolin", {{SVXServicePropertyAdHocServiceType, Value(2)},
                                     {SVXServicePropertyPushTopic, Value(kPavrolinTopic)}});
        addService("ah.2.other", {{SVXServicePropertyAdHocServiceType, Value(2)}});
        addService("ah.5", {{SVXServicePropertyAdHocServiceType, Value(5)}});
        for (const auto& service : services)
            store(service, {}, {});  // what the previous case left behind
        pairedOrPairing = c.localSetup;
        auto registry = makeRegistry();
        registry->loadStoredAccounts();
        // A phone-number primary's login is the number its record was identified with.
        const std::string login = c.primaryType == 2 ? "" : c.primaryType == 0 ? "+15550100" : "a@b.c";
        world.velkor.removeAllRegistrations();
        if (c.primaryType == 0)
            storePhoneRecord(multiplex, 5);
        auto primary = SVXDAccount::createWithLoginID(login, multiplex, "PRIMARY", c.primaryType, {},
                                                      registry->accountEnvironment());
        registry->addAccount(primary);
        registry->enableAccountWithUniqueID("PRIMARY");
        std::vector<std::string> got;
        for (const auto& account : registry->accounts()) {
            if (!account->isAdHocAccount() || account->accountType() != c.primaryType)
                continue;
            got.push_back(account->service()->identifier());
            EXPECT_EQ(account->primaryAccount(), primary);
            EXPECT_EQ(account->loginID().value_or(""), login);
            EXPECT_TRUE(account->isEnabled());  // followed the primary
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(DerivedAccountsTest, AdHocSetupKeepsOneMatchingAccountAndRealignsIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> stored;  // ID -> login, in ID order
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"mismatched then matching", {{"A1", "other@b.c"}, {"A2", "A@B.c"}}, {"A2"}},
        {"matching twice", {{"A1", "a@b.c"}, {"A2", "a@b.c"}}, {"A1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.clear();
        auto multiplex = addService(SVXRegistrationServiceTypeMultiplex1);
        auto adHoc = addService("ah.1", {{SVXServicePropertyAdHocServiceType, Value(1)}});
        store(multiplex, {{"P", record("a@b.c", 1)}}, {Value("P")});
        Value::Dict stored;
        for (const auto& [id, login] : c.stored)
            stored[id] = adHocRecord(login, 1, multiplex->identifier(), "stale-primary");
        store(adHoc, stored, {});
        auto registry = makeRegistry();
        registry->loadStoredAccounts();
        auto left = onService(*registry, adHoc, 1);
        EXPECT_EQ(ids(left), c.kept);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0]->primaryAccountUniqueID(), "P");  // pointed at the primary again
        EXPECT_TRUE(registry->isEnabledAccount(left[0]->uniqueID()));
    }
}

// ----- linked accounts -----------------------------------------------------------------------

TEST_F(DerivedAccountsTest, LinkedAccountsAreCreatedOnceThenOnlyTheFirstIsAligned) {
    auto main = addService("com.orvale.main",
                           {{SVXServicePropertyLinkedServices,
                             Value(Value::Array{Value("com.orvale.linkA"), Value("com.orvale.linkB")})}});
    auto linkA = addService("com.orvale.linkA");
    auto linkB = addService("com.orvale.linkB");
    store(main, {{"M", record("a@b.c", 1)}}, {Value("M")});

    std::string idA, idB;
    {
        auto registry = makeRegistry();
        platform::CapturedLog log;
        registry->loadStoredAccounts();
        auto a = onService(*registry, linkA, 1), b = onService(*registry, linkB, 1);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        idA = a[0]->uniqueID();
        idB = b[0]->uniqueID();
        for (const auto& linked : {a[0], b[0]}) {
            EXPECT_EQ(linked->loginID(), "a@b.c");
            EXPECT_TRUE(linked->isEnabled());
            EXPECT_TRUE(accounttest::askedToRegister(log, linked->uniqueID()));
        }
        registry->disableAccountWithUniqueID(idA);
        registry->disableAccountWithUniqueID(idB);
        registry->storeAccounts();
    }
    auto registry = makeRegistry();
    platform::CapturedLog log;
    registry->loadStoredAccounts();
    EXPECT_THAT(ids(onService(*registry, linkA, 1)), ElementsAre(idA));
    EXPECT_THAT(ids(onService(*registry, linkB, 1)), ElementsAre(idB));
    EXPECT_TRUE(registry->isEnabledAccount(idA));
    EXPECT_TRUE(accounttest::askedToRegister(log, idA));
    EXPECT_FALSE(registry->isEnabledAccount(idB));
}

TEST_F(DerivedAccountsTest, LocalAccountsLinkedAccountFollowsItWithoutRegistering) {
    auto main =
        addService("com.orvale.main",
                   {{SVXServicePropertyLinkedServices, Value(Value::Array{Value("com.orvale.linkA")})}});
    auto linkA = addService("com.orvale.linkA");
    store(main, {{"M", record("", 2)}}, {Value("M")});
    store(linkA, {{"N", record("", 2)}}, {});
    pairedOrPairing = true;
    platform::CapturedLog log;
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    EXPECT_TRUE(registry->isEnabledAccount("N"));
    EXPECT_FALSE(log.contains("Client requested re-register: N"));
}

// ----- the paired device's accounts ------------------------------------------------------------

TEST_F(DerivedAccountsTest, PairedDeviceAccountsAreFetchedOnceAfterPairing) {
    addService("com.orvale.chat", {{SVXServicePropertySyncAccounts, Value(true)}});
    addService("com.orvale.calls", {{SVXServicePropertySyncAccounts, Value(true)}});
    addService("com.orvale.other");
    auto token = brimmond.registerCheck(SVXPairingStateChangedNotification);
    ASSERT_TRUE(token);
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    auto notifyPaired = [&] {
        ASSERT_TRUE(brimmond.setState(*token, 1));
        ASSERT_TRUE(brimmond.post(SVXPairingStateChangedNotification));
        dispatcher.runUntilIdle();
    };

    platform::CapturedLog log;
    notifyPaired();  // pairing, not paired yet
    dispatcher.advance(5.0);
    EXPECT_TRUE(log.contains("Not fetching remote account info, we're not paired yet"));
    ASSERT_EQ(credentials.size(), 1u);
    EXPECT_THAT(credentials[0]->fetches, IsEmpty());

    paired = true;
    notifyPaired();
    dispatcher.advance(4.9);
    EXPECT_THAT(credentials[0]->fetches, IsEmpty());
    dispatcher.advance(0.1);
    ASSERT_EQ(credentials[0]->fetches.size(), 1u);
    EXPECT_THAT(credentials[0]->fetches[0].pushTopics,
                UnorderedElementsAre("com.orvale.chat.topic", "com.orvale.calls.topic"));
    EXPECT_FALSE(registry->fetchedRemoteAccountInfo());

    credentials[0]->fetches[0].completion(
        {{"com.orvale.chat.topic", Value(Value::Array{Value(Value::Dict{}), Value(Value::Dict{})})},
         {"com.orvale.calls.topic", Value("not a list")}});
    EXPECT_THAT(synchronized, ElementsAre(std::pair<std::string, std::size_t>{"com.orvale.calls.topic", 0},
                                          std::pair<std::string, std::size_t>{"com.orvale.chat.topic", 2}));
    EXPECT_TRUE(registry->fetchedRemoteAccountInfo());

    notifyPaired();
    dispatcher.advance(5.0);
    EXPECT_EQ(credentials.size(), 1u);  // the credential lives on
    EXPECT_EQ(credentials[0]->fetches.size(), 1u);
}

}  // namespace
}  // namespace svx
