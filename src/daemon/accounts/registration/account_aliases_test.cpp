// The account's aliases: their normal form, their validation status as read and written, adding
// and removing them, and their validation and unlinking through the profile center.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/server/orvale_svx_registration_center_test_fixture.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The stored entry of `alias`, or null.
const Value::Dict* entryOf(const SVXDAccount& account, const std::string& alias) {
    auto it = account.accountInfo().find(kSVXServiceDefaultsAliasesKey);
    if (it == account.accountInfo().end() || !it->second.asArray())
        return nullptr;
    for (const Value& entry : *it->second.asArray())
        if (const std::string* text = entry[kSVXServiceDefaultsAliasKey].asString(); text && *text == alias)
            return entry.asDict();
    return nullptr;
}

// Records what the account asks of the profile center; each request starts unless told otherwise.
class RecordingProfileCenter : public SVXOrvaleIDRegistrationCenter {
  public:
    bool starts = true;
    std::vector<std::string> validated, unlinked;
    std::vector<std::pair<std::string, std::string>> regions;
    bool validateEmail(const std::string& email, const Registration&) override {
        validated.push_back(email);
        return starts;
    }
    bool unlinkHandle(const std::string& handle, const Registration&) override {
        unlinked.push_back(handle);
        return starts;
    }
    bool validateRegion(const std::string& regionID, const std::string& phoneNumber,
                        const Registration&) override {
        regions.emplace_back(regionID, phoneNumber);
        return starts;
    }
};

class AccountAliasesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env->idCenter = &profile;
        env->monitor = &monitor;
    }
    void TearDown() override {
        dispatcher.runUntilIdle();
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    }
    // An account as above whose authenticated record is active, with its token in the record.
    std::shared_ptr<SVXDAccount> activeAccount(Value::Array aliases, Value::Array vetted = {},
                                               std::int64_t status = kSVXDRegistrationStatusRegistered) {
        auto made = account(std::move(aliases), std::move(vetted));
        record = std::make_shared<SVXOrvaleRegistration>();
        record->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
        record->setRegistrationStatus(status);
        record->setAuthenticationToken("auth-token-SECRET");
        // Activation builds the account's own record; this one takes over after it.
        made->activateRegistration();
        made->setRegistration(record);
        return made;
    }

    // The aliases are written after the account is made: loading drops the ones not validated.
    std::shared_ptr<SVXDAccount> account(Value::Array aliases, Value::Array vetted = {}) {
        auto made = SVXDAccount::createWithDictionary(
            Value(accounttest::accountRecord("me@example.com", SVXAccountTypeOrvaleID)),
            accounttest::makeService("com.orvale.tesmor"), "U1", env);
        EXPECT_TRUE(made);
        Value::Dict extra{{kSVXServiceDefaultsAliasesKey, Value(std::move(aliases))}};
        if (!vetted.empty())
            extra[kSVXServiceDefaultsVettedAliasesKey] = Value(std::move(vetted));
        made->writeAccountDefaults(extra, true);
        return made;
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::SystemMonitor monitor;
    RecordingProfileCenter profile;
    std::shared_ptr<SVXOrvaleRegistration> record;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
};

TEST_F(AccountAliasesTest, ValidationStatusIsReadAndWrittenByItsRules) {
    auto me =
        account({accounttest::aliasEntry("a@example.com", 0), accounttest::aliasEntry("v@example.com", 1)},
                {Value("v@example.com")});
    // Reading: vetted and sentinel aliases are validated whatever is stored.
    EXPECT_EQ(me->validationStatusForAlias("v@example.com"), kSVXAliasValidationStatusValidated);
    EXPECT_EQ(me->validationStatusForAlias("sentinel:orvaleaccount"), kSVXAliasValidationStatusValidated);
    EXPECT_EQ(me->validationStatusForAlias(""), kSVXAliasValidationStatusAdded);
    EXPECT_EQ(me->validationStatusForAlias("unknown@example.com"), kSVXAliasValidationStatusAdded);

    const struct {
        const char* name;
        std::int64_t status, error;
        const char* alias;
        bool addIfValidated, force;
        std::optional<std::int64_t> stored;  // none: no entry
        std::optional<std::int64_t> storedError;
    } cases[] = {
        {"failed keeps its error", -1, 7, "a@example.com", false, false, -1, 7},
        {"another status drops it", 1, 3, "a@example.com", false, false, 1, std::nullopt},
        {"validated is added when asked", 3, -1, "new@example.com", true, false, 3, std::nullopt},
        {"others are not added unforced", 1, -1, "other@example.com", true, false, std::nullopt,
         std::nullopt},
        {"forced adds any", 2, -1, "forced@example.com", false, true, 2, std::nullopt},
        {"the sentinel is always validated", -1, 7, "SENTINEL:OrvaleAccount", false, true, 3, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        me->setValidationStatus(tc.status, tc.error, tc.alias, std::nullopt, tc.addIfValidated, tc.force);
        const Value::Dict* entry = entryOf(*me, tc.alias);
        ASSERT_EQ(entry != nullptr, tc.stored.has_value());
        if (!entry)
            continue;
        const Value stored(*entry);
        EXPECT_EQ(stored[kSVXServiceDefaultsAliasStatusKey].asInt(), tc.stored);
        EXPECT_EQ(stored[kSVXServiceDefaultsAliasValidationErrorCodeKey].asInt(), tc.storedError);
    }

    // Alert info is kept beside the aliases; none leaves the last one.
    me->setValidationStatus(2, -1, "a@example.com", Value::Dict{{"k", Value("v")}}, false, false);
    me->setValidationStatus(3, -1, "a@example.com", std::nullopt, false, false);
    ASSERT_TRUE(me->accountInfo().contains(kSVXServiceDefaultsAliasValidationAlertInfoKey));
    const std::string* kept =
        Value(me->accountInfo().at(kSVXServiceDefaultsAliasValidationAlertInfoKey))["k"].asString();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "v");
    dispatcher.runUntilIdle();
}

TEST_F(AccountAliasesTest, AddingTakesTheNormalFormAndLeavesOutWhatCannotBeAnAlias) {
    auto phone = std::make_shared<SVXOrvaleRegistration>();
    phone->setRegistrationType(kSVXOrvaleRegistrationTypePhoneNumber);
    phone->setPhoneNumber("+15550100");
    env->tracked = {phone};
    auto me = account({accounttest::aliasEntry("have@example.com", 0)}, {Value("vetted@example.com")});
    auto record = std::make_shared<SVXOrvaleRegistration>();
    record->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
    me->setRegistration(record);

    me->addAliasesInternal({"  New@Example.COM ", "+15550100", kSVXServiceDefaultsSentinelAlias,
                            "HAVE@example.com", "vetted@example.com"});
    EXPECT_THAT(me->aliases(), ElementsAre("have@example.com", "new@example.com", "vetted@example.com"));
    EXPECT_EQ(me->validationStatusForAlias("new@example.com"), kSVXAliasValidationStatusAdded);
    EXPECT_EQ(Value(*entryOf(*me, "vetted@example.com"))[kSVXServiceDefaultsAliasStatusKey].asInt(),
              kSVXAliasValidationStatusValidated);
    EXPECT_THAT(record->candidateEmails(), ElementsAre("new@example.com", "vetted@example.com"));
    EXPECT_TRUE(log.contains(" => Found my phone number: +15550100"));

    // On a device that identifies by SMS the sentinel is an alias like the others.
    env->supportsSMS = true;
    me->addAliasesInternal({kSVXServiceDefaultsSentinelAlias});
    EXPECT_EQ(me->aliases().size(), 4u);
    log.clear();
    me->addAliasesInternal({});
    EXPECT_TRUE(log.contains("Empty alias, ignoring"));
    dispatcher.runUntilIdle();
}

// Removing an alias that a registered record carries takes it out of the record too.
TEST_F(AccountAliasesTest, RemovingARegisteredAliasTakesItOutOfTheRecord) {
    auto me =
        account({accounttest::aliasEntry("reg@example.com"), accounttest::aliasEntry("cand@example.com", 0),
                 accounttest::aliasEntry("plain@example.com", 0)});
    auto record = std::make_shared<SVXOrvaleRegistration>();
    record->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
    record->setUris(std::vector<std::string>{"mailto:reg@example.com", "mailto:other@example.com"});
    record->setRegistrationCert(Value::Data{'C'});
    record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    record->addCandidateEmail("cand@example.com");
    // Activation rebuilds a record it is handed: the registered one takes over afterwards, as the
    // registration's outcome would.
    me->activateRegistration();
    me->setRegistration(record);

    me->removeAliasesInternal({"REG@example.com", " cand@example.com", "plain@example.com"});
    EXPECT_TRUE(me->aliases().empty());
    EXPECT_THAT(record->uris(), ElementsAre("mailto:other@example.com"));
    EXPECT_TRUE(record->candidateEmails().empty());
    EXPECT_TRUE(log.contains("Alias is registered, needs re-register for: reg@example.com"));
    EXPECT_TRUE(log.contains("Removing candidate email: cand@example.com"));
    EXPECT_TRUE(log.contains("Email was unconfirmed, just removing: plain@example.com"));
    me->deactivateRegistration();
    dispatcher.runUntilIdle();
}

TEST_F(AccountAliasesTest, TheNormalFormTrimsLowerCasesAndCanonicalisesPhoneNumbers) {
    auto me = account(
        {accounttest::aliasEntry("+1 (555) 010-2030"), accounttest::aliasEntry("Keep@Example.com"),
         Value(Value::Dict{{kSVXServiceDefaultsAliasStatusKey, Value(3)}}), accounttest::aliasEntry("")});
    const struct {
        const char* alias;
        const char* normal;
    } cases[] = {
        {"  Mixed@Example.COM\t", "mixed@example.com"},
        {" +1 (555) 010-2030 ", "+15550102030"},
        {"TEL:555.0102", "5550102"},
        {"D:12345", "d:12345"},
        {"Sentinel:OrvaleAccount", "sentinel:orvaleaccount"},
        {"   ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(me->normalizedAlias(c.alias), c.normal) << c.alias;
    // Reading keeps the stored case and rewrites only phone numbers; entries without an alias
    // string, and empty ones, are not aliases.
    EXPECT_THAT(me->aliases(), ElementsAre("+15550102030", "Keep@Example.com"));
}

TEST_F(AccountAliasesTest, RemovingSeveralRegisteredAliasesRegistersAgainOnce) {
    auto me = activeAccount(
        {accounttest::aliasEntry("one@example.com"), accounttest::aliasEntry("two@example.com"),
         accounttest::aliasEntry("cand@example.com", 0), accounttest::aliasEntry("plain@example.com", 0)});
    record->setUris(std::vector<std::string>{"mailto:one@example.com", "mailto:two@example.com"});
    record->setRegistrationCert(Value::Data{'C'});
    record->addCandidateEmail("cand@example.com");

    me->removeAliases({"one@example.com", "TWO@example.com", "cand@example.com"});
    EXPECT_THAT(me->aliases(), ElementsAre("plain@example.com"));
    EXPECT_TRUE(record->uris().empty());
    EXPECT_EQ(log.count("Alias is registered, needs re-register for: "), 2u);
    EXPECT_EQ(log.count("registering again: U1"), 1u);

    // Aliases the record does not know only rewrite the list.
    log.clear();
    me->removeAliases({"plain@example.com"});
    EXPECT_TRUE(me->aliases().empty());
    EXPECT_EQ(log.count("registering again"), 0u);
    me->deactivateRegistration();
}

TEST_F(AccountAliasesTest, ValidationMarksPendingAndSendsOnlyWhatItMay) {
    const Value::Array aliases{accounttest::aliasEntry("new@example.com", 0),
                               accounttest::aliasEntry("failed@example.com", -1),
                               accounttest::aliasEntry("unregistered@example.com", 3),
                               accounttest::aliasEntry("vetted@example.com", 1)};
    const struct {
        const char* name;
        std::int64_t recordStatus;
        bool locked;
        std::vector<std::string> sent;
        const char* line;
    } cases[] = {
        {"authenticated",
         kSVXDRegistrationStatusRegistered,
         false,
         {"new@example.com", "failed@example.com"},
         "unregistered@example.com should be registered"},
        {"not authenticated",
         kSVXDRegistrationStatusAuthenticating,
         false,
         {},
         "but device is not authenticated"},
        {"under the first lock",
         kSVXDRegistrationStatusRegistered,
         true,
         {},
         "We're under first lock, not validating aliases"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        profile.validated.clear();
        monitor.setUnderFirstDataProtectionLockForTesting(c.locked);
        auto me = activeAccount(aliases, {Value("vetted@example.com")}, c.recordStatus);
        me->validateAliases({" NEW@example.com", "failed@example.com", "unregistered@example.com",
                             "vetted@example.com", "stranger@example.com"});
        EXPECT_EQ(profile.validated, c.sent);
        EXPECT_TRUE(log.contains(c.line));
        // Whether sent or not, what is not validated waits for validation.
        EXPECT_EQ(me->validationStatusForAlias("new@example.com"), kSVXAliasValidationStatusPending);
        EXPECT_EQ(me->validationStatusForAlias("failed@example.com"), kSVXAliasValidationStatusPending);
        EXPECT_EQ(me->validationStatusForAlias("unregistered@example.com"),
                  kSVXAliasValidationStatusValidated);
        EXPECT_EQ(entryOf(*me, "stranger@example.com"), nullptr);
        me->deactivateRegistration();
    }
    monitor.setUnderFirstDataProtectionLockForTesting(false);

    // A request that does not start is only logged.
    profile.starts = false;
    auto me = activeAccount({accounttest::aliasEntry("new@example.com", 0)});
    me->validateAliases({"new@example.com"});
    EXPECT_TRUE(log.contains("Failed to start email validation for aliases: "));
    EXPECT_EQ(me->validationStatusForAlias("new@example.com"), kSVXAliasValidationStatusPending);
    log.clear();
    me->validateAliases({"stranger@example.com"});
    EXPECT_TRUE(log.contains("Empty aliases, ignoring"));
    me->deactivateRegistration();
}

TEST_F(AccountAliasesTest, AliasOperationsAreGuarded) {
    const struct {
        const char* name;
        bool active;
        std::int64_t type;
        const char* warning;
    } cases[] = {
        {"inactive", false, SVXAccountTypeOrvaleID, "Registration is not active on account U1, ignoring..."},
        {"local", true, SVXAccountTypeLocal,
         "Local account U1, can't call -[SVXDAccount(Registration) _validateAliases:validateAlreadyValid:], "
         "ignoring..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto me =
            SVXDAccount::createWithDictionary(Value(accounttest::accountRecord("me@example.com", c.type)),
                                              accounttest::makeService("com.orvale.tesmor"), "U1", env);
        ASSERT_TRUE(me);
        me->writeAccountDefaults({{kSVXServiceDefaultsAliasesKey,
                                   Value(Value::Array{accounttest::aliasEntry("new@example.com", 0)})}},
                                 true);
        auto mine = std::make_shared<SVXOrvaleRegistration>();
        mine->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
        me->setRegistration(mine);
        if (c.active)
            me->activateRegistration();
        me->validateAliasesInternal({"new@example.com"}, true);
        me->unvalidateAliases({"new@example.com"});
        me->validateProfile();
        EXPECT_TRUE(log.contains(c.warning));
        EXPECT_TRUE(profile.validated.empty() && profile.unlinked.empty() && profile.regions.empty());
        EXPECT_EQ(me->validationStatusForAlias("new@example.com"), kSVXAliasValidationStatusAdded);
        if (c.active)
            me->deactivateRegistration();
    }
    // An ad-hoc account is refused too, each operation named as it is designed.
    log.clear();
    auto primary =
        SVXDAccount::createWithLoginID("me@example.com", accounttest::makeService("com.orvale.tesmor"), "P1",
                                       SVXAccountTypeOrvaleID, {}, env);
    env->hold(primary);
    auto adHoc = SVXDAccount::createAdHocAccountWithLoginID("me@example.com",
                                                            accounttest::makeService("com.orvale.sms"), "A1",
                                                            SVXAccountTypeOrvaleID, {}, "P1", env);
    ASSERT_TRUE(primary && adHoc);
    adHoc->activateRegistration();
    adHoc->validateAliases({"new@example.com"});
    adHoc->unvalidateAliases({"new@example.com"});
    adHoc->validateProfile();
    for (const char* method : {"validateAliases:", "unvalidateAliases:", "validateProfile"})
        EXPECT_TRUE(log.contains(std::string("Ad hoc account A1, can't call -[SVXDAccount(Registration) ") +
                                 method + "], ignoring..."))
            << method;
    EXPECT_TRUE(profile.validated.empty() && profile.unlinked.empty() && profile.regions.empty());
    adHoc->deactivateRegistration();
}

// The handles query just told the account what is vetted: for a minute its local state is trusted.
TEST_F(AccountAliasesTest, ValidationTrustsTheLocalStateForAMinuteAfterAHandlesQuery) {
    auto me = activeAccount({accounttest::aliasEntry("new@example.com", 0)});
    me->handlesQueryCompleted(
        true,
        Value::Dict{{"handles", Value(Value::Array{Value(Value::Dict{{"uri", Value("mailto:new@example.com")},
                                                                     {"status", Value(5051)}})})}},
        me->aliases(), {});
    ASSERT_TRUE(me->dateOfLastHandlesCheck());
    const platform::Date queried = *me->dateOfLastHandlesCheck();

    dispatcher.advance(59);
    me->validateAliasesInternal({"new@example.com"});
    EXPECT_TRUE(log.contains("We've recently queried the vetted handles on the account"));
    EXPECT_EQ(me->dateOfLastHandlesCheck(), queried);

    log.clear();
    dispatcher.advance(2);
    me->validateAliasesInternal({"new@example.com"});
    EXPECT_FALSE(log.contains("We've recently queried"));
    EXPECT_FALSE(me->dateOfLastHandlesCheck());
    me->deactivateRegistration();
}

TEST_F(AccountAliasesTest, UnvalidatingUnlinksVettedAliasesButNeverTheLogin) {
    auto me =
        activeAccount({accounttest::aliasEntry("me@example.com"), accounttest::aliasEntry("v@example.com"),
                       accounttest::aliasEntry("local@example.com", 0)},
                      {Value("me@example.com"), Value("v@example.com"), Value("kept@example.com")});
    me->unvalidateAliases({" ME@example.com", "V@example.com", "local@example.com"});
    EXPECT_THAT(profile.unlinked, ElementsAre("v@example.com"));
    EXPECT_THAT(me->aliases(), ElementsAre("me@example.com"));
    EXPECT_THAT(me->vettedAliases(), UnorderedElementsAre("me@example.com", "kept@example.com"));

    // Under the first lock nothing is sent, the local changes are made all the same.
    profile.unlinked.clear();
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    me->unvalidateAliases({"kept@example.com"});
    EXPECT_TRUE(profile.unlinked.empty());
    EXPECT_THAT(me->vettedAliases(), ElementsAre("me@example.com"));
    monitor.setUnderFirstDataProtectionLockForTesting(false);
    log.clear();
    me->unvalidateAliases({"me@example.com"});
    EXPECT_TRUE(log.contains("Empty aliases, ignoring"));
    me->deactivateRegistration();
}

TEST_F(AccountAliasesTest, ValidatingTheProfileMarksItRequested) {
    auto me = activeAccount({});
    me->writeAccountDefaults({{kSVXServiceDefaultsProfileKey,
                               Value(Value::Dict{{kSVXServiceDefaultsProfileRegionIDKey, Value("R:US")},
                                                 {kSVXServiceDefaultsProfileBaseNumberKey, Value("5550100")},
                                                 {kSVXServiceDefaultsProfileServerContextKey, Value("ctx")},
                                                 {kSVXServiceDefaultsProfileValdationStatusKey, Value(1)}})}},
                             true);
    profile.starts = false;
    me->validateProfile();
    EXPECT_EQ(Value(me->accountInfo().at(
                  kSVXServiceDefaultsProfileKey))[kSVXServiceDefaultsProfileValdationStatusKey]
                  .asInt(),
              1);
    profile.starts = true;
    me->validateProfile();
    EXPECT_EQ(profile.regions.back(), std::make_pair(std::string("R:US"), std::string("5550100")));
    const Value stored(me->accountInfo().at(kSVXServiceDefaultsProfileKey));
    EXPECT_EQ(*stored[kSVXServiceDefaultsProfileRegionIDKey].asString(), "R:US");
    EXPECT_EQ(*stored[kSVXServiceDefaultsProfileBaseNumberKey].asString(), "5550100");
    EXPECT_EQ(stored[kSVXServiceDefaultsProfileValdationStatusKey].asInt(), 2);
    EXPECT_EQ(stored[kSVXServiceDefaultsProfileValdationErrorCodeKey].asInt(), -1);
    EXPECT_TRUE(stored[kSVXServiceDefaultsProfileServerContextKey].isNull());

    // Refreshing the vetted aliases needs an authenticated device.
    record->setRegistrationStatus(kSVXDRegistrationStatusAuthenticating);
    me->refreshVettedAliases();
    EXPECT_TRUE(log.contains("Request to refresh valid aliases, but device is not authenticated"));
    me->deactivateRegistration();
}

// Refreshing asks the identity-server center for what the server vouches for; the answer comes
// back through the center's callbacks.
class AccountRefreshVettedAliasesTest : public testing::CenterRequestsTest {};

TEST_F(AccountRefreshVettedAliasesTest, OnlyAnAuthenticatedDeviceAsksTheServer) {
    auto env = std::make_shared<accounttest::FakeAccountEnvironment>();
    env->center = center.get();
    auto me = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord("me@example.com", SVXAccountTypeOrvaleID)),
        accounttest::makeService("com.orvale.tesmor"), "U1", env);
    ASSERT_TRUE(me);
    auto mine = accountRecord("me@example.com", "Quillo");
    mine->setRegistrationStatus(kSVXDRegistrationStatusAuthenticating);
    me->setRegistration(mine);
    me->activateRegistration();
    const std::size_t before = delivery->messages().size();

    me->refreshVettedAliases();
    dispatcher.runUntilIdle();
    EXPECT_EQ(delivery->messages().size(), before);
    EXPECT_TRUE(log.contains("Request to refresh valid aliases, but device is not authenticated"));

    mine->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    me->refreshVettedAliases();
    dispatcher.runUntilIdle();
    ASSERT_EQ(delivery->messages().size(), before + 1);
    EXPECT_TRUE(sent<SVXProfileGetHandlesMessage>(before));
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find("account-token"), std::string::npos) << record.message;
    me->deactivateRegistration();
}

}  // namespace
}  // namespace svx
