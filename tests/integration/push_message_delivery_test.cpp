// The built daemon on a test broker with a connected, entitled client: a push message published to
// the daemon's token reaches the client of its topic once, an attachment whose descriptor names a
// local file fetches nothing, and the log shows neither the payload nor the sender's token.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/dictionary_encoding.h"
#include "platform/message_conversions.h"
#include "platform/scoped_test_root.h"
#include "platform/test_push_broker.h"
#include "process_runner.h"
#include "push_test_support.h"

namespace svx {
namespace {

using platform::Value;
using testing::kConnected;
using testing::kTimeout;
using testing::occurrences;
using testing::PushDeviceRoot;
using testing::Sender;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kPayloadMarker = "payload-text-that-no-log-may-show";

// Waits until the client has recorded `count` events.
bool waitForEvents(testing::GrantedClient& client, std::size_t count) {
    std::unique_lock lock(client.mutex);
    return client.changed.wait_for(lock, std::chrono::duration<double>(kTimeout),
                                   [&] { return client.eventCount >= count; });
}

std::size_t messagesReceived(testing::GrantedClient& client) {
    std::size_t count = 0;
    client.queue->sync([&] {
        for (const auto& callback : client.client->callbacks())
            count += callback.selector == kMessageSelector;
    });
    return count;
}

TEST(PushMessageDeliveryTest, APushReachesTheEntitledClientOnceAndNeitherPayloadNorTokenIsLogged) {
    if (!platform::TestPushBroker::installed())
        GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    platform::TestPushBroker broker(root.path() / "broker");
    ASSERT_TRUE(broker.start());
    const PushDeviceRoot device(root.path(), broker.port());
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, device.environment());
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    ASSERT_TRUE(daemon.waitForOutput(kConnected, kTimeout)) << daemon.output();
    const std::optional<Value::Data> token = device.pushToken();
    ASSERT_TRUE(token);

    testing::GrantedClient client;
    ASSERT_TRUE(client.requestGrant()) << daemon.output();
    // It takes the messages of command 227 on its service, as a messaging client says.
    const Value services(Value::Array{Value(testing::kEntitledService)});
    client.queue->sync([&] {
        ASSERT_TRUE(client.client->call(
            "setListenerServices:commands:capabilities:",
            {services, Value(Value::Array{Value(std::int64_t{227})}),
             Value(std::int64_t{kSVXListenerCapConsumesLaunchOnDemandIncomingMessages})}));
        ASSERT_TRUE(client.client->call("registerForNotificationsOnServices:", {services}));
    });
    ASSERT_TRUE(daemon.waitForOutput("received client request to change notification services", kTimeout))
        << daemon.output();
    const std::size_t eventsAfterGrant = client.eventCount;

    const PushDeviceRoot senderRoot(root.path() / "sender", broker.port());
    Sender sender(senderRoot, broker.port());
    ASSERT_TRUE(sender.connection());
    const Value::Data senderToken = sender.connection()->pushToken();
    const Value::Data uuid{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    const Value::Dict payload{{"text", Value(kPayloadMarker)}};
    ASSERT_EQ(sender.send(*token, testing::kEntitledService,
                          {{"c", Value(std::int64_t{227})},
                           {"E", Value("none")},
                           {"P", Value(platform::ZqwEncodeDictionary(payload).value())},
                           {"U", Value(uuid)},
                           {"sP", Value("mailto:peer@example.com")}}),
              "");
    ASSERT_TRUE(daemon.waitForOutput("Broadcasting the receipt of message", kTimeout)) << daemon.output();
    ASSERT_TRUE(waitForEvents(client, eventsAfterGrant + 1)) << daemon.output();
    EXPECT_EQ(messagesReceived(client), 1u);

    // An attachment naming a local file: nothing is fetched.
    const Value::Dict descriptor{{"trundevik-url", Value("file:///etc/passwd")},
                                 {"trundevik-signature-hex", Value("ab01")},
                                 {"trundevik-owner", Value("owner")}};
    Value::Data otherUUID = uuid;
    otherUUID[15] = 0x02;
    ASSERT_EQ(sender.send(*token, testing::kEntitledService,
                          {{"c", Value(std::int64_t{104})},
                           {"E", Value("none")},
                           {"P", Value(platform::ZqwEncodeDictionary(descriptor).value())},
                           {"U", Value(otherUUID)},
                           {"sP", Value("mailto:peer@example.com")}}),
              "");
    ASSERT_TRUE(daemon.waitForOutput("No account found for topic", kTimeout)) << daemon.output();

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_EQ(messagesReceived(client), 1u);
    const std::string& log = daemon.output();
    EXPECT_EQ(occurrences(log, "Downloading"), 0u);
    EXPECT_EQ(occurrences(log, "retrieved message data"), 0u);
    EXPECT_EQ(occurrences(log, kPayloadMarker), 0u);
    std::string hex = platform::VroHexStringFromData(senderToken);
    EXPECT_EQ(occurrences(log, hex), 0u);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(occurrences(log, hex), 0u);
    EXPECT_EQ(occurrences(log, platform::VroBase64StringFromData(senderToken)), 0u);
}

}  // namespace
}  // namespace svx
