#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/service_properties.h"
#include "platform/push_connection.h"
#include "platform/push_handler.h"
#include "platform/queue.h"

namespace svx {
namespace {

using daemontest::DaemonHarness;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A service whose push topic differs from its identifier, so that a mix-up shows.
Value::Dict service(const std::string& identifier, Value::Dict extra = {}) {
    Value::Dict definition = daemontest::serviceDefinition(identifier);
    definition[SVXServicePropertyPushTopic] = Value("topic/" + identifier);
    for (auto& [key, value] : extra) {
        definition[key] = std::move(value);
    }
    return definition;
}

Value::Dict launchedBy(const char* property, const char* notification) {
    return {{property, Value(notification)}};
}

std::set<std::int64_t> fixedCommands() {
    return {101, 104, 130, 227, 232, 233, 234, 235, 236, 237, 242, 243, 244, 250, 251};
}

class PushTopicsTest : public ::testing::Test {
  protected:
    PushTopicsTest()
        : harness(
              {service("svc.listened"), service("svc.listened.unregistered"),
               service("svc.mellik", launchedBy(SVXServicePropertyLaunchMellikNotification, "wake.mellik")),
               service("svc.named",
                       launchedBy(SVXServicePropertyLaunchNamedServiceNotification, "wake.named")),
               service("svc.launch.unregistered",
                       launchedBy(SVXServicePropertyLaunchMellikNotification, "wake.other")),
               service("svc.launch.empty", launchedBy(SVXServicePropertyLaunchMellikNotification, "")),
               service("svc.plain"), service("svc.local")}) {
        harness.neighbours.registeredServices = {"svc.listened", "svc.mellik", "svc.named",
                                                 "svc.launch.empty", "svc.plain"};
        harness.start();
    }

    struct Client {
        std::shared_ptr<platform::qlm::Connection> daemonEnd;
        std::shared_ptr<platform::qlm::Connection> clientEnd;
    };

    // A row of `pid`, as the grant service would add it.
    void addRow(int pid, Value::Dict setupInfo) {
        auto pair =
            platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main()).value();
        ASSERT_TRUE(daemon().setupListenerConnection(pair.first, "listener-" + std::to_string(pid), pid,
                                                     setupInfo, {}, {}));
        clients.push_back({pair.first, pair.second});
    }

    static Value strings(std::vector<std::string> values) {
        Value::Array out;
        for (auto& v : values) {
            out.emplace_back(std::move(v));
        }
        return Value(std::move(out));
    }

    SVXDaemon& daemon() { return *harness.daemon; }
    platform::PushHandler& pushHandler() { return harness.pushHandler; }
    const platform::PushHandlerListener* listener() { return harness.daemon.get(); }

    DaemonHarness harness;
    std::vector<Client> clients;
};

TEST_F(PushTopicsTest, StartRegistersTheDaemonOnTheMainQueueWithTopicsAndCommands) {
    ASSERT_TRUE(pushHandler().hasListener(listener()));
    EXPECT_EQ(pushHandler().queueForListener(listener()), &platform::Queue::main());
    // No client yet: only the launchable services with a registered account.
    EXPECT_THAT(*pushHandler().topicsForListener(listener()),
                ElementsAre("topic/svc.mellik", "topic/svc.named"));
    EXPECT_EQ(*pushHandler().commandsForListener(listener()), fixedCommands());
    EXPECT_EQ(pushHandler().macNotificationCenterObserverBundleIdentifier(),
              platform::kJqzTextAppBundleIdentifier);
    EXPECT_TRUE(harness.log.contains("Starting push handling with services (\n)   topics: "));

    daemon().stopPushHandling();
    EXPECT_FALSE(pushHandler().hasListener(listener()));
}

TEST_F(PushTopicsTest, ListenedServicesContributeTheirTopicOnlyWithARegisteredAccount) {
    addRow(101, {{"services", strings({"svc.listened", "svc.listened.unregistered", "svc.unknown"})}});

    const std::set<std::string> expected = {"topic/svc.listened", "topic/svc.mellik", "topic/svc.named"};
    EXPECT_EQ(daemon().pushTopics(), expected);
    // The listener table handed the same set over.
    EXPECT_EQ(*pushHandler().topicsForListener(listener()), expected);
    EXPECT_TRUE(harness.log.contains("Updating push handling with services "));
    EXPECT_TRUE(harness.log.contains(")  topics: ("));

    // When the last client on it goes, its topic goes; the launchable ones stay.
    daemon().cleanupListenerWithPid(101);
    EXPECT_THAT(*pushHandler().topicsForListener(listener()),
                ElementsAre("topic/svc.mellik", "topic/svc.named"));
}

TEST_F(PushTopicsTest, TheLocalDeliveryControllerGetsThePushTopicsAndThoseOfTheLocalAccounts) {
    // No clients and no local accounts: exactly the push topics.
    daemon().updateTopics();
    ASSERT_THAT(harness.neighbours.localDeliveryTopics, ::testing::SizeIs(1));
    EXPECT_EQ(harness.neighbours.localDeliveryTopics.back(), daemon().pushTopics());
    EXPECT_THAT(daemon().localPushTopics(), IsEmpty());

    // A local account's service is accepted from the paired device without being a push topic.
    harness.neighbours.localAccountServices = {"svc.local", "svc.unknown"};
    daemon().updateTopics();
    EXPECT_THAT(daemon().localPushTopics(), ElementsAre("topic/svc.local"));
    EXPECT_THAT(harness.neighbours.localDeliveryTopics.back(),
                ElementsAre("topic/svc.local", "topic/svc.mellik", "topic/svc.named"));
    EXPECT_THAT(*pushHandler().topicsForListener(listener()),
                ElementsAre("topic/svc.mellik", "topic/svc.named"));
    EXPECT_TRUE(harness.log.contains("Updating local push handling with topics: "));
}

TEST_F(PushTopicsTest, DeclaredCommandsJoinTheFixedOnesUntilTheirClientGoes) {
    EXPECT_EQ(daemon().commands(), fixedCommands());

    addRow(101, {{"services", strings({"svc.listened"})}, {"commands", Value(Value::Array{Value(500)})}});
    std::set<std::int64_t> withDeclared = fixedCommands();
    withDeclared.insert(500);
    EXPECT_EQ(daemon().commands(), withDeclared);
    EXPECT_EQ(*pushHandler().commandsForListener(listener()), withDeclared);
    EXPECT_TRUE(harness.log.contains("Updating push handling with commands ("));

    daemon().cleanupListenerWithPid(101);
    EXPECT_EQ(daemon().commands(), fixedCommands());
    EXPECT_EQ(*pushHandler().commandsForListener(listener()), fixedCommands());
}

// The daemon itself hears the message, on the main queue (not in the caller's stack), and stops
// hearing once push handling stops.
TEST_F(PushTopicsTest, AnIncomingMessageReachesTheDaemonOnTheMainQueue) {
    constexpr const char* kHeard = "Push message on topic topic/svc.mellik command 232";
    ASSERT_EQ(pushHandler().deliverIncomingMessage("topic/svc.mellik", 232, Value(Value::Dict{})), 1u);
    EXPECT_FALSE(harness.log.contains(kHeard));
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(harness.log.count(kHeard), 1u);

    // The road gets the message with the sender the push connection's envelope names.
    const Value::Data senderToken(32, 0x5A), ownToken(32, 0x0D);
    pushHandler().deliverIncomingMessage("topic/svc.mellik", 232,
                                         Value(Value::Dict{{"t", Value(ownToken)},
                                                           {platform::kPushSenderKey, Value(senderToken)},
                                                           {"sP", Value("mailto:peer@example.com")}}));
    pushHandler().deliverIncomingMessage("topic/svc.mellik", 232, Value("not a map"));
    harness.dispatcher.runUntilIdle();
    ASSERT_EQ(harness.neighbours.incomingRemoteMessages.size(), 2u);
    const auto& handed = harness.neighbours.incomingRemoteMessages[1];
    EXPECT_EQ(handed.topic, "topic/svc.mellik");
    EXPECT_EQ(handed.fromID, "mailto:peer@example.com");
    EXPECT_EQ(handed.message.at("t"), Value(senderToken));
    EXPECT_EQ(handed.message.at("c"), Value(232));
    EXPECT_EQ(harness.neighbours.incomingRemoteMessages[0].fromID, "");
    harness.log.clear();

    daemon().stopPushHandling();
    pushHandler().deliverIncomingMessage("topic/svc.mellik", 232, Value());
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(harness.log.count(kHeard), 0u);
}

}  // namespace
}  // namespace svx
