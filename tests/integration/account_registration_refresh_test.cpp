// A client that holds the registration entitlement for a service hears, from a running daemon,
// that one of its accounts' registration changed when that account becomes active.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kSetupSelector =
    "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
constexpr const char* kRefreshSelector = "refreshRegistrationForAccount:";
constexpr double kTimeout = 20;

TEST(AccountRegistrationRefreshProcessTest, ARegistrationClientHearsTheRefreshWhenItsAccountIsActivated) {
    platform::ScopedTestRoot root;
    // The client listens on the calling service, whose push topic has a registration broadcaster.
    const Value services(Value::Array{Value(testing::kEntitledService), Value(testing::kOtherService)});
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, services}, {kSVXRegistrationEntitlement, services}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();
    constexpr const char* kPassword = "it-refresh-password-9d2e";
    constexpr const char* kAuthToken = "it-refresh-auth-token-51b7";
    granted.queue->sync([&] {
        EXPECT_TRUE(granted.client->call(
            kSetupSelector, {Value("refresh@example.com"), Value(testing::kOtherService), Value(1),
                             Value(Value::Dict{}), Value(kAuthToken), Value(kPassword), Value("IT-R1")}));
    });

    // Set-up enables the new account, whose activation tells the registration clients of its topic.
    std::optional<std::string> refreshed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
    for (;;) {
        // The count is taken before the look, so an event between the two is not waited for again.
        std::size_t seen = 0;
        {
            std::lock_guard lock(granted.mutex);
            seen = granted.eventCount;
        }
        granted.queue->sync([&] {
            for (const auto& callback : granted.client->callbacks())
                if (callback.selector == kRefreshSelector && !callback.arguments.empty() &&
                    callback.arguments.at(0).asString())
                    refreshed = *callback.arguments.at(0).asString();
        });
        if (refreshed || std::chrono::steady_clock::now() >= deadline)
            break;
        std::unique_lock lock(granted.mutex);
        granted.changed.wait_until(lock, deadline, [&] { return granted.eventCount > seen; });
    }
    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    ASSERT_TRUE(refreshed) << daemon.output();
    EXPECT_FALSE(refreshed->empty());
    // The refresh names the account that was set up.
    EXPECT_NE(
        daemon.output().find("*** Activating registration: " + *refreshed + "   Login: refresh@example.com"),
        std::string::npos)
        << daemon.output();
    EXPECT_EQ(daemon.output().find(kPassword), std::string::npos);
    EXPECT_EQ(daemon.output().find(kAuthToken), std::string::npos);
}

}  // namespace
}  // namespace svx
