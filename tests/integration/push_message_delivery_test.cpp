// The built daemon on a test broker with a connected, entitled client: a push message published to
// the daemon's token reaches the client of its topic once, an attachment whose descriptor names a
// local file fetches nothing, and the log shows neither the payload nor the sender's token.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "held_main_thread.h"
#include "platform/dictionary_encoding.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"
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

// Waits until the client holds `count` messages.
bool waitForMessages(testing::GrantedClient& client, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
    while (messagesReceived(client) < count && std::chrono::steady_clock::now() < deadline) {
        std::unique_lock lock(client.mutex);
        client.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    return messagesReceived(client) >= count;
}

// Connects the client and has it take the messages of command 227 on its service, as a messaging
// client says.
void listenForMessages(testing::GrantedClient& client, testing::ProcessRunner& daemon) {
    ASSERT_TRUE(client.requestGrant()) << daemon.output();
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
}

// A message of command 227 numbered `index`, with the storage flags "H".
Value::Dict storageMessage(std::uint8_t index, std::int64_t flags) {
    const Value::Dict payload{{"text", Value(kPayloadMarker)}, {"index", Value(std::int64_t{index})}};
    return {{"c", Value(std::int64_t{227})},
            {"E", Value("none")},
            {"H", Value(flags)},
            {"P", Value(platform::ZqwEncodeDictionary(payload).value())},
            {"U", Value(Value::Data{0x21, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                    0xDD, 0xEE, 0xF0, index})},
            {"sP", Value("mailto:peer@example.com")}};
}

// The built daemon's root on a test broker, with this program entitled as its messaging client.
class PushMessageDeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform::TestPushBroker::installed())
            GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
        daemontest::grantThisProgram(
            {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
        ASSERT_TRUE(broker.start());
    }

    platform::ScopedTestRoot root;
    platform::TestPushBroker broker{root.path() / "broker"};
    const PushDeviceRoot device{root.path(), broker};
};

TEST_F(PushMessageDeliveryTest, APushReachesTheEntitledClientOnceAndNeitherPayloadNorTokenIsLogged) {
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, device.environment());
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    ASSERT_TRUE(daemon.waitForOutput(kConnected, kTimeout)) << daemon.output();
    const Value::Data& token = device.pushToken();

    testing::GrantedClient client;
    listenForMessages(client, daemon);
    const std::size_t eventsAfterGrant = client.eventCount;

    const PushDeviceRoot senderRoot(root.path() / "sender", broker);
    Sender sender(senderRoot, broker);
    ASSERT_TRUE(sender.connection());
    const Value::Data& senderToken = senderRoot.pushToken();
    const Value::Data uuid{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    const Value::Dict payload{{"text", Value(kPayloadMarker)}};
    ASSERT_EQ(sender.send(token, testing::kEntitledService,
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
    ASSERT_EQ(sender.send(token, testing::kEntitledService,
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

// Messages from the server's storage are stored while they are bulked; a daemon killed before the
// bulk is replayed hands each of them to the connected client exactly once after its restart.
TEST_F(PushMessageDeliveryTest, StorageMessagesStoredBeforeAKillReachTheClientOnceAfterTheRestart) {
    // A device that keeps class C messages (the service's class) in their own store.
    std::ofstream(device.path / "etc/sorvex/install.plist")
        << platform::plist::encodeXML(Value(Value::Dict{{"SupportsWendry", Value(true)}})).value();
    constexpr std::uint8_t kCount = 3;
    {
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, device.environment());
        ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
        ASSERT_TRUE(daemon.waitForOutput(kConnected, kTimeout)) << daemon.output();
        const PushDeviceRoot senderRoot(root.path() / "sender", broker);
        Sender sender(senderRoot, broker);
        ASSERT_TRUE(sender.connection());
        // The first from storage; the others, without flags, while it is being bulked.
        for (std::uint8_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(
                sender.send(device.pushToken(), testing::kEntitledService, storageMessage(i, i == 0 ? 1 : 0)),
                "");
            ASSERT_TRUE(daemon.waitForOutput("Noting item from storage", kTimeout, i + 1u))
                << daemon.output();
        }
        EXPECT_EQ(occurrences(daemon.output(), "Broadcasting the receipt of message"), 0u);
        daemon.signal(SIGKILL);
        daemon.waitForExit(kTimeout);
    }

    testing::ProcessRunner daemon(SORVEXD_PATH, {}, device.environment());
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient client;
    listenForMessages(client, daemon);
    ASSERT_TRUE(daemon.waitForOutput("Broadcasting the receipt of message", kTimeout, kCount))
        << daemon.output();
    waitForMessages(client, kCount);
    EXPECT_EQ(messagesReceived(client), std::size_t{kCount}) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_EQ(messagesReceived(client), std::size_t{kCount}) << daemon.output();
    EXPECT_EQ(occurrences(daemon.output(), kPayloadMarker), 0u);
}

// The number of pushes the daemon's connection keeps for its listeners.
std::size_t spooledPushes(const PushDeviceRoot& device) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(
             device.path / "var/mobile/Library/Sorvex/PushSpool" / platform::kDefaultPushEnvironmentName, ec))
        count += entry.path().extension() == ".push";
    return count;
}

// A push the broker counts as delivered (the daemon's client thread took it) while the daemon's
// main queue is busy, the daemon then killed before the main queue could store it, reaches the
// client once after the restart.
TEST_F(PushMessageDeliveryTest, APushTakenWhileTheMainQueueIsBusyReachesTheClientOnceAfterAKill) {
    const PushDeviceRoot senderRoot(root.path() / "sender", broker);
    Sender sender(senderRoot, broker);
    ASSERT_TRUE(sender.connection());
    const Value::Dict payload{{"text", Value(kPayloadMarker)}};
    const Value::Dict message{{"c", Value(std::int64_t{227})},
                              {"E", Value("none")},
                              {"P", Value(platform::ZqwEncodeDictionary(payload).value())},
                              {"U", Value(Value::Data(16, 0x5D))},
                              {"sP", Value("mailto:peer@example.com")}};
    {
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, device.environment());
        ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
        ASSERT_TRUE(daemon.waitForOutput(kConnected, kTimeout)) << daemon.output();
        testing::HeldMainThread held(daemon.pid());
        ASSERT_EQ(held.failure(), "");
        ASSERT_EQ(sender.send(device.pushToken(), testing::kEntitledService, message), "");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
        while (spooledPushes(device) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(spooledPushes(device), 1u) << daemon.output();
        daemon.signal(SIGKILL);
        daemon.waitForExit(kTimeout);
        EXPECT_EQ(occurrences(daemon.output(), "Broadcasting the receipt of message"), 0u);
    }

    testing::ProcessRunner daemon(SORVEXD_PATH, {}, device.environment());
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    testing::GrantedClient client;
    listenForMessages(client, daemon);
    ASSERT_TRUE(daemon.waitForOutput("Broadcasting the receipt of message", kTimeout)) << daemon.output();
    ASSERT_TRUE(waitForMessages(client, 1)) << daemon.output();
    // A later push tells that no copy of the first is still on its way.
    Value::Dict later = message;
    later["U"] = Value(Value::Data(16, 0x5E));
    ASSERT_EQ(sender.send(device.pushToken(), testing::kEntitledService, later), "");
    ASSERT_TRUE(daemon.waitForOutput("Broadcasting the receipt of message", kTimeout, 2)) << daemon.output();
    // The broadcast is logged before the client has read it.
    waitForMessages(client, 2);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_EQ(messagesReceived(client), 2u);
    EXPECT_EQ(occurrences(daemon.output(), "kept from before the restart"), 1u) << daemon.output();
    EXPECT_EQ(spooledPushes(device), 0u);
}

}  // namespace
}  // namespace svx
