/*
 * Drives one connection through its public methods and its delegate calls, with a real socket pair
 * in between and a second socket-pair connection as the far end. Time and queues stand still until
 * the test moves the manual dispatcher, so a test can look at the state between queuing, writing
 * and acknowledging. The usual order is to make the connection, enable it, answer the recorded
 * open request, run until idle and, where received messages or acknowledgements matter, let the
 * far end send its handshake. What the connection asks of its surroundings is recorded in the
 * fixture rather than carried out. Many tests loop over cases and make a new connection for each,
 * while the recorded lists and the log carry on unless they are cleared.
 */
#include "daemon/locallink/peers/utun_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Message = std::shared_ptr<SVXSocketPairMessage>;
using Local = std::shared_ptr<SVXLocalDeliveryMessage>;
using Dict = platform::Value::Dict;

constexpr const char* kReceivedTopic = "com.example.received";

// The far end of the socket: a second socket-pair connection, reading what the connection wrote.
struct Remote : SVXSocketPairConnectionDelegate {
    // A clear OTR wrapper (what the default paired device's stream carries with OTR off) is
    // unwrapped, so that the message it carries is what was received; the wrapper is noted.
    void connectionDidReceiveDataMessage(SVXSocketPairConnection&, const Message& message) override {
        // A wrapper without the flag counts as encrypted and is kept whole. If the clear content
        // cannot be parsed, the code falls through and records the wrapper itself, so nothing
        // received goes missing.
        if (message->command() == kSVXSocketPairCommandOTREncrypted && !message->encrypted().value_or(true)) {
            wrappers.push_back(message);
            if (auto inner = SVXSocketPairMessage::messageWithData(
                    message->data().value_or(SVXSocketPairMessage::Data{}))) {
                received.push_back(inner);
                return;
            }
        }
        received.push_back(message);
    }
    void connectionDidClose(SVXSocketPairConnection&) override { ++closed; }
    std::vector<std::uint8_t> commands() const {
        std::vector<std::uint8_t> all;
        for (const auto& message : received)
            all.push_back(message->command());
        return all;
    }
    // The sequence numbers of the received data messages, in order.
    std::vector<std::uint32_t> dataSequenceNumbers() const {
        // Handshakes are left out because they are not numbered data. Any other message without a
        // number shows up as the largest 32-bit value, so an unexpected one makes a comparison
        // fail.
        std::vector<std::uint32_t> all;
        for (const auto& message : received) {
            if (message->command() != kSVXSocketPairCommandHandshake)
                all.push_back(message->sequenceNumber().value_or(~0u));
        }
        return all;
    }
    std::vector<Message> received;
    std::vector<Message> wrappers;
    int closed = 0;
};

// Records each delegate call in order. The fixture owns it, and the connection refers to it only
// weakly, so it has to outlive the calls under test.
struct Peer : SVXUTunConnectionDelegate {
    void connectionConnectivityChanged(SVXUTunConnection& connection) override {
        // The state is read inside the callback, so the list shows what the connection claimed at
        // that moment, not what it claims when the test looks.
        connectivity.push_back(connection.nonThreadSafeIsConnected());
    }
    void connectionHasSpaceForMessages(SVXUTunConnection&, std::uint32_t c) override { space.push_back(c); }
    void connectionIsEmpty(SVXUTunConnection&) override { ++empty; }
    // Received messages, with how many acks the connection had sent when each came up.
    struct Received {
        std::string upCall;
        platform::Value::Data payload;
        SVXUTunReceivedMessageInfo info;
        // Comparing this with the count before a message was sent tells whether its
        // acknowledgement went out before or after the up-call.
        std::size_t acksBefore = 0;
    };
    void record(SVXUTunConnection& connection, std::string upCall, platform::Value::Data payload,
                SVXUTunReceivedMessageInfo info) {
        received.push_back({std::move(upCall), std::move(payload), std::move(info),
                            connection.sentAckSequenceNumbers().size()});
    }
    void connectionProtobufReceived(SVXUTunConnection& c, const SVXProtobuf& protobuf,
                                    const SVXUTunReceivedMessageInfo& info) override {
        record(c, "protobuf", protobuf.data(), info);
    }
    void connectionDataReceived(SVXUTunConnection& c, const platform::Value::Data& data,
                                const SVXUTunReceivedMessageInfo& info) override {
        record(c, "data", data, info);
    }
    void connectionMessageReceived(SVXUTunConnection& c, const platform::Value::Data& data,
                                   const SVXUTunReceivedMessageInfo& info) override {
        record(c, "message", data, info);
    }
    void connectionReceivedAppLevelAckWithTopic(SVXUTunConnection& c, const std::optional<std::string>& topic,
                                                const std::string& fromID, std::uint32_t messageID,
                                                const std::optional<std::string>&) override {
        // An app-level acknowledgement has no payload; it is put in the same form as the other
        // up-calls so that tests can check their common order.
        SVXUTunReceivedMessageInfo info;
        info.topic = topic;
        info.fromID = fromID;
        info.messageID = messageID;
        record(c, "appAck", {}, info);
    }
    std::vector<bool> connectivity;
    std::vector<std::uint32_t> space;
    int empty = 0;
    std::vector<Received> received;
};

// Holds the connection under test together with everything it calls. The collaborators capture the
// fixture, so changing a field such as otrEnabled or pendingPeer takes effect the next time the
// connection asks.
class SVXUTunConnectionTest : public ::testing::Test {
  protected:
    // The connection and the far ends go first, then the queues run dry while the fixture's
    // members, which the collaborators refer to, still exist. Cancelling the transport can leave
    // more work behind, so they are run a second time.
    ~SVXUTunConnectionTest() override {
        connection.reset();
        remoteConnections.clear();
        dispatcher.runUntilIdle();
        transport->cancel();
        dispatcher.runUntilIdle();
    }

    // A connection to the default paired device (no UUID) or, with a UUID, to another device.
    void make(std::optional<std::string> btUUID = std::nullopt,
              std::string uniqueID = kSVXDefaultPairedDeviceID, std::int32_t priority = 200) {
        SVXUTunConnection::Collaborators collaborators;
        collaborators.priorityQueues = [this]() -> SVXDaemonPriorityQueueController& { return queues; };
        collaborators.transportThread = [this] { return transport; };
        // An open request is only noted, and its queue and completion are kept. The connection
        // stays in the opening state until answerOpen is called, which lets a test act in between.
        collaborators.openSocketWithOptions = [this](const Dict& options,
                                                     std::shared_ptr<platform::Queue> queue,
                                                     SVXUTunConnection::OpenSocketCompletion completion) {
            calls.emplace_back("open", options);
            pendingOpens.emplace_back(std::move(queue), std::move(completion));
        };
        collaborators.closeSocketWithOptions = [this](const Dict& o) { calls.emplace_back("close", o); };
        collaborators.suspendSocketWithOptions = [this](const Dict& o) { calls.emplace_back("suspend", o); };
        collaborators.resumeSocketWithOptions = [this](const Dict& o) { calls.emplace_back("resume", o); };
        collaborators.connectToPeer = [this](const std::string& uuid) { proximityConnects.push_back(uuid); };
        collaborators.enableOTR = [this] { return otrEnabled; };
        collaborators.pendingLurvanePeerID = [this](const std::string&) { return pendingPeer; };
        collaborators.qldLogging = [this]() -> SVXQldLogging& { return metrics; };
        // Knows a single stream ID, the hash of the topic that the incoming test messages use; any
        // other number has no topic.
        collaborators.topicForStreamID = [](std::uint16_t streamID) -> std::optional<std::string> {
            if (streamID == SVXUTunDeliveryController::hashForString(kReceivedTopic))
                return std::string(kReceivedTopic);
            return std::nullopt;
        };
        // A second call replaces the connection, but the peer, the service maps, the recorded
        // calls and the completions stay. Tests that loop over cases clear what they compare.
        connection = std::make_shared<SVXUTunConnection>(
            SVXUTunConnection::identifierForPeer("UTunDelivery", priority), priority, std::move(btUUID),
            std::move(uniqueID), incomingMap, outgoingMap, collaborators);
        connection->setDelegate(peer);
        this->priority = priority;
    }

    // Methods that assert the connection's queue must be called through here. The call is
    // synchronous, so its direct effects can be checked as soon as it returns.
    void onQueue(const std::function<void()>& work) { queues.queueForPriority(priority).sync(work); }
    void enable(bool enabled = true) {
        onQueue([&] { connection->setEnabled(enabled); });
    }
    void send(const Local& message) {
        onQueue([&] { connection->sendMessage(message); });
    }
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const auto& [name, options] : calls)
            names.push_back(name);
        return names;
    }

    // Answers the oldest pending open: with a new socket pair, whose far end a second socket-pair
    // connection reads, or with a failure. The completion runs inside the queue, so the test sees
    // the state right after it, before the transport thread writes anything.
    // `instance` is the first byte of the other side's instance ID.
    void answerOpen(bool succeed = true, std::uint64_t flags = 0, std::uint8_t instance = 0xAB) {
        ASSERT_FALSE(pendingOpens.empty());
        // The request is taken out of the list before its completion runs, because the completion
        // may cause a new open that is appended to the same list.
        auto [queue, completion] = std::move(pendingOpens.front());
        pendingOpens.erase(pendingOpens.begin());
        int socket = -1;
        if (succeed) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            // One end goes to the connection under test, the other to a started connection that
            // parses what arrives. Both use the same transport, so nothing is read or written
            // until the dispatcher runs.
            socket = fds[0];
            remote = std::make_shared<Remote>();
            auto far = SVXSocketPairConnection::initWithSocket(fds[1], remoteQueue, remote, 200, transport);
            far->start();
            // Earlier far ends are kept, and the newest is at the back. The remote recorder is
            // replaced with each socket, so its lists cover the current socket only.
            remoteConnections.push_back(far);
        }
        const std::array<std::uint8_t, 16> instanceID{instance, 1, 2,  3,  4,  5,  6,  7,
                                                      8,        9, 10, 11, 12, 13, 14, 15};
        // The 3 is the compatibility version that a later test reads back. On failure the socket
        // is -1 and an error is passed in place of none.
        queue->sync([&] {
            completion(std::string("1"), flags, instanceID.data(), 3, socket,
                       succeed
                           ? std::nullopt
                           : std::optional(platform::Error::withDescription("SVXUTun", 5201, "no record")));
        });
    }
    // The far end greets back, so that the connection takes what it receives past the handshake.
    void remoteHandshake(std::uint32_t version = 4) {
        // Received messages are held off until some handshake has arrived, so tests that send from
        // the far end call this first.
        remoteConnections.back()->sendDataMessage(SVXSocketPairHandshake::initWithVersionNumber(version));
        dispatcher.runUntilIdle();
    }
    // The in-flight statistics' message count of the topic.
    std::uint64_t inFlightCount(const std::string& topic) const {
        // A topic without an entry, or with an entry of another kind, counts as zero, so the
        // result can be compared directly.
        const auto all = connection->sendingMessageStatistics();
        const auto it = all.find(topic);
        return it == all.end() || !it->second.asDict()
                   ? 0
                   : SVXLocalDeliveryStatistics::count(*it->second.asDict(),
                                                       kSVXLocalDeliveryQueueStatMessageCount);
    }
    std::uint32_t waitingAtSocket() const {
        return connection->socketConnection() ? connection->socketConnection()->inFlightMessageCount() : 0;
    }

    // Builds a complete message whose ID reappears as the sequence number on the wire and in the
    // recorded completions. That one number lets a test follow a message from sending to its end.
    Local message(const std::string& topic, std::uint32_t messageID) {
        auto m = std::make_shared<SVXLocalDeliveryMessage>();
        m->setTopic(topic);
        m->setCommand(242);
        m->setPriority(priority);
        m->setMessageID(messageID);
        // The hash of the topic is the stream ID that the message keeps when no dynamic services
        // are in use.
        m->setDomainHash(SVXUTunDeliveryController::hashForString(topic));
        m->setPayload(SVXLocalDeliveryMessage::Data(40, 0x5A));
        m->setToDeviceID("device-1");
        // Completions are posted to the main queue, so a test sees them only after it has run the
        // dispatcher.
        m->setCompletionBlock([this, messageID](std::int64_t code, const std::string&) {
            completions.emplace_back(messageID, code);
        });
        return m;
    }

    // Declared first, so it is built before the queues and the transport and destroyed after them.
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    SVXQldLogging metrics{nullptr, nullptr};
    std::shared_ptr<platform::TransportThread> transport = platform::TransportThread::init("test.transport");
    std::shared_ptr<platform::Queue> remoteQueue = platform::Queue::createSerial("test.remote");
    std::shared_ptr<SVXUTunPeerServiceMap> incomingMap = std::make_shared<SVXUTunPeerServiceMap>();
    std::shared_ptr<SVXUTunPeerServiceMap> outgoingMap = std::make_shared<SVXUTunPeerServiceMap>();
    std::shared_ptr<Peer> peer = std::make_shared<Peer>();
    std::vector<std::pair<std::string, Dict>> calls;
    std::vector<std::pair<std::shared_ptr<platform::Queue>, SVXUTunConnection::OpenSocketCompletion>>
        pendingOpens;
    std::vector<std::string> proximityConnects;
    std::vector<std::pair<std::uint32_t, std::int64_t>> completions;
    std::shared_ptr<Remote> remote;
    std::vector<std::shared_ptr<SVXSocketPairConnection>> remoteConnections;
    bool otrEnabled = false;
    std::optional<std::string> pendingPeer;
    // Kept in step by make, because onQueue uses it to find the queue of the current connection.
    std::int32_t priority = 200;
    std::shared_ptr<SVXUTunConnection> connection;
};

// A missing key gives no value, so comparing with a plain number fails instead of passing by a
// default.
std::optional<std::int64_t> integer(const Dict& options, const char* key) {
    const auto it = options.find(key);
    return it == options.end() ? std::nullopt : it->second.asInt();
}
std::optional<std::string> text(const Dict& options, const char* key) {
    const auto it = options.find(key);
    return it == options.end() || !it->second.asString() ? std::nullopt
                                                         : std::optional(*it->second.asString());
}

// --- core ---

TEST_F(SVXUTunConnectionTest, TheSocketOptionsNameTheConnectionAndItsProtection) {
    struct Case {
        std::optional<std::string> btUUID;
        std::string uniqueID;
        bool otr;
        std::int64_t method;
        std::string hzquuid;
    };
    // The method is 0 only for the default paired device with OTR off; OTR turns it to 1, and
    // another device has 1 even without OTR. Without a Bluetooth UUID the unique ID fills its
    // place in the options.
    for (const auto& c :
         std::vector<Case>{{std::nullopt, kSVXDefaultPairedDeviceID, false, 0, kSVXDefaultPairedDeviceID},
                           {std::nullopt, kSVXDefaultPairedDeviceID, true, 1, kSVXDefaultPairedDeviceID},
                           {"U1", "W1", false, 1, "U1"}}) {
        SCOPED_TRACE(c.uniqueID + (c.otr ? " OTR" : ""));
        otrEnabled = c.otr;
        // Priority 300 is what gives the stream name its urgent ending.
        make(c.btUUID, c.uniqueID, 300);
        const Dict options = connection->nonThreadSafeSocketOptions();
        EXPECT_EQ(text(options, "account"), "nmbgsqz");
        EXPECT_EQ(text(options, "service"), "localdelivery");
        EXPECT_EQ(text(options, SVXOpenSocketOptionStreamNameKey), "UTunDelivery-Urgent");
        EXPECT_EQ(integer(options, SVXOpenSocketOptionPriorityKey), 300);
        EXPECT_EQ(integer(options, SVXOpenSocketOptionEncryptionMethodKey), c.method);
        EXPECT_EQ(text(options, SVXOpenSocketOptionHzqUUIDKey), c.hzquuid);
        EXPECT_EQ(text(options, SVXOpenSocketOptionDeviceUniqueIDKey), c.uniqueID);
    }
}

TEST_F(SVXUTunConnectionTest, StartingResumesAlwaysAndOpensOnlyOnce) {
    make("U1", "W1");
    enable();
    onQueue([&] { connection->startConnection(); });
    // Enabling does the first resume and open. The explicit start resumes again and asks the peer
    // to connect again, but adds no second open while the first is unanswered.
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open", "resume"}));
    EXPECT_EQ(proximityConnects, (std::vector<std::string>{"U1", "U1"}));
    EXPECT_EQ(pendingOpens.size(), 1u);
    // Enabling again changes nothing and logs nothing.
    const auto logged = log.records().size();
    enable();
    EXPECT_EQ(log.records().size(), logged);

    onQueue([&] { connection->setIsAlwaysConnected(true); });
    onQueue([&] { connection->startConnection(); });
    // Once the connection is always connected, a further start no longer asks for the proximity
    // link, so the count stays at two.
    EXPECT_EQ(proximityConnects.size(), 2u);
}

TEST_F(SVXUTunConnectionTest, AFailedOpenIsRetriedAfterHalfASecondWhileEnabled) {
    make();
    enable();
    answerOpen(false);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open", "close"}));
    EXPECT_TRUE(log.contains("Failed to open UTun socket, waiting..."));
    // Just short of the delay nothing has been asked. The next tenth of a second completes the
    // half second and brings exactly one new request.
    dispatcher.advance(0.4);
    EXPECT_TRUE(pendingOpens.empty());
    dispatcher.advance(0.1);
    ASSERT_EQ(pendingOpens.size(), 1u);

    // Disabled while the open was out: no retry.
    answerOpen(false);
    // The connection is switched off after the failure, inside the half-second wait, so the
    // scheduled retry must come to nothing. Five seconds are well past the time it was due.
    enable(false);
    dispatcher.advance(5);
    EXPECT_TRUE(pendingOpens.empty());
    EXPECT_FALSE(connection->socketConnection());
}

TEST_F(SVXUTunConnectionTest, ANewSocketTakesTheCapabilitiesAndGreetsFirst) {
    struct Case {
        bool tarrow;
        std::uint64_t flags;
        std::array<bool, 5> fields;  // new service, shared OTR, resume, dynamic, optimisation
        std::uint32_t maxMessageSize;
    };
    // All five fields follow the flags for the default device. For another device the shared
    // session is on whatever the flags say: 0x0D leaves 0x02 clear, and the field is still true.
    // Only the default device's link has a message size limit.
    for (const auto& c : std::vector<Case>{
             {true, 0x1F, {true, true, true, true, true}, 16000},
             {true, 0x00, {false, false, false, false, false}, 16000},
             {false, 0x00, {false, true, false, false, false}, SVXSocketPairConnection::kNoMessageSizeLimit},
             {false, 0x0D, {true, true, true, true, false}, SVXSocketPairConnection::kNoMessageSizeLimit}}) {
        SCOPED_TRACE(c.flags);
        if (c.tarrow)
            make();
        else
            make("U1", "W1");
        enable();
        answerOpen(true, c.flags);
        // The five fields are compared as one array, so a failure shows the whole combination at
        // once.
        EXPECT_EQ(
            (std::array<bool, 5>{connection->newServiceSupported(), connection->useSharedOTRSession(),
                                 connection->resumeResourceTransfers(), connection->supportDynamicServices(),
                                 connection->supportDynamicServicesOptimization()}),
            c.fields);
        ASSERT_TRUE(connection->socketConnection());
        EXPECT_EQ(connection->socketConnection()->maxAllowedMessageSize(), c.maxMessageSize);
        EXPECT_EQ(connection->socketConnection()->fragmentationSize(), 8000u);
        EXPECT_EQ(connection->socketConnection()->inFlightMessageCountLowWaterMark(), 3u);
        EXPECT_EQ(connection->serviceMinCompatibilityVersion(), 3u);
        EXPECT_EQ(connection->remoteInstanceID().bytes()[0], 0xAB);
        // Sending our own handshake does not satisfy the connection; it still waits for the other
        // side's.
        EXPECT_TRUE(connection->needsHandshake());
        dispatcher.runUntilIdle();
        ASSERT_EQ(remote->received.size(), 1u);
        EXPECT_EQ(remote->received[0]->command(), kSVXSocketPairCommandHandshake);
        EXPECT_EQ(remote->received[0]->versionNumber(), 4u);
        EXPECT_EQ(peer->connectivity, (std::vector<bool>{true}));
        // The recorder is shared by all cases, so it is emptied to let the next case start from
        // nothing.
        peer->connectivity.clear();
    }
}

TEST_F(SVXUTunConnectionTest, AnyHandshakeVersionOpensTheGateAndNothingPassesBeforeIt) {
    make();
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    // Message 9 arrives before any handshake. It is dropped, not saved for later: at the end only
    // message 10 has been handed up.
    remoteConnections.back()->sendDataMessage(SVXSocketPairDataMessage::initWithSequenceNumber(
        9, 1, false, false, false, std::nullopt, std::nullopt, SVXSocketPairMessage::Data{1, 2},
        std::nullopt));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("received a 0 message when it was expecting a handshake!"));
    EXPECT_TRUE(connection->needsHandshake());
    // Version 1 is below the 4 that the connection names in its log, and the gate opens all the
    // same.
    remoteHandshake(1);
    EXPECT_FALSE(connection->needsHandshake());
    // The line gives the flag as it stood when the handshake arrived.
    EXPECT_TRUE(log.contains("received handshake with version 1. We require 4. Needs handshake? YES"));
    remoteConnections.back()->sendDataMessage(SVXSocketPairDataMessage::initWithSequenceNumber(
        10, 1, false, false, false, std::nullopt, std::nullopt, SVXSocketPairMessage::Data{1, 2},
        std::nullopt));
    dispatcher.runUntilIdle();
    ASSERT_EQ(peer->received.size(), 1u);
    EXPECT_EQ(peer->received[0].info.messageID, 10u);
}

// The two halves differ in the kind of device. One with a Bluetooth UUID keeps its socket while
// disabled, so enabling needs no new open; the default device gives the socket up.
TEST_F(SVXUTunConnectionTest, DisablingSuspendsAProximityDevicesSocketAndClosesAnyOther) {
    make("U1", "W1");
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    calls.clear();
    enable(false);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"suspend"}));
    EXPECT_TRUE(connection->socketConnection());
    // The socket still exists here, so only the suspension makes the connection count as not
    // connected.
    onQueue([&] { EXPECT_FALSE(connection->isConnected()); });
    EXPECT_EQ(peer->connectivity, (std::vector<bool>{true, false}));
    // Enabling resumes the same socket: no open, no second handshake.
    enable();
    EXPECT_EQ(callNames(), (std::vector<std::string>{"suspend", "resume"}));
    onQueue([&] { EXPECT_TRUE(connection->isConnected()); });
    dispatcher.runUntilIdle();
    // Nothing but the first handshake was written, which shows that resuming does not greet again.
    EXPECT_EQ(remote->commands(), (std::vector<std::uint8_t>{kSVXSocketPairCommandHandshake}));

    make();
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    calls.clear();
    enable(false);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"close"}));
    EXPECT_FALSE(connection->socketConnection());
    dispatcher.runUntilIdle();
    // The far end notices the close only once the transport has run, hence the wait before this
    // check.
    EXPECT_EQ(remote->closed, 1);
}

TEST_F(SVXUTunConnectionTest, ANewUUIDRestartsTheSocketAndOtherUpdatesAreIgnored) {
    make("U1", "W1");
    enable();
    // The same UUID and a missing one both leave the socket alone; a different one closes it and
    // opens another under the new UUID.
    onQueue([&] { connection->setDeviceBTUUID(std::string("U1")); });
    onQueue([&] { connection->setDeviceBTUUID(std::nullopt); });
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open"}));
    onQueue([&] { connection->setDeviceBTUUID(std::string("U2")); });
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open", "close", "resume", "open"}));
    EXPECT_EQ(text(calls.back().second, SVXOpenSocketOptionHzqUUIDKey), "U2");

    make();
    // The default paired device has no Bluetooth UUID at this point, and an update does not give
    // it one.
    onQueue([&] { connection->setDeviceBTUUID(std::string("U3")); });
    EXPECT_EQ(connection->hzquuid(), std::nullopt);
    EXPECT_TRUE(log.contains("ignoring hzquuid update from (null) to U3"));
}

// Room is judged by comparing the queued bytes of a class with the budget. It takes one queued
// message and moves the budget around its weight.
TEST_F(SVXUTunConnectionTest, TheSpaceRuleJudgesEachClassAgainstTheBudget) {
    make();
    const Local first = message("t", 1);
    onQueue([&] {
        EXPECT_TRUE(connection->hasSpaceForMessagesWithDataProtectionClass(0));  // no budget
        connection->sendMessage(first);
        EXPECT_TRUE(connection->hasSpaceForMessagesWithDataProtectionClass(0));
    });
    // One queued message weighs its payload and the per-message weight: a budget of exactly that
    // is full for its class and leaves the others free.
    const std::uint32_t pending = [&] {
        // The weight is worked out with a separate statistics object over the connection's own
        // queue, so the test holds no fixed number for the weight per message. The cached figure
        // is marked stale first so that it is counted afresh.
        SVXLocalConnectionStatistics statistics(200);
        statistics.markCachedBytesStale(0);
        return statistics.pendingOutgoingBytesForClass(0, connection->queue());
    }();
    // The limit is strict: a budget equal to the queued bytes is full, and one byte more leaves
    // room. A budget of zero means no limit.
    for (const auto& [budget, expected] :
         std::vector<std::pair<std::uint32_t, bool>>{{pending, false}, {pending + 1, true}, {0, true}}) {
        onQueue([&] {
            connection->setMaxQueueSize(budget);
            EXPECT_EQ(connection->hasSpaceForMessagesWithDataProtectionClass(0), expected) << budget;
            EXPECT_TRUE(connection->hasSpaceForMessagesWithDataProtectionClass(1));
        });
    }
    // Asked from the main queue, the answer waits for the connection's queue.
    connection->setMaxQueueSize(pending);
    EXPECT_FALSE(connection->hasSpaceForMessagesWithDataProtectionClass(0));
}

TEST_F(SVXUTunConnectionTest, ANewSocketResendsWhatWasInFlightAheadOfTheQueue) {
    make();
    enable();
    answerOpen();
    remoteHandshake();
    // Each message has its own topic, so the rule of one message per service in a pass does not
    // affect the order seen here.
    const Local m1 = message("a", 1), m2 = message("b", 2), m3 = message("c", 3);
    send(m1);
    send(m2);
    dispatcher.runUntilIdle();
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2}));

    // The far end goes away; the connection asks for a socket again at once, and m3 waits.
    remoteConnections.back()->endSession();
    dispatcher.runUntilIdle();
    // With no socket the message can only be queued. The two unacknowledged ones stay in flight
    // and do not go back to the queue.
    send(m3);
    EXPECT_EQ(connection->sendingMessages().size(), 2u);
    EXPECT_EQ(connection->queue().count(), 1u);
    EXPECT_EQ(inFlightCount("a"), 1u);
    ASSERT_EQ(pendingOpens.size(), 1u);
    answerOpen();
    dispatcher.runUntilIdle();
    // Sent again, m1 counts once in flight.
    EXPECT_EQ(inFlightCount("a"), 1u);
    EXPECT_EQ(inFlightCount("c"), 1u);
    EXPECT_EQ(remote->commands().front(), kSVXSocketPairCommandHandshake);
    // The recorder is new with the socket, so 1 and 2 were written a second time, ahead of the
    // queued 3. None has been acknowledged, which is why all three remain in flight and no
    // completion has run.
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(connection->queue().count(), 0u);
    EXPECT_EQ(connection->sendingMessages().size(), 3u);
    EXPECT_TRUE(completions.empty());
}

TEST_F(SVXUTunConnectionTest, PeerWakingWithAnEmptyQueueSendsNothing) {
    make();
    enable();
    answerOpen();
    remoteHandshake();
    onQueue([&] { connection->setIsPeerAwake(false); });
    onQueue([&] { connection->setIsPeerAwake(true); });
    dispatcher.runUntilIdle();
    // Waking triggers a dequeue only when something is queued, so the log line for it must be
    // missing.
    EXPECT_FALSE(log.contains("Kicking queue"));
    EXPECT_EQ(remote->commands(), (std::vector<std::uint8_t>{kSVXSocketPairCommandHandshake}));
}

// --- send path ---

std::vector<std::uint32_t> sequenceNumbersOf(const std::vector<Message>& messages) {
    std::vector<std::uint32_t> all;
    for (const auto& m : messages)
        all.push_back(m->sequenceNumber().value_or(~0u));
    return all;
}

// Checks the limit at the socket by looking before the transport has run. Eight messages with
// eight topics are queued, since messages of one topic would be held back by the rule per service
// instead.
TEST_F(SVXUTunConnectionTest, AtMostSixMessagesWaitAtTheSocket) {
    make();
    enable();
    for (std::uint32_t id = 1; id <= 8; ++id)
        send(message("topic" + std::to_string(id), id));
    answerOpen();
    // The handshake is being written; six messages wait behind it and two stay queued.
    EXPECT_EQ(waitingAtSocket(), 6u);
    // Six of the eight have moved in flight, which leaves 8 - 6 = 2 in the queue. The ninth makes
    // it 3.
    EXPECT_EQ(connection->sendingMessages().size(), 6u);
    EXPECT_EQ(connection->queue().count(), 2u);
    // With six waiting, a new message is only queued.
    send(message("topic9", 9));
    EXPECT_EQ(waitingAtSocket(), 6u);
    EXPECT_EQ(connection->queue().count(), 3u);
    // Once written, the socket asks for more, and the rest follows in queue order.
    dispatcher.runUntilIdle();
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(connection->queue().count(), 0u);
    EXPECT_EQ(connection->sendingMessages().size(), 9u);
    // Having been written does not end a message. With no acknowledgement from the far end, all
    // nine are still in flight, in the order they were sent.
    EXPECT_EQ(sequenceNumbersOf(connection->sendingMessages()), remote->dataSequenceNumbers());
}

TEST_F(SVXUTunConnectionTest, EachServiceSendsOneMessagePerPass) {
    make();
    enable();
    send(message("a", 1));
    send(message("a", 2));
    send(message("b", 3));
    answerOpen();
    // Message 1 takes topic a out of the pass, so the pass goes on to 3 and leaves 2 in the queue.
    EXPECT_EQ(sequenceNumbersOf(connection->sendingMessages()), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(connection->queue().count(), 1u);
    // The second message of "a" goes once the first has been written to the socket.
    dispatcher.runUntilIdle();
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 3, 2}));
}

TEST_F(SVXUTunConnectionTest, ANewerMessageOfTheSameQueueOneIdentifierAndTopicReplacesTheOlder) {
    struct Case {
        const char* name;
        bool inFlight;
        std::optional<std::string> secondTopic;
        bool replaced;
    };
    // Both the topic and the identifier must match. In the last case neither message has a topic,
    // and two missing topics do not count as equal.
    for (const auto& c : std::vector<Case>{{"queued", false, "t", true},
                                           {"in flight", true, "t", true},
                                           {"other topic", false, "u", false},
                                           {"no topic", false, std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        completions.clear();
        make();
        if (c.inFlight) {
            enable();
            answerOpen();
            dispatcher.runUntilIdle();
        }
        const Local first = message("t", 1);
        first->setQueueOneIdentifier("Q");
        if (!c.secondTopic)
            first->setTopic(std::nullopt);
        send(first);
        ASSERT_EQ(connection->sendingMessages().size(), c.inFlight ? 1u : 0u);
        // The in-flight form is held here because the connection lets go of it on removal, and the
        // test still wants to see what was done to it.
        const Message firstForm = c.inFlight ? connection->sendingMessages().front() : nullptr;
        const Local second = message(c.secondTopic.value_or(""), 2);
        // Sets the topic again because the helper takes a plain string; this is what makes it
        // truly missing in the last case.
        second->setTopic(c.secondTopic);
        second->setQueueOneIdentifier("Q");
        send(second);
        dispatcher.runUntilIdle();
        if (!c.replaced) {
            EXPECT_TRUE(completions.empty());
            // The cases without a replacement are never connected, so both messages are still in
            // the queue.
            EXPECT_EQ(connection->queue().count(), 2u);
            continue;
        }
        // The older message completes with 13, the code for having been replaced; the newer one
        // has no completion yet.
        EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 13}}));
        EXPECT_TRUE(log.contains("removed, total message count"));
        if (c.inFlight) {
            // The form is cut off from its message and marked cancelled, so whoever still holds it
            // can tell that it is no longer wanted.
            EXPECT_TRUE(firstForm->cancelled());
            EXPECT_EQ(firstForm->context(), nullptr);
            EXPECT_EQ(sequenceNumbersOf(connection->sendingMessages()), (std::vector<std::uint32_t>{2}));
        } else {
            ASSERT_EQ(connection->queue().count(), 1u);
            EXPECT_EQ(connection->queue().messages()->front(), second);
        }
    }
}

TEST_F(SVXUTunConnectionTest, AMessageWithoutExpiryEndsAfterTheDefaultTime) {
    struct Case {
        std::optional<std::string> btUUID;
        bool connected;
        double expiry;
    };
    // A device with a Bluetooth UUID gets 30 seconds, the default device 120, whether or not it is
    // connected. The third case shows that a message already written expires as well if no
    // acknowledgement comes.
    for (const auto& c :
         std::vector<Case>{{"U1", false, 30}, {std::nullopt, false, 120}, {std::nullopt, true, 120}}) {
        // The trace is a number: the expiry, plus 1000 when connected, so the third case reads
        // 1120.
        SCOPED_TRACE(c.expiry + (c.connected ? 1000 : 0));
        completions.clear();
        peer->empty = 0;
        make(c.btUUID, c.btUUID ? "W1" : kSVXDefaultPairedDeviceID);
        if (c.connected) {
            enable();
            answerOpen();
            dispatcher.runUntilIdle();
        }
        const Local m = message("t", 7);
        send(m);
        ASSERT_TRUE(m->expirationDate());
        // The times can be compared exactly because the clock has not moved since the send.
        EXPECT_EQ(m->expirationDate()->secondsSinceReferenceDate,
                  platform::Clock::now().secondsSinceReferenceDate + c.expiry);
        // The assertion is tied to messages in flight. A message that merely waits in the queue
        // for a socket does not hold the device awake.
        EXPECT_EQ(connection->holdsSendingPowerAssertion(), c.connected);
        dispatcher.runUntilIdle();
        if (c.connected) {
            EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{7}));
            EXPECT_EQ(platform::PowerAssertion::heldAssertionNames(),
                      (std::vector<std::string>{"SVXUTunConnection-sending"}));
        }
        // One second before the expiry nothing has happened; two seconds later, one second past
        // it, the message has completed with 12. For 30 seconds the checks fall at 29 and 31.
        dispatcher.advance(c.expiry - 1);
        EXPECT_TRUE(completions.empty());
        dispatcher.advance(2);
        EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{7, 12}}));
        onQueue([&] { EXPECT_TRUE(connection->isEmpty()); });
        // The lone message was the last one, so the peer hears that the connection is empty, once.
        EXPECT_EQ(peer->empty, 1);
        EXPECT_FALSE(connection->holdsSendingPowerAssertion());
        EXPECT_TRUE(platform::PowerAssertion::heldAssertionNames().empty());
    }
}

TEST_F(SVXUTunConnectionTest, TheStreamIDFollowsTheServiceMaps) {
    struct Case {
        const char* name;
        std::uint64_t flags;
        bool outgoingKnown;
        std::uint16_t streamID;
        bool nameOnWire;
    };
    const std::uint16_t hash = SVXUTunDeliveryController::hashForString("t");
    // The flags choose the branch: 0x00 keeps the hash, 0x08 adds the name, and 0x18 allows the
    // service maps. With the maps an unknown topic takes ID 1 from our incoming map and carries
    // its name, while a topic known as 7 needs only the number.
    for (const auto& c : std::vector<Case>{{"no dynamic services", 0x00, false, hash, false},
                                           {"names only", 0x08, false, hash, true},
                                           {"piggybacked incoming ID", 0x18, false, 1, true},
                                           {"agreed outgoing ID", 0x18, true, 7, false}}) {
        SCOPED_TRACE(c.name);
        // The maps outlive a connection, so each case needs new ones; otherwise an ID learned in
        // one case would be found in the next.
        incomingMap = std::make_shared<SVXUTunPeerServiceMap>();
        outgoingMap = std::make_shared<SVXUTunPeerServiceMap>();
        make();
        enable();
        answerOpen(true, c.flags);
        if (c.outgoingKnown)
            outgoingMap->associateServiceName("t", 7, connection->remoteInstanceID(), nullptr);
        send(message("t", 1));
        dispatcher.runUntilIdle();
        // The first of the two received messages is the handshake.
        ASSERT_EQ(remote->received.size(), 2u);
        const auto& received = remote->received[1];
        EXPECT_EQ(received->streamID(), c.streamID);
        EXPECT_EQ(received->topic(), c.nameOnWire ? std::optional<std::string>("t") : std::nullopt);
        std::uint16_t incoming = 0;
        // Looks the topic up without creating it. An incoming entry must exist only where the
        // piggyback branch made one, so with 0x18 and no agreed outgoing ID.
        EXPECT_EQ(incomingMap->translateServiceName("t", &incoming, false, nullptr,
                                                    connection->remoteInstanceID(), nullptr),
                  c.flags == 0x18 && !c.outgoingKnown);
    }
}

TEST_F(SVXUTunConnectionTest, ANonWakingMessageWaitsForTheNextDequeue) {
    for (const bool byWaking : {false, true}) {
        SCOPED_TRACE(byWaking ? "the peer wakes" : "another message");
        make();
        enable();
        answerOpen();
        dispatcher.runUntilIdle();
        // A sleeping peer does not break the link. The socket stays connected, and only the
        // message's own non-waking mark keeps it from starting a pass.
        onQueue([&] { connection->setIsPeerAwake(false); });
        const Local sleepy = message("a", 1);
        sleepy->setNonWaking(true);
        send(sleepy);
        dispatcher.runUntilIdle();
        EXPECT_TRUE(log.contains("Waiting for remote device wake before dequeuing message."));
        EXPECT_EQ(connection->queue().count(), 1u);
        EXPECT_EQ(remote->dataSequenceNumbers(), std::vector<std::uint32_t>{});
        if (byWaking) {
            onQueue([&] { connection->setIsPeerAwake(true); });
            dispatcher.runUntilIdle();
            // Waking up is enough to send the message; no further send is needed.
            EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1}));
        } else {
            // A waking message starts a dequeue, which takes both in queue order.
            send(message("b", 2));
            dispatcher.runUntilIdle();
            // Message 1 goes first although it was message 2 that started the pass, because the
            // pass follows the queue and not the cause.
            EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2}));
        }
    }
}

// A device of the cross-device feature starts only while no other device is pending on its
// Bluetooth UUID; otherwise it disables itself. The retry after a failed open makes that choice.
TEST_F(SVXUTunConnectionTest, ACrossDeviceConnectionYieldsToAnotherPendingDevice) {
    // A device that is itself the pending one may go on; only a different device makes the
    // connection give way.
    for (const auto& [pending, opens] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"W1", true}, {"W2", false}}) {
        SCOPED_TRACE(pending.value_or("none"));
        make("U1", "W1");
        enable();
        answerOpen(false);
        // The pending device is set after the first open has failed and before the retry at half a
        // second, so it is the retry that sees it.
        pendingPeer = pending;
        dispatcher.advance(0.5);
        EXPECT_EQ(pendingOpens.size(), opens ? 1u : 0u);
        EXPECT_EQ(connection->isEnabled(), opens);
        // The log is not cleared between cases, so the line for W2 can be checked for absence only
        // because that case is the last.
        EXPECT_EQ(log.contains("Found pending lurvane peer W2, disable connection for W1."), !opens);
        // Drops any unanswered request and the pending device, so that the next connection starts
        // without them.
        pendingOpens.clear();
        pendingPeer.reset();
    }
}

TEST_F(SVXUTunConnectionTest, NothingLeavesTheQueueWithoutAConnectedSocket) {
    // A Bluetooth UUID together with the default unique ID gives a socket that disabling only
    // suspends, and messages that can be written in a clear wrapper. The test needs both.
    make("U1");
    // Sent before the connection is even enabled; the message waits and goes out once the open is
    // answered.
    send(message("a", 1));
    EXPECT_TRUE(log.contains("Sending transport is not available, waiting..."));
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    // Suspended, the socket takes nothing; resumed, the queue drains.
    enable(false);
    send(message("b", 2));
    dispatcher.runUntilIdle();
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1}));
    enable();
    send(message("c", 3));
    dispatcher.runUntilIdle();
    // No new open was answered, so 2 and 3 arrived over the same socket as 1, in queue order.
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(SVXUTunConnectionTest, AClassThatEmptiesWhileOthersWaitReportsRoom) {
    make();
    const Local early = message("a", 1), late = message("b", 2);
    early->setDataProtectionClass(1);
    // The first message is due after 5 seconds, while the second gets the default of 120. After 10
    // seconds only the first has run out.
    early->setExpirationDate(platform::Date{platform::Clock::now().secondsSinceReferenceDate + 5});
    send(early);
    send(late);
    dispatcher.advance(10);
    EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 12}}));
    // Class 1 has nothing left, but the connection still holds a message of class 0, so the peer
    // hears of room in class 1 and not that the connection is empty.
    EXPECT_EQ(peer->space, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(peer->empty, 0);
    EXPECT_EQ(connection->queue().count(), 1u);
}

// A message is written in a clear wrapper only where the local link encrypts the stream itself:
// the default paired device's socket with OTR off. With OTR on it waits for its session, and to
// another device it goes only as a public-key envelope (here none can be made).
TEST_F(SVXUTunConnectionTest, AMessageIsNeverWrittenUnprotected) {
    struct Case {
        const char* name;
        bool tarrow;
        bool otr;
        bool written;
    };
    for (const auto& c : std::vector<Case>{{"default device, OTR off", true, false, true},
                                           {"default device, OTR on", true, true, false},
                                           {"another device", false, false, false}}) {
        SCOPED_TRACE(c.name);
        otrEnabled = c.otr;
        if (c.tarrow)
            make();
        else
            make("U1", "W1");
        enable();
        answerOpen();
        send(message("t", 1));
        dispatcher.runUntilIdle();
        EXPECT_EQ(remote->dataSequenceNumbers(),
                  c.written ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
        // The message counts as in flight even where nothing was written: it was taken from the
        // queue and given to the protection step, and it still awaits its end.
        EXPECT_EQ(connection->sendingMessages().size(), 1u);
    }
}

// A resource goes one 4000-byte piece per pass, the sender listed once in flight, and leaves the
// queue when its last piece is out; a file that cannot be read ends the message with 17.
TEST_F(SVXUTunConnectionTest, AResourceGoesInPiecesAndAnUnreadableOneEndsWith17) {
    platform::ScopedTestRoot root;
    const std::string path = (root.path() / "resource.bin").string();
    {
        std::ofstream file(path, std::ios::binary);
        // With pieces of 4000 bytes the file gives 4000, 4000 and 1000 bytes, hence the three
        // pieces expected below.
        file << std::string(9000, 'r');
    }
    make();
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    const auto resource = [&](std::uint32_t id, const std::string& file) {
        const Local m = message("files", id);
        m->setCommand(245);
        // The content comes from the file, so the message itself carries no payload.
        m->setPayload(std::nullopt);
        m->setResourcePath(file);
        return m;
    };
    const Local good = resource(1, path);
    send(good);
    // The mark is set by sending, not by the helper, and keeps the message in the queue while
    // pieces remain.
    EXPECT_TRUE(good->manualQueueRemoval());
    dispatcher.runUntilIdle();
    std::vector<std::size_t> pieces;
    for (const auto& received : remote->received) {
        if (received->command() == kSVXSocketPairCommandResourceTransfer)
            pieces.push_back(received->underlyingDataLength());
    }
    ASSERT_EQ(pieces.size(), 3u);
    // The length of a piece includes what is sent around the file's bytes, so a full piece is
    // longer than 4000. The last, with 1000 bytes, is shorter than the second.
    EXPECT_GT(pieces[1], 4000u);
    EXPECT_LT(pieces[2], pieces[1]);
    // The queue entry went with the last piece, while the sender stays in flight until the file is
    // acknowledged. That is why the checks on the two lists differ.
    EXPECT_EQ(connection->queue().count(), 0u);
    ASSERT_EQ(connection->sendingMessages().size(), 1u);
    EXPECT_TRUE(
        std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(connection->sendingMessages()[0]));

    send(resource(2, (root.path() / "missing.bin").string()));
    dispatcher.runUntilIdle();
    // Only the missing file has completed. The one message still in flight afterwards is the first
    // transfer, which the failure did not disturb.
    EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{2, 17}}));
    EXPECT_TRUE(log.contains("cannot read message to deliver for resource transfer"));
    EXPECT_EQ(connection->queue().count(), 0u);
    EXPECT_EQ(connection->sendingMessages().size(), 1u);
}

// --- receive path ---

// A message of a data-style command from the far end: topic stream, the given payload.
Message incoming(SVXSocketPairCommand command, std::uint32_t sequence, SVXSocketPairMessage::Data payload,
                 bool compressed = false, std::optional<platform::Date> expiry = std::nullopt) {
    // The message's UUID is built from its sequence number, so a test can work out which UUID to
    // expect.
    return SVXSocketPairMessage::dataStyleMessageWithCommand(
        command, sequence, SVXUTunDeliveryController::hashForString(kReceivedTopic), false, false, compressed,
        std::nullopt, std::string("UUID-") + std::to_string(sequence), std::move(payload), expiry);
}

// Works for ordinary and for expired acknowledgements, depending on the command given.
std::vector<std::uint32_t> ackedOnWire(const Remote& remote, SVXSocketPairCommand command) {
    std::vector<std::uint32_t> all;
    for (const auto& message : remote.received) {
        if (message->command() == command)
            all.push_back(message->sequenceNumber().value_or(~0u));
    }
    return all;
}

TEST_F(SVXUTunConnectionTest, EachCommandGoesUpItsWayWithItsServerCommandAndAckRule) {
    const SVXSocketPairMessage::Data plain{1, 2, 3};
    const auto gzipped = *platform::VroCopyGzippedData(plain);
    struct Case {
        SVXSocketPairCommand command;
        bool compressed;  // the flag; the payload is gzipped either way but for the text family
        bool ackedAtOnce;
        const char* upCall;  // nullptr: nothing handed up
        std::int64_t serverCommand;
        bool fromProximityID;  // the sender ID is the Bluetooth UUID even on the paired device's link
    };
    // Commands 18 appears with and without the compressed flag to show that the flag alone decides
    // about unpacking. Commands not acknowledged at once leave that to the daemon, and -1 means
    // that the command has no server command.
    const Case cases[] = {
        {0, true, false, "data", 242, false},    {6, true, false, "message", 227, false},
        {10, true, true, "message", 234, false}, {18, true, true, "data", 146, false},
        {18, false, true, "data", 146, false},   {25, true, true, "data", 228, true},
        {26, true, true, "message", 229, true},  {27, false, true, "message", 100, true},
        {38, false, true, "message", -1, true},
    };
    make();
    // Gives the default device's connection a Bluetooth UUID, so that the two possible sender IDs
    // differ and the table can tell them apart.
    onQueue([&] { connection->setHzquuid("BT-1"); });
    enable();
    answerOpen();
    remoteHandshake();
    std::uint32_t sequence = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "command " << int(c.command) << " compressed " << c.compressed);
        ++sequence;
        peer->received.clear();
        remote->received.clear();
        // The list of sent acknowledgements grows over the whole test, so each case measures from
        // its own starting point.
        const auto acksBefore = connection->sentAckSequenceNumbers().size();
        // Commands from 27 on are sent unpacked and are handed up as an encoded dictionary instead
        // of the bare payload.
        const bool textFamily = c.command >= 27;
        remoteConnections.back()->sendDataMessage(
            incoming(c.command, sequence, textFamily ? plain : gzipped, c.compressed));
        dispatcher.runUntilIdle();
        ASSERT_EQ(peer->received.size(), 1u);
        const auto& up = peer->received[0];
        EXPECT_EQ(up.upCall, c.upCall);
        EXPECT_EQ(up.info.command, c.serverCommand);
        EXPECT_EQ(up.info.messageID, sequence);
        EXPECT_EQ(up.info.topic, std::optional<std::string>(kReceivedTopic));
        EXPECT_EQ(up.info.fromID, c.fromProximityID ? "BT-1" : kSVXDefaultPairedDeviceID);
        EXPECT_EQ(up.info.isCompressed, c.compressed);
        // The peer noted the count when it was called, so a difference of 1 means that the
        // acknowledgement had been sent by then.
        EXPECT_EQ(up.acksBefore - acksBefore, c.ackedAtOnce ? 1u : 0u) << "ack before the up-call";
        if (textFamily) {
            // The dictionary carries the original bytes under one key and the message's UUID under
            // another; decoding it shows that both survived.
            const auto map = platform::ZqwDecodeDictionary(up.payload);
            ASSERT_TRUE(map);
            ASSERT_TRUE(map->at("dd").asData());
            EXPECT_EQ(*map->at("dd").asData(), plain);
            ASSERT_TRUE(map->at("U").asString());
            EXPECT_EQ(*map->at("U").asString(), "UUID-" + std::to_string(sequence));
        } else {
            // Decompressed only when the message says it is compressed.
            EXPECT_EQ(up.payload, c.compressed ? plain : gzipped);
        }
        EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandAck),
                  c.ackedAtOnce ? std::vector<std::uint32_t>{sequence} : std::vector<std::uint32_t>{});
        if (!c.ackedAtOnce) {
            // The daemon acknowledges it once it has dealt with it.
            onQueue([&] { connection->sendAckForMessageWithSequenceNumber(sequence); });
            dispatcher.runUntilIdle();
            // The far end's list was emptied for this case and nothing was acknowledged so far, so
            // the single number comes from the call just made.
            EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandAck), std::vector<std::uint32_t>{sequence});
        }
    }

    // A protobuf, an app ack; then what is not handed up, nor acknowledged.
    peer->received.clear();
    remote->received.clear();
    remoteConnections.back()->sendDataMessage(SVXSocketPairProtobufMessage::initWithSequenceNumber(
        201, SVXUTunDeliveryController::hashForString(kReceivedTopic), false, false, true, std::nullopt,
        std::nullopt, std::nullopt, SVXProtobuf(gzipped, 7)));
    remoteConnections.back()->sendDataMessage(SVXSocketPairAppAckMessage::initWithSequenceNumber(
        202, SVXUTunDeliveryController::hashForString(kReceivedTopic), std::string("response-1")));
    remoteConnections.back()->sendDataMessage(
        SVXSocketPairServiceMapMessage::initWithReason(1, 9, "com.example.x"));
    remoteConnections.back()->sendDataMessage(SVXSocketPairEncryptedMessage::initWithData({1}));
    dispatcher.runUntilIdle();
    // Four messages were sent and two came up. The service map message is used by the connection
    // itself, and the encrypted one is neither handed up nor acknowledged.
    ASSERT_EQ(peer->received.size(), 2u);
    EXPECT_EQ(peer->received[0].upCall, "protobuf");
    EXPECT_EQ(peer->received[0].info.command, 243);
    // The protobuf was marked as compressed, so its data arrives unpacked like that of the other
    // commands.
    EXPECT_EQ(peer->received[0].payload, plain);
    EXPECT_EQ(peer->received[1].upCall, "appAck");
    EXPECT_EQ(peer->received[1].info.messageID, 202u);
    EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandAck), std::vector<std::uint32_t>{});
    std::uint16_t mapped = 0;
    bool changed = false;
    // The mapping announced by the far end went into the outgoing map, where chooseStreamID looks
    // when it sends to that topic. The lookup creates nothing, so the entry must have come from
    // the message.
    EXPECT_TRUE(outgoingMap->translateServiceName("com.example.x", &mapped, false, nullptr,
                                                  connection->remoteInstanceID(), &changed));
    EXPECT_EQ(mapped, 9u);
}

TEST_F(SVXUTunConnectionTest, TheServerCommandTableHasNoneForTheConnectionsOwnCommands) {
    // Two different socket commands share one server command, so the table cannot be read
    // backwards.
    EXPECT_EQ(SVXUTunConnection::socketToNiceCommand(6), 227);
    EXPECT_EQ(SVXUTunConnection::socketToNiceCommand(22), 227);
    for (const int command : {1, 2, 4, 5, 21, 23, 24, 37, 38, 39, 40, 255})
        EXPECT_EQ(SVXUTunConnection::socketToNiceCommand(static_cast<std::uint8_t>(command)), -1) << command;
}

TEST_F(SVXUTunConnectionTest, AnExpiredMessageGetsAnExpiredAckEvenBeforeTheHandshake) {
    make();
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    remote->received.clear();
    // One second in the past is enough, as the clock does not move while the message travels.
    const platform::Date past{platform::Clock::now().secondsSinceReferenceDate - 1};
    remoteConnections.back()->sendDataMessage(incoming(10, 77, {1}, false, past));
    dispatcher.runUntilIdle();
    // The expiry is judged before the handshake gate. The sender learns that its message ran out,
    // the peer sees nothing, and the gate stays shut.
    EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandExpiredAck), std::vector<std::uint32_t>{77});
    EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandAck), std::vector<std::uint32_t>{});
    EXPECT_TRUE(peer->received.empty());
    EXPECT_TRUE(connection->needsHandshake());
}

TEST_F(SVXUTunConnectionTest, TheThirdSpelledOutTopicTellsTheSenderOurStreamIDOncePerSocket) {
    make();
    enable();
    // Both capabilities are needed: the first lets names travel with messages, the second brings
    // in the service maps.
    answerOpen(true, SVXUTunConnection::kCapabilityDynamicServices |
                         SVXUTunConnection::kCapabilityDynamicServicesOptimization);
    remoteHandshake();
    const auto sendSpelledOut = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto message = incoming(0, 300 + i, {1});
            // The far end gives its own ID 7 with the name. Our ID for the same topic is a
            // different matter and comes from the incoming map.
            message->setStreamID(7);
            message->setTopic("com.example.spelled");
            message->setUseDynamicServiceName(true);
            remoteConnections.back()->sendDataMessage(message);
        }
        dispatcher.runUntilIdle();
    };
    const auto serviceMapMessages = [&] {
        std::vector<Message> all;
        for (const auto& message : remote->received) {
            if (message->command() == kSVXSocketPairCommandServiceMap)
                all.push_back(message);
        }
        return all;
    };
    // Two messages with the name spelled out are tolerated; the third makes the connection send
    // its own ID for the topic.
    sendSpelledOut(2);
    EXPECT_TRUE(serviceMapMessages().empty());
    sendSpelledOut(1);
    ASSERT_EQ(serviceMapMessages().size(), 1u);
    std::uint16_t ours = 0;
    bool changed = false;
    // The lookup may not create an entry, so success shows that receiving the name had already
    // made one.
    ASSERT_TRUE(incomingMap->translateServiceName("com.example.spelled", &ours, false, nullptr,
                                                  connection->remoteInstanceID(), &changed));
    const auto map = serviceMapMessages()[0];
    EXPECT_EQ(map->reason(), 1u);
    EXPECT_EQ(map->mappedStreamID(), ours);
    EXPECT_EQ(map->serviceName(), "com.example.spelled");
    sendSpelledOut(5);
    // Five more messages bring no second notice on this socket, although the count goes on.
    EXPECT_EQ(serviceMapMessages().size(), 1u);
    // The sender's own ID for the topic is kept for our messages; each message went up with it.
    std::uint16_t theirs = 0;
    ASSERT_TRUE(outgoingMap->translateServiceName("com.example.spelled", &theirs, false, nullptr,
                                                  connection->remoteInstanceID(), &changed));
    EXPECT_EQ(theirs, 7u);
    // All 2 + 1 + 5 messages were handed up. Counting the names does not hold any of them back.
    EXPECT_EQ(peer->received.size(), 8u);
    EXPECT_EQ(peer->received.back().info.topic, std::optional<std::string>("com.example.spelled"));

    // A new socket counts again from nothing.
    enable(false);
    // The default device's socket was closed by disabling, so this asks for a new one, and the
    // recorder made with it starts empty.
    enable();
    answerOpen(true, SVXUTunConnection::kCapabilityDynamicServices |
                         SVXUTunConnection::kCapabilityDynamicServicesOptimization);
    remoteHandshake();
    sendSpelledOut(2);
    EXPECT_TRUE(serviceMapMessages().empty());
    sendSpelledOut(1);
    EXPECT_EQ(serviceMapMessages().size(), 1u);
}

TEST_F(SVXUTunConnectionTest, WithOTROnOnlyProtectedFormsAndTheConnectionsOwnClearMessagesPass) {
    otrEnabled = true;
    make();
    enable();
    answerOpen();
    // The messages below are given to the connection directly, so its protection rule has to be in
    // force before the first of them.
    onQueue([&] { connection->setEnableOTR(true); });
    remoteHandshake();
    // Uses a command that is acknowledged at once, so a message let through by mistake would also
    // show up among the sent acknowledgements.
    const auto session = [](std::uint32_t sequence) { return incoming(10, sequence, {4, 2}); };
    const auto serialized = [](const Message& m) { return m->underlyingData(); };
    struct Case {
        const char* name;
        std::function<Message()> make;
        bool taken;
    };
    const Case cases[] = {
        // What the socket-pair connection opened out of an encrypted shared form.
        {"encrypted shared form",
         [&] {
             auto m = session(1);
             // This mark is set on the object by whoever opened the wrapper, so the test sets it
             // by hand and does not send the message through the socket.
             m->setOpenedFromEncryptedOTR(true);
             return m;
         },
         true},
        {"encrypted per-topic form",
         [&] {
             // Encrypted content is accepted by its form. These bytes cannot be opened here, so
             // the message is not refused, yet nothing is handed up either.
             return Message(
                 SVXSocketPairOTREncryptedMessage::initWithVersion(1, true, 5, 200, 2, false, {9, 9}));
         },
         true},
        // A clear shared wrapper reaches the connection already opened, like a bare message.
        {"ack in a clear wrapper", [] { return Message(SVXSocketPairAckMessage::initWithSequenceNumber(3)); },
         true},
        {"plain session message", [&] { return session(4); }, false},
        {"clear per-topic wrapper of a session message",
         [&] {
             // Being wrapped is not enough: this wrapper says that its content is clear, so the
             // session message inside is refused like a bare one.
             return Message(SVXSocketPairOTREncryptedMessage::initWithVersion(1, false, 5, 200, 5, false,
                                                                              serialized(session(5))));
         },
         false},
        {"public-key form",
         [&] { return Message(SVXSocketPairEncryptedMessage::initWithData(serialized(session(6)))); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal line is looked for in each case, so a line left from an earlier case would
        // spoil the check.
        log.clear();
        peer->received.clear();
        const auto acks = connection->sentAckSequenceNumbers().size();
        onQueue(
            [&] { connection->connectionDidReceiveDataMessage(*connection->socketConnection(), c.make()); });
        EXPECT_EQ(log.contains("received a message that we cannot accept without encryption!"), !c.taken);
        if (c.taken) {
            // Being accepted is not the same as being handed up. Of the accepted cases only the
            // opened session message has content for the peer.
            EXPECT_EQ(peer->received.size(), std::string(c.name) == "encrypted shared form" ? 1u : 0u);
        } else {
            EXPECT_TRUE(peer->received.empty());
            // A refused message must not be acknowledged, or the sender would take it as
            // delivered.
            EXPECT_EQ(connection->sentAckSequenceNumbers().size(), acks);
        }
    }
    // The opened session message was handed up and acknowledged.
    EXPECT_EQ(connection->sentAckSequenceNumbers(), std::vector<std::uint32_t>{1});
}

// --- acknowledgements and flushing ---

// The other side numbers its messages from 0 again at each start. A message handed up and
// acknowledged after a new socket is acknowledged there while the other side is the same
// instance; once it is another, an acknowledgement of the earlier instance's message is not sent,
// since the number now names another message, and the new instance's own one is, whichever of
// the two the daemon acknowledges first.
TEST_F(SVXUTunConnectionTest, AnAckOfAMessageFromAnEarlierInstanceIsNotSent) {
    make();
    enable();
    const SVXSocketPairMessage::Data payload{1, 2, 3};
    // Uses a command that is not acknowledged on receipt, which leaves the moment of the
    // acknowledgement to the test.
    const auto receive = [&](std::uint32_t sequence) {
        remoteConnections.back()->sendDataMessage(incoming(kSVXSocketPairCommandData, sequence, payload));
        dispatcher.runUntilIdle();
    };
    // The far end goes away and comes back on a new socket; the instance byte says whether it is
    // still the same one or has started anew.
    const auto reconnectTo = [&](std::uint8_t instance) {
        remoteConnections.back()->endSession();
        dispatcher.runUntilIdle();
        answerOpen(true, 0, instance);
        remoteHandshake();
    };
    const auto acknowledge = [&](std::uint32_t sequence) {
        onQueue([&] { connection->sendAckForMessageWithSequenceNumber(sequence); });
        dispatcher.runUntilIdle();
    };
    answerOpen(true, 0, 0xAB);
    remoteHandshake();
    receive(5);
    receive(6);
    receive(7);
    // Same instance, new socket: 5 still names the same message there, so its acknowledgement is
    // sent.
    reconnectTo(0xAB);
    acknowledge(5);
    EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandAck), std::vector<std::uint32_t>{5});

    reconnectTo(0xCD);
    // The new instance reuses 5 and 7 but not 6. The old 5 has been acknowledged already, the old
    // 6 and 7 have not.
    receive(5);
    receive(7);
    // Three messages from the first instance and two from the second: a repeated number is not
    // taken for a duplicate.
    ASSERT_EQ(peer->received.size(), 5u);
    acknowledge(6);
    EXPECT_TRUE(ackedOnWire(*remote, kSVXSocketPairCommandAck).empty());
    EXPECT_TRUE(log.contains("Not acknowledging message 6: it came from an earlier instance"));
    // Only the new instance's 5 is still open, so this acknowledgement goes out.
    acknowledge(5);
    EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandAck), std::vector<std::uint32_t>{5});
    // Two receipts of 7: the new instance's is acknowledged, the earlier one's is withheld.
    acknowledge(7);
    acknowledge(7);
    // Two acknowledgements of 7 were asked for and one was written. After the new instance's
    // message has been answered, the one left belongs to the earlier instance.
    EXPECT_EQ(ackedOnWire(*remote, kSVXSocketPairCommandAck), (std::vector<std::uint32_t>{5, 7}));
}

TEST_F(SVXUTunConnectionTest, AnAckCompletesItsMessageAndSmoothsTheRoundTrip) {
    make();
    enable();
    answerOpen();
    remoteHandshake();
    // The clock moves only between the send and the acknowledgement, so the given seconds are
    // exactly the round trip measured.
    const auto roundTrip = [&](std::uint32_t id, double seconds, const Message& ack) {
        send(message("com.example.acked", id));
        dispatcher.runUntilIdle();
        dispatcher.advance(seconds);
        remoteConnections.back()->sendDataMessage(ack);
        dispatcher.runUntilIdle();
    };
    roundTrip(1, 0.20, SVXSocketPairAckMessage::initWithSequenceNumber(1));
    EXPECT_TRUE(log.contains("Message id 1 ACK'd RTT: 0.200000"));
    roundTrip(2, 0.40, SVXSocketPairAckMessage::initWithSequenceNumber(2));
    // The first round trip is taken as it is. The second counts for a tenth: 0.9 * 0.20 + 0.1 *
    // 0.40 = 0.22.
    EXPECT_TRUE(log.contains("Message id 2 ACK'd RTT: 0.220000"));
    // The other side got it after its expiry: 12, removed all the same.
    roundTrip(3, 0.10, SVXSocketPairExpiredAckMessage::initWithSequenceNumber(3));
    EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 0}, {2, 0}, {3, 12}}));
    EXPECT_TRUE(connection->sendingMessages().empty());
    // The last acknowledgement emptied the in-flight list, so the device is no longer kept awake.
    EXPECT_FALSE(connection->holdsSendingPowerAssertion());
    EXPECT_EQ(inFlightCount("com.example.acked"), 0u);

    // An ack of nothing in flight (a repeat, or of a timed-out message) changes nothing.
    send(message("com.example.acked", 4));
    dispatcher.runUntilIdle();
    log.clear();
    // Number 2 was acknowledged before and message 4 is in flight, so the test can see that a
    // stray acknowledgement neither completes another message nor touches the round-trip time.
    remoteConnections.back()->sendDataMessage(SVXSocketPairAckMessage::initWithSequenceNumber(2));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Message id 2 ACK'd but it already timed out..."));
    EXPECT_FALSE(log.contains("ACK'd RTT"));
    EXPECT_EQ(completions.size(), 3u);
    EXPECT_EQ(connection->sendingMessages().size(), 1u);
}

// A class has room again only when the ack of its last in-flight message comes, whatever the
// other classes still have on their way; the last ack of all empties the connection instead.
TEST_F(SVXUTunConnectionTest, AClassReportsRoomWhenItsLastInFlightMessageIsAcked) {
    make();
    enable();
    answerOpen();
    remoteHandshake();
    struct Case {
        std::uint32_t messageID;
        std::uint32_t dataProtectionClass;
    };
    // Class 1 has two messages, 1 and 3, and the other classes one each. Each message has its own
    // topic and is written before the next is sent.
    const std::vector<Case> sent{{1, 1}, {2, 0}, {3, 1}, {4, 2}};
    for (const auto& [id, c] : sent) {
        const Local m = message("com.example.class" + std::to_string(id), id);
        m->setDataProtectionClass(c);
        send(m);
        dispatcher.runUntilIdle();
    }
    onQueue([&] {
        EXPECT_EQ(connection->classesWithSendingMessages(), (std::array<bool, 3>{true, true, true}));
    });
    // The ack's order, the classes still in flight after it, and every class that reported room.
    const std::vector<std::tuple<std::uint32_t, std::array<bool, 3>, std::vector<std::uint32_t>>> acks{
        {3, {true, true, true}, {}},
        {2, {false, true, true}, {0}},
        {1, {false, false, true}, {0, 1}},
        {4, {false, false, false}, {0, 1}},
    };
    for (const auto& [id, inFlight, space] : acks) {
        remoteConnections.back()->sendDataMessage(SVXSocketPairAckMessage::initWithSequenceNumber(id));
        dispatcher.runUntilIdle();
        onQueue([&] { EXPECT_EQ(connection->classesWithSendingMessages(), inFlight) << id; });
        // The list of reported classes is never cleared, so each row repeats what came before.
        EXPECT_EQ(peer->space, space) << id;
        EXPECT_EQ(peer->empty, id == 4 ? 1 : 0) << id;
    }
}

TEST_F(SVXUTunConnectionTest, AFlushCompletesQueuedAndInFlightMessagesWithItsReason) {
    // Reason 0 completes the messages with 14; reason 24 is passed on unchanged as the code.
    const std::pair<std::int32_t, std::int64_t> cases[] = {{0, 14}, {24, 24}};
    for (const auto& [reason, code] : cases) {
        SCOPED_TRACE(reason);
        completions.clear();
        make();
        enable();
        for (std::uint32_t id = 1; id <= 8; ++id)
            send(message("topic" + std::to_string(id), id));
        answerOpen();
        // The dispatcher has not run since the open was answered, so the flush meets both kinds at
        // once: six messages in flight and two queued.
        ASSERT_EQ(connection->sendingMessages().size(), 6u);
        ASSERT_EQ(connection->queue().count(), 2u);
        onQueue([&] { connection->flushAllMessagesForReason(reason); });
        dispatcher.runUntilIdle();
        EXPECT_EQ(completions.size(), 8u);
        for (const auto& [id, got] : completions)
            EXPECT_EQ(got, code) << id;
        EXPECT_TRUE(connection->sendingMessages().empty());
        EXPECT_EQ(connection->queue().count(), 0u);
        EXPECT_TRUE(connection->fallbackMessages().empty());
        // A late ack of a flushed message finds nothing.
        remoteHandshake();
        // The handshake had to come first, since otherwise the gate would hold back the
        // acknowledgement and the check would show nothing. The count stays at 8, so no message
        // completes twice.
        remoteConnections.back()->sendDataMessage(SVXSocketPairAckMessage::initWithSequenceNumber(1));
        dispatcher.runUntilIdle();
        EXPECT_EQ(completions.size(), 8u);
    }
}

TEST_F(SVXUTunConnectionTest, DroppingKeepsTheMessagesOfAllowedTopics) {
    make();
    enable();
    for (std::uint32_t id = 1; id <= 8; ++id)
        send(message("topic" + std::to_string(id), id));
    answerOpen();
    // No topic has been denied, so the call must find nothing to drop, either in flight or in the
    // queue.
    onQueue([&] { connection->dropDisallowedMessages(); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(completions.empty());
    // The messages may move from the queue into flight while the dispatcher runs, so the sum is
    // checked and not each list.
    EXPECT_EQ(connection->sendingMessages().size() + connection->queue().count(), 8u);
}

}  // namespace
}  // namespace svx
