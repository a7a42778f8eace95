#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service_properties.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/secret_forms.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using accounttest::makeService;

Value device(const Value::Data& token, std::optional<std::string> uniqueID) {
    Value::Dict privateData;
    if (uniqueID)
        privateData[SVXPrivateDeviceDataUniqueID] = Value(*uniqueID);
    return Value(Value::Dict{{SVXDevicePropertyService, Value("svc.chat")},
                             {SVXDevicePropertyPushToken, Value(token)},
                             {SVXDevicePropertyPrivateDeviceData, Value(std::move(privateData))}});
}

Value record(const std::string& login, long long status, Value::Dict extra = {}) {
    return Value(accounttest::accountRecord(login, SVXAccountTypeOrvaleID, status, std::move(extra)));
}

struct Registration {
    std::vector<Value> devices{};
    Value::Data cert{};
    std::vector<std::string> uris{};
    std::optional<std::string> vqdHandle{};
    std::optional<double> expiresIn{};
};

class AccountDeviceMapTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    // The device side of the registry: the pairing state and what the registration side is asked.
    std::shared_ptr<accounttest::FakeAccountEnvironment> deviceSide =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::shared_ptr<SVXDService> chat = makeService("svc.chat");
    std::shared_ptr<SVXDService> calls = makeService("svc.calls");
    std::shared_ptr<SVXDService> video = makeService("svc.video");
    std::shared_ptr<SVXDService> sub =
        makeService("svc.sub", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    SVXUTunDeliveryController deliveryController;
    struct StateChange {
        std::uint64_t state, property;
        std::string uniqueID;
        friend bool operator==(const StateChange&, const StateChange&) = default;
    };
    std::vector<StateChange> stateChanges;
    struct Query {
        std::vector<std::string> uris;
        Value::Data identity;
        std::string fromURI, service;
        friend bool operator==(const Query&, const Query&) = default;
    };
    std::vector<Query> queries;

    // What a service's domain stores: unique ID -> record, and the enabled ones. At most one
    // account per service and type can be enabled.
    struct Stored {
        std::shared_ptr<SVXDService> service;
        Value::Dict accounts;
        Value::Array enabled{};
    };

    std::unique_ptr<SVXDAccountController> makeRegistry(std::vector<Stored> stored) {
        // Activation publishes each record's status over the stored one: an enabled account stored
        // as registered gets a registered record after the load.
        std::vector<std::string> registered;
        for (const auto& domain : stored)
            for (const auto& enabled : domain.enabled) {
                auto it =
                    enabled.asString() ? domain.accounts.find(*enabled.asString()) : domain.accounts.end();
                if (it != domain.accounts.end() && it->second.asDict() &&
                    accounttest::storedStatus(*it->second.asDict()) == SVXRegistrationStatusRegistered)
                    registered.push_back(it->first);
            }
        for (auto& domain : stored)
            accounttest::storeAccounts(preferences, *domain.service, std::move(domain.accounts),
                                       std::move(domain.enabled));
        auto c = accounttest::collaborators(
            &preferences,
            [this] {
                return SVXDService::ServiceList{chat, calls, video, sub};
            },
            deviceSide);
        c.deliveryController = &deliveryController;
        c.setDeviceState = [this](std::uint64_t state, std::uint64_t property, const std::string& id) {
            stateChanges.push_back({state, property, id});
        };
        c.startIdentityQuery = [this](const std::vector<std::string>& uris, const Value::Data& identity,
                                      const std::string& fromURI, const std::string& service) {
            queries.push_back({uris, identity, fromURI, service});
        };
        auto registry = std::make_unique<SVXDAccountController>(std::move(c));
        registry->loadStoredAccounts();
        // (An ad hoc account has no record of its own and keeps its primary's status.)
        for (const auto& id : registered)
            if (auto account = registry->accountWithUniqueID(id))
                accounttest::giveRegisteredRecord(*account);
        return registry;
    }

    static void install(SVXDAccountController& registry, const std::string& uniqueID, Registration r) {
        auto account = registry.accountWithUniqueID(uniqueID);
        ASSERT_TRUE(account) << uniqueID;
        SVXOrvaleRegistration::Fields fields;
        fields.pushToken = {0xff};
        fields.dependantRegistrations = std::move(r.devices);
        fields.registrationCert = std::move(r.cert);
        fields.uris = std::move(r.uris);
        fields.vqdHandle = std::move(r.vqdHandle);
        if (r.expiresIn)
            fields.dependantRegistrationsTTL =
                platform::Date{platform::Clock::now().secondsSinceReferenceDate + *r.expiresIn};
        account->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
    }
};

TEST_F(AccountDeviceMapTest, PushTokensMapToDeviceIDsAndTheScansReadTheListsDirectly) {
    auto registry = makeRegistry({{chat, {{"A", record("a@x", 5)}, {"B", record("b@x", 5)}}}});
    EXPECT_FALSE(registry->threadSafeDeviceIDForPushToken({1}));
    // Loading built the map, empty so far.
    install(*registry, "A",
            {.devices = {device({1}, "FIRST"), device({2}, std::nullopt), device({}, "NO-TOKEN"),
                         device({3}, "Mixed-Case")}});
    // Real tokens, one with a device ID and one without: neither reaches the log lines of the rebuild.
    const Value::Data mapped(32, 0xA5), unmapped(32, 0x5A);
    install(*registry, "B",
            {.devices = {device({1}, "LATER"), device(mapped, "MAPPED"), device(unmapped, std::nullopt)}});
    // The map lags until it is rebuilt; the scans do not.
    EXPECT_FALSE(registry->threadSafeDeviceIDForPushToken({1}));
    EXPECT_EQ(registry->deviceIDForPushToken({1}), "FIRST");
    platform::CapturedLog log;
    registry->accountEnvironment()->dependentRegistrationsChanged();
    EXPECT_TRUE(log.contains("New push token to device ID map"));
    platform::SecretForms tokens;
    tokens.add(mapped);
    tokens.add(unmapped);
    for (const platform::LogRecord& record : log.records())
        EXPECT_EQ(tokens.foundIn(record.message), std::nullopt) << record.message;
    EXPECT_EQ(registry->threadSafeDeviceIDForPushToken(mapped), "MAPPED");

    EXPECT_EQ(registry->threadSafeDeviceIDForPushToken({1}), "LATER");  // later in account order wins
    EXPECT_EQ(registry->deviceIDForPushToken({1}), "FIRST");            // first match wins
    EXPECT_FALSE(registry->threadSafeDeviceIDForPushToken({2}));        // no device ID: not mapped
    EXPECT_EQ(registry->threadSafeDeviceIDForPushToken({3}), "Mixed-Case");
    EXPECT_EQ(registry->pushTokenForDeviceID("mixed-CASE"), (Value::Data{3}));
    EXPECT_FALSE(registry->pushTokenForDeviceID("unknown"));
    EXPECT_FALSE(registry->deviceIDForPushToken({9}));
}

TEST_F(AccountDeviceMapTest, ReadersOnOtherThreadsSeeAWholeMapWhileItIsRebuilt) {
    auto registry = makeRegistry({{chat, {{"A", record("a@x", 5)}}}});
    constexpr int kTokens = 32;
    // Every token of a generation maps to a device ID of that generation.
    auto generation = [](const std::string& name) {
        Registration r;
        for (int i = 0; i < kTokens; ++i)
            r.devices.push_back(device({static_cast<std::uint8_t>(i)}, name + "-" + std::to_string(i)));
        return r;
    };
    install(*registry, "A", generation("old"));
    registry->accountEnvironment()->dependentRegistrationsChanged();

    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Each reader reads until the rebuilds are over, and at least a bounded number of times.
            for (long i = 0; !done.load() || i < 200; ++i) {
                auto id =
                    registry->threadSafeDeviceIDForPushToken({static_cast<std::uint8_t>((i + t) % kTokens)});
                if (!id || (!id->starts_with("old-") && !id->starts_with("new-")))
                    ++misses;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        install(*registry, "A", generation(i % 2 ? "old" : "new"));
        registry->accountEnvironment()->dependentRegistrationsChanged();
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_GE(reads.load(), 800);
}

// What the accounts were asked, from their first log lines: "dependents:ID" for a dependent
// check, "handles:ID" for handle gathering.
std::vector<std::string> asked(const platform::CapturedLog& log) {
    const std::string dependent = "Issued dependent registration check for account: ";
    const std::vector<std::string> handles = {
        " => Kicking off handle gathering for: ", " => Ignoring, we're not authenticated for: ",
        " => Not updating handles, this is not an orvale ID based account for: "};
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        const std::string& line = record.message;
        if (line.starts_with(dependent)) {
            const std::string rest = line.substr(dependent.size());
            out.push_back("dependents:" + rest.substr(0, rest.find(' ')));
            continue;
        }
        for (const auto& prefix : handles)
            if (line.starts_with(prefix))
                out.push_back("handles:" + line.substr(prefix.size()));
    }
    return out;
}

TEST_F(AccountDeviceMapTest, OnlyPrimaryEnabledRegisteredAccountsFetchTheirDevices) {
    platform::CapturedLog log;
    auto registry = makeRegistry({
        {chat, {{"OK", record("ok@x", 5)}}, {Value("OK")}},
        {calls, {{"OFF", record("off@x", 5)}}},
        {video, {{"NEW", record("new@x", 1)}}, {Value("NEW")}},
        {sub,
         {{"H", record("ok@x", 5,
                       {{kSVXServiceDefaultsPrimaryServiceNameKey, Value("svc.chat")},
                        {kSVXServiceDefaultsPrimaryAccountKey, Value("OK")}})}},
         {Value("H")}},
    });
    ASSERT_TRUE(registry->isEnabledAccount("NEW"));
    ASSERT_TRUE(registry->accountWithUniqueID("H"));
    // Only an account with a record of its own checks its devices.
    for (const char* id : {"OK", "OFF", "NEW", "H"})
        install(*registry, id, {});
    registry->issueGetDependentRequest();
    EXPECT_THAT(asked(log), ElementsAre("dependents:OK"));

    log.clear();
    registry->issueGetDependentAndGetHandlesRequest();
    EXPECT_THAT(asked(log), ElementsAre("dependents:OK", "handles:OK"));

    log.clear();
    for (const char* id : {"OK", "OFF", "NEW", "H"})
        registry->issueGetDependentRequestForAccount(registry->accountWithUniqueID(id));
    registry->issueGetDependentRequestForAccount(nullptr);
    EXPECT_THAT(asked(log), ElementsAre("dependents:OK"));

    // Expiry: within a second (or past) fetches again; later, or never fetched, does not.
    const struct {
        std::optional<double> expiresIn;
        bool fetched;
    } cases[] = {{0.5, true}, {-10, true}, {2, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiresIn ? std::to_string(*c.expiresIn) : "none");
        log.clear();
        install(*registry, "OK", {.expiresIn = c.expiresIn});
        registry->updateExpiredDependent();
        EXPECT_EQ(asked(log).size(), c.fetched ? 1u : 0u);
    }
}

TEST_F(AccountDeviceMapTest, IdentityQueriesGoOutForEligibleAccountsWithEverythingTheyNeed) {
    auto registry = makeRegistry({
        {chat, {{"HANDLE", record("h@x", 5)}, {"OFF", record("o@x", 5)}}, {Value("HANDLE")}},
        {calls, {{"LOGIN", record("l@x", 5)}}, {Value("LOGIN")}},
        {video, {{"NOCERT", record("n@x", 5)}}, {Value("NOCERT")}},
    });
    install(*registry, "HANDLE", {.cert = {7}, .uris = {"mailto:h@x"}, .vqdHandle = "D:42"});
    install(*registry, "LOGIN", {.cert = {8}, .uris = {"mailto:l@x"}});
    install(*registry, "NOCERT", {.uris = {"mailto:n@x"}});
    install(*registry, "OFF", {.cert = {9}, .uris = {"mailto:o@x"}});
    registry->issueDependentIDQueries();
    EXPECT_THAT(queries, ElementsAre(Query{{"mailto:h@x"}, {7}, "D:42", "svc.chat"},
                                     Query{{"mailto:l@x"}, {8}, "mailto:l@x", "svc.calls"}));
}

TEST_F(AccountDeviceMapTest, CertificateOfAURIComesFromTheAccountThatHoldsIt) {
    auto registry = makeRegistry(
        {{chat, {{"A", record("a@x", 5)}}, {Value("A")}}, {calls, {{"B", record("b@x", 5)}}, {Value("B")}}});
    install(*registry, "A", {.cert = {7}, .uris = {"mailto:a@x"}});
    install(*registry, "B", {.uris = {"mailto:b@x"}});
    EXPECT_EQ(registry->deviceCertificateForService("SVC.CHAT", "mailto:a@x"), (Value::Data{7}));
    EXPECT_FALSE(registry->deviceCertificateForService("svc.calls", "mailto:b@x"));  // no certificate
    EXPECT_FALSE(registry->deviceCertificateForService("svc.chat", "mailto:c@x"));
    EXPECT_FALSE(registry->deviceCertificateForService("svc.other", "mailto:a@x"));
}

TEST_F(AccountDeviceMapTest, ConnectivityChangesSetTheDeviceStateUntilTheRegistryIsGone) {
    auto registry = makeRegistry({});
    deliveryController.deviceConnectivityChanged("W1", false);
    deliveryController.deviceConnectivityChanged("W1", true);
    deliveryController.deviceNearbyChanged("W2", true);
    EXPECT_THAT(
        stateChanges,
        ElementsAre(
            StateChange{0, kSVXDeviceStatePropertiesIsConnected, "W1"},
            StateChange{kSVXDeviceStatePropertiesIsConnected, kSVXDeviceStatePropertiesIsConnected, "W1"},
            StateChange{kSVXDeviceStatePropertiesIsNearby, kSVXDeviceStatePropertiesIsNearby, "W2"}));
    registry.reset();
    deliveryController.deviceNearbyChanged("W2", false);
    EXPECT_EQ(stateChanges.size(), 3u);
}

TEST_F(AccountDeviceMapTest, SenderIsTheDefaultPairedDeviceByTokenOrDeviceID) {
    deviceSide->pairing.activeUniqueID = "PHONE-1";
    deviceSide->pairing.isPaired = true;
    auto registry = makeRegistry({{chat, {{"A", record("a@x", 5)}}, {Value("A")}}});
    install(*registry, "A", {.devices = {device({2}, "PHONE-1"), device({3}, "OTHER")}});
    const struct {
        std::string fromID;
        std::string account;
        bool expected;
    } cases[] = {
        {"00000000-0000-0000-0000-000000000000", "none", true},
        {"svxdefaultpaireddevice", "none", true},
        {"device:phone-1", "A", true},
        {SVXTokenURIForToken({2}, "tel:+1"), "A", true},
        {SVXTokenURIForToken({3}, "tel:+1"), "A", false},
        {"device:OTHER", "A", false},
        {"mailto:a@x", "A", false},
        {"device:PHONE-1", "missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fromID);
        EXPECT_EQ(registry->defaultPairedDeviceMatchesFromID(c.fromID, c.account, "svc.chat"), c.expected);
    }
    deviceSide->pairing = {};
    EXPECT_FALSE(registry->defaultPairedDeviceMatchesFromID("device:PHONE-1", "A", "svc.chat"));
}

}  // namespace
}  // namespace svx
