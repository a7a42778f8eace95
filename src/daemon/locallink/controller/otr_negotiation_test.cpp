#include "daemon/identity/otr_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_hash_store.h"
#include "platform/notification_center.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"
#include "platform/weak_link.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Class D, so that no lock state is in the way; urgent priority.
constexpr const char* kToken = "svxotr-300-2";
constexpr const char* kServiceTopic = "com.orvale.watch";
constexpr const char* kPairedLinkUUID = "B7E1D2C0-0000-4000-8000-000000000001";

struct Metric {
    std::string topic;
    std::int64_t priority;
    std::uint64_t duration;
    std::uint32_t result;
    bool operator==(const Metric&) const = default;
};

// A packet on the wire, as the sending side's link put it out.
struct Packet {
    std::string from;
    std::string token;
    std::uint32_t count;
    Data bytes;
    double time;
};

// One daemon: its own identities, key storage, pairing record, OTR controller, encryption helpers
// and local link.
struct Device {
    Device(std::string name, SVXEncryptionController& encryption, SVXDaemonPriorityQueueController& queues)
        : name(std::move(name)), encryption(&encryption), queues(&queues) {
        for (std::uint32_t dataProtectionClass : {0u, 1u, 2u})
            identities[dataProtectionClass] =
                platform::obrelle::createFullIdentity(
                    platform::credentialProtectionClassForNumber(dataProtectionClass))
                    .value();
        boot();
    }

    // What a start of the daemon makes; the credential store, the identities and the pairing
    // record outlive it.
    void boot() {
        keys = SVXOTRKeyStorage::create({
            .credentialStore = [this]() -> platform::CredentialStore& { return *store; },
            .systemMonitor = &monitor,
            .notificationCenter = &center,
            .dataProtectionClassForPushTopic = [](std::string_view) -> std::uint32_t { return 0; },
        });
        otr = SVXOTRController::create(SVXOTRController::withLinkedCalls({
            .keyStorage = [this]() -> SVXOTRKeyStorage& { return *keys; },
            .encryptionController = encryption,
            .priorityQueues = queues,
            .pairingManager = &pairing,
            .dataProtectionClassForPushTopic = [](std::string_view topic) -> std::optional<std::uint32_t> {
                if (topic == kServiceTopic)
                    return 2;
                return std::nullopt;
            },
            .latestFullIdentityForDataProtectionClass =
                [this](std::uint32_t dataProtectionClass) -> platform::obrelle::FullIdentityRef {
                if (!hasIdentities)
                    return nullptr;
                return identities[dataProtectionClass > 2 ? 2 : dataProtectionClass];
            },
            .sendOTRNegotiationMessage =
                [this](const std::string& token, std::uint32_t count, const Data& packet) {
                    link->sendOTRNegotiationMessage(token, count, packet);
                },
            .OTRSessionNegotiation =
                [this](const std::string& topic, std::int64_t priority, std::uint64_t duration,
                       std::uint32_t result) {
                    metrics.push_back({topic, priority, duration, result});
                },
        }));
        link = std::make_unique<SVXUTunController>(platform::Queue::createSerial(this->name + "-link"),
                                                   otr.get());
        // The default paired device's control channel on the link's transport thread, unprotected
        // as before pairing; what it receives goes where the dispatcher sends type 10.
        channel = SVXUTunControlChannel::initWithDeviceUniqueID(
            platform::SVXDeviceDefaultPairedDeviceUniqueID, kPairedLinkUUID,
            [this](const std::optional<Data>& message, bool, bool) {
                if (message && !message->empty() && (*message)[0] == UTCMType_OTRNegotiationData && onMessage)
                    onMessage(*message);
            },
            {
                .transportThread = link->transportThread(),
                .performOnMain =
                    [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
                .encryptMessageData =
                    [this](const Data& message, std::int64_t* type, const std::string& deviceID,
                           std::int32_t* error) {
                        return this->encryption->encryptMessageData(message, std::nullopt, type, deviceID,
                                                                    300, error);
                    },
                .decryptMessageData =
                    [this](const Data& payload, std::int64_t type, const std::string& deviceID,
                           std::int32_t* error) {
                        return this->encryption->decryptMessageData(payload, std::nullopt, type, deviceID,
                                                                    300, error);
                    },
                .issueGetDependentRequest = [] {},
                .latestIdentityForDataProtectionClass = [this](std::int64_t) { return identities[2]; },
                .messageHashStore = []() -> platform::SVXMessageHashStore& {
                    return platform::SVXMessageHashStore::sharedInstance();
                },
                .obrelle =
                    std::make_shared<const platform::obrelle::Library>(platform::obrelle::Library::linked()),
                .otrController = [this]() -> SVXOTRController& { return *otr; },
            });
        helpers = std::make_unique<SVXEncryptionHelpers>(SVXEncryptionHelpers::Collaborators{
            .weakLinkSymbol = &platform::weakLinkFunction,
            .copySessionForToken =
                [this](const std::string& token) { return otr->copySessionForToken(token); },
            .saveSession = [this](
                               const platform::otr::SessionRef& session,
                               const std::string& token) { otr->serializeSessionIfCached(session, token); },
        });
    }

    // The daemon ends and starts again: new instances that find only what was written.
    void restart() {
        helpers.reset();
        channel.reset();
        link.reset();
        otr.reset();
        keys.reset();
        boot();
    }

    // A message protected with the token's session, as the local link sends it.
    std::optional<Data> protect(const Data& message, std::int32_t* error) {
        std::int64_t type = SVXEncryptionTypeOTR;
        return helpers->encryptMessage(message, "", "", "", std::nullopt, kToken, "", &type, 300, error);
    }
    std::optional<Data> open(const Data& message, std::int32_t* error) {
        return helpers->decryptMessage(message, "", "", "", std::nullopt, kToken, "", SVXEncryptionTypeOTR,
                                       300, error);
    }

    // The other device's public keys, as its device information would have brought them.
    void pairWith(const Device& other) {
        Value::Dict properties;
        const char* keyNames[3] = {SVXDevicePropertyEncryptionClassCKey, SVXDevicePropertyEncryptionClassAKey,
                                   SVXDevicePropertyEncryptionKey};
        for (std::uint32_t dataProtectionClass : {0u, 1u, 2u}) {
            Data bytes;
            auto publicIdentity =
                platform::obrelle::copyPublicIdentity(*other.identities[dataProtectionClass]);
            EXPECT_TRUE(platform::obrelle::appendPublicSerialization(*publicIdentity.value(), bytes).ok());
            properties[keyNames[dataProtectionClass]] = Value(bytes);
        }
        pairWithKeys(other.name + "-ID", std::move(properties));
    }

    // The paired device's record as the pairing manager keeps it: added, then completed by the
    // device-info payload with its unique ID and keys.
    void pairWithKeys(const std::string& uniqueID, Value::Dict payload) {
        (void)pairing.addLocalPairedDevice(kPairedLinkUUID);
        payload[SVXDevicePropertyIdentifier] = Value(uniqueID);
        EXPECT_TRUE(pairing.setPairedDeviceInfo(Value(std::move(payload))));
    }

    // Connection callbacks as a local link connection registers them: the completion marks the
    // session ready.
    void registerCallbacks(SVXDaemonPriorityQueueController& queues, std::int32_t priority) {
        otr->addOTRSessionBlock(
            kSVXOTRSessionBlockTypeCompletion,
            [this, &queues, priority](const std::string& token) {
                EXPECT_TRUE(queues.queueForPriority(priority).isCurrent());
                completions.push_back(token);
                otr->setSessionReady(token);
            },
            priority);
        otr->addOTRSessionBlock(
            kSVXOTRSessionBlockTypeTimeout,
            [this, &queues, priority](const std::string& token) {
                EXPECT_TRUE(queues.queueForPriority(priority).isCurrent());
                timeouts.push_back(token);
            },
            priority);
    }

    bool hasStoredKey(const std::string& token) { return keys->sessionKeyForToken(token).has_value(); }

    std::string name;
    SVXEncryptionController* encryption;
    SVXDaemonPriorityQueueController* queues;
    platform::SystemMonitor monitor;
    std::shared_ptr<platform::InMemoryCredentialStore> store =
        std::make_shared<platform::InMemoryCredentialStore>(&monitor);
    platform::NotificationCenter center;
    std::shared_ptr<SVXOTRKeyStorage> keys;
    // The pairing manager's list is in the device's store; its other facilities are its own.
    pairingtest::InMemoryPlatform pairingFacilities;
    SVXPairingManager pairing{{}, pairingFacilities.forManager(store.get())};
    platform::obrelle::FullIdentityRef identities[3];
    bool hasIdentities = true;
    std::shared_ptr<SVXOTRController> otr;
    std::unique_ptr<SVXUTunController> link;
    std::shared_ptr<SVXUTunControlChannel> channel;
    // What the channel received of type 10, before it reaches the OTR controller.
    std::function<void(const Data& message)> onMessage;
    std::unique_ptr<SVXEncryptionHelpers> helpers;
    std::vector<std::string> completions;
    std::vector<std::string> timeouts;
    std::vector<Metric> metrics;
};

// Two devices paired with each other, their links wired through a test's wire.
class OTRNegotiationTest : public ::testing::Test {
  protected:
    OTRNegotiationTest() {
        // Monotonic 0 reads as "no start time": begin later.
        dispatcher.advance(100);
        a.pairWith(b);
        b.pairWith(a);
        for (std::int32_t priority : {200, 300}) {
            a.registerCallbacks(queues, priority);
            b.registerCallbacks(queues, priority);
        }
        connect();
    }

    // What the wire does with a packet before it arrives: deliver it, change it, or drop it.
    enum class Wire { Deliver, Corrupt, Drop };

    // A stream between the two control channels, which the links send through.
    void connect() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a.channel->useSocket(fds[0], std::nullopt);
        b.channel->useSocket(fds[1], std::nullopt);
        wire(a, b);
        wire(b, a);
    }
    // What `to` receives from `from`, as the wire leaves it.
    void wire(Device& from, Device& to) {
        from.link->setDefaultPairedDeviceControlChannel(from.channel);
        to.onMessage = [this, &from, &to](const Data& message) {
            const auto negotiation = readOTRNegotiationMessage(message);
            ASSERT_TRUE(negotiation);
            const std::string token = negotiation->token.value_or("");
            packets.push_back({from.name, token, negotiation->negotiationCount, negotiation->negotiationData,
                               dispatcher.monotonicNow()});
            Data bytes = negotiation->negotiationData;
            const Wire what = wireFor ? wireFor(from, packets.back()) : Wire::Deliver;
            if (what == Wire::Drop)
                return;
            if (what == Wire::Corrupt && !bytes.empty())
                bytes[bytes.size() / 2] ^= 0x5a;
            deliver(to, token, negotiation->negotiationCount, bytes);
        };
    }
    // A negotiation message as the device's control channel hands it on.
    static void deliver(Device& to, const std::string& token, std::uint32_t count, const Data& bytes) {
        EXPECT_TRUE(
            to.channel->processOTRNegotiationMessage(createOTRNegotiationMessage(token, count, bytes)));
    }

    std::vector<std::uint32_t> counts(const std::string& from) const {
        std::vector<std::uint32_t> result;
        for (const auto& packet : packets)
            if (packet.from == from)
                result.push_back(packet.count);
        return result;
    }
    // The times at which a side sent the first packet of a negotiation it started.
    std::vector<double> startTimes(const std::string& from, std::uint32_t sinceCount = 0) const {
        std::vector<double> result;
        std::uint32_t last = sinceCount;
        for (const auto& packet : packets)
            if (packet.from == from && (packet.count & kSVXOTRInitiatorBit) && packet.count != last) {
                result.push_back(packet.time - 100);
                last = packet.count;
            }
        return result;
    }

    void start(Device& device, bool reset = false, const std::string& token = kToken) {
        device.otr->startOTRNegotiationWithDeviceIfNeeded(kSVXDefaultPairedDeviceID, token, reset, {});
        dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher dispatcher;
    SVXEncryptionController encryption;
    SVXDaemonPriorityQueueController queues;
    Device a{"A", encryption, queues};
    Device b{"B", encryption, queues};
    std::vector<Packet> packets;
    std::function<Wire(const Device& from, const Packet&)> wireFor;
};

TEST_F(OTRNegotiationTest, TwoControllersNegotiateAndBothCompleteOnce) {
    platform::CapturedLog log;
    start(a);

    ASSERT_GE(packets.size(), 3u);
    // The first negotiation of a token: the initiator sends 1 with bit 31, the responder echoes 1.
    EXPECT_EQ(packets[0].from, "A");
    EXPECT_EQ(packets[0].count, 0x80000001u);
    EXPECT_EQ(packets[1].from, "B");
    EXPECT_EQ(packets[1].count, 0x00000001u);
    for (const auto& packet : packets)
        EXPECT_EQ(packet.count & ~kSVXOTRInitiatorBit, 1u);
    // The side that is ready last says so with a present, empty reply.
    EXPECT_TRUE(packets.back().bytes.empty());

    EXPECT_THAT(a.completions, ElementsAre(kToken));
    EXPECT_THAT(b.completions, ElementsAre(kToken));
    for (Device* device : {&a, &b}) {
        EXPECT_TRUE(device->otr->isSessionReady(kToken)) << device->name;
        EXPECT_FALSE(device->otr->isSessionNegotiating(kToken)) << device->name;
        EXPECT_TRUE(device->otr->hasMessagableOTRSessionForToken(kToken)) << device->name;
        EXPECT_TRUE(device->hasStoredKey(kToken)) << device->name;
        EXPECT_EQ(device->otr->sessionNegotiationCount(kToken), 1u) << device->name;
        ASSERT_EQ(device->metrics.size(), 1u) << device->name;
        EXPECT_EQ(device->metrics[0].topic, "svxotr");
        EXPECT_EQ(device->metrics[0].priority, 300);
        EXPECT_EQ(device->metrics[0].result, kSVXOTRNegotiationResultCompleted);
    }
    EXPECT_TRUE(log.contains("OTR session ready (took 0.000000) for svxotr-300-2"));

    // Without reset a ready session only runs the completion callback again; nothing is sent.
    const std::size_t sent = packets.size();
    start(a);
    EXPECT_EQ(packets.size(), sent);
    EXPECT_THAT(a.completions, ElementsAre(kToken, kToken));
    EXPECT_TRUE(log.contains("OTR session for svxotr-300-2 is ready."));

    // A restart with reset negotiates again with the next count, over the sessions both kept.
    start(a, true);
    EXPECT_EQ(packets[sent].count, 0x80000002u);
    EXPECT_EQ(packets[sent + 1].count, 0x00000002u);
    EXPECT_TRUE(a.otr->isSessionReady(kToken));
    EXPECT_TRUE(b.otr->isSessionReady(kToken));
    EXPECT_EQ(a.completions.size(), 3u);
    EXPECT_EQ(b.completions.size(), 2u);
}

TEST_F(OTRNegotiationTest, AStoredSessionIsRestoredAfterTheCacheIsDropped) {
    start(a);
    ASSERT_TRUE(a.otr->isSessionReady(kToken));
    a.otr->removeAllCachedSessionsFromMainQueue();
    a.otr->resetAllSessions();
    EXPECT_FALSE(a.otr->isSessionReady(kToken));
    // The key storage brings the session back, ready, and a fresh record with it.
    EXPECT_TRUE(a.otr->hasMessagableOTRSessionForToken(kToken));
    EXPECT_EQ(a.otr->sessionNegotiationCount(kToken), 0u);

    // A stored key that does not restore is removed.
    a.otr->removeAllCachedSessionsFromMainQueue();
    a.keys->storeSessionKey(Data{1, 2, 3}, kToken);
    EXPECT_EQ(a.otr->copySessionForToken(kToken), nullptr);
    EXPECT_FALSE(a.hasStoredKey(kToken));
}

// Each protected or opened message moves the session's counters; the stored session follows, so a
// restarted side neither sends numbers the other has seen nor opens a message it opened before.
TEST_F(OTRNegotiationTest, SessionsGoOnAfterARestartOfEitherSide) {
    start(a);
    ASSERT_TRUE(a.otr->isSessionReady(kToken));
    ASSERT_TRUE(b.otr->isSessionReady(kToken));
    const std::size_t negotiation = packets.size();
    std::map<std::string, std::vector<Data>> opened;  // by receiving side
    int sent = 0;
    const auto traffic = [&](Device& from, Device& to, int messages) {
        for (int i = 0; i < messages; ++i) {
            const Data message{static_cast<std::uint8_t>(++sent), 0x42};
            std::int32_t error = 0;
            auto sealed = from.protect(message, &error);
            ASSERT_TRUE(sealed) << from.name << " message " << sent;
            EXPECT_EQ(to.open(*sealed, &error), message) << to.name << " message " << sent;
            EXPECT_EQ(error, 0) << to.name << " message " << sent;
            opened[to.name].push_back(*sealed);
        }
    };
    const auto refusesWhatItOpened = [&](Device& device) {
        for (const Data& sealed : opened[device.name]) {
            std::int32_t error = 0;
            EXPECT_EQ(device.open(sealed, &error), std::nullopt) << device.name;
            EXPECT_EQ(error, SVXEncryptionErrorTypeOTRDecryptionFailed) << device.name;
        }
    };
    const auto restartAndRewire = [&](Device& device) {
        // Written on quiet, as every change of the key storage.
        dispatcher.advance(kSVXOTRKeyStorageSaveDelay);
        device.restart();
        for (std::int32_t priority : {200, 300})
            device.registerCallbacks(queues, priority);
        connect();
    };

    traffic(a, b, 3);
    traffic(b, a, 2);
    for (Device* restarted : {&b, &a}) {
        SCOPED_TRACE("restart of " + restarted->name);
        restartAndRewire(*restarted);
        refusesWhatItOpened(*restarted);
        traffic(*restarted, restarted == &a ? b : a, 3);
        traffic(restarted == &a ? b : a, *restarted, 3);
    }
    // No negotiation was needed for any of it.
    EXPECT_EQ(packets.size(), negotiation);

    // A message protected with a session that was dropped meanwhile does not store it again.
    const auto held = a.otr->copySessionForToken(kToken);
    a.otr->removeAllCachedSessionsFromMainQueue();
    a.keys->removeSessionKeyForAllTokenFromMainQueue();
    a.otr->serializeSessionIfCached(held, kToken);
    EXPECT_FALSE(a.hasStoredKey(kToken));
}

// A side killed before any save goes on where it stopped: the stored form reserves the send
// numbers ahead, and is written before a message past the reservation leaves, so the restarted
// side sends above every number the other has opened and no negotiation is needed. The writes
// come once per reservation, not once per message.
TEST_F(OTRNegotiationTest, ASideKilledBeforeAnySaveSendsAboveEveryNumberItSent) {
    start(a);
    ASSERT_TRUE(b.otr->isSessionReady(kToken));
    const std::size_t negotiation = packets.size();
    const auto traffic = [&](std::uint64_t messages) {
        for (std::uint64_t i = 0; i < messages; ++i) {
            const Data message{static_cast<std::uint8_t>(i), 0x17};
            std::int32_t error = 0;
            auto sealed = a.protect(message, &error);
            ASSERT_TRUE(sealed) << i;
            ASSERT_EQ(b.open(*sealed, &error), message) << i;
        }
    };
    const std::size_t writesBefore = a.store->writeCount();
    // Past the first reservation and into the second.
    traffic(platform::otr::kOTRSendSequenceReservation + 3);
    EXPECT_EQ(a.store->writeCount() - writesBefore, 2u);

    // Killed: nothing but what was written outright is there; the save timer never fired.
    a.restart();
    for (std::int32_t priority : {200, 300})
        a.registerCallbacks(queues, priority);
    connect();
    traffic(3);
    EXPECT_EQ(packets.size(), negotiation);
}

// The link delivers the reply or the confirm of a finished exchange again: nothing is answered, and
// the session, its record and its stored key stay, also across a restart.
TEST_F(OTRNegotiationTest, ARepeatedReplyOrConfirmKeepsTheSession) {
    start(a);
    ASSERT_EQ(packets.size(), 4u);
    const Packet reply = packets[1], confirm = packets[2];
    ASSERT_EQ(reply.from, "B");
    ASSERT_EQ(confirm.from, "A");
    const auto session = [](Device& device) { return device.otr->copySessionForToken(kToken); };
    const std::map<std::string, platform::otr::SessionRef> sessions = {{"A", session(a)}, {"B", session(b)}};
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "at once");
        if (restarted) {
            dispatcher.advance(kSVXOTRKeyStorageSaveDelay);
            for (Device* device : {&a, &b}) {
                device->restart();
                for (std::int32_t priority : {200, 300})
                    device->registerCallbacks(queues, priority);
            }
            connect();
            // The connections find their restored sessions ready, and nothing is sent.
            start(a);
            start(b);
        }
        platform::CapturedLog log;
        deliver(a, kToken, reply.count, reply.bytes);
        deliver(b, kToken, confirm.count, confirm.bytes);
        dispatcher.runUntilIdle();
        EXPECT_EQ(log.count("OTR negotiation data for svxotr-300-2 repeats the finished exchange, ignore."),
                  2u);
        EXPECT_EQ(packets.size(), 4u);
        for (Device* device : {&a, &b}) {
            EXPECT_TRUE(device->otr->isSessionReady(kToken)) << device->name;
            EXPECT_FALSE(device->otr->isSessionNegotiating(kToken)) << device->name;
            EXPECT_TRUE(device->hasStoredKey(kToken)) << device->name;
            if (!restarted) {
                EXPECT_EQ(session(*device), sessions.at(device->name)) << device->name;
            }
            // Only the one negotiation, and no completion but the first and the restarted start's.
            EXPECT_EQ(device->metrics.size(), 1u) << device->name;
            EXPECT_EQ(device->completions.size(), restarted ? 2u : 1u) << device->name;
        }
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            const Data message{0x10, 0x20};
            std::int32_t error = 0;
            auto sealed = from->protect(message, &error);
            ASSERT_TRUE(sealed);
            EXPECT_EQ(to->open(*sealed, &error), message) << from->name << " to " << to->name;
        }
    }
}

TEST_F(OTRNegotiationTest, StaleRepliesAreIgnoredAndInitiatorPacketsNeverAre) {
    start(a);
    ASSERT_TRUE(a.otr->isSessionReady(kToken));
    // A restart whose packets B answers, but whose answers the wire holds back.
    std::vector<Packet> held;
    wireFor = [&](const Device& from, const Packet& packet) {
        if (from.name != "B")
            return Wire::Deliver;
        held.push_back(packet);
        return Wire::Drop;
    };
    start(a, true);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].count, 2u);
    EXPECT_EQ(a.otr->sessionNegotiationCount(kToken), 2u);

    // A reply to the first negotiation is stale now, whatever it holds.
    platform::CapturedLog log;
    deliver(a, kToken, 1, Data{9, 9, 9});
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains(
        "Receive stale OTR negotiation data 3B for svxotr-300-2, count:(00000001 < 00000002), ignore."));
    EXPECT_TRUE(a.otr->isSessionNegotiating(kToken));
    EXPECT_TRUE(a.hasStoredKey(kToken));

    // The held reply of this negotiation goes through.
    wireFor = nullptr;
    deliver(a, kToken, held[0].count, held[0].bytes);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(a.otr->isSessionReady(kToken));
    EXPECT_TRUE(b.otr->isSessionReady(kToken));

    // A packet from an initiator is processed whatever the local count: B starts with count 1,
    // below A's 2.
    log.clear();
    b.otr->resetAllSessions();
    b.otr->removeAllCachedSessionsFromMainQueue();
    b.keys->removeSessionKeyForAllTokenFromMainQueue();
    start(b);
    EXPECT_FALSE(log.contains("Receive stale"));
    EXPECT_EQ(counts("B").at(counts("B").size() - 2), 0x80000001u);
    EXPECT_TRUE(a.otr->isSessionReady(kToken));
    EXPECT_TRUE(b.otr->isSessionReady(kToken));
}

TEST_F(OTRNegotiationTest, ANegotiationWithoutAnAnswerTimesOutAfter30SecondsOnTheManualClock) {
    wireFor = [](const Device&, const Packet&) { return Wire::Drop; };
    start(a);
    ASSERT_TRUE(a.otr->isSessionNegotiating(kToken));
    EXPECT_EQ(a.otr->sessionStartTimeWithToken(kToken), 100);
    // A start while it runs, even with reset, only says so.
    {
        platform::CapturedLog log;
        start(a, true);
        EXPECT_TRUE(log.contains("OTR negotiation for svxotr-300-2 in progress."));
        EXPECT_EQ(packets.size(), 1u);
    }
    dispatcher.advance(29.9);
    EXPECT_THAT(a.timeouts, IsEmpty());
    dispatcher.advance(0.1);
    EXPECT_THAT(a.timeouts, ElementsAre(kToken));
    EXPECT_THAT(a.metrics, ElementsAre(Metric{"svxotr", 300, 30000, 2}));
    EXPECT_FALSE(a.otr->isSessionNegotiating(kToken));
    EXPECT_EQ(a.otr->sessionStartTimeWithToken(kToken), 0);
    EXPECT_EQ(a.otr->sessionNegotiationCount(kToken), 1u);
    EXPECT_THAT(a.completions, IsEmpty());
    dispatcher.advance(300);
    EXPECT_EQ(a.timeouts.size(), 1u);
}

TEST_F(OTRNegotiationTest, SuspendedNegotiationsWaitForAResume) {
    platform::CapturedLog log;
    // The link is down: the packet is dropped and the token suspended.
    a.link->setDefaultPairedDeviceControlChannel(nullptr);
    start(a);
    EXPECT_TRUE(log.contains("Drop OTR negotiation message for svxotr-300-2, link is not connected."));
    EXPECT_TRUE(a.otr->isSessionSuspended(kToken));
    EXPECT_FALSE(a.otr->isSessionNegotiating(kToken));
    EXPECT_THAT(packets, IsEmpty());

    // No key of the paired device for a service's token: suspended too, nothing sent.
    const std::string serviceToken = std::string(kServiceTopic) + "-200-1";
    (void)b.pairing.removeLocalPairedDevice(kPairedLinkUUID);
    start(b, false, serviceToken);
    EXPECT_TRUE(log.contains("We have no public key for remote device"));
    EXPECT_TRUE(b.otr->isSessionSuspended(serviceToken));

    // Without an own identity the same.
    a.hasIdentities = false;
    start(a, false, serviceToken);
    EXPECT_TRUE(a.otr->isSessionSuspended(serviceToken));
    a.hasIdentities = true;

    // The resume starts every suspended token with reset; it negotiates once the link is up.
    connect();
    b.pairWith(a);
    a.otr->resumeSessionNegotiation();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Resume suspended OTR session negotiation for svxotr-300-2."));
    for (const std::string& token : {std::string(kToken), serviceToken}) {
        EXPECT_TRUE(a.otr->isSessionReady(token)) << token;
        EXPECT_FALSE(a.otr->isSessionSuspended(token)) << token;
        EXPECT_TRUE(b.otr->isSessionReady(token)) << token;
        // B's record was made suspended; the negotiation A started cleared it.
        EXPECT_FALSE(b.otr->isSessionSuspended(token)) << token;
    }
}

// A kill of the peer: its start, stored but never delivered, outlives it, and the start this
// side sent meanwhile is lost with the channel that the peer's restart resets. Started again on
// the new channel, the negotiation is answered by the restarted peer, which does not wait for an
// answer to its own start.
TEST_F(OTRNegotiationTest, AStartLostWithTheChannelGoesAgainAndARestartedPeerAnswersIt) {
    wireFor = [](const Device&, const Packet&) { return Wire::Drop; };
    start(b);
    dispatcher.advance(kSVXOTRKeyStorageSaveDelay);
    b.restart();
    for (std::int32_t priority : {200, 300})
        b.registerCallbacks(queues, priority);
    connect();
    start(a);
    ASSERT_EQ(packets.size(), 2u);

    platform::CapturedLog log;
    a.otr->suspendSessionNegotiationsInProgress();
    EXPECT_TRUE(log.contains("### OTR session negotiation suspended for svxotr-300-2."));
    EXPECT_TRUE(a.otr->isSessionSuspended(kToken));

    wireFor = nullptr;
    connect();
    a.otr->resumeSessionNegotiation();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(a.otr->isSessionReady(kToken));
    EXPECT_TRUE(b.otr->isSessionReady(kToken));
    EXPECT_THAT(a.timeouts, IsEmpty());
    std::int32_t error = 0;
    const Data message{0x42};
    auto sealed = b.protect(message, &error);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(a.open(*sealed, &error), message);
}

TEST_F(OTRNegotiationTest, ACorruptedPacketDropsTheSessionAndNegotiatesAgain) {
    platform::CapturedLog log;
    // B's answer to A's start is damaged on the way.
    bool corrupted = false;
    wireFor = [&](const Device& from, const Packet&) {
        if (from.name == "B" && !corrupted) {
            corrupted = true;
            return Wire::Corrupt;
        }
        return Wire::Deliver;
    };
    start(a);
    EXPECT_TRUE(log.contains("Failed to process OTR negotiation data for svxotr-300-2"));
    EXPECT_FALSE(a.hasStoredKey(kToken));
    EXPECT_EQ(a.otr->copySessionForToken(kToken), nullptr);
    EXPECT_THAT(a.completions, IsEmpty());
    // The restart waits a second; then A starts afresh and both complete.
    dispatcher.advance(0.9);
    EXPECT_EQ(counts("A").size(), 1u);
    dispatcher.advance(0.1);
    EXPECT_EQ(counts("A").at(1), 0x80000002u);
    EXPECT_THAT(a.completions, ElementsAre(kToken));
    // A's new start began a new negotiation; B's, answering since the first, took a second.
    EXPECT_THAT(a.metrics, ElementsAre(Metric{"svxotr", 300, 0, 0}));
    EXPECT_THAT(b.metrics, ElementsAre(Metric{"svxotr", 300, 1000, 0}));
    EXPECT_THAT(b.completions, ElementsAre(kToken));
    EXPECT_TRUE(a.otr->hasMessagableOTRSessionForToken(kToken));
    EXPECT_TRUE(b.otr->hasMessagableOTRSessionForToken(kToken));
}

TEST_F(OTRNegotiationTest, FailuresInARowRestartLaterEachTimeAndThenSuspendTheToken) {
    platform::CapturedLog log;
    wireFor = [](const Device&, const Packet&) { return Wire::Corrupt; };
    start(a);
    dispatcher.advance(600);
    // Each failure waits twice as long as the one before: 1 s, 2 s, 4 s, 8 s; the fifth failure
    // in a row (B's, at 30 s) suspends instead of restarting.
    EXPECT_THAT(startTimes("A"), ElementsAre(0, 2, 6, 14, 30));
    EXPECT_THAT(startTimes("B"), ElementsAre(1, 4, 10, 22));
    EXPECT_TRUE(b.otr->isSessionSuspended(kToken));
    EXPECT_EQ(log.count("failed 5 times in a row, waiting for a resume."), 1u);
    const std::size_t sent = packets.size();
    dispatcher.advance(3600);
    EXPECT_EQ(packets.size(), sent);
    EXPECT_THAT(a.completions, IsEmpty());

    // A resume on a good link gives the token its attempts back, and it completes (A forgot its
    // half-made session, as a switch of the paired device would have it).
    wireFor = nullptr;
    a.otr->removeAllCachedSessionsFromMainQueue();
    a.keys->removeSessionKeyForAllTokenFromMainQueue();
    b.otr->resumeSessionNegotiation();
    dispatcher.runUntilIdle();
    EXPECT_THAT(a.completions, ElementsAre(kToken));
    EXPECT_THAT(b.completions, ElementsAre(kToken));
    EXPECT_FALSE(b.otr->isSessionSuspended(kToken));
}

TEST_F(OTRNegotiationTest, TestCallbacksHearTheOutcome) {
    struct Outcome {
        std::string token;
        std::optional<platform::Error> error;
        double setupTime;
    };
    std::vector<Outcome> outcomes;
    b.otr->setOTRTestBlockFromCompletionBlock(
        [&](const std::string& token, const std::optional<platform::Error>& error, double setupTime) {
            outcomes.push_back({token, error, setupTime});
        },
        kToken);
    dispatcher.runUntilIdle();
    ASSERT_TRUE(b.otr->copyOTRTestBlock(kToken));
    start(a);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].token, kToken);
    EXPECT_FALSE(outcomes[0].error);

    // A packet that arrives when the paired device's key is gone: result 3, and suspended.
    (void)b.pairing.removeLocalPairedDevice(kPairedLinkUUID);
    a.otr->startOTRNegotiationWithDeviceIfNeeded(kSVXDefaultPairedDeviceID, kToken, true, {});
    dispatcher.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(outcomes[1].error);
    EXPECT_EQ(outcomes[1].error->domain(), kSVXOTRErrorDomain);
    EXPECT_EQ(outcomes[1].error->code(), 1);
    EXPECT_EQ(outcomes[1].setupTime, 0);
    EXPECT_TRUE(b.otr->isSessionSuspended(kToken));
}

TEST_F(OTRNegotiationTest, TokensWithoutAClassAreRefused) {
    platform::CapturedLog log;
    for (const char* token : {"svxotr-300-3", "com.orvale.nothing-300-0", "svxotr-300"}) {
        start(a, false, token);
        a.otr->processNegotiationData(Data{1}, kSVXDefaultPairedDeviceID, token, 0x80000001u);
        dispatcher.runUntilIdle();
    }
    EXPECT_EQ(log.count("Invalid data protection class for token svxotr-300-3"), 2u);
    EXPECT_EQ(log.count("Failed to find service for token com.orvale.nothing-300-0"), 2u);
    EXPECT_EQ(log.count("Failed to find service for token svxotr-300"), 2u);
    EXPECT_THAT(packets, IsEmpty());
}

TEST_F(OTRNegotiationTest, AnEmptyPacketWithoutASessionEndsQuietly) {
    platform::CapturedLog log;
    a.otr->processNegotiationData(Data{}, kSVXDefaultPairedDeviceID, kToken, 0x80000001u);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Processing OTR negotiation data 0B for svxotr-300-2, count:80000001."));
    EXPECT_FALSE(log.contains("Empty data response"));
    EXPECT_THAT(packets, IsEmpty());
    EXPECT_EQ(a.otr->sessionNegotiationCount(kToken), 0u);
}

TEST_F(OTRNegotiationTest, TheLinkCarriesPacketsOnItsTransportQueueOnlyWhileItIsUp) {
    std::vector<std::uint32_t> carried;
    a.otr->setupNewSessionInfoWithToken(kToken);
    b.onMessage = [&](const Data& message) {
        const auto negotiation = readOTRNegotiationMessage(message);
        ASSERT_TRUE(negotiation);
        EXPECT_EQ(negotiation->token, kToken);
        EXPECT_TRUE(negotiation->negotiationData.empty());  // an empty packet is carried like any other
        carried.push_back(negotiation->negotiationCount);
    };
    a.link->sendOTRNegotiationMessage(kToken, 7, Data{});
    EXPECT_THAT(carried, IsEmpty());  // returns at once
    dispatcher.runUntilIdle();
    EXPECT_THAT(carried, ElementsAre(7u));
    EXPECT_FALSE(a.otr->isSessionSuspended(kToken));

    platform::CapturedLog log;
    a.link->setDefaultPairedDeviceControlChannel(nullptr);
    a.link->sendOTRNegotiationMessage(kToken, 8, Data{1});
    dispatcher.runUntilIdle();
    EXPECT_THAT(carried, ElementsAre(7u));
    EXPECT_TRUE(log.contains("Drop OTR negotiation message for svxotr-300-2, link is not connected."));
    EXPECT_TRUE(a.otr->isSessionSuspended(kToken));
}

// ----- the local connections over the negotiated sessions -----------------------------------------

// Each device's urgent connection to the other over one socket pair, protecting with that
// device's own OTR controller and encryption helpers; what a connection hands up is taken and
// acknowledged at once.
class OTRConnectionsTest : public OTRNegotiationTest {
  protected:
    struct Receiver : SVXUTunConnectionDelegate {
        void connectionDataReceived(SVXUTunConnection& connection, const Data& data,
                                    const SVXUTunReceivedMessageInfo& info) override {
            received.emplace_back(info.messageID, data);
            connection.sendAckForMessageWithSequenceNumber(info.messageID);
        }
        std::vector<std::pair<std::uint32_t, Data>> received;
    };
    struct End {
        std::shared_ptr<SVXUTunConnection> connection;
        std::shared_ptr<Receiver> receiver;
        std::pair<std::shared_ptr<platform::Queue>, SVXUTunConnection::OpenSocketCompletion> open;
    };

    ~OTRConnectionsTest() override {
        for (End& end : ends)
            end.connection.reset();
        dispatcher.runUntilIdle();
    }

    // The device's connection, enabled: it asks for a socket.
    void make(Device& device, End& end) {
        SVXUTunConnection::Collaborators c;
        c.priorityQueues = [this]() -> SVXDaemonPriorityQueueController& { return queues; };
        c.transportThread = [&device] { return device.link->transportThread(); };
        c.openSocketWithOptions = [&end](const Value::Dict&, std::shared_ptr<platform::Queue> queue,
                                         SVXUTunConnection::OpenSocketCompletion completion) {
            end.open = {std::move(queue), std::move(completion)};
        };
        c.enableOTR = [] { return true; };
        c.otrIsSessionReady = [&device](const std::string& token) {
            return device.otr->isSessionReady(token);
        };
        c.otrHasMessagableSession = [&device](const std::string& token) {
            return device.otr->hasMessagableOTRSessionForToken(token);
        };
        c.otrSetSessionReady = [&device](const std::string& token) { device.otr->setSessionReady(token); };
        c.otrStartNegotiation = [&device](const std::string& token, bool reset,
                                          std::function<void(std::int64_t)> handler) {
            device.otr->startOTRNegotiationWithDeviceIfNeeded(kSVXDefaultPairedDeviceID, token, reset,
                                                              std::move(handler));
        };
        c.otrAddSessionBlock = [&device](std::uint8_t type, std::function<void(const std::string&)> block,
                                         std::int32_t priority) {
            device.otr->addOTRSessionBlock(type, std::move(block), priority);
        };
        c.encryptMessageData = [&device](const Data& data, const std::optional<std::string>& token,
                                         const std::string&, std::int64_t type, std::int32_t priority,
                                         std::int32_t* error) {
            return device.helpers->encryptMessage(data, "", "", "", std::nullopt, token.value_or(""), "",
                                                  &type, priority, error);
        };
        c.decryptMessageData = [&device](const Data& data, const std::optional<std::string>& token,
                                         const std::string&, std::int64_t type, std::int32_t priority,
                                         std::int32_t* error) {
            return device.helpers->decryptMessage(data, "", "", "", std::nullopt, token.value_or(""), "",
                                                  type, priority, error);
        };
        c.dataProtectionClassForTopic = [](const std::string& topic) {
            return topic == kServiceTopic ? 2u : 0u;
        };
        c.topicForStreamID = [](std::uint16_t streamID) -> std::optional<std::string> {
            if (streamID == SVXUTunDeliveryController::hashForString(kServiceTopic))
                return std::string(kServiceTopic);
            return std::nullopt;
        };
        end.receiver = std::make_shared<Receiver>();
        end.connection = std::make_shared<SVXUTunConnection>("UTunDelivery-Urgent", 300, std::nullopt,
                                                             kSVXDefaultPairedDeviceID, nullptr, nullptr, c);
        end.connection->setDelegate(end.receiver);
        onQueue([&] {
            end.connection->setEnableOTR(true);
            end.connection->setEnabled(true);
        });
    }
    // Answers both connections' socket requests with the two ends of one socket pair.
    void link(std::uint64_t capabilityFlags) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        for (int i = 0; i < 2; ++i) {
            auto [queue, completion] = std::move(ends[i].open);
            ASSERT_TRUE(completion);
            // A started daemon has a new instance ID.
            const std::array<std::uint8_t, 16> instance{static_cast<std::uint8_t>(i + 1), ++instances};
            queue->sync([&] {
                completion(std::string("1"), capabilityFlags, instance.data(), 0, fds[i], std::nullopt);
            });
        }
        dispatcher.runUntilIdle();
    }
    void onQueue(const std::function<void()>& work) { queues.queueForPriority(300).sync(work); }
    void send(std::uint32_t messageID, const Data& payload) {
        auto message = std::make_shared<SVXLocalDeliveryMessage>();
        message->setTopic(kServiceTopic);
        message->setCommand(242);
        message->setPriority(300);
        message->setMessageID(messageID);
        message->setDataProtectionClass(2);
        message->setPayload(payload);
        message->setToDeviceID("device-1");
        message->setCompletionBlock([this, messageID](std::int64_t code, const std::string&) {
            completions.emplace_back(messageID, code);
        });
        onQueue([&] { ends[0].connection->sendMessage(message); });
        dispatcher.runUntilIdle();
    }

    End ends[2];
    std::uint8_t instances = 0;
    std::vector<std::pair<std::uint32_t, std::int64_t>> completions;
};

// B restarts having lost its session while A's still holds it: the message A protects with it
// cannot be opened, B negotiates anew, and A sends the message again under the new session. B's
// client has it once, and A hears it acknowledged once. Both session forms, with B keeping no
// session or only an older one (which it restarts).
TEST_F(OTRConnectionsTest, AMessageTheRestartedReceiverCannotOpenReachesItOnceUnderTheNewSession) {
    const std::string perTopicToken = std::string(kServiceTopic) + "-300-0";
    const struct {
        std::uint64_t capabilityFlags;
        std::string token;
        bool keepsOlderSession;
    } cases[] = {
        {SVXUTunConnection::kCapabilitySharedOTRSession, kToken, false},
        {0, perTopicToken, false},
        {SVXUTunConnection::kCapabilitySharedOTRSession, kToken, true},
        {0, perTopicToken, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token + (c.keepsOlderSession ? " older session" : " no session"));
        make(a, ends[0]);
        make(b, ends[1]);
        link(c.capabilityFlags);
        send(1, Data(24, 1));
        ASSERT_EQ(ends[1].receiver->received.size(), 1u);
        const auto older = b.keys->sessionKeyForToken(c.token);
        if (c.keepsOlderSession) {
            start(a, true, c.token);
            send(3, Data(24, 3));
        }

        ends[1].connection.reset();
        b.keys->removeSessionKeyForAllTokenFromMainQueue();
        if (c.keepsOlderSession)
            b.keys->storeSessionKey(older, c.token);
        dispatcher.advance(kSVXOTRKeyStorageSaveDelay);
        b.restart();
        connect();
        make(b, ends[1]);
        link(c.capabilityFlags);
        ASSERT_TRUE(a.otr->isSessionReady(c.token));

        platform::CapturedLog log;
        completions.clear();
        const Data payload(40, 0x2b);
        send(2, payload);
        EXPECT_TRUE(log.contains("Set OTR error map for " + c.token + "."));
        EXPECT_TRUE(b.otr->isSessionReady(c.token));
        EXPECT_THAT(ends[1].receiver->received, ElementsAre(std::pair<std::uint32_t, Data>(2, payload)));
        EXPECT_THAT(completions, ElementsAre(std::pair<std::uint32_t, std::int64_t>(2, 0)));
        EXPECT_TRUE(ends[0].connection->sendingMessages().empty());

        for (End& end : ends)
            end.connection.reset();
        dispatcher.runUntilIdle();
    }
}

// ----- records and callbacks, on one controller ---------------------------------------------------

class OTRControllerRecordsTest : public OTRNegotiationTest {
  protected:
    SVXOTRController& otr() { return *a.otr; }
};

TEST_F(OTRControllerRecordsTest, CountsStartAtOneAndWrapBelowTheInitiatorBit) {
    otr().setupNewSessionInfoWithToken(kToken);
    otr().setSessionNegotiationStart(kToken);
    EXPECT_EQ(otr().sessionNegotiationCount(kToken), 1u);
    EXPECT_TRUE(otr().isSessionNegotiating(kToken));
    // A running negotiation does not start again.
    otr().setSessionNegotiationStart(kToken);
    EXPECT_EQ(otr().sessionNegotiationCount(kToken), 1u);

    // Suspended: keeps its count across a new record.
    otr().suspendSessionNegotiation(kToken);
    otr().setupNewSessionInfoWithToken(kToken);
    EXPECT_TRUE(otr().isSessionSuspended(kToken));
    EXPECT_EQ(otr().sessionNegotiationCount(kToken), 1u);

    const std::string wrapping = "svxotr-100-0";
    otr().setSessionReady(wrapping);  // no record: a ready one
    EXPECT_TRUE(otr().isSessionReady(wrapping));
    for (int i = 0; i < 2; ++i) {
        otr().setSessionNegotiationStart(wrapping);
        otr().setSessionNegotiationComplete(wrapping);
    }
    EXPECT_EQ(otr().sessionNegotiationCount(wrapping), 2u);

    // Records without a token answer false or 0; operations on them do nothing.
    otr().setSessionNegotiationStart("svxotr-200-0");
    EXPECT_FALSE(otr().isSessionNegotiating("svxotr-200-0"));
    EXPECT_EQ(otr().sessionStartTimeWithToken("svxotr-200-0"), 0);
}

TEST_F(OTRControllerRecordsTest, CompletionRunsTheCallbackOnlyForARecordThatWasNotReady) {
    platform::CapturedLog log;
    otr().setSessionReady(kToken);
    otr().setSessionNegotiationStart(kToken);  // disables the ready session
    EXPECT_FALSE(otr().isSessionReady(kToken));
    otr().setSessionReady(kToken);  // negotiating: unchanged
    EXPECT_FALSE(otr().isSessionReady(kToken));
    otr().setSessionNegotiationComplete(kToken);
    EXPECT_THAT(a.completions, IsEmpty());  // later, on the priority queue
    dispatcher.runUntilIdle();
    EXPECT_THAT(a.completions, ElementsAre(kToken));
    ASSERT_TRUE(otr().isSessionReady(kToken));  // the callback made it ready
    otr().setSessionNegotiationComplete(kToken);
    dispatcher.runUntilIdle();
    EXPECT_EQ(a.completions.size(), 1u);

    // A second callback replaces the first; a priority without one only warns.
    std::vector<std::string> second;
    otr().addOTRSessionBlock(
        kSVXOTRSessionBlockTypeCompletion, [&](const std::string& token) { second.push_back(token); }, 300);
    otr().addOTRSessionBlock(
        7, [](const std::string&) {}, 300);
    EXPECT_TRUE(log.contains("addOTRSessionBlock: invalid sessionBlock type 7."));
    otr().performOTRSessionBlock(kSVXOTRSessionBlockTypeCompletion, kToken);
    otr().performOTRSessionBlock(kSVXOTRSessionBlockTypeCompletion, "svxotr-100-2");
    dispatcher.runUntilIdle();
    EXPECT_THAT(second, ElementsAre(kToken));
    EXPECT_EQ(a.completions.size(), 1u);
    EXPECT_TRUE(
        log.contains("performOTRSessionBlock found no block for svxotr-100-2 (blockType:1, Priority:100)."));
    // A callback registered for a priority with no queue finds the block and still runs nothing.
    otr().addOTRSessionBlock(
        kSVXOTRSessionBlockTypeCompletion, [&](const std::string&) { second.push_back("?"); }, 5);
    otr().performOTRSessionBlock(kSVXOTRSessionBlockTypeCompletion, "svxotr-5-2");
    dispatcher.runUntilIdle();
    EXPECT_TRUE(
        log.contains("performOTRSessionBlock found no block for svxotr-5-2 due to invalid priority."));
    EXPECT_THAT(second, ElementsAre(kToken));
}

TEST_F(OTRControllerRecordsTest, ResumeStartsOnlySuspendedRecordsThatAreNeitherNegotiatingNorReady) {
    platform::CapturedLog log;
    const std::string idle = "svxotr-300-0", negotiating = "svxotr-200-0", ready = "svxotr-100-0";
    for (const auto& token : {idle, negotiating, ready}) {
        otr().setupNewSessionInfoWithToken(token);
        otr().suspendSessionNegotiation(token);
    }
    otr().setSessionNegotiationStart(negotiating);
    otr().setSessionReady(ready);
    otr().resumeSessionNegotiation();
    EXPECT_EQ(log.count("Resume suspended OTR session negotiation for"), 1u);
    EXPECT_TRUE(log.contains("Resume suspended OTR session negotiation for svxotr-300-0."));
    // Suspended until its start clears it.
    EXPECT_TRUE(otr().isSessionSuspended(idle));
    dispatcher.runUntilIdle();
    EXPECT_FALSE(otr().isSessionSuspended(idle));
    EXPECT_TRUE(otr().isSessionReady(idle));
}

TEST_F(OTRControllerRecordsTest, AResetDropsTheRecordsButLeavesTheSessions) {
    start(a);
    ASSERT_TRUE(otr().isSessionReady(kToken));
    otr().resetAllSessions();
    EXPECT_FALSE(otr().isSessionReady(kToken));
    EXPECT_EQ(otr().sessionNegotiationCount(kToken), 0u);
    EXPECT_NE(otr().copySessionForToken(kToken), nullptr);
    EXPECT_TRUE(otr().hasMessagableOTRSessionForToken(kToken));
}

TEST_F(OTRControllerRecordsTest, ThePairedDevicesIdentityOfAClassUsesThatClassesKey) {
    // Only the class D key is known: classes 2 and above find it, A and C find none.
    (void)a.pairing.removeLocalPairedDevice(kPairedLinkUUID);
    Value::Dict properties;
    Data bytes;
    auto publicIdentity = platform::obrelle::copyPublicIdentity(*b.identities[2]);
    ASSERT_TRUE(platform::obrelle::appendPublicSerialization(*publicIdentity.value(), bytes).ok());
    properties[SVXDevicePropertyEncryptionKey] = Value(bytes);
    a.pairWithKeys("B-ID", properties);
    EXPECT_NE(otr().copyPairedDevicePublicIdentityWithDataProtectionClass(2), nullptr);
    EXPECT_NE(otr().copyPairedDevicePublicIdentityWithDataProtectionClass(7), nullptr);
    platform::CapturedLog log;
    EXPECT_EQ(otr().copyPairedDevicePublicIdentityWithDataProtectionClass(1), nullptr);
    EXPECT_TRUE(log.contains("failed to get public key for data protection class A"));
    EXPECT_EQ(otr().copyPairedDevicePublicIdentityWithDataProtectionClass(0), nullptr);

    // Bytes that are no public identity make none, with the failure logged.
    properties[SVXDevicePropertyEncryptionKey] = Value(Data{1, 2, 3});
    a.pairWithKeys("B-ID", properties);
    EXPECT_EQ(otr().copyPairedDevicePublicIdentityWithDataProtectionClass(2), nullptr);
    EXPECT_TRUE(log.contains("Failed creating public identity from data"));
}

}  // namespace
}  // namespace svx
