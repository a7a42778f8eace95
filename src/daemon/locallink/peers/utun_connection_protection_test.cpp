// Message protection of a local connection, over real socket pairs: what one connection writes is
// read by a second socket-pair connection, and what arrives is fed to another connection the same
// way. The OTR and encryption controllers are stood in for by a reversible cipher that records
// what it was asked (negotiation between two devices is theirs, not the connection's).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/data_protection_class.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/identity/otr_token.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using Message = std::shared_ptr<SVXSocketPairMessage>;
using Local = std::shared_ptr<SVXLocalDeliveryMessage>;
using Data = platform::Value::Data;
using Dict = platform::Value::Dict;

constexpr std::uint64_t kSharedSession = SVXUTunConnection::kCapabilitySharedOTRSession;

// Reversible and visibly different from the plaintext.
Data cipher(const Data& data) {
    Data out(data.rbegin(), data.rend());
    for (auto& byte : out)
        byte ^= 0x5A;
    return out;
}
Data decipher(const Data& data) {
    Data out(data);
    for (auto& byte : out)
        byte ^= 0x5A;
    std::reverse(out.begin(), out.end());
    return out;
}

struct Far : SVXSocketPairConnectionDelegate {
    void connectionDidReceiveDataMessage(SVXSocketPairConnection&, const Message& message) override {
        received.push_back(message);
    }
    std::vector<Message> frames() const {
        std::vector<Message> all;
        for (const auto& m : received) {
            if (m->command() != kSVXSocketPairCommandHandshake)
                all.push_back(m);
        }
        return all;
    }
    std::vector<Message> received;
};

struct Peer : SVXUTunConnectionDelegate {
    void connectionConnectivityChanged(SVXUTunConnection&) override {}
    void connectionHasSpaceForMessages(SVXUTunConnection&, std::uint32_t) override {}
    void connectionIsEmpty(SVXUTunConnection&) override {}
};

class SVXUTunConnectionProtectionTest : public ::testing::Test {
  protected:
    ~SVXUTunConnectionProtectionTest() override {
        connection.reset();
        farConnections.clear();
        dispatcher.runUntilIdle();
        transport->cancel();
        dispatcher.runUntilIdle();
    }

    // A connected connection (handshake exchanged) whose far end `far` reads what it writes.
    void make(std::uint64_t flags, bool otr, std::string uniqueID = platform::kSVXDefaultPairedDeviceID,
              std::optional<std::string> btUUID = std::nullopt) {
        SVXUTunConnection::Collaborators c;
        c.priorityQueues = [this]() -> SVXDaemonPriorityQueueController& { return queues; };
        c.transportThread = [this] { return transport; };
        c.openSocketWithOptions = [this](const Dict&, std::shared_ptr<platform::Queue> queue,
                                         SVXUTunConnection::OpenSocketCompletion completion) {
            pendingOpen = {std::move(queue), std::move(completion)};
        };
        c.enableOTR = [this] { return controllerOTR; };
        c.otrIsSessionReady = [this](const std::string& token) { return ready.count(token) != 0; };
        c.otrHasMessagableSession = [this](const std::string& token) { return messagable.count(token) != 0; };
        c.otrSetSessionReady = [this](const std::string& token) { ready.insert(token); };
        c.otrStartNegotiation = [this](const std::string& token, bool reset,
                                       std::function<void(std::int64_t)> handler) {
            negotiations.emplace_back(token, reset);
            if (handler && startError)
                handler(*startError);
        };
        c.otrAddSessionBlock = [this](std::uint8_t type, std::function<void(const std::string&)>,
                                      std::int32_t) { sessionBlockTypes.push_back(type); };
        c.otrSetTestBlock = [this](SVXOTRSessionInfo::TestBlock, const std::string& token) {
            testBlockTokens.push_back(token);
        };
        c.encryptMessageData = [this](const Data& data, const std::optional<std::string>& token,
                                      const std::string& device, std::int64_t type, std::int32_t,
                                      std::int32_t* error) -> std::optional<Data> {
            encrypts.push_back(token.value_or("pk:" + device + ":" + std::to_string(type)));
            *error = encryptError;
            return encryptError ? std::nullopt : std::optional(cipher(data));
        };
        c.decryptMessageData = [this](const Data& data, const std::optional<std::string>& token,
                                      const std::string& device, std::int64_t type, std::int32_t,
                                      std::int32_t* error) -> std::optional<Data> {
            std::lock_guard lock(decryptsLock);
            decrypts.push_back(token.value_or("pk:" + device + ":" + std::to_string(type)));
            *error = decryptError;
            return decryptError ? std::nullopt : std::optional(decipher(data));
        };
        c.withOTRKeyStorageLock = [this](const std::function<void()>& work) {
            std::lock_guard lock(keyStorageLock);
            work();
        };
        c.isSessionStoreAvailableForDataProtectionClass = [this](std::uint32_t) { return classCAvailable; };
        c.isUnderLock = [this] { return underLock; };
        c.dataProtectionClassForTopic = [this](const std::string& topic) {
            const auto it = classes.find(topic);
            return it == classes.end() ? 0u : it->second;
        };
        c.topicForStreamID = [](std::uint16_t id) -> std::optional<std::string> {
            for (const char* topic : {"t1", "t2", "tC", "tA", "tD"}) {
                if (SVXUTunDeliveryController::hashForString(topic) == id)
                    return std::string(topic);
            }
            return std::nullopt;
        };
        c.lockedLurvanePeerID = [this](const std::string&) { return lockedPeer; };
        c.lockLurvanePeer = [this](const std::string& peer, const std::string& uuid) {
            lockedPeer = peer;
            locks.emplace_back(peer, uuid);
        };
        connection = std::make_shared<SVXUTunConnection>("UTunDelivery-Default", 200, std::move(btUUID),
                                                         std::move(uniqueID), nullptr, nullptr, c);
        connection->setDelegate(peer);
        onQueue([&] {
            connection->setEnableOTR(otr);
            connection->setEnabled(true);
        });
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto farConnection = SVXSocketPairConnection::initWithSocket(fds[1], farQueue, far, 200, transport);
        // The far end opens and makes encrypted shared frames with the same cipher.
        farConnection->setOTREncryptionBlock(
            [](const Data& data, const std::string&) { return cipher(data); },
            [](const SVXSocketPairMessage& m) -> std::optional<Data> {
                const Data d = m.data().value_or(Data{});
                return m.encrypted().value_or(false) ? decipher(d) : d;
            });
        farConnection->start();
        farConnections.push_back(farConnection);
        const std::array<std::uint8_t, 16> instance{1};
        auto [queue, completion] = std::move(pendingOpen);
        queue->sync([&] { completion(std::string("1"), flags, instance.data(), 0, fds[0], std::nullopt); });
        farConnection->sendDataMessage(SVXSocketPairHandshake::initWithVersionNumber(4));
        dispatcher.runUntilIdle();
    }

    void onQueue(const std::function<void()>& work) { queues.queueForPriority(200).sync(work); }
    void send(const Local& m) {
        onQueue([&] { connection->sendMessage(m); });
        dispatcher.runUntilIdle();
    }
    Local message(const std::string& topic, std::uint32_t id) {
        auto m = std::make_shared<SVXLocalDeliveryMessage>();
        m->setTopic(topic);
        m->setCommand(242);
        m->setPriority(200);
        m->setMessageID(id);
        m->setDataProtectionClass(classes.count(topic) ? classes[topic] : 0);
        m->setPayload(Data(24, static_cast<std::uint8_t>(id)));
        m->setToDeviceID("device-1");
        m->setCompletionBlock(
            [this, id](std::int64_t code, const std::string&) { completions.emplace_back(id, code); });
        return m;
    }
    // The plaintext message a frame carries, opened with the test cipher when it is encrypted.
    static Message inner(const Message& frame) {
        const Data d = frame->data().value_or(Data{});
        return SVXSocketPairMessage::messageWithData(frame->encrypted().value_or(false) ? decipher(d) : d);
    }
    // An encrypted shared frame of a class, as the far end writes it.
    void farSendsShared(std::uint32_t protectionClass, const std::string& topic, std::uint32_t sequence) {
        const auto plain = SVXSocketPairDataMessage::initWithSequenceNumber(
            sequence, SVXUTunDeliveryController::hashForString(topic), false, false, false, std::nullopt,
            std::nullopt, Data(8, 0x11), std::nullopt);
        farConnections.back()->sendDataMessage(
            SVXSocketPairOTRMessage::initWithVersion(1, false, true, protectionClass,
                                                     SVXUTunDeliveryController::hashForString(topic), 200,
                                                     sequence, plain->underlyingData()),
            true);
        dispatcher.runUntilIdle();
    }
    std::vector<std::string> decryptTokens() {
        std::lock_guard lock(decryptsLock);
        return decrypts;
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    std::shared_ptr<platform::TransportThread> transport = platform::TransportThread::init("test.transport");
    std::shared_ptr<platform::Queue> farQueue = platform::Queue::createSerial("test.far");
    std::shared_ptr<Far> far = std::make_shared<Far>();
    std::shared_ptr<Peer> peer = std::make_shared<Peer>();
    std::pair<std::shared_ptr<platform::Queue>, SVXUTunConnection::OpenSocketCompletion> pendingOpen;
    std::vector<std::shared_ptr<SVXSocketPairConnection>> farConnections;
    std::shared_ptr<SVXUTunConnection> connection;

    std::set<std::string> ready;
    std::set<std::string> messagable;
    std::optional<std::int64_t> startError;
    std::vector<std::pair<std::string, bool>> negotiations;
    std::vector<std::uint8_t> sessionBlockTypes;
    std::vector<std::string> testBlockTokens;
    std::vector<std::string> encrypts;
    std::mutex decryptsLock;
    std::vector<std::string> decrypts;
    std::int32_t encryptError = 0;
    std::int32_t decryptError = 0;
    std::recursive_mutex keyStorageLock;
    bool classCAvailable = true;
    // The delivery controller's OTR switch.
    bool controllerOTR = false;
    bool underLock = false;
    std::map<std::string, std::uint32_t> classes{{"tC", 0}, {"tA", 1}, {"tD", 2}};
    std::optional<std::string> lockedPeer;
    std::vector<std::pair<std::string, std::string>> locks;
    std::vector<std::pair<std::uint32_t, std::int64_t>> completions;
};

// With OTR off every message still travels in the wrapper of the session in use, its encrypted
// flag clear, under the topic's stream ID and the message ID, and nothing is encrypted.
TEST_F(SVXUTunConnectionProtectionTest, OTROffGivesClearFlagWrappers) {
    struct Case {
        const char* name;
        std::uint64_t flags;
        SVXSocketPairCommand command;
    };
    for (const auto& c : std::vector<Case>{{"shared session", kSharedSession, kSVXSocketPairCommandOTR},
                                           {"per-topic session", 0, kSVXSocketPairCommandOTREncrypted}}) {
        SCOPED_TRACE(c.name);
        far = std::make_shared<Far>();
        encrypts.clear();
        make(c.flags, false);
        send(message("t1", 7));
        const auto frames = far->frames();
        ASSERT_EQ(frames.size(), 1u);
        // The far end's hook already opened a shared frame; a per-topic one arrives as it is.
        const Message carried = c.command == kSVXSocketPairCommandOTR ? frames[0] : inner(frames[0]);
        if (c.command == kSVXSocketPairCommandOTREncrypted) {
            EXPECT_EQ(frames[0]->command(), c.command);
            EXPECT_EQ(frames[0]->encrypted(), false);
            EXPECT_EQ(frames[0]->streamID(), SVXUTunDeliveryController::hashForString("t1"));
            EXPECT_EQ(frames[0]->sequenceNumber(), 7u);
        }
        ASSERT_TRUE(carried);
        EXPECT_EQ(carried->sequenceNumber(), 7u);
        EXPECT_FALSE(carried->openedFromEncryptedOTR());
        EXPECT_TRUE(encrypts.empty());
        EXPECT_TRUE(negotiations.empty());
    }
}

// A message without topic and priority is the connection's own: it goes at once under the service
// name, unencrypted, even with OTR on and no session.
TEST_F(SVXUTunConnectionProtectionTest, AConnectionMessageNeverWaitsForASession) {
    make(0, true);
    onQueue(
        [&] { connection->sendSocketMessage(SVXSocketPairAckMessage::initWithSequenceNumber(42), true); });
    dispatcher.runUntilIdle();
    const auto frames = far->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->command(), kSVXSocketPairCommandOTREncrypted);
    EXPECT_EQ(frames[0]->encrypted(), false);
    EXPECT_EQ(frames[0]->streamID(), SVXUTunConnection::serviceStreamID());
    EXPECT_TRUE(negotiations.empty());
}

// With only the delivery controller's switch on, the socket is under OTR too: the negotiation
// outcomes of its priority come back to it, registered once however often its socket opens.
TEST_F(SVXUTunConnectionProtectionTest, TheControllersOTRSwitchAloneBringsTheNegotiationOutcomesBack) {
    controllerOTR = true;
    make(kSharedSession, false);
    EXPECT_EQ(sessionBlockTypes,
              (std::vector<std::uint8_t>{kSVXOTRSessionBlockTypeCompletion, kSVXOTRSessionBlockTypeTimeout}));
    send(message("t1", 1));
    EXPECT_EQ(negotiations, (std::vector<std::pair<std::string, bool>>{{"svxotr-200-0", false}}));
    onQueue([&] { connection->setEnableOTR(true); });
    EXPECT_EQ(sessionBlockTypes.size(), 2u);
}

// Messages of one token wait together behind one negotiation; its completion sends them encrypted.
TEST_F(SVXUTunConnectionProtectionTest, OneNegotiationPerTokenThenEncryptedOnCompletion) {
    const std::string token = "svxotr-200-0";
    make(kSharedSession, true);
    EXPECT_EQ(sessionBlockTypes,
              (std::vector<std::uint8_t>{kSVXOTRSessionBlockTypeCompletion, kSVXOTRSessionBlockTypeTimeout}));
    // Two services of class C share the token.
    send(message("t1", 1));
    send(message("t2", 2));
    EXPECT_EQ(negotiations, (std::vector<std::pair<std::string, bool>>{{token, false}}));
    EXPECT_TRUE(log.contains("OTR session negotiation for svxotr-200-0 is in progress"));
    EXPECT_TRUE(far->frames().empty());
    EXPECT_EQ(connection->tokenToOTRError().at(token), true);

    onQueue([&] { connection->handleOTRNegotiationComplete(token); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(ready.count(token));
    const auto frames = far->frames();
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->sequenceNumber(), i + 1);
        EXPECT_TRUE(frames[i]->openedFromEncryptedOTR());
    }
    // The socket-pair connection encrypted each as it wrote it, with the shared token.
    EXPECT_EQ(encrypts, (std::vector<std::string>{token, token}));
}

// A finished negotiation leaves nothing waiting: when the sessions are dropped afterwards (as the
// delivery controller's OTR switch does when it turns the connections' own switch on), the next
// message negotiates anew and goes out on its completion instead of waiting for ever.
TEST_F(SVXUTunConnectionProtectionTest, AMessageAfterTheSessionsWereDroppedNegotiatesAgain) {
    const std::string token = "svxotr-200-0";
    controllerOTR = true;
    make(kSharedSession, false);
    send(message("t1", 1));
    onQueue([&] { connection->handleOTRNegotiationComplete(token); });
    dispatcher.runUntilIdle();
    ASSERT_EQ(far->frames().size(), 1u);

    ready.clear();
    send(message("t2", 2));
    EXPECT_EQ(negotiations, (std::vector<std::pair<std::string, bool>>{{token, false}, {token, false}}));
    onQueue([&] { connection->setEnableOTR(true); });
    onQueue([&] { connection->handleOTRNegotiationComplete(token); });
    dispatcher.runUntilIdle();
    // (The first, never acknowledged here, goes again with it.)
    const auto frames = far->frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.back()->sequenceNumber(), 2u);
    EXPECT_TRUE(frames.back()->openedFromEncryptedOTR());
}

// The per-topic form is encrypted by the connection itself, with the token of topic, priority and
// resource bit; a failed encryption sends nothing and leaves the message in flight.
TEST_F(SVXUTunConnectionProtectionTest, PerTopicFormIsEncryptedWithItsTopicToken) {
    ready.insert("t1-200-0");
    make(0, true);
    send(message("t1", 3));
    auto frames = far->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->command(), kSVXSocketPairCommandOTREncrypted);
    EXPECT_EQ(frames[0]->encrypted(), true);
    EXPECT_EQ(encrypts, std::vector<std::string>{"t1-200-0"});
    ASSERT_TRUE(inner(frames[0]));
    EXPECT_EQ(inner(frames[0])->sequenceNumber(), 3u);

    encryptError = 5;
    ready.insert("t2-200-0");
    send(message("t2", 4));
    EXPECT_EQ(far->frames().size(), 1u);
    EXPECT_TRUE(log.contains("Failed to encrypt UTunConnection message! Error 5"));
    EXPECT_EQ(connection->sendingMessages().size(), 2u);
}

// A negotiation that cannot start before the first unlock ends the message with 18; any other
// start error leaves it waiting.
TEST_F(SVXUTunConnectionProtectionTest, StartErrorOneEndsTheMessageWith18) {
    for (const std::int64_t error : {1, 2}) {
        SCOPED_TRACE(error);
        completions.clear();
        startError = error;
        make(kSharedSession, true);
        send(message("t1", 9));
        EXPECT_EQ(completions, error == 1 ? (std::vector<std::pair<std::uint32_t, std::int64_t>>{{9, 18}})
                                          : (std::vector<std::pair<std::uint32_t, std::int64_t>>{}));
        EXPECT_EQ(connection->sendingMessages().size(), error == 1 ? 0u : 1u);
        EXPECT_TRUE(far->frames().empty());
    }
}

// Time-outs: a shared token the other side cannot use stops waiting at once; otherwise a connected
// connection negotiates again with reset.
TEST_F(SVXUTunConnectionProtectionTest, NegotiationTimeoutRetriesOrGivesUp) {
    make(0, true);
    send(message("t1", 1));
    negotiations.clear();
    onQueue([&] { connection->handleOTRNegotiationTimeout("t1-200-0"); });
    EXPECT_EQ(negotiations, (std::vector<std::pair<std::string, bool>>{{"t1-200-0", true}}));
    EXPECT_EQ(connection->tokenToOTRError().at("t1-200-0"), true);

    negotiations.clear();
    onQueue([&] { connection->handleOTRNegotiationTimeout("svxotr-200-0"); });
    EXPECT_TRUE(negotiations.empty());
    EXPECT_EQ(connection->tokenToOTRError().at("svxotr-200-0"), false);
    EXPECT_TRUE(log.contains("but remote device doesn't support shared session"));
}

// An encrypted shared frame of a locked class: class C is held while its store is unavailable
// (and everything after it too) and replayed on the class's notification; class D never waits.
TEST_F(SVXUTunConnectionProtectionTest, ClassCHeldUntilTheNotificationClassDNever) {
    ready = {"svxotr-200-0", "svxotr-200-2"};
    make(kSharedSession, true);
    classCAvailable = false;
    farSendsShared(0, "tC", 1);
    farSendsShared(2, "tD", 2);
    EXPECT_EQ(decryptTokens(), std::vector<std::string>{"svxotr-200-2"});
    EXPECT_EQ(connection->heldIncomingMessageCount(0), 1u);
    EXPECT_EQ(connection->heldIncomingMessageCount(2), 0u);

    // Keys back, but a second class C message still waits behind the first.
    classCAvailable = true;
    farSendsShared(0, "tC", 3);
    EXPECT_EQ(connection->heldIncomingMessageCount(0), 2u);

    platform::NotificationCenter::defaultCenter().post(
        SVXOTRKeyStorageClassStorageIsAvailableNotification, nullptr,
        platform::Value(Dict{{SVXOTRKeyStorageClassKey,
                              platform::Value(SVXDataProtectionClassStringFromDataProtectionClass(0))}}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(decryptTokens(), (std::vector<std::string>{"svxotr-200-2", "svxotr-200-0", "svxotr-200-0"}));
    EXPECT_EQ(connection->heldIncomingMessageCount(0), 0u);

    platform::NotificationCenter::defaultCenter().post(SVXOTRKeyStorageClassStorageIsAvailableNotification);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("UTunConnection - No class storage key specified in notification"));
}

// Class A waits only without a ready session while locked; with a session it opens even locked. A
// frame that cannot be opened starts one negotiation with reset.
TEST_F(SVXUTunConnectionProtectionTest, ClassAHeldOnlyWithoutASessionWhileLocked) {
    make(kSharedSession, true);
    underLock = true;
    farSendsShared(1, "tA", 1);
    EXPECT_EQ(connection->heldIncomingMessageCount(1), 1u);
    EXPECT_TRUE(decryptTokens().empty());
    EXPECT_TRUE(negotiations.empty());

    // A different class without session: not held, an error, one negotiation with reset.
    farSendsShared(2, "tD", 2);
    farSendsShared(2, "tD", 3);
    EXPECT_EQ(negotiations, (std::vector<std::pair<std::string, bool>>{{"svxotr-200-2", true}}));

    messagable.insert("svxotr-200-1");
    underLock = false;
    platform::NotificationCenter::defaultCenter().post(
        SVXOTRKeyStorageClassStorageIsAvailableNotification, nullptr,
        platform::Value(Dict{{SVXOTRKeyStorageClassKey,
                              platform::Value(SVXDataProtectionClassStringFromDataProtectionClass(1))}}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(decryptTokens(), std::vector<std::string>{"svxotr-200-1"});
    // The fallback session proved usable: marked ready.
    EXPECT_TRUE(ready.count("svxotr-200-1"));
}

// A frame that cannot be opened marks its token in error (dropping the shared class's queued
// frames at the socket) and the next one that opens clears it; a forced negotiation restarts the
// per-topic session with reset and hands the callback to the OTR controller.
TEST_F(SVXUTunConnectionProtectionTest, DecryptionOutcomesAndForcedNegotiation) {
    make(kSharedSession, true);
    farSendsShared(2, "tD", 1);
    EXPECT_EQ(connection->tokenToOTRError().at("svxotr-200-2"), true);
    EXPECT_TRUE(log.contains("Removing pending OTR messages for protection class 2."));

    ready.insert("svxotr-200-2");
    farSendsShared(2, "tD", 2);
    EXPECT_EQ(connection->tokenToOTRError().at("svxotr-200-2"), false);
    EXPECT_TRUE(log.contains("Clear OTR error map for svxotr-200-2."));

    negotiations.clear();
    onQueue([&] { connection->forceOTRNegotiation("t1", 200, {}); });
    EXPECT_EQ(negotiations, (std::vector<std::pair<std::string, bool>>{{"t1-200-0", true}}));
    EXPECT_EQ(testBlockTokens, std::vector<std::string>{"t1-200-0"});
    EXPECT_TRUE(far->frames().empty());
}

// Unprotecting what arrived: command 5 is public-key opened from another device (locking the peer
// for its UUID) and taken as it is from the default paired device; an encrypted 23 is marked.
TEST_F(SVXUTunConnectionProtectionTest, IncomingEnvelopesAreOpenedByConnectionKind) {
    const auto plain = SVXSocketPairDataMessage::initWithSequenceNumber(
        5, SVXUTunDeliveryController::hashForString("t1"), false, false, false, std::nullopt, std::nullopt,
        Data(4, 0x22), std::nullopt);
    struct Case {
        const char* name;
        bool tarrow;
        Message frame;
        bool marked;
    };
    const std::vector<Case> cases{
        {"5 from another device", false,
         SVXSocketPairEncryptedMessage::initWithData(cipher(plain->underlyingData())), false},
        {"5 from the default device", true,
         SVXSocketPairEncryptedMessage::initWithData(plain->underlyingData()), false},
        {"encrypted 23", true,
         SVXSocketPairOTREncryptedMessage::initWithVersion(1, true,
                                                           SVXUTunDeliveryController::hashForString("t1"),
                                                           200, 5, false, cipher(plain->underlyingData())),
         true},
        {"clear 23", true,
         SVXSocketPairOTREncryptedMessage::initWithVersion(1, false,
                                                           SVXUTunDeliveryController::hashForString("t1"),
                                                           200, 5, false, plain->underlyingData()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ready = {"t1-200-0"};
        locks.clear();
        if (c.tarrow)
            make(0, true);
        else
            make(0, false, "W1", "U1");
        Message out;
        onQueue([&] { out = connection->optionallyDecryptMessage(c.frame); });
        ASSERT_TRUE(out);
        EXPECT_EQ(out->command(), plain->command());
        EXPECT_EQ(out->data(), plain->data());
        EXPECT_EQ(out->sequenceNumber(), 5u);
        EXPECT_EQ(out->openedFromEncryptedOTR(), c.marked);
        EXPECT_EQ(locks, c.tarrow ? (std::vector<std::pair<std::string, std::string>>{})
                                  : (std::vector<std::pair<std::string, std::string>>{{"W1", "U1"}}));
    }
}

// To another device a message goes as a public-key envelope of the whole message.
TEST_F(SVXUTunConnectionProtectionTest, AnotherDeviceGetsPublicKeyEnvelopes) {
    make(0, false, "W1", "U1");
    send(message("t1", 6));
    const auto frames = far->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->command(), kSVXSocketPairCommandEncrypted);
    EXPECT_EQ(encrypts, std::vector<std::string>{"pk:W1:1"});
    const auto opened = SVXSocketPairMessage::messageWithData(decipher(frames[0]->data().value_or(Data{})));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sequenceNumber(), 6u);
}

}  // namespace
}  // namespace svx
