// The record write path, its broadcasts, and the relations it travels along (ad-hoc and linked
// accounts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Broadcast = accounttest::FakeAccountEnvironment::Broadcast;
using ServiceRegistry = accounttest::FakeServiceLookup;

// A registry and daemon that record what accounts ask of them.
std::shared_ptr<accounttest::FakeAccountEnvironment> recordingEnvironment() {
    auto env = std::make_shared<accounttest::FakeAccountEnvironment>();
    env->allEnabled = true;
    env->listsAccountsOnService = true;
    env->broadcastsReachClients = true;
    return env;
}

class AccountWritesTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = recordingEnvironment();
    std::shared_ptr<ServiceRegistry> registry = std::make_shared<ServiceRegistry>();

    std::shared_ptr<SVXDService> addService(std::string identifier, Value::Dict extra = {}) {
        auto service = accounttest::makeService(identifier, std::move(extra), registry);
        registry->services.push_back(service);
        env->services.push_back(service);
        return service;
    }
    std::shared_ptr<SVXDAccount> addAccount(const std::shared_ptr<SVXDService>& service, std::string id,
                                            Value::Dict record) {
        auto account =
            SVXDAccount::createWithDictionary(Value(std::move(record)), service, std::move(id), env);
        EXPECT_TRUE(account);
        env->accounts.push_back(account);
        return account;
    }
    std::shared_ptr<SVXDAccount> addAdHoc(const std::shared_ptr<SVXDService>& service, std::string id,
                                          std::int64_t type, std::string_view login,
                                          std::string_view primary) {
        auto account =
            SVXDAccount::createAdHocAccountWithLoginID(login, service, std::move(id), type, {}, primary, env);
        EXPECT_TRUE(account);
        env->accounts.push_back(account);
        return account;
    }
};

// ----- the write path -----------------------------------------------------------------------

struct WriteCase {
    const char* name;
    Value::Dict stored;
    Value::Dict changes;
    std::vector<std::string> sent;  // immediate broadcasts, "selector@uniqueID"
    bool changed;                   // save requested and whole-record broadcast scheduled
    Value::Dict expected;           // keys checked afterwards; null: must be absent
};

TEST_F(AccountWritesTest, ChangesAreDiffedBroadcastAndApplied) {
    const std::map<std::string, std::string> kKeyOfSelector{
        {"account:registrationStatusInfoChanged:", kSVXServiceDefaultsRegistrationInfoKey},
        {"account:aliasesChanged:", kSVXServiceDefaultsAliasesKey},
        {"account:vettedAliasesChanged:", kSVXServiceDefaultsVettedAliasesKey},
        {"account:profileChanged:", kSVXServiceDefaultsProfileKey},
        {"account:loginChanged:", kSVXServiceDefaultsLoginAsKey},
        {"account:displayNameChanged:", kSVXServiceDefaultsDisplayNameKey},
    };
    const Value entries(Value::Array{Value(Value::Dict{{kSVXServiceDefaultsAliasKey, Value("a@b.c")},
                                                       {kSVXServiceDefaultsAliasStatusKey, Value(3)}})});
    const WriteCase cases[] = {
        {"equal value does nothing",
         {{kSVXServiceDefaultsDisplayNameKey, Value("Ann")}},
         {{kSVXServiceDefaultsDisplayNameKey, Value("Ann")}},
         {},
         false,
         {}},
        {"empty change set does nothing", {}, {}, {}, false, {}},
        {"null for an absent key is a change",
         {},
         {{kSVXServiceDefaultsDisplayNameKey, Value()}},
         {"account:displayNameChanged:@U1"},
         true,
         {{kSVXServiceDefaultsDisplayNameKey, Value()}}},
        {"empty string removes",
         {{kSVXServiceDefaultsDisplayNameKey, Value("Ann")}},
         {{kSVXServiceDefaultsDisplayNameKey, Value("")}},
         {"account:displayNameChanged:@U1"},
         true,
         {{kSVXServiceDefaultsDisplayNameKey, Value()}}},
        {"number over a string alike in print",
         {{kSVXServiceDefaultsProfileKey, Value("5")}},
         {{kSVXServiceDefaultsProfileKey, Value(5)}},
         {"account:profileChanged:@U1"},
         true,
         {{kSVXServiceDefaultsProfileKey, Value(5)}}},
        {"integer and real of one value are equal",
         {{kSVXServiceDefaultsUserDisabled, Value(1)}},
         {{kSVXServiceDefaultsUserDisabled, Value(1.0)}},
         {},
         false,
         {}},
        {"other keys only reach the whole-record broadcast",
         {},
         {{kSVXServiceDefaultsUserDisabled, Value(true)}},
         {},
         true,
         {{kSVXServiceDefaultsUserDisabled, Value(true)}}},
        {"every aspect in its order",
         {},
         {{kSVXServiceDefaultsDisplayNameKey, Value("D")},
          {kSVXServiceDefaultsLoginAsKey, Value("L")},
          {kSVXServiceDefaultsProfileKey, Value(Value::Dict{})},
          {kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value("v")})},
          {kSVXServiceDefaultsAliasesKey, entries},
          {kSVXServiceDefaultsRegistrationInfoKey, Value(Value::Dict{})}},
         {"account:registrationStatusInfoChanged:@U1", "account:aliasesChanged:@U1",
          "account:vettedAliasesChanged:@U1", "account:profileChanged:@U1", "account:loginChanged:@U1",
          "account:displayNameChanged:@U1"},
         true,
         {{kSVXServiceDefaultsAliasesKey, entries}, {kSVXServiceDefaultsLoginAsKey, Value("L")}}},
        {"only the last key differs: the whole set is merged",
         {{kSVXServiceDefaultsDisplayNameKey, Value("Ann")}, {kSVXServiceDefaultsLoginAsKey, Value("old")}},
         {{kSVXServiceDefaultsDisplayNameKey, Value("Ann")}, {kSVXServiceDefaultsLoginAsKey, Value("new")}},
         {"account:loginChanged:@U1", "account:displayNameChanged:@U1"},
         true,
         {{kSVXServiceDefaultsDisplayNameKey, Value("Ann")}, {kSVXServiceDefaultsLoginAsKey, Value("new")}}},
    };
    auto service = addService("svc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = addAccount(service, "U1", c.stored);
        env->broadcasts.clear();
        env->saveRequests = 0;
        account->writeAccountDefaults(c.changes);
        EXPECT_EQ(env->sent(), c.sent);
        EXPECT_EQ(env->saveRequests, c.changed ? 1 : 0);
        EXPECT_EQ(account->hasPendingAccountInfoBroadcast(), c.changed);
        for (const auto& [key, value] : c.expected) {
            auto it = account->accountInfo().find(key);
            if (value.isNull())
                EXPECT_EQ(it, account->accountInfo().end()) << key;
            else
                EXPECT_TRUE(it != account->accountInfo().end() && it->second == value) << key;
        }
        for (const auto& b : env->broadcasts) {
            EXPECT_EQ(b.topic, "svc.topic");
            const bool registrationSide = b.selector != "account:aliasesChanged:" &&
                                          b.selector != "account:registrationStatusInfoChanged:";
            EXPECT_EQ(b.broadcaster, registrationSide ? SVXDAccountBroadcaster::RegistrationListeners
                                                      : SVXDAccountBroadcaster::Listeners)
                << b.selector;
            // Listeners hear the value as written: nothing for null, the empty string as such.
            EXPECT_EQ(b.value, c.changes.at(kKeyOfSelector.at(b.selector))) << b.selector;
        }
        env->accounts.clear();
    }
}

TEST_F(AccountWritesTest, ManyChangesGiveOneWholeRecordBroadcastTwoSecondsAfterTheFirst) {
    auto account = addAccount(addService("svc"), "U1", {});
    for (int i = 0; i < 10; ++i) {
        account->writeAccountDefaults({{kSVXServiceDefaultsUserDisabled, Value(i)}});
        dispatcher.advance(0.15);
    }
    env->broadcasts.clear();
    dispatcher.advance(2.0 - 10 * 0.15 - 0.01);
    EXPECT_THAT(env->broadcasts, IsEmpty());
    dispatcher.advance(0.02);
    ASSERT_EQ(env->sent(), std::vector<std::string>{"account:accountInfoChanged:@U1"});
    const Broadcast& b = env->broadcasts[0];
    EXPECT_EQ(b.broadcaster, SVXDAccountBroadcaster::ListenersIgnoringServiceListener);
    EXPECT_EQ(b.topic, "svc.topic");
    // The record of the moment it runs, with the identifiers clients need.
    EXPECT_EQ(b.value[kSVXServiceDefaultsUserDisabled], Value(9));
    EXPECT_EQ(b.value[kSVXServiceDefaultsUniqueIDKey], Value("U1"));
    EXPECT_EQ(b.value[kSVXServiceDefaultsServiceNameKey], Value("svc"));
    EXPECT_FALSE(account->hasPendingAccountInfoBroadcast());
    EXPECT_EQ(dispatcher.pendingCount(), 0u);

    // The next change starts a new burst; cleanup cancels it.
    account->writeAccountDefaults({{kSVXServiceDefaultsUserDisabled, Value(false)}});
    account->cleanupAccount();
    dispatcher.advance(5.0);
    EXPECT_EQ(env->broadcasts.size(), 1u);
}

TEST_F(AccountWritesTest, AnAccountBeingRemovedIsNotWritten) {
    auto account = addAccount(addService("svc"), "U1", {});
    env->saveRequests = 0;
    account->setIsBeingRemoved(true);
    account->writeAccountDefaults({{kSVXServiceDefaultsDisplayNameKey, Value("x")}}, true);
    EXPECT_EQ(account->accountInfo().count(kSVXServiceDefaultsDisplayNameKey), 0u);
    EXPECT_THAT(env->broadcasts, IsEmpty());
    EXPECT_EQ(env->saveRequests, 0);
    EXPECT_TRUE(log.contains("writeAccountDefaults returning because duringInit 0 isBeingRemoved 1"));
}

TEST_F(AccountWritesTest, SetObjectRefusesMissingValueOrKey) {
    auto account = addAccount(addService("svc"), "U1", {{kSVXServiceDefaultsDisplayNameKey, Value("Ann")}});
    account->setObject(Value(), kSVXServiceDefaultsDisplayNameKey);
    account->setObject(Value("x"), "");
    EXPECT_EQ(log.count("when changing accountInfo"), 2u);
    EXPECT_EQ(account->displayName(), "Ann");
    EXPECT_EQ(account->accountInfo().count(""), 0u);
}

// ----- relations ----------------------------------------------------------------------------

TEST_F(AccountWritesTest, AdHocAccountsAreFoundThroughTheirPrimary) {
    auto adHoc1 = addService("adhoc.1", {{SVXServicePropertyAdHocServiceType, Value(1)}});
    auto adHoc2 = addService("adhoc.2", {{SVXServicePropertyAdHocServiceType, Value(2)}});
    auto special =
        addService("special", {{SVXServicePropertyAdHocServiceType, Value(2)},
                               {SVXServicePropertyPushTopic, Value("COM.orvale.private.zelkin.Pavrolin")}});
    auto multiplex = addService(SVXRegistrationServiceTypeMultiplex1);
    auto primary = addAccount(
        multiplex, "P",
        {{kSVXServiceDefaultsAccountTypeKey, Value(1)}, {kSVXServiceDefaultsLoginAsKey, Value("me@x.y")}});
    auto rider = addAdHoc(adHoc1, "A1", 1, "me@x.y", "P");
    auto otherCase = addAdHoc(adHoc1, "A2", 1, "ME@x.y", "P");
    auto local = addAdHoc(adHoc2, "A3", 1, "me@x.y", "P");
    addAccount(adHoc1, "A4", {{kSVXServiceDefaultsAccountTypeKey, Value(0)}});
    auto riderOfSpecial = addAdHoc(special, "A5", 1, "me@x.y", "P");

    ASSERT_TRUE(rider->isAdHocAccount());
    EXPECT_EQ(rider->primaryAccount(), primary);
    auto ids = [](const std::vector<std::shared_ptr<SVXDAccount>>& accounts) {
        std::vector<std::string> out;
        for (const auto& a : accounts)
            out.push_back(a->uniqueID());
        return out;
    };
    // Type 2 needs local setup and the one special topic for an Orvale-ID account; logins are exact.
    EXPECT_THAT(ids(primary->accountAndAdHocAccounts()), ElementsAre("P", "A1"));
    env->localSetup = true;
    EXPECT_THAT(ids(*primary->adHocAccounts()), ElementsAre("A1", "A5"));
    EXPECT_EQ(rider->adHocAccounts(), std::nullopt);
    EXPECT_THAT(rider->accountAndAdHocAccounts(), ElementsAre(rider));
    (void)otherCase;
    (void)local;
    (void)riderOfSpecial;

    // A write on the primary is repeated on its ad-hoc accounts, each told twice.
    env->broadcasts.clear();
    primary->writeAccountDefaults({{kSVXServiceDefaultsDisplayNameKey, Value("Me")}});
    EXPECT_THAT(env->sent(), ElementsAre("account:displayNameChanged:@P", "account:displayNameChanged:@A1",
                                         "account:displayNameChanged:@A5", "account:displayNameChanged:@A1",
                                         "account:displayNameChanged:@A5"));
    EXPECT_EQ(rider->displayName(), "Me");
    EXPECT_EQ(rider->accountInfo().at(kSVXServiceDefaultsPrimaryAccountKey), Value("P"));
    EXPECT_EQ(rider->accountInfo().at(kSVXServiceDefaultsPrimaryServiceNameKey),
              Value(SVXRegistrationServiceTypeMultiplex1));
    EXPECT_EQ(rider->accountInfo().at(kSVXServiceDefaultsPushTopicKey), Value("adhoc.1.topic"));
    EXPECT_EQ(otherCase->displayName(), std::nullopt);
    dispatcher.advance(2.0);
    EXPECT_EQ(std::count_if(env->broadcasts.begin(), env->broadcasts.end(),
                            [](const Broadcast& b) { return b.selector == "account:accountInfoChanged:"; }),
              3);

    // An update from outside lands on the primary; without a primary it has no effect.
    rider->updateAccountWithAccountInfo({{kSVXServiceDefaultsDisplayNameKey, Value("Upd")}});
    EXPECT_EQ(primary->displayName(), "Upd");
    const std::weak_ptr<SVXDAccount> gone = primary;  // the registry holds accounts weakly
    primary.reset();
    ASSERT_TRUE(gone.expired());
    rider->updateAccountWithAccountInfo({{kSVXServiceDefaultsDisplayNameKey, Value("Lost")}});
    EXPECT_EQ(rider->displayName(), "Upd");
}

TEST_F(AccountWritesTest, LinkedCycleUpdatesEachAccountOnce) {
    auto a = addService("svc.a", {{SVXServicePropertyLinkedServices, Value(Value::Array{Value("svc.b")})}});
    auto b = addService("svc.b", {{SVXServicePropertyLinkedServices, Value(Value::Array{Value("svc.a")})}});
    auto onA = addAccount(a, "UA", {{kSVXServiceDefaultsAccountTypeKey, Value(0)}});
    auto onB = addAccount(b, "UB", {{kSVXServiceDefaultsAccountTypeKey, Value(0)}});
    addAccount(b, "UB-other-type", {{kSVXServiceDefaultsAccountTypeKey, Value(2)}});
    ASSERT_EQ(onA->linkedAccounts(), (std::vector<std::shared_ptr<SVXDAccount>>{onB}));

    onA->updateAccountWithAccountInfo({{kSVXServiceDefaultsDisplayNameKey, Value("Both")},
                                       {kSVXServiceDefaultsServiceNameKey, Value("svc.a")}});
    EXPECT_EQ(onA->displayName(), "Both");
    EXPECT_EQ(onB->displayName(), "Both");
    // The linked account receives the record under its own service's keys.
    EXPECT_EQ(onB->accountInfo().at(kSVXServiceDefaultsServiceNameKey), Value("svc.b"));
    EXPECT_EQ(onB->accountInfo().at(kSVXServiceDefaultsPushTopicKey), Value("svc.b.topic"));
    EXPECT_EQ(log.count("Calling out to linked account: UB"), 1u);
    EXPECT_EQ(log.count("Calling out to linked account: UA"), 1u);  // the cycle ends at UA
    // UA, UB, and UA once more, where the cycle is cut before anything is written again.
    EXPECT_EQ(log.count("update account with defaults"), 3u);
    EXPECT_EQ(log.count("write account defaults"), 2u);
}

TEST_F(AccountWritesTest, UpdateReconcilesAliasesWithTheRegistration) {
    auto account = addAccount(addService("svc"), "U1", {{kSVXServiceDefaultsAccountTypeKey, Value(1)}});
    SVXOrvaleRegistration::Fields fields;
    fields.candidateEmails = {"a@x.y", "b@x.y"};
    account->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
    auto entry = [](const char* text) {
        return Value(Value::Dict{{kSVXServiceDefaultsAliasKey, Value(text)}});
    };

    account->updateAccountWithAccountInfo(
        {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{entry("a@x.y"), entry("b@x.y")})}});
    EXPECT_TRUE(log.contains("Empty aliases, ignoring"));
    EXPECT_TRUE(log.contains("Empty alias, ignoring"));

    log.clear();
    account->updateAccountWithAccountInfo(
        {{kSVXServiceDefaultsAliasesKey,
          Value(Value::Array{entry("b@x.y"), entry("c@x.y"), Value(Value::Dict{})})}});
    EXPECT_TRUE(log.contains("Aliases to remove: " + Value(Value::Array{Value("a@x.y")}).description()));
    EXPECT_TRUE(log.contains("Aliases to    add: " + Value(Value::Array{Value("c@x.y")}).description()));
    // Not an array: the registration side is left alone, the record is still written.
    log.clear();
    account->updateAccountWithAccountInfo({{kSVXServiceDefaultsAliasesKey, Value("junk")}});
    EXPECT_FALSE(log.contains("Current   aliases"));
    EXPECT_EQ(account->accountInfo().at(kSVXServiceDefaultsAliasesKey), Value("junk"));
}

TEST_F(AccountWritesTest, SuperAccountIsTheSuperServicesAccountOfTheSameType) {
    auto parent = addService("parent");
    auto child = addService("child", {{SVXServicePropertySuperService, Value("parent.topic")}});
    auto phone = addAccount(parent, "P0", {{kSVXServiceDefaultsAccountTypeKey, Value(0)}});
    addAccount(parent, "P1", {{kSVXServiceDefaultsAccountTypeKey, Value(1)}});
    auto sub = addAccount(child, "C0", {{kSVXServiceDefaultsAccountTypeKey, Value(0)}});
    EXPECT_EQ(sub->superAccount(), phone);
    EXPECT_EQ(phone->superAccount(), nullptr);
}

}  // namespace
}  // namespace svx
