#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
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

// The test program is the client: the registry under the test root grants it the messaging
// entitlement for one shipped service, and it asks to listen on two.
TEST(ClientGrantTest, AnEntitledClientIsGrantedAndHearsOnlyOfItsService) {
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kEntitledService)})}});
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t eventCount = 0;
    auto queue = platform::Queue::createSerial("ClientGrantTest");
    auto client = daemontest::TestClient::connect(*queue, kSVXDaemonAuthGrantPortName, [&] {
        std::lock_guard lock(mutex);
        ++eventCount;
        changed.notify_all();
    });
    ASSERT_TRUE(client) << daemon.output();
    queue->sync([&] {
        client->requestGrant(
            "it-client", {{"services", Value(Value::Array{Value(kEntitledService), Value(kOtherService)})},
                          {"processName", Value("client_grant_test")}});
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] {
            return eventCount >= 2;
        })) << daemon.output();
    }

    std::vector<std::string> events;
    Value info;
    queue->sync([&] {
        events = client->events();
        if (!client->callbacks().empty()) {
            info = client->callbacks()[0].arguments.at(0);
        }
    });
    EXPECT_THAT(events, ElementsAre("setupCompleteWithInfo:", "reply")) << daemon.output();
    EXPECT_EQ(info["serviceInfo"], Value(Value::Dict{{kEntitledService, Value(Value::Array{})}}));
    EXPECT_EQ(info["enabledAccountsInfo"], Value(Value::Dict{{kEntitledService, Value(Value::Array{})}}));
    EXPECT_NE(info["deviceIdentifier"].asString(), nullptr);

    // Its going away removes its row.
    queue->sync([&] { client.reset(); });
    EXPECT_TRUE(daemon.waitForOutput("Removing listener ID: it-client", kTimeout)) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("Granting access 1 to listener: it-client"), std::string::npos);
}

}  // namespace
}  // namespace svx
