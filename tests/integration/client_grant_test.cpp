#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
constexpr const char* kEntitledService = "com.orvale.private.zelkin.sms";
constexpr const char* kOtherService = "com.orvale.private.xqc";
constexpr double kTimeout = 20;

// A client of the running daemon on its own queue, asking for a grant on two services.
struct GrantedClient {
    // Connects, asks to listen on the entitled service and another, and waits for the setup
    // callback and the reply; false when they did not come.
    bool requestGrant() {
        client = daemontest::TestClient::connect(*queue, kSVXDaemonAuthGrantPortName, [&] {
            std::lock_guard lock(mutex);
            ++eventCount;
            changed.notify_all();
        });
        if (!client) {
            return false;
        }
        queue->sync([&] {
            client->requestGrant(
                "it-client",
                {{"services", Value(Value::Array{Value(kEntitledService), Value(kOtherService)})},
                 {"processName", Value("client_grant_test")}});
        });
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, std::chrono::duration<double>(kTimeout),
                                  [&] { return eventCount >= 2; })) {
                return false;
            }
        }
        queue->sync([&] {
            events = client->events();
            if (!client->callbacks().empty()) {
                info = client->callbacks()[0].arguments.at(0);
            }
        });
        return true;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t eventCount = 0;
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("ClientGrantTest");
    std::unique_ptr<daemontest::TestClient> client;
    std::vector<std::string> events;
    Value info;
};

// The test program is the client: the registry under the test root grants it the messaging
// entitlement for one shipped service, and it asks to listen on two.
TEST(ClientGrantTest, AnEntitledClientIsGrantedAndHearsOnlyOfItsService) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kEntitledService)})}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();
    EXPECT_THAT(granted.events, ElementsAre("setupCompleteWithInfo:", "reply")) << daemon.output();
    const Value& info = granted.info;
    EXPECT_EQ(info["serviceInfo"], Value(Value::Dict{{kEntitledService, Value(Value::Array{})}}));
    EXPECT_EQ(info["enabledAccountsInfo"], Value(Value::Dict{{kEntitledService, Value(Value::Array{})}}));
    EXPECT_NE(info["deviceIdentifier"].asString(), nullptr);

    // Its going away removes its row.
    granted.queue->sync([&] { granted.client.reset(); });
    EXPECT_TRUE(daemon.waitForOutput("Removing listener ID: it-client", kTimeout)) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("Granting access 1 to listener: it-client"), std::string::npos);
}

// Accounts stored in the services' preference domains before the daemon starts reach the client:
// the entitled service's enabled account is listed with its record, the other service's not at all.
TEST(ClientGrantTest, StoredAccountsOfTheEntitledServiceReachTheClient) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kEntitledService)})}});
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
    ASSERT_TRUE(store(kEntitledService, "IT-ACCOUNT-1"));
    ASSERT_TRUE(store(kOtherService, "IT-ACCOUNT-2"));
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();
    const Value& info = granted.info;
    const Value::Array* setupInfos = info["serviceInfo"][kEntitledService].asArray();
    ASSERT_NE(setupInfos, nullptr) << daemon.output();
    ASSERT_EQ(setupInfos->size(), 1u) << daemon.output();
    const Value& account = (*setupInfos)[0];
    EXPECT_EQ(account[kSVXServiceDefaultsUniqueIDKey], Value("IT-ACCOUNT-1"));
    EXPECT_EQ(account[kSVXServiceDefaultsServiceNameKey], Value(kEntitledService));
    EXPECT_EQ(account[kSVXServiceDefaultsLoginAsKey], Value("it@example.com"));
    EXPECT_EQ(account[kSVXServiceDefaultsDisplayNameKey], Value("Integration"));
    EXPECT_EQ(info["serviceInfo"].asDict()->size(), 1u);
    EXPECT_EQ(info["enabledAccountsInfo"],
              Value(Value::Dict{{kEntitledService, Value(Value::Array{Value("IT-ACCOUNT-1")})}}));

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
    GrantedClient granted;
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
