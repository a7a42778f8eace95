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
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Message = std::shared_ptr<SVXSocketPairMessage>;
using Local = std::shared_ptr<SVXLocalDeliveryMessage>;
using Dict = platform::Value::Dict;

// The far end of the socket: a second socket-pair connection, reading what the connection wrote.
struct Remote : SVXSocketPairConnectionDelegate {
    // A clear OTR wrapper (what the default paired device's stream carries with OTR off) is
    // unwrapped, so that the message it carries is what was received; the wrapper is noted.
    void connectionDidReceiveDataMessage(SVXSocketPairConnection&, const Message& message) override {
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

struct Peer : SVXUTunConnectionDelegate {
    void connectionConnectivityChanged(SVXUTunConnection& connection) override {
        connectivity.push_back(connection.nonThreadSafeIsConnected());
    }
    void connectionHasSpaceForMessages(SVXUTunConnection&, std::uint32_t c) override { space.push_back(c); }
    void connectionIsEmpty(SVXUTunConnection&) override { ++empty; }
    std::vector<bool> connectivity;
    std::vector<std::uint32_t> space;
    int empty = 0;
};

class SVXUTunConnectionTest : public ::testing::Test {
  protected:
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
        connection = std::make_shared<SVXUTunConnection>(
            SVXUTunConnection::identifierForPeer("UTunDelivery", priority), priority, std::move(btUUID),
            std::move(uniqueID), incomingMap, outgoingMap, collaborators);
        connection->setDelegate(peer);
        this->priority = priority;
    }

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
    void answerOpen(bool succeed = true, std::uint64_t flags = 0) {
        ASSERT_FALSE(pendingOpens.empty());
        auto [queue, completion] = std::move(pendingOpens.front());
        pendingOpens.erase(pendingOpens.begin());
        int socket = -1;
        if (succeed) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            socket = fds[0];
            remote = std::make_shared<Remote>();
            auto far = SVXSocketPairConnection::initWithSocket(fds[1], remoteQueue, remote, 200, transport);
            far->start();
            remoteConnections.push_back(far);
        }
        const std::array<std::uint8_t, 16> instance{0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        queue->sync([&] {
            completion(std::string("1"), flags, instance.data(), 3, socket,
                       succeed
                           ? std::nullopt
                           : std::optional(platform::Error::withDescription("SVXUTun", 5201, "no record")));
        });
    }
    // The far end greets back, so that the connection takes what it receives past the handshake.
    void remoteHandshake(std::uint32_t version = 4) {
        remoteConnections.back()->sendDataMessage(SVXSocketPairHandshake::initWithVersionNumber(version));
        dispatcher.runUntilIdle();
    }
    // The in-flight statistics' message count of the topic.
    std::uint64_t inFlightCount(const std::string& topic) const {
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

    Local message(const std::string& topic, std::uint32_t messageID) {
        auto m = std::make_shared<SVXLocalDeliveryMessage>();
        m->setTopic(topic);
        m->setCommand(242);
        m->setPriority(priority);
        m->setMessageID(messageID);
        m->setDomainHash(SVXUTunDeliveryController::hashForString(topic));
        m->setPayload(SVXLocalDeliveryMessage::Data(40, 0x5A));
        m->setToDeviceID("device-1");
        m->setCompletionBlock([this, messageID](std::int64_t code, const std::string&) {
            completions.emplace_back(messageID, code);
        });
        return m;
    }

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
    std::int32_t priority = 200;
    std::shared_ptr<SVXUTunConnection> connection;
};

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
    for (const auto& c :
         std::vector<Case>{{std::nullopt, kSVXDefaultPairedDeviceID, false, 0, kSVXDefaultPairedDeviceID},
                           {std::nullopt, kSVXDefaultPairedDeviceID, true, 1, kSVXDefaultPairedDeviceID},
                           {"U1", "W1", false, 1, "U1"}}) {
        SCOPED_TRACE(c.uniqueID + (c.otr ? " OTR" : ""));
        otrEnabled = c.otr;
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
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open", "resume"}));
    EXPECT_EQ(proximityConnects, (std::vector<std::string>{"U1", "U1"}));
    EXPECT_EQ(pendingOpens.size(), 1u);
    // Enabling again changes nothing and logs nothing.
    const auto logged = log.records().size();
    enable();
    EXPECT_EQ(log.records().size(), logged);

    onQueue([&] { connection->setIsAlwaysConnected(true); });
    onQueue([&] { connection->startConnection(); });
    EXPECT_EQ(proximityConnects.size(), 2u);
}

TEST_F(SVXUTunConnectionTest, AFailedOpenIsRetriedAfterHalfASecondWhileEnabled) {
    make();
    enable();
    answerOpen(false);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open", "close"}));
    EXPECT_TRUE(log.contains("Failed to open UTun socket, waiting..."));
    dispatcher.advance(0.4);
    EXPECT_TRUE(pendingOpens.empty());
    dispatcher.advance(0.1);
    ASSERT_EQ(pendingOpens.size(), 1u);

    // Disabled while the open was out: no retry.
    answerOpen(false);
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
        EXPECT_TRUE(connection->needsHandshake());
        dispatcher.runUntilIdle();
        ASSERT_EQ(remote->received.size(), 1u);
        EXPECT_EQ(remote->received[0]->command(), kSVXSocketPairCommandHandshake);
        EXPECT_EQ(remote->received[0]->versionNumber(), 4u);
        EXPECT_EQ(peer->connectivity, (std::vector<bool>{true}));
        peer->connectivity.clear();
    }
}

TEST_F(SVXUTunConnectionTest, AnyHandshakeVersionOpensTheGateAndNothingPassesBeforeIt) {
    make();
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    remoteConnections.back()->sendDataMessage(SVXSocketPairDataMessage::initWithSequenceNumber(
        9, 1, false, false, false, std::nullopt, std::nullopt, SVXSocketPairMessage::Data{1, 2},
        std::nullopt));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("received a 0 message when it was expecting a handshake!"));
    EXPECT_TRUE(connection->needsHandshake());
    remoteHandshake(1);
    EXPECT_FALSE(connection->needsHandshake());
    EXPECT_TRUE(log.contains("received handshake with version 1. We require 4. Needs handshake? NO"));
}

TEST_F(SVXUTunConnectionTest, DisablingSuspendsAProximityDevicesSocketAndClosesAnyOther) {
    make("U1", "W1");
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    calls.clear();
    enable(false);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"suspend"}));
    EXPECT_TRUE(connection->socketConnection());
    onQueue([&] { EXPECT_FALSE(connection->isConnected()); });
    EXPECT_EQ(peer->connectivity, (std::vector<bool>{true, false}));
    // Enabling resumes the same socket: no open, no second handshake.
    enable();
    EXPECT_EQ(callNames(), (std::vector<std::string>{"suspend", "resume"}));
    onQueue([&] { EXPECT_TRUE(connection->isConnected()); });
    dispatcher.runUntilIdle();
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
    EXPECT_EQ(remote->closed, 1);
}

TEST_F(SVXUTunConnectionTest, ANewUUIDRestartsTheSocketAndOtherUpdatesAreIgnored) {
    make("U1", "W1");
    enable();
    onQueue([&] { connection->setDeviceBTUUID(std::string("U1")); });
    onQueue([&] { connection->setDeviceBTUUID(std::nullopt); });
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open"}));
    onQueue([&] { connection->setDeviceBTUUID(std::string("U2")); });
    EXPECT_EQ(callNames(), (std::vector<std::string>{"resume", "open", "close", "resume", "open"}));
    EXPECT_EQ(text(calls.back().second, SVXOpenSocketOptionHzqUUIDKey), "U2");

    make();
    onQueue([&] { connection->setDeviceBTUUID(std::string("U3")); });
    EXPECT_EQ(connection->hzquuid(), std::nullopt);
    EXPECT_TRUE(log.contains("ignoring hzquuid update from (null) to U3"));
}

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
        SVXLocalConnectionStatistics statistics(200);
        statistics.markCachedBytesStale(0);
        return statistics.pendingOutgoingBytesForClass(0, connection->queue());
    }();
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
    const Local m1 = message("a", 1), m2 = message("b", 2), m3 = message("c", 3);
    send(m1);
    send(m2);
    dispatcher.runUntilIdle();
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2}));

    // The far end goes away; the connection asks for a socket again at once, and m3 waits.
    remoteConnections.back()->endSession();
    dispatcher.runUntilIdle();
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

TEST_F(SVXUTunConnectionTest, AtMostSixMessagesWaitAtTheSocket) {
    make();
    enable();
    for (std::uint32_t id = 1; id <= 8; ++id)
        send(message("topic" + std::to_string(id), id));
    answerOpen();
    // The handshake is being written; six messages wait behind it and two stay queued.
    EXPECT_EQ(waitingAtSocket(), 6u);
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
    EXPECT_EQ(sequenceNumbersOf(connection->sendingMessages()), remote->dataSequenceNumbers());
}

TEST_F(SVXUTunConnectionTest, EachServiceSendsOneMessagePerPass) {
    make();
    enable();
    send(message("a", 1));
    send(message("a", 2));
    send(message("b", 3));
    answerOpen();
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
        const Message firstForm = c.inFlight ? connection->sendingMessages().front() : nullptr;
        const Local second = message(c.secondTopic.value_or(""), 2);
        second->setTopic(c.secondTopic);
        second->setQueueOneIdentifier("Q");
        send(second);
        dispatcher.runUntilIdle();
        if (!c.replaced) {
            EXPECT_TRUE(completions.empty());
            EXPECT_EQ(connection->queue().count(), 2u);
            continue;
        }
        EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 13}}));
        EXPECT_TRUE(log.contains("removed, total message count"));
        if (c.inFlight) {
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
    for (const auto& c :
         std::vector<Case>{{"U1", false, 30}, {std::nullopt, false, 120}, {std::nullopt, true, 120}}) {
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
        EXPECT_EQ(m->expirationDate()->secondsSinceReferenceDate,
                  platform::Clock::now().secondsSinceReferenceDate + c.expiry);
        EXPECT_EQ(connection->holdsSendingPowerAssertion(), c.connected);
        dispatcher.runUntilIdle();
        if (c.connected) {
            EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{7}));
            EXPECT_EQ(platform::PowerAssertion::heldAssertionNames(),
                      (std::vector<std::string>{"SVXUTunConnection-sending"}));
        }
        dispatcher.advance(c.expiry - 1);
        EXPECT_TRUE(completions.empty());
        dispatcher.advance(2);
        EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{7, 12}}));
        onQueue([&] { EXPECT_TRUE(connection->isEmpty()); });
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
    for (const auto& c : std::vector<Case>{{"no dynamic services", 0x00, false, hash, false},
                                           {"names only", 0x08, false, hash, true},
                                           {"piggybacked incoming ID", 0x18, false, 1, true},
                                           {"agreed outgoing ID", 0x18, true, 7, false}}) {
        SCOPED_TRACE(c.name);
        incomingMap = std::make_shared<SVXUTunPeerServiceMap>();
        outgoingMap = std::make_shared<SVXUTunPeerServiceMap>();
        make();
        enable();
        answerOpen(true, c.flags);
        if (c.outgoingKnown)
            outgoingMap->associateServiceName("t", 7, connection->remoteInstanceID(), nullptr);
        send(message("t", 1));
        dispatcher.runUntilIdle();
        ASSERT_EQ(remote->received.size(), 2u);
        const auto& received = remote->received[1];
        EXPECT_EQ(received->streamID(), c.streamID);
        EXPECT_EQ(received->topic(), c.nameOnWire ? std::optional<std::string>("t") : std::nullopt);
        std::uint16_t incoming = 0;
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
            EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1}));
        } else {
            // A waking message starts a dequeue, which takes both in queue order.
            send(message("b", 2));
            dispatcher.runUntilIdle();
            EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2}));
        }
    }
}

// A device of the cross-device feature starts only while no other device is pending on its
// Bluetooth UUID; otherwise it disables itself. The retry after a failed open makes that choice.
TEST_F(SVXUTunConnectionTest, ACrossDeviceConnectionYieldsToAnotherPendingDevice) {
    for (const auto& [pending, opens] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"W1", true}, {"W2", false}}) {
        SCOPED_TRACE(pending.value_or("none"));
        make("U1", "W1");
        enable();
        answerOpen(false);
        pendingPeer = pending;
        dispatcher.advance(0.5);
        EXPECT_EQ(pendingOpens.size(), opens ? 1u : 0u);
        EXPECT_EQ(connection->isEnabled(), opens);
        EXPECT_EQ(log.contains("Found pending lurvane peer W2, disable connection for W1."), !opens);
        pendingOpens.clear();
        pendingPeer.reset();
    }
}

TEST_F(SVXUTunConnectionTest, NothingLeavesTheQueueWithoutAConnectedSocket) {
    make("U1");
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
    EXPECT_EQ(remote->dataSequenceNumbers(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(SVXUTunConnectionTest, AClassThatEmptiesWhileOthersWaitReportsRoom) {
    make();
    const Local early = message("a", 1), late = message("b", 2);
    early->setDataProtectionClass(1);
    early->setExpirationDate(platform::Date{platform::Clock::now().secondsSinceReferenceDate + 5});
    send(early);
    send(late);
    dispatcher.advance(10);
    EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 12}}));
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
        file << std::string(9000, 'r');
    }
    make();
    enable();
    answerOpen();
    dispatcher.runUntilIdle();
    const auto resource = [&](std::uint32_t id, const std::string& file) {
        const Local m = message("files", id);
        m->setCommand(245);
        m->setPayload(std::nullopt);
        m->setResourcePath(file);
        return m;
    };
    const Local good = resource(1, path);
    send(good);
    EXPECT_TRUE(good->manualQueueRemoval());
    dispatcher.runUntilIdle();
    std::vector<std::size_t> pieces;
    for (const auto& received : remote->received) {
        if (received->command() == kSVXSocketPairCommandResourceTransfer)
            pieces.push_back(received->underlyingDataLength());
    }
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_GT(pieces[1], 4000u);
    EXPECT_LT(pieces[2], pieces[1]);
    EXPECT_EQ(connection->queue().count(), 0u);
    ASSERT_EQ(connection->sendingMessages().size(), 1u);
    EXPECT_TRUE(
        std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(connection->sendingMessages()[0]));

    send(resource(2, (root.path() / "missing.bin").string()));
    dispatcher.runUntilIdle();
    EXPECT_EQ(completions, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{2, 17}}));
    EXPECT_TRUE(log.contains("cannot read message to deliver for resource transfer"));
    EXPECT_EQ(connection->queue().count(), 0u);
    EXPECT_EQ(connection->sendingMessages().size(), 1u);
}

}  // namespace
}  // namespace svx
