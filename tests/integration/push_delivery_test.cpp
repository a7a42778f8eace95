// Two built daemons under two roots on one broker, each a provisioned device: each connects as its
// user, and a push from one device to the other's token reaches the other daemon's push handler
// once, also when the receiver was killed while the push waited at the broker.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/push_connection.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "platform/test_push_broker.h"
#include "platform/velkor.h"
#include "process_runner.h"
#include "push_device_root.h"
#include "push_test_support.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kConnected = "Push connection connected";
constexpr double kTimeout = 30;

using testing::Sender;

TEST(PushDeliveryTest,
     TwoDevicesConnectAsTheirUsersAndAPushReachesTheReceiverOnceAlsoWhenItWasKilledWhileQueued) {
    if (!platform::TestPushBroker::installed())
        GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
    platform::ScopedTestRoot root;
    platform::TestPushBroker broker(root.path() / "broker");
    ASSERT_TRUE(broker.start());
    const testing::PushDeviceRoot senderRoot(root.path() / "sender", broker);
    const testing::PushDeviceRoot receiverRoot(root.path() / "receiver", broker);

    // Both daemons connect, each as its own user.
    auto sender = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                           senderRoot.environment());
    auto receiver = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                             receiverRoot.environment());
    ASSERT_TRUE(sender->waitForOutput(kConnected, kTimeout)) << sender->output();
    ASSERT_TRUE(receiver->waitForOutput(kConnected, kTimeout)) << receiver->output();
    const Value::Data& senderToken = senderRoot.pushToken();
    const Value::Data& receiverToken = receiverRoot.pushToken();

    // The sender's device, as its user, now in this process (one client per user on a broker).
    sender->signal(SIGTERM);
    ASSERT_EQ(sender->waitForExit(kTimeout), 0) << sender->output();
    Sender device(senderRoot, broker);
    ASSERT_TRUE(device.connection());
    ASSERT_EQ(device.connection()->pushToken(), senderToken);

    // The daemon's push intake, which the message command reaches on any topic.
    auto intake = [](const std::string& topic) { return "Push message on topic " + topic + " command 242"; };
    ASSERT_EQ(device.send(receiverToken, "com.orvale.svx.first", {{"c", Value(std::int64_t{242})}}), "");
    ASSERT_TRUE(receiver->waitForOutput(intake("com.orvale.svx.first"), kTimeout)) << receiver->output();
    // Delivery is at least once: a push whose acknowledgement a kill -9 cuts off comes again. One
    // more push, received, means the broker has read the acknowledgement of the first.
    ASSERT_EQ(device.send(receiverToken, "com.orvale.svx.settle", {{"c", Value(std::int64_t{242})}}), "");
    ASSERT_TRUE(receiver->waitForOutput(intake("com.orvale.svx.settle"), kTimeout)) << receiver->output();

    // Killed, the receiver misses the next push; the broker keeps it for its session.
    receiver->signal(SIGKILL);
    EXPECT_EQ(receiver->waitForExit(kTimeout), -1);
    receiver.reset();
    ASSERT_EQ(device.send(receiverToken, "com.orvale.svx.queued", {{"c", Value(std::int64_t{242})}}), "");
    receiver = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                        receiverRoot.environment());
    ASSERT_TRUE(receiver->waitForOutput(kConnected, kTimeout)) << receiver->output();
    ASSERT_TRUE(receiver->waitForOutput(intake("com.orvale.svx.queued"), kTimeout)) << receiver->output();

    // A push sent after it arrives after it: by then any second copy of either would have too.
    ASSERT_EQ(device.send(receiverToken, "com.orvale.svx.after", {{"c", Value(std::int64_t{242})}}), "");
    ASSERT_TRUE(receiver->waitForOutput(intake("com.orvale.svx.after"), kTimeout)) << receiver->output();
    EXPECT_EQ(testing::occurrences(receiver->output(), intake("com.orvale.svx.queued")), 1u)
        << receiver->output();
    EXPECT_EQ(testing::occurrences(receiver->output(), intake("com.orvale.svx.first")), 0u)
        << receiver->output();

    receiver->signal(SIGTERM);
    EXPECT_EQ(receiver->waitForExit(kTimeout), 0) << receiver->output();
}

}  // namespace
}  // namespace svx
