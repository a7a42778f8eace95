#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "granted_client.h"
#include "platform/format.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 20;

// The test program is the client: the registry under the test root grants it the messaging
// entitlement for one shipped service, and it asks to listen on two.
TEST(ClientGrantTest, AnEntitledClientIsGrantedAndHearsOnlyOfItsService) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();
    EXPECT_THAT(granted.events, ElementsAre("setupCompleteWithInfo:", "reply")) << daemon.output();
    const Value& info = granted.info;
    EXPECT_EQ(info["serviceInfo"], Value(Value::Dict{{testing::kEntitledService, Value(Value::Array{})}}));
    EXPECT_EQ(info["enabledAccountsInfo"],
              Value(Value::Dict{{testing::kEntitledService, Value(Value::Array{})}}));
    EXPECT_NE(info["deviceIdentifier"].asString(), nullptr);

    // Its going away removes its row.
    granted.queue->sync([&] { granted.client.reset(); });
    EXPECT_TRUE(daemon.waitForOutput("Removing listener ID: it-client", kTimeout)) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("Granting access 1 to listener: it-client"), std::string::npos);
}

// The device identifier a first start hands its first client is stored before the grant reply:
// killed right after it, the daemon's next start finds and hands out the same one. Up to that reply
// the daemon has not mapped the libraries it loads on first use (the push client with its TLS
// library, the service manager's), since nothing there called them.
TEST(ClientGrantTest, AFirstStartsDeviceIdentifierSurvivesAKillRightAfterItsFirstReply) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    const auto grantedIdentifier = [](testing::ProcessRunner& daemon) -> std::string {
        testing::GrantedClient granted;
        if (!daemon.waitForOutput(kSetupComplete, kTimeout) || !granted.requestGrant())
            return {};
        const std::string* identifier = granted.info["deviceIdentifier"].asString();
        return identifier ? *identifier : std::string();
    };
    std::string first;
    {
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
        first = grantedIdentifier(daemon);
        ASSERT_FALSE(first.empty()) << daemon.output();
        std::ifstream maps("/proc/" + std::to_string(daemon.pid()) + "/maps");
        const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        daemon.signal(SIGKILL);
        EXPECT_EQ(daemon.waitForExit(kTimeout), -1);
        ASSERT_FALSE(mapped.empty());
        std::vector<const char*> unloaded{"libmosquitto", "libssl"};
        // Unless the service manager's variables reached the daemon from the test's environment.
        if (!std::getenv("NOTIFY_SOCKET") && !std::getenv("LISTEN_FDS"))
            unloaded.push_back("libsystemd");
        for (const char* library : unloaded)
            EXPECT_EQ(mapped.find(library), std::string::npos) << library;
    }
    testing::ProcessRunner again(SORVEXD_PATH, {}, {});
    EXPECT_EQ(grantedIdentifier(again), first) << again.output();
    EXPECT_NE(again.output().find("Loaded unique ID " + first), std::string::npos) << again.output();
}

// Accounts stored in the services' preference domains before the daemon starts reach the client:
// the entitled service's enabled account is listed with its record, the other service's not at all.
TEST(ClientGrantTest, StoredAccountsOfTheEntitledServiceReachTheClient) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    const Value::Dict record{{kSVXServiceDefaultsAccountTypeKey, Value(std::int64_t{SVXAccountTypeOrvaleID})},
                             {kSVXServiceDefaultsLoginAsKey, Value("it@example.com")},
                             {kSVXServiceDefaultsDisplayNameKey, Value("Integration")}};
    const auto store = [&](const char* service, const char* uniqueID) {
        platform::FilePreferences preferences;
        const std::string domain = platform::format("%@.%@", kSVXDServicePreferencesDomainPrefix, service);
        return preferences
            .setMultiple({{kSVXServiceDefaultsAccounts, Value(Value::Dict{{uniqueID, Value(record)}})},
                          {kSVXServiceDefaultsEnabledAccounts, Value(Value::Array{Value(uniqueID)})}},
                         {}, domain)
            .ok();
    };
    ASSERT_TRUE(store(testing::kEntitledService, "IT-ACCOUNT-1"));
    ASSERT_TRUE(store(testing::kOtherService, "IT-ACCOUNT-2"));
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();
    const Value& info = granted.info;
    const Value::Array* setupInfos = info["serviceInfo"][testing::kEntitledService].asArray();
    ASSERT_NE(setupInfos, nullptr) << daemon.output();
    ASSERT_EQ(setupInfos->size(), 1u) << daemon.output();
    const Value& account = (*setupInfos)[0];
    EXPECT_EQ(account[kSVXServiceDefaultsUniqueIDKey], Value("IT-ACCOUNT-1"));
    EXPECT_EQ(account[kSVXServiceDefaultsServiceNameKey], Value(testing::kEntitledService));
    EXPECT_EQ(account[kSVXServiceDefaultsLoginAsKey], Value("it@example.com"));
    EXPECT_EQ(account[kSVXServiceDefaultsDisplayNameKey], Value("Integration"));
    EXPECT_EQ(info["serviceInfo"].asDict()->size(), 1u);
    EXPECT_EQ(info["enabledAccountsInfo"],
              Value(Value::Dict{{testing::kEntitledService, Value(Value::Array{Value("IT-ACCOUNT-1")})}}));

    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

// One run takes accounts over from a service's legacy domain, which it clears; what it wrote
// before it ended is what the next run loads and shows a client.
TEST(ClientGrantTest, AccountsWrittenByOneRunAreLoadedByTheNext) {
    platform::ScopedTestRoot root;
    constexpr const char* kLegacyService = "com.orvale.qev";
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kLegacyService)})}});
    const std::string domain = platform::format("%@.%@", kSVXDServicePreferencesDomainPrefix, kLegacyService);
    const std::string legacyDomain = platform::format("%@.%@", kSVXDServicePreferencesDomainPrefix, "Vistro");
    const Value::Dict record{{kSVXServiceDefaultsAccountTypeKey, Value(std::int64_t{SVXAccountTypeOrvaleID})},
                             {kSVXServiceDefaultsLoginAsKey, Value("it@example.com")}};
    ASSERT_TRUE(
        platform::FilePreferences()
            .setMultiple({{kSVXServiceDefaultsAccounts, Value(Value::Dict{{"IT-LEGACY-1", Value(record)}})},
                          {kSVXServiceDefaultsEnabledAccounts, Value(Value::Array{Value("IT-LEGACY-1")})}},
                         {}, legacyDomain)
            .ok());
    {
        testing::ProcessRunner first(SORVEXD_PATH, {}, {});
        ASSERT_TRUE(first.waitForOutput(kSetupComplete, kTimeout)) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.waitForExit(kTimeout), 0) << first.output();
        EXPECT_NE(first.output().find("Clearing legacy domain: " + legacyDomain), std::string::npos);
    }
    platform::FilePreferences written;
    EXPECT_TRUE(written.copyKeyList(legacyDomain).empty());
    const Value stored = written.copyValue(kSVXServiceDefaultsAccounts, domain);
    ASSERT_TRUE(stored.asDict() && stored.asDict()->contains("IT-LEGACY-1")) << stored.description();

    testing::ProcessRunner second(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(second.waitForOutput(kSetupComplete, kTimeout)) << second.output();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << second.output();
    const Value::Array* setupInfos = granted.info["serviceInfo"][kLegacyService].asArray();
    ASSERT_NE(setupInfos, nullptr) << second.output();
    ASSERT_EQ(setupInfos->size(), 1u) << second.output();
    EXPECT_EQ((*setupInfos)[0][kSVXServiceDefaultsUniqueIDKey], Value("IT-LEGACY-1"));
    EXPECT_EQ(granted.info["enabledAccountsInfo"][kLegacyService], Value(Value::Array{Value("IT-LEGACY-1")}));
    granted.queue->sync([&] { granted.client.reset(); });
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitForExit(kTimeout), 0) << second.output();
}

}  // namespace
}  // namespace svx
