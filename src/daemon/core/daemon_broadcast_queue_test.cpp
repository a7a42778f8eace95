#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/incoming_message_broadcast.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_properties.h"
#include "platform/brimmond.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_listener.h"

namespace svx {
namespace {

using daemontest::DaemonHarness;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace qlm = platform::qlm;

constexpr const char* kService = "com.example.svc";
constexpr const char* kNamedWakeService = "com.example.svc.named";
constexpr const char* kMellikWakeService = "com.example.svc.mellik";
constexpr const char* kWakeServiceName = "com.example.client.wake";
constexpr const char* kWakeNotification = "com.example.client.launch";
constexpr std::uint32_t kLaunch = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages;

std::vector<Value::Dict> serviceDefinitions() {
    auto named = daemontest::serviceDefinition(kNamedWakeService);
    named[SVXServicePropertyLaunchNamedServiceNotification] = Value(kWakeServiceName);
    auto mellik = daemontest::serviceDefinition(kMellikWakeService);
    mellik[SVXServicePropertyLaunchMellikNotification] = Value(kWakeNotification);
    std::vector<Value::Dict> out = {daemontest::serviceDefinition(kService), named, mellik};
    for (int row = 0; row < 6; ++row)
        out.push_back(daemontest::serviceDefinition("com.example.row" + std::to_string(row)));
    return out;
}

class BroadcastQueueTest : public ::testing::Test {
  protected:
    BroadcastQueueTest() : harness(serviceDefinitions()) { harness.start(); }

    ~BroadcastQueueTest() override {
        for (auto& client : clients)
            client.first->cancel();
    }

    SVXDaemon& daemon() { return *harness.daemon; }

    // A client of `service` (as listened and notification service) holding the messaging
    // entitlement. The row's setup resets and flushes its notification services.
    void connect(int pid, const std::string& service, std::uint32_t capabilities = 0,
                 const std::vector<std::int64_t>& commands = {}) {
        auto pair = qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main()).value();
        const Value services(Value::Array{Value(service)});
        Value::Array declared;
        for (const std::int64_t command : commands)
            declared.emplace_back(command);
        EXPECT_TRUE(daemon().setupListenerConnection(pair.first, "client" + std::to_string(pid), pid,
                                                     {{"services", services},
                                                      {"notificationServices", services},
                                                      {"capabilities", Value(capabilities)},
                                                      {"commands", Value(std::move(declared))}},
                                                     {{kSVXMessagingEntitlement, Value(true)}},
                                                     [](const Value::Dict&, const auto&) {}));
        clients.push_back(std::move(pair));
        harness.dispatcher.runUntilIdle();
    }

    // The caller's block: notes "<name>:nil" or "<name>:<number of targets>".
    SVXIncomingMessageBroadcastBlock block(const std::string& name) {
        return [this, name](const qlm::BroadcastProxy& proxy) {
            calls.push_back(name + ":" +
                            (proxy.isNil() ? std::string("nil") : std::to_string(proxy.targetCount())));
        };
    }

    static std::shared_ptr<SVXIncomingMessageBroadcast> record(bool needsAck, std::int32_t priority = 0,
                                                               std::string uuid = "0A1B2C3D-AAAA") {
        return std::make_shared<SVXIncomingMessageBroadcast>(nullptr, needsAck, std::move(uuid), priority,
                                                             "sender", 7u);
    }

    void enqueue(const std::string& name, std::shared_ptr<SVXIncomingMessageBroadcast> broadcast,
                 std::optional<std::string> topic, std::uint32_t capabilities,
                 std::optional<std::int64_t> command = std::nullopt) {
        daemon().enqueueIncomingMessageBroadcast(block(name), std::move(broadcast), topic,
                                                 std::string(kSVXMessagingEntitlement), command, capabilities,
                                                 std::nullopt);
    }

    // The same on the queue of the record's priority, where the message handling enqueues.
    void enqueueOnQueue(const std::string& name, std::shared_ptr<SVXIncomingMessageBroadcast> broadcast,
                        std::uint32_t capabilities) {
        const std::int64_t priority = broadcast->messagePriority();
        harness.priorityQueues.performBlock(
            [this, name, broadcast = std::move(broadcast), capabilities] {
                enqueue(name, broadcast, std::string(kService), capabilities);
            },
            priority);
        harness.dispatcher.runUntilIdle();
    }

    std::size_t queuedInOtherTable(const std::string& service) {
        auto counts = daemon().queuedBroadcastCountsForOtherPriorities();
        auto found = counts.find(service);
        return found == counts.end() ? 0 : found->second;
    }

    DaemonHarness harness;
    std::vector<std::pair<std::shared_ptr<qlm::Connection>, std::shared_ptr<qlm::Connection>>> clients;
    std::vector<std::string> calls;
};

TEST(IncomingMessageBroadcastTest, EachRecordTakesTheNextIDAndInitLeavesTheRestEmpty) {
    SVXIncomingMessageBroadcast first;
    SVXIncomingMessageBroadcast second(nullptr, true, "uuid", 300, "sender", 9u);
    EXPECT_GE(first.broadcastID(), 1);
    EXPECT_EQ(second.broadcastID(), first.broadcastID() + 1);
    EXPECT_FALSE(first.broadcastBlock());
    EXPECT_FALSE(first.broadcastNeedsClientAck());
    EXPECT_FALSE(first.broadcastPerformed());
    EXPECT_EQ(first.messageUUID(), std::nullopt);
    EXPECT_EQ(first.messagePriority(), 0);
    EXPECT_EQ(first.messageSenderID(), std::nullopt);
    EXPECT_EQ(first.messageSequenceNumber(), 0u);
    EXPECT_TRUE(second.broadcastNeedsClientAck());
    EXPECT_EQ(second.messageUUID(), "uuid");
    EXPECT_EQ(second.messagePriority(), 300);
    EXPECT_EQ(second.messageSenderID(), "sender");
    EXPECT_EQ(second.messageSequenceNumber(), 9u);
}

// With a clear queue: who gets the block at once and what stays queued.
TEST_F(BroadcastQueueTest, OutcomeByCase) {
    struct Case {
        bool targetsAlive;
        bool needsAck;
        bool wantsLaunch;
        std::vector<std::string> calls;
        std::size_t queued;
    };
    const std::vector<Case> cases = {
        {true, false, false, {"b:1"}, 0}, {true, true, true, {"b:1"}, 1}, {false, false, false, {"b:0"}, 0},
        {false, false, true, {}, 1},      {false, true, false, {}, 1},    {false, true, true, {}, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string service = "com.example.row" + std::to_string(i);
        SCOPED_TRACE(service);
        if (c.targetsAlive)
            connect(100 + static_cast<int>(i), service, kLaunch);
        calls.clear();
        enqueue("b", record(c.needsAck), service, c.wantsLaunch ? kLaunch : 0);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(queuedInOtherTable(service), c.queued);
    }
}

TEST_F(BroadcastQueueTest, QueuedBroadcastsAreDeliveredInOrderWhenAClientConnects) {
    enqueueOnQueue("older", record(false, kSVXMessagePriorityUrgent), kLaunch);
    enqueueOnQueue("newer", record(false, kSVXMessagePriorityUrgent), kLaunch);
    EXPECT_THAT(calls, IsEmpty());

    connect(100, kService, kLaunch);
    EXPECT_THAT(calls, ElementsAre("older:1", "newer:1"));
    // Nothing left: a later flush delivers nothing again.
    daemon().flushBroadcastQueuesForServices({kService}, {kService});
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(calls, ElementsAre("older:1", "newer:1"));
}

TEST_F(BroadcastQueueTest, AnAcknowledgementRemovesTheDeliveredRecordOnce) {
    connect(100, kService);
    auto broadcast = record(true, 0, "0A1B2C3D-AAAA");
    enqueue("b", broadcast, std::string(kService), 0);
    EXPECT_THAT(calls, ElementsAre("b:1"));
    EXPECT_TRUE(broadcast->broadcastPerformed());
    EXPECT_EQ(queuedInOtherTable(kService), 1u);

    // A delivered record is passed over by the next processing.
    EXPECT_TRUE(daemon().processQueuedBroadcastsForServices({kService}, 0, false));
    EXPECT_THAT(calls, ElementsAre("b:1"));

    const auto id = broadcast->broadcastID();
    EXPECT_EQ(daemon().dequeueBroadcastWithID(id + 1, "0a1b2c3d-aaaa", kService, 0), nullptr);
    EXPECT_EQ(daemon().dequeueBroadcastWithID(id, "0a1b2c3d-aaab", kService, 0), nullptr);
    EXPECT_EQ(daemon().dequeueBroadcastWithID(id, "0a1b2c3d-aaaa", kService, 0), broadcast);
    EXPECT_EQ(queuedInOtherTable(kService), 0u);
    EXPECT_EQ(daemon().dequeueBroadcastWithID(id, "0a1b2c3d-aaaa", kService, 0), nullptr);
    EXPECT_THAT(calls, ElementsAre("b:1"));
}

// A copy sent again takes over the acknowledgement of the delivered record that still waits for
// its client; once acknowledged there is nothing to take over, and records that need no
// acknowledgement are never taken over.
TEST_F(BroadcastQueueTest, ACopySentAgainTakesOverTheAcknowledgementOfTheWaitingRecord) {
    connect(100, kService);
    auto waiting = record(true, 0, "0A1B2C3D-AAAA");
    auto plain = record(false, 0, "0A1B2C3D-BBBB");
    enqueue("waiting", waiting, std::string(kService), 0);
    enqueue("plain", plain, std::string(kService), kLaunch);

    EXPECT_FALSE(daemon().redirectAcknowledgementOfQueuedBroadcast("0a1b2c3d-bbbb", kService, 0, 9, "again"));
    EXPECT_FALSE(daemon().redirectAcknowledgementOfQueuedBroadcast("0a1b2c3d-aaaa", "com.example.other", 0, 9,
                                                                   "again"));
    EXPECT_TRUE(daemon().redirectAcknowledgementOfQueuedBroadcast("0a1b2c3d-aaaa", kService, 0, 9, "again"));
    const auto acknowledged =
        daemon().dequeueBroadcastWithID(waiting->broadcastID(), "0A1B2C3D-AAAA", kService, 0);
    ASSERT_EQ(acknowledged, waiting);
    EXPECT_EQ(acknowledged->messageSequenceNumber(), 9u);
    EXPECT_EQ(acknowledged->messageSenderID(), std::optional<std::string>("again"));
    EXPECT_EQ(plain->messageSequenceNumber(), 7u);
    EXPECT_FALSE(
        daemon().redirectAcknowledgementOfQueuedBroadcast("0a1b2c3d-aaaa", kService, 0, 10, "again"));
}

// Delivered by a later queue pass rather than at enqueue time, a record that needs an
// acknowledgement still stays queued until the acknowledgement removes it.
TEST_F(BroadcastQueueTest, ARecordDeliveredByALaterPassStaysQueuedUntilAcknowledged) {
    auto needsAck = record(true, 0, "0A1B2C3D-AAAA");
    auto noAck = record(false, 0, "0A1B2C3D-BBBB");
    enqueue("ack", needsAck, std::string(kService), 0);
    enqueue("plain", noAck, std::string(kService), 0);
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(queuedInOtherTable(kService), 2u);

    connect(100, kService);  // its setup flushes the queue of its service
    EXPECT_THAT(calls, ElementsAre("ack:1", "plain:1"));
    EXPECT_TRUE(needsAck->broadcastPerformed());
    EXPECT_EQ(queuedInOtherTable(kService), 1u);

    // Passed over by later passes, and gone once acknowledged.
    EXPECT_TRUE(daemon().processQueuedBroadcastsForServices({kService}, 0, false));
    EXPECT_THAT(calls, ElementsAre("ack:1", "plain:1"));
    EXPECT_EQ(queuedInOtherTable(kService), 1u);
    EXPECT_EQ(daemon().dequeueBroadcastWithID(needsAck->broadcastID(), "0a1b2c3d-aaaa", kService, 0),
              needsAck);
    EXPECT_EQ(queuedInOtherTable(kService), 0u);
}

TEST_F(BroadcastQueueTest, AQueuedRecordWithoutAcknowledgementTimesOutOnlyWhenProcessedAfter600Seconds) {
    enqueue("early", record(false), std::string("com.example.row0"), kLaunch);
    enqueue("late", record(false), std::string("com.example.row1"), kLaunch);

    harness.dispatcher.advance(599);
    EXPECT_FALSE(daemon().processQueuedBroadcastsForServices({"com.example.row0"}, 0, false));
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(queuedInOtherTable("com.example.row0"), 1u);

    // Time alone does nothing: only processing notices.
    harness.dispatcher.advance(2);
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_TRUE(daemon().processQueuedBroadcastsForServices({"com.example.row1"}, 0, false));
    EXPECT_THAT(calls, ElementsAre("late:nil"));
    EXPECT_EQ(queuedInOtherTable("com.example.row1"), 0u);
    EXPECT_TRUE(
        harness.log.contains("has timed out - Calling timed out broadcast block for topic com.example.row1"));
}

TEST_F(BroadcastQueueTest, ARecordNeedingAnAcknowledgementNeverTimesOut) {
    enqueue("b", record(true), std::string(kService), kLaunch);
    harness.dispatcher.advance(3600);
    EXPECT_FALSE(daemon().processQueuedBroadcastsForServices({kService}, 0, false));
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(queuedInOtherTable(kService), 1u);
}

TEST_F(BroadcastQueueTest, ANewBroadcastWaitsBehindAnOlderOneThatFindsNoClients) {
    enqueue("older", record(false), std::string(kService), kLaunch);
    // Would need no clients at all, but the older record still waits.
    enqueue("newer", record(false), std::string(kService), 0);
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(queuedInOtherTable(kService), 2u);
    EXPECT_TRUE(harness.log.contains("to targets, enqueueing for later dispatch!"));

    connect(100, kService, kLaunch);
    EXPECT_THAT(calls, ElementsAre("older:1", "newer:1"));
    EXPECT_EQ(queuedInOtherTable(kService), 0u);
}

// A record whose command no connected client of its service declared waits aside, kept, and the
// later records of the service go on in their order; a client declaring the command gets it.
TEST_F(BroadcastQueueTest, ABroadcastForACommandNoClientDeclaredWaitsAsideWhileTheOthersGoOn) {
    constexpr std::int64_t kUndeclared = 140, kDeclared = 141;
    enqueue("undeclared", record(true, 0, "0A1B2C3D-AAAA"), std::string(kService), 0, kUndeclared);
    enqueue("first", record(false, 0, "0A1B2C3D-BBBB"), std::string(kService), kLaunch, kDeclared);
    enqueue("second", record(false, 0, "0A1B2C3D-CCCC"), std::string(kService), kLaunch, kDeclared);
    EXPECT_THAT(calls, IsEmpty());

    connect(100, kService, kLaunch, {kDeclared});
    EXPECT_THAT(calls, ElementsAre("first:1", "second:1"));
    // A new one for the connected client goes at once, not behind the waiting record.
    enqueue("third", record(false, 0, "0A1B2C3D-DDDD"), std::string(kService), kLaunch, kDeclared);
    EXPECT_THAT(calls, ElementsAre("first:1", "second:1", "third:1"));
    EXPECT_FALSE(harness.log.contains("to targets, enqueueing for later dispatch!"));
    EXPECT_EQ(harness.log.count("waits for a client that declares command 140"), 1u);
    EXPECT_EQ(queuedInOtherTable(kService), 1u);

    connect(101, kService, 0, {kUndeclared});
    EXPECT_THAT(calls, ElementsAre("first:1", "second:1", "third:1", "undeclared:1"));
}

TEST_F(BroadcastQueueTest, AReconnectingClientGetsTheAcknowledgementWaitingRecordsAgain) {
    connect(100, kService);
    enqueueOnQueue("b", record(true, kSVXMessagePriorityDefault), 0);
    EXPECT_THAT(calls, ElementsAre("b:1"));

    daemon().cleanupListenerWithPid(100);
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(calls, ElementsAre("b:1"));

    connect(101, kService);
    EXPECT_THAT(calls, ElementsAre("b:1", "b:1"));
}

TEST_F(BroadcastQueueTest, DroppingCallsOnlyTheBlocksOfRecordsNotYetDelivered) {
    connect(100, kService);
    enqueue("delivered", record(true), std::string(kService), 0);
    // The client lacks the launch capability, so these find no target and wait.
    enqueue("waiting", record(false), std::string(kService), kLaunch);
    enqueueOnQueue("waitingUrgent", record(false, kSVXMessagePriorityUrgent), kLaunch);
    EXPECT_THAT(calls, ElementsAre("delivered:1"));

    daemon().dropQueuedBroadcastsForServices({harness.serviceController.serviceWithPushTopic(kService)});
    harness.dispatcher.runUntilIdle();
    EXPECT_THAT(calls, ElementsAre("delivered:1", "waiting:nil", "waitingUrgent:nil"));
    EXPECT_EQ(queuedInOtherTable(kService), 0u);
    EXPECT_TRUE(daemon().processQueuedBroadcastsForServices({kService}, kSVXMessagePriorityUrgent, false));
}

TEST_F(BroadcastQueueTest, WithoutTopicEveryClientGetsItAtOnceAndNothingIsQueued) {
    connect(100, kService);
    connect(101, "com.example.row0");
    enqueue("b", record(true), std::nullopt, kLaunch);
    EXPECT_THAT(calls, ElementsAre("b:2"));
    EXPECT_THAT(daemon().queuedBroadcastCountsForOtherPriorities(), IsEmpty());
}

TEST_F(BroadcastQueueTest, FailuresCallTheBlockWithNilOrNotAtAll) {
    enqueue("unknown", record(false), std::string("com.example.no-such-topic"), 0);
    EXPECT_THAT(calls, ElementsAre("unknown:nil"));
    EXPECT_TRUE(
        harness.log.contains("Couldn't find a valid service for the given topic com.example.no-such-topic"));

    // A block that throws: logged, and the queue goes on as after a normal call.
    enqueue("waiting", record(false), std::string(kService), kLaunch);
    daemon().enqueueIncomingMessageBroadcast(
        [](const qlm::BroadcastProxy&) { throw std::runtime_error("boom"); }, record(false),
        std::string(kService), kSVXMessagingEntitlement, std::nullopt, kLaunch, std::nullopt);
    daemon().enqueueIncomingMessageBroadcast({}, record(false), std::string(kService),
                                             kSVXMessagingEntitlement, std::nullopt, 0, std::nullopt);
    EXPECT_EQ(queuedInOtherTable(kService), 2u);
    connect(100, kService, kLaunch);
    EXPECT_THAT(calls, ElementsAre("unknown:nil", "waiting:1"));
    EXPECT_TRUE(harness.log.contains("SVXDaemon: Exception caught broadcasting message: boom"));
    EXPECT_EQ(queuedInOtherTable(kService), 0u);

    daemon().setHardResetForTesting(true);
    enqueue("afterReset", record(false), std::string(kService), 0);
    enqueue("afterReset", record(false), std::nullopt, 0);
    EXPECT_THAT(calls, ElementsAre("unknown:nil", "waiting:1"));
    EXPECT_EQ(harness.log.count("Daemon was hard reset, not enqueuing broadcast"), 2u);
}

TEST_F(BroadcastQueueTest, AWantedLaunchWakesTheClientByNamedServiceOrByNotification) {
    std::vector<Value::Dict> wakeMessages;
    std::vector<std::shared_ptr<qlm::Connection>> accepted;
    auto listener = qlm::Listener::create(kWakeServiceName, platform::Queue::main(),
                                          [&](std::shared_ptr<qlm::Connection> connection) {
                                              connection->setEventHandler([&](const qlm::Event& event) {
                                                  if (auto* message = std::get_if<qlm::Message>(&event))
                                                      wakeMessages.push_back(message->body());
                                              });
                                              connection->resume();
                                              accepted.push_back(std::move(connection));
                                          })
                        .value();
    int posts = 0;
    ASSERT_TRUE(harness.brimmond->registerDispatch(kWakeNotification, platform::Queue::main(),
                                                   [&](int) { ++posts; }));

    enqueue("named", record(false), std::string(kNamedWakeService), kLaunch);
    ASSERT_TRUE(harness.runUntil([&] { return !wakeMessages.empty(); }));
    EXPECT_EQ(wakeMessages[0], (Value::Dict{{"SVXClientWake", Value(kWakeServiceName)}}));
    EXPECT_EQ(posts, 0);

    enqueue("mellik", record(false), std::string(kMellikWakeService), kLaunch);
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(wakeMessages.size(), 1u);

    // Neither a listener nor a launch name: nobody woken, the record simply waits.
    listener->cancel();
    enqueue("nobody", record(false), std::string(kNamedWakeService), kLaunch);
    enqueue("nobody", record(false), std::string(kService), kLaunch);
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(wakeMessages.size(), 1u);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(queuedInOtherTable(kNamedWakeService), 2u);
    EXPECT_THAT(calls, IsEmpty());
    for (auto& connection : accepted)
        connection->cancel();
}

}  // namespace
}  // namespace svx
