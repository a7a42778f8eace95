#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/registration_test_support.h"
#include "platform/account_store.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/password_manager.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kUser = "user@example.com";

Value record(const std::string& login, Value::Dict extra = {}) {
    return Value(accounttest::accountRecord(login, SVXAccountTypeOrvaleID, 0, std::move(extra)));
}

Value withStatus(const std::string& login, long long status) {
    return Value(accounttest::accountRecord(login, SVXAccountTypeOrvaleID, status));
}

// Two cloud-based primary services (the first with a linked service), a service that is not
// cloud-based and a cloud-based ad-hoc service, which sign-in must leave alone.
class NubraSignInTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXDService> make(const std::string& identifier, Value::Dict extra) {
        auto service = accounttest::makeService(identifier, std::move(extra), lookup);
        lookup->services.push_back(service);
        return service;
    }

    SVXDAccountController::Collaborators collaborators(platform::Preferences& prefs,
                                                       platform::PasswordManager& manager) {
        auto out = accounttest::collaborators(
            &prefs, [this] { return lookup->services; }, environment);
        out.accountStore = &accountStore;
        out.passwordManager = &manager;
        return out;
    }

    // The registration blob, where a stored account's record keeps its status for activation.
    testing::RecordWorld world;
    std::shared_ptr<accounttest::FakeAccountEnvironment> environment = [this] {
        auto made = std::make_shared<accounttest::FakeAccountEnvironment>();
        made->velkorManager = &world.velkor;
        return made;
    }();

    std::unique_ptr<SVXDAccountController> makeRegistry() {
        auto registry = std::make_unique<SVXDAccountController>(collaborators(preferences, passwords));
        registry->loadStoredAccounts();
        return registry;
    }

    void store(const std::shared_ptr<SVXDService>& service, Value::Dict accounts, Value::Array enabled = {}) {
        accounttest::storeAccounts(preferences, *service, std::move(accounts), std::move(enabled));
    }

    std::vector<std::string> logins(SVXDAccountController& registry,
                                    const std::shared_ptr<SVXDService>& service) {
        std::vector<std::string> out;
        const auto accounts = registry.accountsOnServiceWithType(service, SVXAccountTypeOrvaleID).value();
        for (const auto& account : accounts)
            out.push_back(account->loginID().value_or("") +
                          (registry.isEnabledAccount(account->uniqueID()) ? "+" : "-"));
        return out;
    }

    std::shared_ptr<SVXDAccount> only(SVXDAccountController& registry,
                                      const std::shared_ptr<SVXDService>& service) {
        auto list = registry.accountsOnServiceWithType(service, SVXAccountTypeOrvaleID).value();
        EXPECT_THAT(list, SizeIs(1)) << service->identifier();
        return list.empty() ? nullptr : list.front();
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    // Finds the services by identifier only: none by ad-hoc type.
    std::shared_ptr<accounttest::FakeServiceLookup> lookup = [] {
        auto lookup = std::make_shared<accounttest::FakeServiceLookup>();
        lookup->listsAdHocServices = false;
        return lookup;
    }();
    std::shared_ptr<SVXDService> cloud =
        make("svc.cloud", {{SVXServicePropertyNubraService, Value(true)},
                           {SVXServicePropertyLinkedServices, Value(Value::Array{Value("svc.linked")})}});
    std::shared_ptr<SVXDService> linked = make("svc.linked", {});
    std::shared_ptr<SVXDService> other = make("svc.other", {});
    std::shared_ptr<SVXDService> cloudAdHoc =
        make("svc.cloud.adhoc",
             {{SVXServicePropertyNubraService, Value(true)}, {SVXServicePropertyAdHocServiceType, Value(1)}});
    std::shared_ptr<SVXDService> cloud2 = make("svc.cloud2", {{SVXServicePropertyNubraService, Value(true)}});

    platform::InMemoryPreferences preferences;
    platform::AccountStore accountStore;
    platform::InMemoryCredentialStore credentials;
    platform::PasswordManager passwords{&credentials};
};

TEST_F(NubraSignInTest, SignInMakesEnablesAndRegistersTheAccountsOfCloudServicesOnce) {
    auto registry = makeRegistry();
    const Value::Dict info{{kSVXServiceDefaultsDisplayNameKey, Value("First")}};
    platform::CapturedLog log;
    registry->NubraSignInWithUserName(kUser, std::nullopt, "pw", info, std::nullopt);

    EXPECT_THAT(logins(*registry, cloud), ElementsAre(std::string(kUser) + "+"));
    EXPECT_THAT(logins(*registry, linked), ElementsAre(std::string(kUser) + "+"));
    EXPECT_THAT(logins(*registry, cloud2), ElementsAre(std::string(kUser) + "+"));
    EXPECT_THAT(registry->accountsOnService(other), IsEmpty());
    EXPECT_THAT(registry->accountsOnService(cloudAdHoc), IsEmpty());
    for (const auto& service : {cloud, linked, cloud2}) {
        auto account = only(*registry, service);
        EXPECT_TRUE(accounttest::askedToRegister(log, account->uniqueID())) << service->identifier();
        EXPECT_EQ(account->displayName(), "First");
    }
    const std::string cloudID = only(*registry, cloud)->uniqueID();
    const std::string linkedID = only(*registry, linked)->uniqueID();

    // Signing in again updates the same accounts and makes none.
    registry->NubraSignInWithUserName(kUser, std::nullopt, "pw",
                                      {{kSVXServiceDefaultsDisplayNameKey, Value("Second")}}, std::nullopt);
    EXPECT_EQ(only(*registry, cloud)->uniqueID(), cloudID);
    EXPECT_EQ(only(*registry, linked)->uniqueID(), linkedID);
    EXPECT_EQ(only(*registry, cloud)->displayName(), "Second");
    EXPECT_EQ(only(*registry, linked)->displayName(), "Second");
    EXPECT_THAT(registry->accounts(), SizeIs(3));
}

TEST_F(NubraSignInTest, SignInKeepsTokenOrPasswordOrStatusByTheFirstRuleThatApplies) {
    using Token = platform::PasswordManager::AuthToken;
    struct Case {
        const char* name;
        std::optional<std::string_view> token, password;
        std::optional<std::int64_t> status;
        std::optional<std::string> storedPassword;
        std::optional<Token> storedToken;
        bool statusLine;
    };
    const Case cases[] = {
        {"token and password", "tok", "pw", 7, std::nullopt, Token{"tok", "D:42", "me@x", 0}, false},
        {"password only", "", "pw", std::nullopt, "pw", std::nullopt, false},
        {"neither, status 5100", std::nullopt, "", 5100, std::nullopt,
         Token{std::nullopt, "D:42", "me@x", 5100}, true},
        {"neither, status 5103", "", std::nullopt, 5103, std::nullopt, Token{"", "D:42", "me@x", 5103}, true},
        {"neither, no status", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         Token{std::nullopt, "D:42", "me@x", 0}, true},
        {"neither, status 42", std::nullopt, std::nullopt, 42, std::nullopt, std::nullopt, false},
    };
    const Value::Dict info{{kSVXServiceDefaultsAuthorizationIDKey, Value("D:42")},
                           {kSVXServiceDefaultsSelfHandleKey, Value("me@x")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::InMemoryCredentialStore fresh;
        platform::PasswordManager manager(&fresh);
        auto registry = std::make_unique<SVXDAccountController>(collaborators(preferences, manager));
        platform::CapturedLog log;
        registry->NubraSignInWithUserName(kUser, c.token, c.password, info, c.status);
        EXPECT_EQ(manager.passwordForUsername(kUser, platform::SVXServiceKey), c.storedPassword);
        EXPECT_EQ(manager.authTokenForUsername(kUser, platform::SVXServiceKey), c.storedToken);
        EXPECT_EQ(log.contains("Auth Token & Password are nil, saving status to the account"), c.statusLine);
        // Whatever was kept, the accounts are made.
        EXPECT_THAT(logins(*registry, cloud), SizeIs(1));
    }
}

TEST_F(NubraSignInTest, AnEmptyUserNameBailsBeforeAnythingIsKeptOrMade) {
    auto registry = makeRegistry();
    platform::CapturedLog log;
    registry->NubraSignInWithUserName("", "tok", "pw", {}, std::nullopt);
    registry->NubraSignInHackWithUserName("", "pw");
    EXPECT_EQ(log.count(" No userName provided, bailing..."), 2u);
    EXPECT_THAT(registry->accounts(), IsEmpty());
    EXPECT_EQ(passwords.passwordForUsername("", platform::SVXServiceKey), std::nullopt);
}

TEST_F(NubraSignInTest, APrimaryWhoseRegistrationIsDoneOrFailedIsNotRegisteredNorAreItsLinkedAccounts) {
    struct Case {
        long long primaryStatus;
        bool registers;
    };
    for (const Case c : {Case{5, false}, Case{-1, false}, Case{1, true}}) {
        SCOPED_TRACE(c.primaryStatus);
        // The primary registers its login as its one alias.
        store(cloud, {{"C", Value(accounttest::accountRecord(
                                kUser, SVXAccountTypeOrvaleID, c.primaryStatus,
                                {{kSVXServiceDefaultsAliasesKey,
                                  Value(Value::Array{accounttest::aliasEntry(kUser)})}}))}});
        store(linked, {{"L", withStatus(kUser, 1)}});
        world.velkor.removeAllRegistrations();
        accounttest::storeRecord(world, *cloud, kSVXOrvaleRegistrationTypeVqdID, c.primaryStatus, kUser);
        auto registry = makeRegistry();
        platform::CapturedLog log;
        registry->NubraSignInWithUserName(kUser, std::nullopt, "pw", {}, std::nullopt);
        auto primary = registry->accountWithUniqueID("C");
        auto linkedAccount = registry->accountWithUniqueID("L");
        ASSERT_TRUE(primary && linkedAccount);
        EXPECT_TRUE(registry->isEnabledAccount("C"));
        EXPECT_TRUE(registry->isEnabledAccount("L"));
        EXPECT_EQ(accounttest::askedToRegister(log, "C"), c.registers);
        EXPECT_EQ(accounttest::askedToRegister(log, "L"), c.registers);
    }
}

TEST_F(NubraSignInTest, ReducedSignInMakesLinkedAccountsOnlyForANewAccount) {
    // An existing, enabled account is taken as it is: sign-in makes it no linked account.
    store(cloud, {{"C", record(kUser)}}, {Value("C")});
    auto registry = makeRegistry();
    platform::CapturedLog log;
    registry->NubraSignInHackWithUserName(kUser, "pw");
    EXPECT_THAT(logins(*registry, cloud), ElementsAre(std::string(kUser) + "+"));
    EXPECT_FALSE(log.contains("Creating new account with service name svc.cloud "));
    EXPECT_FALSE(log.contains("  Creating a linked account: "));
    EXPECT_TRUE(accounttest::askedToRegister(log, "C"));
    // A new one gets them.
    EXPECT_THAT(logins(*registry, cloud2), ElementsAre(std::string(kUser) + "+"));
    EXPECT_EQ(passwords.passwordForUsername(kUser, platform::SVXServiceKey), "pw");

    registry->NubraSignOut();
    log.clear();
    registry->NubraSignInHackWithUserName("new@example.com", std::nullopt);
    EXPECT_EQ(log.count("  Creating a linked account: "), 1u);
    EXPECT_THAT(logins(*registry, cloud), ElementsAre("new@example.com+"));
    EXPECT_THAT(logins(*registry, linked), ElementsAre("new@example.com+"));
    EXPECT_TRUE(accounttest::askedToRegister(log, only(*registry, linked)->uniqueID()));
    EXPECT_TRUE(only(*registry, linked)->accountInfo().count(kSVXServiceDefaultsDisplayNameKey) == 0);
}

TEST_F(NubraSignInTest, UpdateReachesTheAccountsOnlyForTheSignedInPrimaryUser) {
    struct Case {
        const char* name;
        std::optional<platform::StoredAccount> stored;
        bool updates;
    };
    const auto signedIn = [](std::string username, bool primary) {
        return platform::StoredAccount{
            "A1", std::move(username), {{platform::kXqcAccountPropertyPrimaryAccount, Value(primary)}}};
    };
    const Case cases[] = {
        {"same user", signedIn(kUser, true), true},
        {"letter case differs", signedIn("USER@Example.com", true), true},
        {"another user", signedIn("someone@example.com", true), false},
        {"not the primary account", signedIn(kUser, false), false},
        {"no such account type", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            accountStore.setAccounts(platform::XqcAccountTypeIdentifierOrvaleAccount, {*c.stored});
        else
            accountStore.removeAccountType(platform::XqcAccountTypeIdentifierOrvaleAccount);
        store(cloud, {{"C", record(kUser)}});
        store(linked, {{"L", record(kUser)}});
        auto registry = makeRegistry();
        platform::CapturedLog log;
        registry->NubraUpdateForUserName(kUser, {{kSVXServiceDefaultsDisplayNameKey, Value("Updated")}});
        const std::optional<std::string> expected =
            c.updates ? std::optional<std::string>("Updated") : std::nullopt;
        EXPECT_EQ(registry->accountWithUniqueID("C")->displayName(), expected);
        EXPECT_EQ(registry->accountWithUniqueID("L")->displayName(), expected);
        EXPECT_EQ(log.contains("  ** Found no signed in primary Nubra account with username"), !c.updates);
    }
}

TEST_F(NubraSignInTest, SignOutRemovesEveryAccountAndTheReducedOneOnlyTheFirstEnabledPerService) {
    store(cloud, {{"C1", record(kUser)}, {"C2", record("b@example.com")}}, {Value("C1")});
    store(linked, {{"L1", record(kUser)}}, {Value("L1")});
    store(cloud2, {{"D1", record(kUser)}});  // disabled
    store(other, {{"O1", record(kUser)}}, {Value("O1")});

    {
        auto registry = makeRegistry();
        platform::CapturedLog log;
        registry->NubraSignOutHack();
        EXPECT_EQ(registry->accountWithUniqueID("C1"), nullptr);
        EXPECT_EQ(registry->accountWithUniqueID("L1"), nullptr);
        EXPECT_NE(registry->accountWithUniqueID("C2"), nullptr);  // not enabled
        EXPECT_NE(registry->accountWithUniqueID("D1"), nullptr);  // not enabled: skipped
        EXPECT_NE(registry->accountWithUniqueID("O1"), nullptr);
        EXPECT_EQ(log.count("Skipping account (null)"), 1u);
        registry->storeAccounts();
    }
    store(cloud, {{"C1", record(kUser)}, {"C2", record("b@example.com")}}, {Value("C1")});
    store(linked, {{"L1", record(kUser)}}, {Value("L1")});
    auto registry = makeRegistry();
    registry->NubraSignOut();
    for (const auto& service : {cloud, linked, cloud2})
        EXPECT_THAT(registry->accountsOnService(service), IsEmpty()) << service->identifier();
    EXPECT_THAT(logins(*registry, other), ElementsAre(std::string(kUser) + "+"));
    // The kept credential outlives the sign-out.
    ASSERT_TRUE(passwords.setPasswordForUsername(kUser, platform::SVXServiceKey, "pw"));
    registry->NubraSignOut();
    EXPECT_EQ(passwords.passwordForUsername(kUser, platform::SVXServiceKey), "pw");
}

// The secrets reach the password manager and nothing else: not the records in the preference
// files, not the log, not any file under the root in the clear.
TEST_F(NubraSignInTest, SecretsNeverReachAPreferenceFileOrALogLine) {
    constexpr const char* kToken = "TOKEN-d41d8cd98f00b204";
    constexpr const char* kPassword = "PASSWORD-9e107d9d372bb682";
    platform::FilePreferences files;
    platform::SQLiteCredentialStore fileCredentials;
    platform::PasswordManager manager(&fileCredentials);
    accountStore.setAccounts(platform::XqcAccountTypeIdentifierOrvaleAccount,
                             {{"A1", kUser, {{platform::kXqcAccountPropertyPrimaryAccount, Value(true)}}}});
    platform::CapturedLog log;
    {
        SVXDAccountController registry(collaborators(files, manager));
        registry.loadStoredAccounts();
        // The plug-ins may hand the token inside the account info as well.
        const Value::Dict info{{kSVXServiceDefaultsAuthTokenKey, Value(kToken)},
                               {"Password", Value(kPassword)},
                               {kSVXServiceDefaultsDisplayNameKey, Value("Name")}};
        registry.NubraSignInWithUserName(kUser, kToken, kPassword, info, std::nullopt);
        registry.NubraUpdateForUserName(kUser, {{kSVXServiceDefaultsAuthTokenKey, Value(kToken)}});
        registry.NubraSignInHackWithUserName("second@example.com", kPassword);
        registry.NubraSignInWithUserName("third@example.com", std::nullopt, kPassword, info, std::nullopt);
        dispatcher.advance(kSVXDAccountControllerSaveDelay);
        EXPECT_EQ(only(registry, linked)->displayName(), "Name");
    }  // stores the accounts

    EXPECT_EQ(manager.authTokenForUsername(kUser, platform::SVXServiceKey)->authToken, kToken);
    EXPECT_EQ(manager.passwordForUsername("second@example.com", platform::SVXServiceKey), kPassword);
    EXPECT_EQ(manager.passwordForUsername("third@example.com", platform::SVXServiceKey), kPassword);

    for (const auto& entry : log.records()) {
        EXPECT_EQ(entry.message.find(kToken), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find(kPassword), std::string::npos) << entry.message;
    }
    std::size_t preferenceFiles = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file())
            continue;
        preferenceFiles += entry.path().extension() == ".plist";
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(contents.find(kToken), std::string::npos) << entry.path();
        EXPECT_EQ(contents.find(kPassword), std::string::npos) << entry.path();
    }
    EXPECT_GE(preferenceFiles, 3u);  // the domains of the services that got accounts
}

}  // namespace
}  // namespace svx
