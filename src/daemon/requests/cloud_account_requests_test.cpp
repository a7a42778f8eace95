#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/requests/account_request_handler.h"
#include "daemon/requests/request_test_support.h"
#include "platform/account_store.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/roots.h"
#include "platform/service_definitions.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kUser = "user@example.com";
constexpr const char* kCloud = "svc.cloud";
constexpr const char* kSignIn = "nubraSignInWithUserName:authToken:password:accountInfo:accountStatus:";
constexpr const char* kUpdate = "nubraUpdateForUserName:accountInfo:";
constexpr const char* kSignOut = "nubraSignOut";
constexpr const char* kSignInHack = "nubraSignInHackWithUserName:password:";
constexpr const char* kSignOutHack = "nubraSignOutHack";
constexpr const char* kDataMigrator = "svxnubraSignInDataMigratorForID:";

// A registry of a few services (the first cloud-based one with a linked cloud-based service),
// whose definitions are also installed as the daemon's service files, and the handler on it.
class CloudAccountRequestsTest : public requesttest::RequestHandlerTest {
  protected:
    CloudAccountRequestsTest() {
        add("01-cloud", kCloud,
            {{SVXServicePropertyNubraService, Value(true)},
             {SVXServicePropertyLinkedServices, Value(Value::Array{Value("svc.linked")})}});
        add("02-linked", "svc.linked", {{SVXServicePropertyNubraService, Value(1)}});
        add("03-existing", "svc.existing", {{SVXServicePropertyNubraService, Value(true)}});
        add("04-plain", "svc.plain", {{SVXServicePropertyNubraService, Value(false)}});
        add("05-cloud2", "svc.cloud2", {{SVXServicePropertyNubraService, Value(true)}});
        handler->setCloudServiceSetupForTesting([this](const std::string& loginID,
                                                       const std::string& serviceName,
                                                       const platform::qlm::MessageContext& context) {
            setups.push_back(loginID + ":" + serviceName);
            setupCallers.push_back(context.localObject().lock());
            // Like the set-up request: the account and its linked accounts, enabled at once.
            auto service = lookup->serviceWithIdentifier(serviceName);
            makeEnabledAccount(service);
            for (const auto& linked : service->linkedServices().value_or(SVXDService::ServiceList{}))
                makeEnabledAccount(linked);
        });
    }

    void add(const std::string& file, const std::string& identifier, Value::Dict extra) {
        auto service = accounttest::makeService(identifier, extra, lookup);
        lookup->services.push_back(service);
        Value::Dict definition{{SVXServicePropertyIdentifier, Value(identifier)},
                               {SVXServicePropertyPushTopic, Value(identifier + ".topic")}};
        for (auto& [key, value] : extra)
            definition[key] = value;
        const auto directory = platform::Roots::devicePath(platform::kServiceDefinitionsDevicePath).value();
        std::filesystem::create_directories(directory);
        std::ofstream(directory / (file + ".plist")) << platform::plist::encodeXML(Value(definition)).value();
    }

    std::shared_ptr<SVXDAccount> makeEnabledAccount(const std::shared_ptr<SVXDService>& service,
                                                    bool enable = true,
                                                    std::int64_t type = SVXAccountTypeOrvaleID) {
        auto account = SVXDAccount::createWithLoginID(kUser, service, platform::UUID::random().string(), type,
                                                      {}, registry->accountEnvironment());
        registry->addAccount(account);
        if (enable)
            registry->enableAccountWithUniqueID(account->uniqueID());
        return account;
    }

    void call(const platform::qlm::MessageContext& caller, const char* selector,
              std::vector<Value> arguments) {
        handle(*handler, caller, selector, std::move(arguments));
        harness.dispatcher.runUntilIdle();
    }

    std::unique_ptr<SVXDAccountController> makeRegistry(platform::Preferences& prefs,
                                                        platform::PasswordManager& manager) {
        auto c = observingRegistry([this] { return lookup->services; });
        c.preferences = &prefs;
        c.passwordManager = &manager;
        c.accountStore = &accountStore;
        auto made = std::make_unique<SVXDAccountController>(c);
        made->loadStoredAccounts();
        return made;
    }

    std::shared_ptr<accounttest::FakeServiceLookup> lookup =
        std::make_shared<accounttest::FakeServiceLookup>();
    platform::AccountStore accountStore;
    platform::InMemoryCredentialStore credentials;
    platform::PasswordManager passwords{&credentials};
    std::unique_ptr<SVXDAccountController> registry = makeRegistry(preferences, passwords);
    std::shared_ptr<SVXAccountRequestHandler> handler = std::make_shared<SVXAccountRequestHandler>(
        *daemon, [this]() -> SVXDAccountController& { return *registry; });
    std::vector<std::string> setups;
    std::vector<std::shared_ptr<platform::qlm::LocalObject>> setupCallers;
};

TEST_F(CloudAccountRequestsTest, EachRequestRunsOnlyForACallerHoldingItsEntitlement) {
    enum class Holds { None, True, ListWithService, ListWithoutService };
    struct Request {
        const char* selector;
        const char* entitlement;
        std::vector<Value> arguments;
        bool signedInBefore;  // the sign-outs need accounts to remove
    };
    const Request requests[] = {
        {kSignIn, kSVXNubraAccountEntitlement, {Value(kUser), Value(), Value("pw"), Value(), Value()}, false},
        {kUpdate, kSVXNubraAccountEntitlement, {Value(kUser), Value(Value::Dict{})}, false},
        {kSignOut, kSVXNubraAccountEntitlement, {}, true},
        {kSignInHack, kSVXNubraSignInHackEntitlement, {Value(kUser), Value("pw")}, false},
        {kSignOutHack, kSVXNubraSignInHackEntitlement, {}, true},
        {kDataMigrator, kSVXRegistrationEntitlement, {Value(kUser)}, false},
    };
    struct Client {
        const char* name;
        Holds holds;
        bool known;      // in the listener table
        bool hardReset;  // the daemon was hard reset before
    };
    const Client clients[] = {
        {"no entitlements", Holds::None, true, false},
        {"true", Holds::True, true, false},
        {"list naming the service", Holds::ListWithService, true, false},
        {"list naming another service", Holds::ListWithoutService, true, false},
        {"not a client", Holds::True, false, false},
        {"after a hard reset", Holds::True, true, true},
    };
    for (const auto& request : requests) {
        for (const auto& client : clients) {
            SCOPED_TRACE(std::string(request.selector) + " / " + client.name);
            // A fresh registry each time, signed in when the request is a sign-out.
            registry = makeRegistry(preferences, passwords);
            for (const auto& account : registry->accounts())
                registry->removeAccount(account);
            if (request.signedInBefore)
                registry->NubraSignInWithUserName(kUser, std::nullopt, "pw", {}, std::nullopt);
            const std::size_t accountsBefore = registry->accounts().size();
            setups.clear();
            daemon->setHardResetForTesting(false);

            Value::Dict entitlements;
            if (client.holds == Holds::True)
                entitlements[request.entitlement] = Value(true);
            else if (client.holds == Holds::ListWithService)
                entitlements[request.entitlement] = Value(Value::Array{Value(kCloud)});
            else if (client.holds == Holds::ListWithoutService)
                entitlements[request.entitlement] = Value(Value::Array{Value("svc.other")});
            // Entitlements for other things never stand in for the request's own.
            entitlements[kSVXMessagingEntitlement] = Value(true);
            const auto caller = client.known ? addClient(entitlements) : makeLocalObject()->messageContext();
            daemon->setHardResetForTesting(client.hardReset);

            platform::CapturedLog log;
            call(caller, request.selector, request.arguments);

            // The cloud requests are tested without a service: only a true value holds. The
            // data-migrator set-up takes a grant naming some service; each set-up it starts checks
            // the caller for its own service.
            const bool runs =
                client.known && !client.hardReset &&
                (std::string_view(request.entitlement) == kSVXRegistrationEntitlement
                     ? client.holds == Holds::ListWithService || client.holds == Holds::ListWithoutService
                     : client.holds == Holds::True);
            const std::string selector = request.selector;
            if (selector == kSignIn || selector == kSignInHack)
                EXPECT_EQ(registry->accounts().size() > accountsBefore, runs);
            else if (selector == kSignOut || selector == kSignOutHack)
                EXPECT_EQ(registry->accounts().size() < accountsBefore, runs);
            else if (selector == kUpdate)
                EXPECT_EQ(log.contains("Found no signed in primary Nubra account"), runs);
            else
                EXPECT_EQ(setups.empty(), !runs);
            if (!runs && client.known && !client.hardReset) {
                EXPECT_TRUE(log.contains("SVX access warning: ")) << "no refusal line";
            }
            if (client.hardReset) {
                EXPECT_TRUE(log.contains("Daemon was hard reset, ignoring incoming request"));
            }
        }
    }
}

TEST_F(CloudAccountRequestsTest, TestSignInLogsWhetherAPasswordWasGivenNeverThePassword) {
    struct Case {
        const char* name;
        Value password;
        const char* shown;
    };
    const Case cases[] = {
        {"none", Value(), "and password NO "},
        {"empty", Value(""), "and password YES "},
        {"given", Value("hunter2-secret"), "and password YES "},
    };
    const auto caller = addClient({{kSVXNubraSignInHackEntitlement, Value(true)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        call(caller, kSignInHack, {Value(kUser), c.password});
        EXPECT_TRUE(log.contains(std::string("Nubra sign in hack with userName ") + kUser + " " + c.shown));
        EXPECT_FALSE(log.contains("hunter2-secret"));
    }
    EXPECT_EQ(passwords.passwordForUsername(kUser, platform::SVXServiceKey), "hunter2-secret");
}

// A client may send the status as any number; the registry keeps it with the token record when
// neither a token nor a password is given, and only for the statuses it knows.
TEST_F(CloudAccountRequestsTest, SignInHandsOnTheAccountStatusAsAnInteger) {
    struct Case {
        const char* name;
        Value status;
        std::optional<std::int64_t> kept;  // none: nothing stored
    };
    const Case cases[] = {
        {"integer", Value(5100), 5100},
        {"real", Value(5103.0), 5103},
        {"absent", Value(), 0},
        {"not a number", Value("5100"), 0},
        {"another status", Value(42), std::nullopt},
    };
    const auto caller = addClient({{kSVXNubraAccountEntitlement, Value(true)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string(c.name) + "@example.com";
        call(caller, kSignIn, {Value(user), Value(), Value(), Value(), c.status});
        const auto kept = passwords.authTokenForUsername(user, platform::SVXServiceKey);
        EXPECT_EQ(kept.has_value(), c.kept.has_value());
        if (kept && c.kept) {
            EXPECT_EQ(kept->accountStatus, *c.kept);
        }
        EXPECT_FALSE(registry->accountsOnService(lookup->serviceWithIdentifier(kCloud)).empty());
    }
}

TEST_F(CloudAccountRequestsTest, DataMigratorSetsUpEachCloudServiceWithoutAnEnabledOrvaleIDAccount) {
    makeEnabledAccount(lookup->serviceWithIdentifier("svc.existing"));
    // Neither a disabled Orvale-ID account nor an enabled phone-number account counts.
    makeEnabledAccount(lookup->serviceWithIdentifier("svc.cloud2"), false);
    makeEnabledAccount(lookup->serviceWithIdentifier("svc.cloud2"), true, SVXAccountTypePhoneNumber);
    const auto caller = addClient({{kSVXRegistrationEntitlement, Value(Value::Array{Value(kCloud)})}});

    platform::CapturedLog log;
    call(caller, kDataMigrator, {Value("id@example.com")});

    // The linked service got its account with the first set-up and is skipped, as is the one
    // that had its account; the service that is not cloud-based is never set up.
    EXPECT_THAT(setups, ElementsAre("id@example.com:svc.cloud", "id@example.com:svc.cloud2"));
    EXPECT_EQ(log.count("We already have an enabled Orvale ID based account for this service, skipping"), 2u);
    EXPECT_EQ(log.count("  Nubra Service: NO"), 1u);
    // Each set-up is the caller's own, so it checks that caller for its service.
    ASSERT_EQ(setupCallers.size(), 2u);
    EXPECT_EQ(setupCallers[0], caller.localObject().lock());
    EXPECT_EQ(setupCallers[1], caller.localObject().lock());
}

// From the request to the password manager, and nowhere else: not the log, not a preference file
// nor any other file under the root in the clear.
TEST_F(CloudAccountRequestsTest, SignInCredentialsReachThePasswordManagerOnly) {
    constexpr const char* kToken = "TOKEN-5f4dcc3b5aa765d6";
    constexpr const char* kPassword = "PASSWORD-7c6a180b36896a0a";
    platform::FilePreferences files;
    platform::SQLiteCredentialStore fileCredentials;
    platform::PasswordManager manager(&fileCredentials);
    accountStore.setAccounts(platform::XqcAccountTypeIdentifierOrvaleAccount,
                             {{"A1", kUser, {{platform::kXqcAccountPropertyPrimaryAccount, Value(true)}}}});
    const auto caller = addClient(
        {{kSVXNubraAccountEntitlement, Value(true)}, {kSVXNubraSignInHackEntitlement, Value(true)}});
    platform::CapturedLog log;
    {
        registry = makeRegistry(files, manager);
        const Value::Dict info{{kSVXServiceDefaultsAuthTokenKey, Value(kToken)},
                               {kSVXServiceDefaultsDisplayNameKey, Value("Name")}};
        call(caller, kSignIn, {Value(kUser), Value(kToken), Value(kPassword), Value(info), Value(0)});
        call(caller, kUpdate, {Value(kUser), Value(info)});
        call(caller, kSignInHack, {Value("second@example.com"), Value(kPassword)});
        call(caller, kSignIn, {Value("third@example.com"), Value(), Value(kPassword), Value(), Value()});
        harness.dispatcher.advance(kSVXDAccountControllerSaveDelay);
        EXPECT_FALSE(registry->accountsOnService(lookup->serviceWithIdentifier(kCloud)).empty());
        registry.reset();  // stores the accounts
    }

    EXPECT_EQ(manager.authTokenForUsername(kUser, platform::SVXServiceKey)->authToken, kToken);
    EXPECT_EQ(manager.passwordForUsername("second@example.com", platform::SVXServiceKey), kPassword);
    EXPECT_EQ(manager.passwordForUsername("third@example.com", platform::SVXServiceKey), kPassword);
    for (const auto& entry : log.records()) {
        EXPECT_EQ(entry.message.find(kToken), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find(kPassword), std::string::npos) << entry.message;
    }
    std::size_t preferenceFiles = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::Roots::root())) {
        if (!entry.is_regular_file())
            continue;
        preferenceFiles +=
            entry.path().parent_path().filename() == "Preferences" && entry.path().extension() == ".plist";
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(contents.find(kToken), std::string::npos) << entry.path();
        EXPECT_EQ(contents.find(kPassword), std::string::npos) << entry.path();
    }
    EXPECT_GE(preferenceFiles, 3u);
    registry = makeRegistry(preferences, passwords);  // the fixture's handler outlives the test body
}

// The cloud-account entitlement comes from the registry entry of the calling program, through
// the grant, like every other: the test-tool entitlement does not stand in for it.
TEST(CloudAccountGrantTest, OnlyAProgramGrantedTheCloudAccountEntitlementSignsTheDeviceIn) {
    daemontest::DaemonHarness harness;
    auto lookup = std::make_shared<accounttest::FakeServiceLookup>();
    lookup->services.push_back(
        accounttest::makeService(kCloud, {{SVXServicePropertyNubraService, Value(true)}}, lookup));
    platform::InMemoryPreferences preferences;
    platform::InMemoryCredentialStore credentials;
    platform::PasswordManager passwords(&credentials);
    auto c = accounttest::collaborators(&preferences, [lookup] { return lookup->services; });
    c.passwordManager = &passwords;
    SVXDAccountController registry(c);
    registry.loadStoredAccounts();
    harness.start();
    harness.daemon->setRequestHandler(
        SVXDaemonRequestFamily::Accounts,
        std::make_shared<SVXAccountRequestHandler>(
            *harness.daemon, [&registry]() -> SVXDAccountController& { return registry; }));

    struct Case {
        const char* name;
        Value::Dict entitlements;
        bool signsIn;
    };
    const Case cases[] = {
        {"test tool", {{kSVXNubraSignInHackEntitlement, Value(true)}}, false},
        {"account plug-in", {{kSVXNubraAccountEntitlement, Value(true)}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemontest::grantThisProgram(c.entitlements);
        auto client = daemontest::TestClient::connect(platform::Queue::main());
        ASSERT_TRUE(client);
        client->requestGrant(c.name);
        ASSERT_TRUE(harness.runUntil([&] { return client->callbacks().size() == 1; }));
        platform::CapturedLog log;
        ASSERT_TRUE(client->call(kSignIn, {Value(kUser), Value(), Value("pw"), Value(), Value()}));
        ASSERT_TRUE(harness.runUntil([&] { return log.contains("NubraSignInWithUserName"); }));
        for (int i = 0; i < 10; ++i)
            harness.dispatcher.runUntilIdle();
        EXPECT_EQ(!registry.accounts().empty(), c.signsIn);
        EXPECT_EQ(passwords.passwordForUsername(kUser, platform::SVXServiceKey).has_value(), c.signsIn);
    }
}

}  // namespace
}  // namespace svx
