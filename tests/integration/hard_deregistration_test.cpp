#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/scoped_test_root.h"
#include "platform/value.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 20;

// Sends the hard deregistration from a granted client of a running daemon.
void sendHardDeregistration(testing::GrantedClient& granted) {
    granted.queue->sync([&] { EXPECT_TRUE(granted.client->call("hardDeregister", {})); });
}

// With no server bag the deregistration fails at once; its completion still ends the daemon.
TEST(HardDeregistrationTest, AnEntitledHardDeregistrationEndsTheDaemonWithStatusZero) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram({{kSVXRegistrationResetEntitlement, Value(true)}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();

    sendHardDeregistration(granted);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    const std::string& output = daemon.output();
    const auto requested = output.find("Hard deregister requested");
    const auto complete = output.find("Hard deregister complete, shutting down daemon");
    ASSERT_NE(requested, std::string::npos) << output;
    ASSERT_NE(complete, std::string::npos) << output;
    EXPECT_LT(requested, complete);
    granted.queue->sync([&] { granted.client.reset(); });
}

// A list of services is not the form the reset entitlement takes: the daemon stays up.
TEST(HardDeregistrationTest, AClientWithoutTheEntitlementCannotEndTheDaemon) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram(
        {{kSVXRegistrationResetEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();

    sendHardDeregistration(granted);
    // The request's first line comes before its check, which refuses in the same turn.
    ASSERT_TRUE(daemon.waitForOutput("hard deregister localObject", kTimeout)) << daemon.output();
    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_EQ(daemon.output().find("Hard deregister requested"), std::string::npos) << daemon.output();
}

}  // namespace
}  // namespace svx
