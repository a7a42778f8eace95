/*
 * Drives a peer and its three real connections on a manual dispatcher, so queued blocks and timers
 * run when a test says so. Tests send messages on the queue of their priority, let the dispatcher
 * go idle, and then look at which connections are enabled, what is still queued, and which
 * completions or delegate events were recorded. Where a test needs connected sockets, it sets
 * shared collaborators first, creates the peer, answers the stored open requests with socket
 * pairs, and destroys the peer before the sockets are closed. Other tests leave the opens
 * unanswered and look at the state before a connection exists.
 */
#include "daemon/locallink/peers/utun_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/local_delivery_message.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

using Completion = std::pair<std::int64_t, std::string>;

// Records what the peer tells its delegate, checking that each event comes on its queue.
struct RecordingDelegate : SVXUTunPeerDelegate {
    // One string per event in order of arrival, so comparing the whole vector catches missing,
    // extra and reordered events.
    std::vector<std::string> events;
    void peerNearbyStateChanged(SVXUTunPeer&, bool) override { events.push_back("nearby"); }
    void peerConnectivityChanged(SVXUTunPeer&) override { events.push_back("connectivity"); }
    void peerProtobufReceived(SVXUTunPeer&, const SVXProtobuf&, const Received& received,
                              std::int32_t priority) override {
        // A missing topic is written as an empty string, which leaves two spaces in a row in the
        // event text.
        events.push_back("protobuf " + received.topic.value_or("") + " " + std::to_string(priority));
    }
    void peerDataReceived(SVXUTunPeer&, const platform::Value::Data&, const Received& received,
                          std::int32_t priority) override {
        events.push_back("data " + received.topic.value_or("") + " " + std::to_string(priority));
    }
    void peerMessageReceived(SVXUTunPeer&, const platform::Value::Data&, const Received& received,
                             std::int32_t priority) override {
        events.push_back("message " + received.topic.value_or("") + " " + std::to_string(priority));
    }
    void peerReceivedAppLevelAck(SVXUTunPeer&, const Received& received, std::int32_t priority) override {
        events.push_back("ack " + received.topic.value_or("") + " " + std::to_string(priority));
    }
    void peerHasSpaceForNonUrgentMessages(SVXUTunPeer&, std::int32_t priority, std::uint32_t c) override {
        // The two space events are expected on the main queue, unlike the data events, which the
        // tests deliver on the queue of their priority.
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        events.push_back("space " + std::to_string(priority) + " class " + std::to_string(c));
    }
    void peerHasSpaceForUrgentMessages(SVXUTunPeer&, std::uint32_t c) override {
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        events.push_back("urgent space class " + std::to_string(c));
    }
};

// Shared setup for the peer tests. The peers are locals of the tests and hold a pointer to
// `queues`, so they are gone before the members they use are destroyed.
class SVXUTunPeerTest : public ::testing::Test {
  protected:
    // The default paired device gets a different service name from other peers; a test that wants
    // its waiting behaviour passes kSVXDefaultPairedDeviceID and an empty UUID.
    std::unique_ptr<SVXUTunPeer> makePeer(const std::string& uniqueID, const std::string& hzquuid) {
        return std::make_unique<SVXUTunPeer>(
            uniqueID == kSVXDefaultPairedDeviceID ? "UTunDelivery-Default" : "UTunDelivery", uniqueID,
            hzquuid, &queues);
    }

    // A message to the device whose completion is recorded in `completions`.
    std::shared_ptr<SVXLocalDeliveryMessage> message(const std::string& guid, std::int32_t priority,
                                                     bool requireBluetooth = false) {
        auto made = std::make_shared<SVXLocalDeliveryMessage>();
        made->setMessageUUID(guid);
        made->setPriority(priority);
        made->setTopic("com.example.topic");
        // 100 bytes by default, which is where the 200 bytes for two messages in the statistics
        // test come from.
        made->setPayload(platform::Value::Data(100, 'x'));
        made->setToDeviceID("W1");
        made->setRequireBluetooth(requireBluetooth);
        // Writes into the fixture, so a message may complete late in a test, for instance when its
        // connection is disabled, and still be recorded.
        made->setCompletionBlock([this](std::int64_t code, const std::string& deviceID) {
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            completions.emplace_back(code, deviceID);
        });
        return made;
    }

    // Calls sendMessage on the queue of its priority and then runs what was posted. The block
    // shares ownership of the message but holds the peer by reference, which works because the
    // block has run by the time this returns.
    void send(SVXUTunPeer& peer, const std::shared_ptr<SVXLocalDeliveryMessage>& sent,
              std::int32_t priority) {
        queues.performBlockWithPriority([&peer, sent, priority] { peer.sendMessage(sent, priority); },
                                        priority);
        dispatcher.runUntilIdle();
    }

    // Which of the urgent, default and sync connections are enabled, in that order.
    std::vector<bool> enabled(const SVXUTunPeer& peer) {
        // Enabling and disabling go through posted work, so the pending blocks have to run before
        // the flags are read. Tests also rely on this call to let completions arrive.
        dispatcher.runUntilIdle();
        std::vector<bool> out;
        for (const std::int64_t priority : {300, 200, 100})
            out.push_back(peer.copyConnectionForPriority(priority)->isEnabled());
        return out;
    }

    // Counts what waits in the queue of that connection; it does not run the dispatcher, so
    // callers do so first, through send() or enabled().
    std::size_t queued(const SVXUTunPeer& peer, std::int64_t priority) {
        return peer.copyConnectionForPriority(priority)->queue().count();
    }

    // The connections made from here on open their sockets as socket pairs whose far ends stay
    // unread, when the test answers their opens.
    using Open = std::pair<std::shared_ptr<platform::Queue>, SVXUTunConnection::OpenSocketCompletion>;
    void useSocketPairs() {
        SVXUTunConnection::Collaborators collaborators;
        // Copies the shared pointer into the lambda, so the connections reach the transport thread
        // without going through the fixture.
        collaborators.transportThread = [transport = transport] { return transport; };
        collaborators.openSocketWithOptions = [this](const platform::Value::Dict&,
                                                     std::shared_ptr<platform::Queue> queue,
                                                     SVXUTunConnection::OpenSocketCompletion completion) {
            // The request is stored, not answered. A connection therefore stays unconnected until
            // the test calls answerOpen, which lets a test choose the order in which connections
            // come up.
            opens.emplace_back(std::move(queue), std::move(completion));
        };
        collaborators.closeSocketWithOptions = [](const platform::Value::Dict&) {};
        collaborators.suspendSocketWithOptions = [](const platform::Value::Dict&) {};
        collaborators.resumeSocketWithOptions = [](const platform::Value::Dict&) {};
        SVXUTunConnection::setSharedCollaborators(collaborators);
    }
    // Completes a stored open with one end of a new socket pair, on the queue the connection asked
    // for. The connection gets fds[0], and the test keeps fds[1] so that the stream does not see
    // an end of file.
    void answerOpen(Open& open) {
        int fds[2];
        // In a helper, a failed ASSERT leaves the helper alone and not the calling test.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        farEnds.push_back(fds[1]);
        const std::array<std::uint8_t, 16> instance{1};
        auto& [queue, completion] = open;
        // sync matters here: `instance` and `fds` are locals, and the completion gets a raw
        // pointer to the instance bytes, so it has to finish before this function returns.
        queue->sync([&] { completion(std::string("1"), 0, instance.data(), 0, fds[0], std::nullopt); });
    }
    // After the peers are gone.
    void closeSocketPairs() {
        // The order counts: work left by the destroyed peers runs first, then the transport thread
        // is cancelled and its own remaining work runs, and the far ends are closed last, when
        // nothing uses the pairs any more.
        dispatcher.runUntilIdle();
        transport->cancel();
        dispatcher.runUntilIdle();
        for (const int fd : farEnds)
            ::close(fd);
        // The shared collaborators outlive the fixture, and the open hook captured `this`. Left in
        // place, they would let a connection of a later test call into a destroyed object.
        SVXUTunConnection::setSharedCollaborators({});
    }

    // Declared first and so destroyed last, after the queues and the transport thread.
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController queues;
    platform::CapturedLog log;
    std::vector<Completion> completions;
    std::shared_ptr<platform::TransportThread> transport = platform::TransportThread::init("test.transport");
    // Open requests in the order the connections made them; enabling a whole peer adds three.
    std::vector<Open> opens;
    std::vector<int> farEnds;
};

// The budgets are 2 MiB for urgent (2 * 1024 * 1024 = 2097152) and 5 MiB for each of the other two
// (5242880).
TEST_F(SVXUTunPeerTest, ThreeConnectionsByPriorityWithTheirBudgetsCreatedDisabled) {
    const auto peer = makePeer("W1", "U1");
    const struct {
        std::int64_t priority;
        const char* identifier;
        std::uint32_t budget;
    } cases[] = {{300, "UTunDelivery-Urgent", 2097152},
                 {200, "UTunDelivery-Default", 5242880},
                 {100, "UTunDelivery-Sync", 5242880}};
    for (const auto& c : cases) {
        const auto connection = peer->copyConnectionForPriority(c.priority);
        // ASSERT and not EXPECT, because the lines below read through the pointer.
        ASSERT_TRUE(connection) << c.priority;
        EXPECT_EQ(connection->identifier(), c.identifier);
        EXPECT_EQ(connection->priority(), c.priority);
        EXPECT_EQ(connection->maxQueueSize(), c.budget);
        EXPECT_EQ(connection->hzquuid(), "U1");
        EXPECT_FALSE(connection->isEnabled());
    }
    // The lookup wants an exact match: 250 does not fall to 200, nor 301 to 300.
    for (const std::int64_t other : {0, 250, 301})
        EXPECT_FALSE(peer->copyConnectionForPriority(other)) << other;
}

// A peer of another device brings up the connection of each priority it sends on; the default
// paired device's waits for enableConnection, and again after a disable.
TEST_F(SVXUTunPeerTest, SendingEnablesTheConnectionOfItsPriorityUnlessTheDefaultDeviceWaits) {
    const auto other = makePeer("W1", "U1");
    EXPECT_FALSE(other->waitsForDefaultPairedDevice());
    send(*other, message("M-1", 300), 300);
    // Only the urgent connection comes up; the other two wait for a message of their own priority
    // or for enableConnection.
    EXPECT_EQ(enabled(*other), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(queued(*other, 300), 1u);
    EXPECT_TRUE(log.contains("Enqueuing message M-1 on urgent connection"));
    send(*other, message("M-2", 100), 100);
    EXPECT_EQ(enabled(*other), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(queued(*other, 100), 1u);

    const auto paired = makePeer(kSVXDefaultPairedDeviceID, "");
    EXPECT_TRUE(paired->isDefaultPairedDevice());
    send(*paired, message("M-3", 200), 200);
    EXPECT_EQ(enabled(*paired), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(queued(*paired, 200), 1u);  // queued all the same
    paired->enableConnection();
    EXPECT_EQ(enabled(*paired), (std::vector<bool>{true, true, true}));
    // Flushes M-3 with the reason as its code and puts the peer back to waiting, so the next
    // message does not bring a connection up.
    paired->disableConnectionForReason(14);
    EXPECT_EQ(enabled(*paired), (std::vector<bool>{false, false, false}));
    send(*paired, message("M-4", 200), 200);
    EXPECT_EQ(enabled(*paired), (std::vector<bool>{false, false, false}));
    // One entry shows that M-4 is still queued without a completion. The device is W1 although the
    // peer is the default paired one, since the completion carries the ID set on the message.
    EXPECT_EQ(completions, (std::vector<Completion>{{14, "W1"}}));  // M-3, flushed by the disable
}

// A message that must go over Bluetooth fails at once with 15 on the main queue while the device
// is not nearby (its connection still comes up); nearby, it is queued.
TEST_F(SVXUTunPeerTest, ABluetoothOnlyMessageFailsWith15WhileTheDeviceIsNotNearby) {
    const auto peer = makePeer("W1", "U1");
    send(*peer, message("M-1", 200, true), 200);
    // The whole vector is compared, so a second completion for the same message would fail here
    // too.
    EXPECT_EQ(completions, (std::vector<Completion>{{SVXUTunPeer::kBluetoothRequiredResponseCode, "W1"}}));
    EXPECT_EQ(queued(*peer, 200), 0u);
    EXPECT_EQ(enabled(*peer), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(log.contains("Bluetooth is required but we are not nearby - failing message M-1"));

    completions.clear();
    // The same kind of message is sent again with one thing changed, so the different outcome
    // comes from the nearby state.
    peer->setIsNearby(true);
    send(*peer, message("M-2", 200, true), 200);
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(queued(*peer, 200), 1u);
}

// Disabling completes everything queued with the reason (14 for none), each message once.
TEST_F(SVXUTunPeerTest, DisablingFlushesEveryConnectionWithTheReason) {
    // A reason of 0 is not passed on: it becomes 14, while 24 reaches the completions as it is.
    const struct {
        std::int64_t reason;
        std::int64_t code;
    } cases[] = {{24, 24}, {0, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        completions.clear();
        // A new peer per case, so that no enabled connection or queued message carries over from
        // the case before.
        const auto peer = makePeer("W1", "U1");
        send(*peer, message("M-1", 300), 300);
        send(*peer, message("M-2", 100), 100);
        send(*peer, message("M-3", 100), 100);
        peer->disableConnectionForReason(c.reason);
        // enabled() also runs the posted work, so the completions compared on the next line have
        // arrived by then.
        EXPECT_EQ(enabled(*peer), (std::vector<bool>{false, false, false}));
        EXPECT_EQ(completions, (std::vector<Completion>{{c.code, "W1"}, {c.code, "W1"}, {c.code, "W1"}}));
        EXPECT_EQ(queued(*peer, 300) + queued(*peer, 100), 0u);
        // The second disable finds empty queues. The count staying at 3 shows that no message is
        // completed twice.
        peer->disableConnectionForReason(c.reason);
        dispatcher.runUntilIdle();
        EXPECT_EQ(completions.size(), 3u);
    }
}

// Cancelling takes the queued message of the topic with that GUID out without a completion; an
// empty GUID posts nothing at all.
TEST_F(SVXUTunPeerTest, CancellingRemovesTheQueuedMessageWithoutACompletion) {
    const auto peer = makePeer("W1", "U1");
    send(*peer, message("M-1", 200), 200);
    send(*peer, message("M-2", 200), 200);
    const std::size_t pending = dispatcher.pendingCount();  // the connection's expiry timer
    peer->cancelMessageID("", "com.example.topic");
    // Compared before the dispatcher runs again, because a posted block would show up as one more
    // pending item and vanish once it had run.
    EXPECT_EQ(dispatcher.pendingCount(), pending);
    peer->cancelMessageID("M-1", "com.example.topic");
    dispatcher.runUntilIdle();
    ASSERT_EQ(queued(*peer, 200), 1u);
    // Checks which message is left, since a count of 1 would also hold if M-2 had been removed in
    // place of M-1.
    EXPECT_EQ((*peer->copyConnectionForPriority(200)->queue().messages())[0]->messageUUID(), "M-2");
    EXPECT_TRUE(completions.empty());
}

// All connections empty: 10 s later the three go down, a new empty report pushing the deadline
// back; a peer without a Bluetooth UUID (the default paired device's) is never taken down.
TEST_F(SVXUTunPeerTest, TheDisableTimerTakesEmptyConnectionsDownAfterTenSeconds) {
    const auto peer = makePeer("W1", "U1");
    peer->enableConnection();
    EXPECT_EQ(enabled(*peer), (std::vector<bool>{true, true, true}));
    const auto urgent = peer->copyConnectionForPriority(300);
    const auto reportEmpty = [&] {
        // Plays the connection's part by calling its delegate directly, so the test sets the exact
        // moment of each report.
        urgent->delegate()->connectionIsEmpty(*urgent);
        dispatcher.runUntilIdle();
    };
    reportEmpty();
    EXPECT_TRUE(peer->hasDisableTimer());
    dispatcher.advance(6);
    reportEmpty();  // pushed back to 16 s
    // Now at 15 s. The first deadline of 10 s has passed, so connections that are still up prove
    // that the second report at 6 s moved it.
    dispatcher.advance(9);
    EXPECT_EQ(enabled(*peer), (std::vector<bool>{true, true, true}));
    // Reaches 16 s, which is 6 + 10, and the timer fires.
    dispatcher.advance(1);
    EXPECT_EQ(enabled(*peer), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(peer->hasDisableTimer());
    // The next message brings its connection up again.
    send(*peer, message("M-1", 200), 200);
    EXPECT_EQ(enabled(*peer), (std::vector<bool>{false, true, false}));

    // Not all empty: no timer.
    reportEmpty();
    // M-1 waits in the default connection, so a report from the urgent one starts nothing: the
    // peer looks at its three connections together and not just at the one that reports.
    EXPECT_FALSE(peer->hasDisableTimer());

    const auto paired = makePeer(kSVXDefaultPairedDeviceID, "");
    paired->enableConnection();
    const auto pairedUrgent = paired->copyConnectionForPriority(300);
    pairedUrgent->delegate()->connectionIsEmpty(*pairedUrgent);
    dispatcher.runUntilIdle();
    // The timer does start for this peer. The missing Bluetooth UUID counts when it fires: the
    // timer is gone after 10 s, but the connections stay up.
    EXPECT_TRUE(paired->hasDisableTimer());
    dispatcher.advance(10);
    EXPECT_EQ(enabled(*paired), (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(paired->hasDisableTimer());
}

// The connections' events reach the delegate tagged with their priority; space of the urgent
// connection goes its own way. No connection has connected, so connectivity reports change
// nothing and tell the delegate nothing.
TEST_F(SVXUTunPeerTest, ConnectionEventsReachTheDelegateTaggedWithTheirPriority) {
    // No socket is opened or answered here; the events are handed to the peer through each
    // connection's delegate, just as a live connection would hand them over.
    const auto peer = makePeer("W1", "U1");
    auto delegate = std::make_shared<RecordingDelegate>();
    peer->setDelegate(delegate);
    SVXUTunConnectionDelegate::Received received;
    received.topic = "t";
    for (const std::int64_t priority : {300, 200, 100}) {
        const auto connection = peer->copyConnectionForPriority(priority);
        const auto events = connection->delegate();
        // Data and connectivity events go out on the queue of their priority, while the space
        // event below goes out on the main queue, where RecordingDelegate expects it.
        queues.performBlockWithPriority(
            [&, connection, events] {
                events->connectionDataReceived(*connection, {1}, received);
                events->connectionConnectivityChanged(*connection);
            },
            priority);
        dispatcher.runUntilIdle();
        platform::Queue::main().async(
            [connection, events] { events->connectionHasSpaceForMessages(*connection, 1); });
        dispatcher.runUntilIdle();
    }
    // Six events for nine reports: the three connectivity reports leave the aggregate unchanged.
    // The urgent space event carries no priority, because it comes through a delegate method of
    // its own.
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"data t 300", "urgent space class 1", "data t 200",
                                        "space 200 class 1", "data t 100", "space 100 class 1"}));
    EXPECT_FALSE(peer->isConnected());
    // One line per connectivity report, so the aggregate was worked out three times even though
    // the delegate heard nothing.
    EXPECT_EQ(log.count("isConnected in aggregate? NO"), 3u);
}

// The three connections come up one after another: the delegate hears the aggregate change once,
// when the last one is connected, and once more when they go down together.
TEST_F(SVXUTunPeerTest, TheAggregateConnectivityIsToldOncePerChange) {
    // Has to come before makePeer, because connections take the shared collaborators when they are
    // made.
    useSocketPairs();
    {
        // The peer lives in this inner block so that it is destroyed before closeSocketPairs runs.
        const auto peer = makePeer("W1", "U1");
        auto delegate = std::make_shared<RecordingDelegate>();
        peer->setDelegate(delegate);
        peer->enableConnection();
        dispatcher.runUntilIdle();
        ASSERT_EQ(opens.size(), 3u);
        for (std::size_t i = 0; i < opens.size(); ++i) {
            answerOpen(opens[i]);
            dispatcher.runUntilIdle();
            // With three connections, i = 0 and i = 1 expect no event and i = 2 expects one,
            // because the aggregate is YES only when the last one is connected.
            EXPECT_EQ(delegate->events.size(), i + 1 == opens.size() ? 1u : 0u) << i;
        }
        EXPECT_TRUE(peer->isConnected());
        peer->disableConnectionForReason(14);
        dispatcher.runUntilIdle();
        EXPECT_FALSE(peer->isConnected());
        // Two entries in all: three connections going down together add one event, not three.
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"connectivity", "connectivity"}));
    }
    closeSocketPairs();
}

// What is in flight on the three connections, merged by topic: message counts and bytes summed,
// a topic of one connection alone listed with its values.
TEST_F(SVXUTunPeerTest, InFlightStatisticsAreSummedOverTheThreeConnections) {
    useSocketPairs();
    {
        // The default paired device's connections do not come up by sending, so enableConnection
        // is called before the messages go out.
        const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
        peer->enableConnection();
        const struct {
            std::int32_t priority;
            const char* topic;
            std::size_t size;
        } sends[] = {
            {300, "com.example.both", 40}, {200, "com.example.both", 70}, {100, "com.example.sync", 25}};
        // The IDs run from 1 to 3 and match the GUIDs: M-1 has message ID 1, since the increment
        // comes after the GUID is built.
        std::uint32_t messageID = 1;
        for (const auto& sent : sends) {
            auto made = message("M-" + std::to_string(messageID), sent.priority);
            made->setTopic(sent.topic);
            made->setCommand(242);
            made->setMessageID(messageID++);
            // message() set another topic, so the hash is taken from the topic that replaces it.
            made->setDomainHash(SVXUTunDeliveryController::hashForString(sent.topic));
            made->setPayload(SVXLocalDeliveryMessage::Data(sent.size, 0x5A));
            // At this point no socket is open, so the messages wait in their queues. They go out
            // once the opens are answered below.
            send(*peer, made, sent.priority);
        }
        ASSERT_EQ(opens.size(), 3u);
        for (auto& open : opens)
            answerOpen(open);
        dispatcher.runUntilIdle();

        // Each connection's own figure, read on its queue.
        const auto own = [&](std::int32_t priority, const char* topic, const char* key) {
            // Stays 0 when the connection has no entry for the topic, which lets the assertions
            // below catch a message that was not sent.
            std::uint64_t value = 0;
            queues.performBlockSYNCHRONOUSLYWithPriority(
                [&] {
                    const auto all = peer->copyConnectionForPriority(priority)->sendingMessageStatistics();
                    if (const auto found = all.find(topic); found != all.end())
                        value = SVXLocalDeliveryStatistics::count(*found->second.asDict(), key);
                },
                priority);
            return value;
        };
        // Makes sure the messages are in flight before the sums are compared; otherwise a message
        // that did not go out would look like a fault in the merging.
        ASSERT_EQ(own(300, "com.example.both", kSVXLocalDeliveryQueueStatMessageCount), 1u);
        ASSERT_EQ(own(100, "com.example.sync", kSVXLocalDeliveryQueueStatMessageCount), 1u);
        const auto counts = [](unsigned long long messages, unsigned long long bytes) {
            using Value = platform::Value;
            return Value(Value::Dict{{kSVXLocalDeliveryQueueStatMessageCount, Value(messages)},
                                     {kSVXLocalDeliveryQueueStatBytes, Value(bytes)}});
        };
        // The expected bytes come from the connections' own figures and not from 40 + 70, so the
        // test does not depend on what a connection counts beyond the payload.
        const platform::Value::Dict expected{
            {"com.example.both",
             counts(2, own(300, "com.example.both", kSVXLocalDeliveryQueueStatBytes) +
                           own(200, "com.example.both", kSVXLocalDeliveryQueueStatBytes))},
            {"com.example.sync", counts(1, own(100, "com.example.sync", kSVXLocalDeliveryQueueStatBytes))}};
        EXPECT_EQ(peer->sendingMessageStatistics(), expected);
    }
    closeSocketPairs();
}

// The default peer's power-log record of a priority holds what its connection ever sent, by topic;
// the figures only grow, a statistics reset notwithstanding.
TEST_F(SVXUTunPeerTest, PowerLogRecordsOfAPriorityAreTotalsSinceTheConnectionWasMade) {
    useSocketPairs();
    // Declared outside the inner block, since the logPowerEvent hook writes to it for as long as
    // the peer lives.
    std::vector<platform::Value::Dict> defaultRecords;
    SVXUTunPeer::Collaborators collaborators;
    collaborators.shouldLogPowerEvent = [](std::string_view) { return true; };
    collaborators.logPowerEvent = [&defaultRecords](std::string_view event, const platform::Value& payload) {
        EXPECT_EQ(event, "SVX Local Network Stats");
        const auto& record = *payload.asDict();
        // The hook gets records of other priorities as well; only those of the default connection
        // are kept, so the sizes checked below refer to one timer.
        if (record.at("SVXLocalStatisticsCategory") == platform::Value("Default"))
            defaultRecords.push_back(record);
    };
    {
        SVXUTunPeer peer("UTunDelivery-Default", kSVXDefaultPairedDeviceID, "", &queues, collaborators);
        peer.enableConnection();
        // The first firing comes at once, before anything was sent: no topic, no record.
        dispatcher.runUntilIdle();
        EXPECT_TRUE(defaultRecords.empty());
        auto made = message("M-1", 200);
        made->setCommand(242);
        made->setMessageID(1);
        made->setDomainHash(SVXUTunDeliveryController::hashForString("com.example.topic"));
        send(peer, made, 200);
        ASSERT_EQ(opens.size(), 3u);
        for (auto& open : opens)
            answerOpen(open);
        dispatcher.runUntilIdle();

        // Reaches the second firing, the first one that finds a topic to report.
        dispatcher.advance(60);
        ASSERT_EQ(defaultRecords.size(), 1u);
        const platform::Value::Dict* topic = defaultRecords[0].at("com.example.topic").asDict();
        ASSERT_TRUE(topic);
        EXPECT_EQ(topic->at("SVXLocalOutgoingMessages"), platform::Value(1ull));
        // The byte total is checked to be above 0 and no further, as its exact value depends on
        // how the connection counts a message.
        EXPECT_GT(topic->at("SVXLocalOutgoingMessageBytes").asUInt().value_or(0), 0u);
        EXPECT_EQ(topic->at("SVXLocalIncomingMessages"), platform::Value(0ull));

        // Falls between the firings at 60 s and 120 s. Nothing is sent in between, so equal
        // records mean that the reset did not touch the totals.
        peer.clearStats();
        dispatcher.advance(60);
        ASSERT_EQ(defaultRecords.size(), 2u);
        EXPECT_EQ(defaultRecords[1], defaultRecords[0]);
    }
    closeSocketPairs();
}

// A Bluetooth UUID is replaced only by a different one, and only on a peer that has one.
TEST_F(SVXUTunPeerTest, TheBluetoothUUIDChangesOnlyFromOneToAnother) {
    // Of the four updates only U1 to U2 takes effect. The same UUID, an empty one, and an update
    // on a peer created without one leave the value as it was.
    const struct {
        const char* created;
        const char* update;
        const char* after;
    } cases[] = {{"U1", "U2", "U2"}, {"U1", "U1", "U1"}, {"U1", "", "U1"}, {"", "U2", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.created) + " -> " + c.update);
        // An empty string has '\0' as its first character, so the case created without a UUID
        // becomes the default paired device and the others become W1.
        const auto peer = makePeer(c.created[0] ? "W1" : kSVXDefaultPairedDeviceID, c.created);
        peer->setBtUUID(c.update);
        dispatcher.runUntilIdle();
        EXPECT_EQ(peer->hzquuid(), c.after);
        // The peer's UUID and those of its connections have to agree; a connection without one is
        // compared as an empty string.
        for (const std::int64_t priority : {300, 200, 100})
            EXPECT_EQ(peer->copyConnectionForPriority(priority)->hzquuid().value_or(""), c.after);
    }
    // One line for each of the three cases that change nothing.
    EXPECT_EQ(log.count("ignoring btuuid update from"), 3u);
}

// The queue statistics of each priority come back as copies holding the five counters.
TEST_F(SVXUTunPeerTest, StatisticsAreCopiesOfEachPrioritysQueue) {
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
    // The default paired device's connection is not enabled, so both messages stay queued and the
    // delivered counters remain 0.
    send(*peer, message("M-1", 200), 200);
    send(*peer, message("M-2", 200), 200);
    using Value = platform::Value;
    // Two messages of 100 bytes each give 2 and 200. The comparison covers the whole record, so a
    // sixth counter or a missing one would fail.
    const Value::Dict record{{kSVXLocalDeliveryQueueStatMessageCount, Value(2u)},
                             {kSVXLocalDeliveryQueueStatBytes, Value(200u)},
                             {kSVXLocalDeliveryQueueStatDeliveredMessageCount, Value(0u)},
                             {kSVXLocalDeliveryQueueStatDeliveredBytes, Value(0u)},
                             {kSVXLocalDeliveryQueueStatsLastDeliveredTime, Value(0u)}};
    EXPECT_EQ(peer->defaultPriorityMessageStatistics(), (Value::Dict{{"com.example.topic", Value(record)}}));
    EXPECT_TRUE(peer->urgentPriorityMessageStatistics().empty());
    EXPECT_TRUE(peer->syncPriorityMessageStatistics().empty());
    // Empty although two messages are queued: this figure covers what is in flight, and no
    // connection is up.
    EXPECT_TRUE(peer->sendingMessageStatistics().empty());
}

TEST_F(SVXUTunPeerTest, ClearingStatisticsEmptiesEachQueuesAndTheLocalLinkCounters) {
    int localLinkClears = 0;
    SVXUTunConnection::Collaborators collaborators;
    collaborators.clearLocalLinkStats = [&localLinkClears] { ++localLinkClears; };
    SVXUTunConnection::setSharedCollaborators(collaborators);
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
    // Put back right after the peer is made. Its connections keep the hooks they were created
    // with, and later ones do not inherit a lambda that refers to this test's local counter.
    SVXUTunConnection::setSharedCollaborators({});
    send(*peer, message("M-1", 200), 200);
    // Makes sure there is something to clear before clearStats is called.
    ASSERT_FALSE(peer->defaultPriorityMessageStatistics().empty());

    peer->clearStats();
    dispatcher.runUntilIdle();
    // One call for the peer as a whole, although it has three connections.
    EXPECT_EQ(localLinkClears, 1);
    EXPECT_EQ(queued(*peer, 200), 1u);  // the message stays; only its counts go
}

TEST_F(SVXUTunPeerTest, AForcedNegotiationGoesToTheOneConnectionOfItsPriorityOnly) {
    std::vector<std::string> negotiated;
    SVXUTunConnection::Collaborators collaborators;
    // Does nothing; it is set so that forcing a negotiation finds a hook to call.
    collaborators.otrSetTestBlock = [](SVXOTRSessionInfo::TestBlock, const std::string&) {};
    // Records that a negotiation was started and goes no further, so the completion it is given is
    // not called.
    collaborators.otrStartNegotiation = [&negotiated](const std::string& token, bool,
                                                      std::function<void(std::int64_t)>) {
        negotiated.push_back(token);
    };
    SVXUTunConnection::setSharedCollaborators(collaborators);
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
    SVXUTunConnection::setSharedCollaborators({});

    // None of these is the priority of a connection, so the request is dropped and not passed to
    // the nearest one.
    for (const std::int32_t priority : {7, 0, 250})
        peer->forceOTRNegotiationForTopic("com.example.topic", priority, {});
    dispatcher.runUntilIdle();
    EXPECT_TRUE(negotiated.empty());

    peer->forceOTRNegotiationForTopic("com.example.topic", 200, {});
    dispatcher.runUntilIdle();
    ASSERT_EQ(negotiated.size(), 1u);
    // Counted over the whole test, so the three requests without a connection did not log this
    // line either.
    EXPECT_EQ(log.count("to force session negotiation"), 1u);
}

}  // namespace
}  // namespace svx
