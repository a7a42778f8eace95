#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kFlagsDomain = "com.orvale.svx.daemon";
constexpr const char* kQuilloLegacyDomain = "com.orvale.imservice.Quillo";
constexpr const char* kVistroLegacyDomain = "com.orvale.imservice.Vistro";

using accounttest::makeServiceWithTopic;

// What the device answers, with SMS identification as a test sets it; the daemon's flags go to
// the shared preferences.
std::shared_ptr<accounttest::FakeAccountEnvironment> smsEnvironment() {
    auto environment = std::make_shared<accounttest::FakeAccountEnvironment>();
    environment->onSetAppFlag = [](std::string_view name, bool value) {
        (void)platform::Preferences::shared().setValue(name, Value(value), "com.orvale.svx.daemon");
    };
    return environment;
}

// Counts the changes to the daemon's flags domain: on a device each is one synced file write.
class CountingPreferences : public platform::InMemoryPreferences {
  public:
    int flagWrites = 0;

  protected:
    platform::Result<void> change(std::string_view domain, const Value::Dict& toSet,
                                  const std::vector<std::string>& toRemove) override {
        if (domain == kFlagsDomain)
            ++flagWrites;
        return InMemoryPreferences::change(domain, toSet, toRemove);
    }
};

class LegacyImportTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::Preferences::setSharedForTesting(preferences); }
    void TearDown() override { platform::Preferences::setSharedForTesting(nullptr); }

    std::unique_ptr<SVXDAccountController> makeRegistry() {
        auto collaborators = accounttest::collaborators(
            preferences.get(), [this] { return services; }, environment);
        collaborators.issueGetDependentRequestForAccount =
            [this](SVXDAccountController&, const std::shared_ptr<SVXDAccount>& account) {
                dependentRequests.push_back(account->uniqueID());
            };
        return std::make_unique<SVXDAccountController>(std::move(collaborators));
    }

    void setFlag(const char* name, bool value) {
        ASSERT_TRUE(preferences->setValue(name, Value(value), kFlagsDomain));
    }
    bool flag(const char* name) {
        return preferences->copyValue(name, kFlagsDomain).asBool().value_or(false);
    }
    void storeLegacy(const char* domain, Value accounts, std::optional<Value::Array> active) {
        Value::Dict values{{"Accounts", std::move(accounts)}};
        if (active)
            values["ActiveAccounts"] = Value(*active);
        ASSERT_TRUE(preferences->setMultiple(values, {}, domain));
    }
    Value stored(const std::shared_ptr<SVXDService>& service, const char* key) {
        return preferences->copyValue(key, service->preferencesDomain());
    }

    platform::ManualDispatcher dispatcher;
    std::shared_ptr<CountingPreferences> preferences = std::make_shared<CountingPreferences>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment = smsEnvironment();
    std::shared_ptr<SVXDService> quillo =
        makeServiceWithTopic("com.orvale.tesmor", "com.orvale.tesmor.topic");
    std::shared_ptr<SVXDService> vistro = makeServiceWithTopic("com.orvale.qev", "com.orvale.qev.topic");
    SVXDService::ServiceList services{quillo, vistro};
    std::vector<std::string> dependentRequests;
};

// Legacy records become service-domain records that the load takes over and the next write keeps.
TEST_F(LegacyImportTest, ImportedAccountsSurviveTheLoadAndTheDelayedWrite) {
    storeLegacy(kQuilloLegacyDomain,
                Value(Value::Dict{
                    {"L1", Value(Value::Dict{{"LoginAs", Value("mailto:one@example.com")},
                                             {"AuthToken", Value("secret-token-1")}})},
                    {"L2", Value(Value::Dict{{"LoginAs", Value("tel:+15551234567")}, {"Extra", Value(7)}})},
                    {"L3", Value(Value::Dict{{"LoginAs", Value("someone@example.com")}})},
                    {"bad", Value("not a record")},
                }),
                Value::Array{Value("L1"), Value(3)});
    // No active list: everything imported from here ends up disabled.
    storeLegacy(kVistroLegacyDomain,
                Value(Value::Dict{{"V1", Value(Value::Dict{{"LoginAs", Value("tel:+15550000")}})}}),
                std::nullopt);

    platform::CapturedLog log;
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    dispatcher.advance(kSVXDAccountControllerSaveDelay);

    EXPECT_EQ(log.count("secret-token-1"), 0u) << "a legacy token reached the log";
    EXPECT_TRUE(flag("ImportedLegacyYrxAccounts"));

    struct Case {
        std::shared_ptr<SVXDService> service;
        const char* id;
        const char* login;
        std::int64_t type;
        bool enabled;
    };
    const Case cases[] = {
        {quillo, "L1", "one@example.com", 1, true},
        {quillo, "L2", "+15551234567", 0, false},
        {quillo, "L3", "someone@example.com", 1, false},
        {vistro, "V1", "+15550000", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Value record = stored(c.service, kSVXServiceDefaultsAccounts)[c.id];
        ASSERT_TRUE(record.asDict());
        EXPECT_EQ(record[kSVXServiceDefaultsLoginAsKey], Value(c.login));
        EXPECT_EQ(record[kSVXServiceDefaultsAccountTypeKey].asInt(), c.type);
        EXPECT_TRUE(record[kSVXServiceDefaultsAuthTokenKey].isNull());
        EXPECT_EQ(registry->isEnabledAccount(c.id), c.enabled);
        // Accounts found disabled at the first start are marked as disabled by their user.
        EXPECT_EQ(registry->accountWithUniqueID(c.id)->isUserDisabled(), !c.enabled);
    }
    EXPECT_EQ(stored(quillo, kSVXServiceDefaultsAccounts)["L2"]["Extra"].asInt(), 7);
    EXPECT_TRUE(stored(quillo, kSVXServiceDefaultsAccounts)["bad"].isNull());
    EXPECT_EQ(stored(quillo, kSVXServiceDefaultsEnabledAccounts), Value(Value::Array{Value("L1")}));
    // The legacy domains are only read.
    EXPECT_EQ(preferences->copyKeyList(kQuilloLegacyDomain).size(), 2u);
    EXPECT_FALSE(preferences->copyValue("Accounts", kVistroLegacyDomain).isNull());
}

// A fresh store has nothing to import: the import's flag goes out with the clean-up's in one
// write, and the next start does not import again.
TEST_F(LegacyImportTest, AFreshStoreGetsBothStartupFlagsInOneWrite) {
    {
        auto registry = makeRegistry();
        registry->loadStoredAccounts();
        // The synced write is not the main queue's: it waits for its own queue, or for the end.
        EXPECT_EQ(preferences->flagWrites, 0);
        dispatcher.runUntilIdle();
        EXPECT_EQ(preferences->flagWrites, 1);
    }
    EXPECT_EQ(preferences->flagWrites, 1);
    // A controller that ends first still writes them, once.
    preferences->flagWrites = 0;
    ASSERT_TRUE(preferences->setMultiple({}, {"ImportedLegacyYrxAccounts", "MigratedToNewDisabledState"},
                                         kFlagsDomain));
    preferences->flagWrites = 0;
    makeRegistry()->loadStoredAccounts();
    EXPECT_EQ(preferences->flagWrites, 1);
    EXPECT_TRUE(flag("ImportedLegacyYrxAccounts"));
    EXPECT_TRUE(flag("MigratedToNewDisabledState"));

    platform::CapturedLog log;
    makeRegistry()->loadStoredAccounts();
    EXPECT_EQ(log.count("Not importing legacy accounts, we've already done this"), 1u);
    EXPECT_EQ(preferences->flagWrites, 1);
}

TEST_F(LegacyImportTest, ImportRunsOncePerDeviceAndNeverOverwritesAServiceDomainWithAccounts) {
    // The text-messaging service holds an account already; only the video-calling one imports.
    ASSERT_TRUE(preferences->setMultiple(
        {{kSVXServiceDefaultsAccounts,
          Value(Value::Dict{
              {"Q0", Value(Value::Dict{{"LoginAs", Value("q@x.com")}, {"AccountType", Value(1)}})}})}},
        {}, quillo->preferencesDomain()));
    const Value legacy(Value::Dict{{"L1", Value(Value::Dict{{"LoginAs", Value("mailto:a@x.com")}})}});
    storeLegacy(kQuilloLegacyDomain, legacy, Value::Array{Value("L1")});
    storeLegacy(kVistroLegacyDomain, legacy, Value::Array{Value("L1")});
    {
        platform::CapturedLog log;
        auto registry = makeRegistry();
        registry->loadStoredAccounts();
        EXPECT_EQ(log.count("Skipping service import: com.orvale.tesmor"), 1u);
        EXPECT_TRUE(stored(quillo, kSVXServiceDefaultsAccounts)["L1"].isNull());
        EXPECT_TRUE(stored(vistro, kSVXServiceDefaultsAccounts)["L1"].asDict());
    }

    // A second start: the service domain is empty again, yet nothing is imported.
    ASSERT_TRUE(preferences->setMultiple(
        {}, {kSVXServiceDefaultsAccounts, kSVXServiceDefaultsEnabledAccounts}, vistro->preferencesDomain()));
    platform::CapturedLog log;
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    EXPECT_EQ(log.count("Not importing legacy accounts, we've already done this"), 1u);
    EXPECT_TRUE(stored(vistro, kSVXServiceDefaultsAccounts).isNull());
}

TEST_F(LegacyImportTest, LegacyValuesOfTheWrongKindImportNothing) {
    struct Case {
        const char* name;
        Value accounts;
        const char* line;
    };
    const Case cases[] = {
        {"accounts not a map", Value("nonsense"), "  => Nothing interesting in the accounts, moving along"},
        {"empty accounts", Value(Value::Dict{}), "  => Nothing interesting in the accounts, moving along"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(preferences->setMultiple({}, {"ImportedLegacyYrxAccounts"}, kFlagsDomain));
        storeLegacy(kQuilloLegacyDomain, c.accounts, Value::Array{});
        platform::CapturedLog log;
        auto registry = makeRegistry();
        registry->loadStoredAccounts();
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_TRUE(preferences->copyKeyList(quillo->preferencesDomain()).empty());
    }
}

TEST_F(LegacyImportTest, StartupCleanupRemovesAccountsThatNoLongerBelong) {
    auto homeAutomation = makeServiceWithTopic("com.orvale.home", "com.orvale.private.zelkin.mardune");
    auto typeFive = makeServiceWithTopic("com.orvale.five", "com.orvale.five.topic",
                                         {{SVXServicePropertyAdHocServiceType, Value(5)}});
    services = {quillo, homeAutomation, typeFive};
    setFlag("ImportedLegacyYrxAccounts", true);
    setFlag("MigratedToNewDisabledState", true);
    auto storeAccounts = [&](const std::shared_ptr<SVXDService>& service, Value::Dict accounts,
                             Value::Array enabled) {
        ASSERT_TRUE(
            preferences->setMultiple({{kSVXServiceDefaultsAccounts, Value(std::move(accounts))},
                                      {kSVXServiceDefaultsEnabledAccounts, Value(std::move(enabled))}},
                                     {}, service->preferencesDomain()));
    };
    auto record = [](long long type) {
        return Value(Value::Dict{{"LoginAs", Value("x")}, {"AccountType", Value(type)}});
    };
    storeAccounts(quillo, {{"keep-disabled", record(1)}}, {});
    storeAccounts(homeAutomation, {{"home-phone", record(0)}, {"home-id", record(1)}}, {Value("home-phone")});
    storeAccounts(typeFive,
                  {{"five-id", record(1)}, {"five-local", Value(Value::Dict{{"AccountType", Value(2)}})}},
                  {});

    platform::CapturedLog log;
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    // A local account on the type-5 service is not the clean-up's (the local set-up decides on it).
    EXPECT_EQ(log.count("Removing account <"), 2u);
    // The enabled phone-number account's activation published its new record, which has no number
    // yet, as its login: it goes with an empty login.
    EXPECT_EQ(log.count("Removing account <com.orvale.home:(null):PhoneNumber:home-phone:NO>"), 1u);
    EXPECT_EQ(log.count("Removing account <com.orvale.five:x:OrvaleID:five-id:NO>"), 1u);
    EXPECT_TRUE(registry->accountWithUniqueID("home-id"));
    EXPECT_TRUE(registry->accountWithUniqueID("keep-disabled"));
    // The disabled-state marking ran on an earlier start already.
    EXPECT_FALSE(registry->accountWithUniqueID("keep-disabled")->isUserDisabled());
}

TEST_F(LegacyImportTest, ForcedReRegistrationIsAskedForUntilItHasSucceeded) {
    struct Case {
        bool reRegistered;
        bool aliasRepair;
        bool scheduled;
    };
    const Case cases[] = {
        {false, false, true}, {true, true, true}, {false, true, true}, {true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "v13 " << c.reRegistered << " alias repair " << c.aliasRepair);
        setFlag("ReRegisteredForDevicesv13", c.reRegistered);
        setFlag("ReRegisterForAliasRepair", c.aliasRepair);
        platform::CapturedLog log;
        auto registry = makeRegistry();
        registry->loadStoredAccounts();
        EXPECT_EQ(registry->hasForcedReRegistered(), !c.scheduled);
        EXPECT_EQ(log.count("Scheduling a re-register in 60 seconds"), c.scheduled ? 1u : 0u);
        EXPECT_EQ(log.count("We've already re-registered, ignoring..."), c.scheduled ? 0u : 1u);
        dispatcher.advance(60.0);
        EXPECT_EQ(log.count("Re-register timer hit"), c.scheduled ? 1u : 0u);
        // The relay repair runs at every start and marks itself done.
        EXPECT_TRUE(flag("GDRRequestMadeForRelayRepair"));
        ASSERT_TRUE(preferences->setMultiple({}, {"GDRRequestMadeForRelayRepair"}, kFlagsDomain));
    }
}

TEST_F(LegacyImportTest, ReRegisterCheckPicksTheFirstRegisteredEnabledPrimaryAccount) {
    setFlag("ImportedLegacyYrxAccounts", true);
    auto registered = Value(
        Value::Dict{{"LoginAs", Value("a@x.com")},
                    {"AccountType", Value(1)},
                    {kSVXServiceDefaultsRegistrationInfoKey,
                     Value(Value::Dict{{kSVXServiceDefaultsRegistrationInfoStatusKey,
                                        Value(static_cast<long long>(SVXRegistrationStatusRegistered))}})}});
    ASSERT_TRUE(preferences->setMultiple(
        {{kSVXServiceDefaultsAccounts,
          Value(Value::Dict{{"A-unregistered",
                             Value(Value::Dict{{"LoginAs", Value("b@x.com")}, {"AccountType", Value(1)}})},
                            {"B-disabled", registered}})},
         {kSVXServiceDefaultsEnabledAccounts, Value(Value::Array{Value("A-unregistered")})}},
        {}, quillo->preferencesDomain()));
    ASSERT_TRUE(preferences->setMultiple(
        {{kSVXServiceDefaultsAccounts, Value(Value::Dict{{"C-chosen", registered}})},
         {kSVXServiceDefaultsEnabledAccounts, Value(Value::Array{Value("C-chosen")})}},
        {}, vistro->preferencesDomain()));
    platform::CapturedLog log;
    auto registry = makeRegistry();
    registry->loadStoredAccounts();
    // Activation published C-chosen's new record over its stored status: it is registered once its
    // record is (B-disabled is not activated and keeps its stored status).
    ASSERT_TRUE(accounttest::giveRegisteredRecord(*registry->accountWithUniqueID("C-chosen")));
    dispatcher.advance(60.0);
    EXPECT_EQ(log.count("We picked"), 1u);
    EXPECT_EQ(log.count("Client requested re-register: C-chosen"), 1u);
}

TEST_F(LegacyImportTest, RelayRepairAsksForPhoneNumberAliasesOnlyWithoutSMSIdentification) {
    setFlag("ImportedLegacyYrxAccounts", true);
    ASSERT_TRUE(preferences->setMultiple(
        {{kSVXServiceDefaultsAccounts,
          Value(Value::Dict{
              {"Q1", Value(Value::Dict{{"LoginAs", Value("a@x.com")}, {"AccountType", Value(1)}})},
              {"Q2", Value(Value::Dict{{"LoginAs", Value("b@x.com")}, {"AccountType", Value(1)}})}})}},
        {}, quillo->preferencesDomain()));
    for (bool sms : {true, false}) {
        SCOPED_TRACE(sms ? "SMS identification" : "no SMS identification");
        environment->supportsSMS = sms;
        ASSERT_TRUE(preferences->setMultiple({}, {"GDRRequestMadeForRelayRepair"}, kFlagsDomain));
        dependentRequests.clear();
        auto registry = makeRegistry();
        registry->loadStoredAccounts();
        auto withAliases = [&](const char* id, std::vector<std::string> uris) {
            SVXOrvaleRegistration::Fields fields;
            fields.uris = std::move(uris);
            registry->accountWithUniqueID(id)->setRegistration(
                std::make_shared<SVXOrvaleRegistration>(fields));
        };
        withAliases("Q1", {"mailto:a@x.com", "tel:+15551234", "tel:+15559999"});
        withAliases("Q2", {"mailto:b@x.com"});
        dispatcher.advance(60.0);
        EXPECT_EQ(dependentRequests, sms ? std::vector<std::string>{} : std::vector<std::string>{"Q1"});
        EXPECT_TRUE(flag("GDRRequestMadeForRelayRepair"));
    }
}

}  // namespace
}  // namespace svx
