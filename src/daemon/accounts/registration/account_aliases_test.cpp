// The aliases the record and its status publishing rely on: their validation status as read and
// written, and the registration side's own adding and removing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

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

class AccountAliasesTest : public ::testing::Test {
  protected:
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

}  // namespace
}  // namespace svx
