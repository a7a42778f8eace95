// A client process sets a real-time session up through the built daemon and ends it: the client
// hears the end with the inviting side's reason, and the daemon still stops cleanly.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/requests/session_request_handler.h"
#include "granted_client.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
// The client listens on this service, so it hears the session's callbacks.
constexpr const char* kService = testing::kOtherService;
constexpr const char* kLogin = "caller@example.com";
constexpr const char* kSessionID = "IT-SESSION-1";
constexpr const char* kEndedSelector = "sessionEnded:withReason:error:";
constexpr double kTimeout = 30;
const std::string kTestData = TESTDATA_DIR;

// The end reasons the client heard for the session.
std::vector<std::int64_t> endedReasons(testing::GrantedClient& granted) {
    std::vector<std::int64_t> reasons;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            if (callback.selector == kEndedSelector && callback.arguments.at(0) == Value(kSessionID))
                reasons.push_back(callback.arguments.at(1).asInt().value_or(-1));
    });
    return reasons;
}

TEST(SessionRequestProcessTest, ASessionSetUpByAClientEndsWithTheInvitersReason) {
    if (!testing::hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    const std::string command = "python3 " + kTestData + "/write_registered_accounts.py '" +
                                root.path().string() + "' " + kService + "=" + kLogin;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Value services(Value::Array{Value(kService)});
    daemontest::grantThisProgram(
        {{kSVXSessionEntitlement, services}, {kSVXSessionPrivateEntitlement, services}});

    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon.output();

    granted.queue->sync([&] {
        EXPECT_TRUE(granted.client->call(
            "setupNewSessionWithConfiguration:",
            {Value(Value::Dict{
                {SVXSessionAccountIDKey, Value("ACCOUNT-1")},
                {SVXSessionDestinationsKey, Value(Value::Array{Value("mailto:peer@example.com")})},
                {SVXSessionUniqueIDKey, Value(kSessionID)},
                {SVXSessionTransportTypeKey, Value(0)}})}));
        EXPECT_TRUE(granted.client->call("endSession:", {Value(kSessionID)}));
    });
    EXPECT_TRUE(daemon.waitForOutput("Created session (outgoing) IT-SESSION-1", kTimeout)) << daemon.output();
    {
        std::unique_lock lock(granted.mutex);
        EXPECT_TRUE(granted.changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] {
            lock.unlock();
            const bool heard = !endedReasons(granted).empty();
            lock.lock();
            return heard;
        })) << daemon.output();
    }
    EXPECT_EQ(endedReasons(granted), (std::vector<std::int64_t>{11})) << daemon.output();

    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

}  // namespace
}  // namespace svx
