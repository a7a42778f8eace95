#include "daemon/messaging/incoming_local_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/incoming_message.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/received_message_history.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/messaging/stored_incoming_replay.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/fornask/sync_fault_injector.h"
#include "platform/gzip.h"
#include "platform/incoming_files.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/power_assertion.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_local_object.h"
#include "platform/system_monitor.h"
#include "protocol/daemon_protocol.h"

namespace svx {
namespace {

using platform::Value;
using Dict = Value::Dict;
using Data = Value::Data;
using Received = SVXDaemonIncomingLocalMessages::Received;

constexpr const char* kClassCTopic = "com.orvale.local.classc";
constexpr const char* kClassDTopic = "com.orvale.local.classd";
constexpr const char* kProtectedTopic = "com.orvale.local.protected";
constexpr const char* kSubTopic = "com.orvale.local.sub";
constexpr const char* kSuperTopic = "com.orvale.local.super";
constexpr const char* kDeviceID = "3F1C2B7A-0000-4000-8000-00000000D001";
constexpr const char* kHzqUUID = "8A7B6C5D-0000-4000-8000-0000000B7001";
// The stand-in class A envelope: the opened bytes after this marker.
const Data kSealMarker{0xA0, 0xC0};

// Class 0 (C) or 2 (D).
std::shared_ptr<SVXDService> makeService(const std::string& topic, std::uint32_t dataProtectionClass,
                                         bool classAProtected = false, const char* superService = nullptr) {
    Dict properties{{SVXServicePropertyIdentifier, Value("service." + topic)},
                    {SVXServicePropertyPushTopic, Value(topic)},
                    {SVXServicePropertyDataProtectionClass, Value(dataProtectionClass == 2 ? "D" : "C")}};
    if (classAProtected)
        properties[SVXServicePropertyClassAProtectedTraffic] = Value(true);
    if (superService)
        properties[SVXServicePropertySuperService] = Value(superService);
    return SVXDService::create(properties);
}

class IncomingLocalMessagesTest : public ::testing::Test {
  protected:
    IncomingLocalMessagesTest() {
        services[kClassCTopic] = makeService(kClassCTopic, 0);
        services[kClassDTopic] = makeService(kClassDTopic, 2);
        services[kProtectedTopic] = makeService(kProtectedTopic, 0, true);
        services[kSubTopic] = makeService(kSubTopic, 2, false, kSuperTopic);
        platform::Queue::main().sync([this] {
            deliveryController.setDeviceUniqueIDToHzqUUID({{kDeviceID, kHzqUUID}});
        });
        makeRoad();
    }
    ~IncomingLocalMessagesTest() override { monitor.setUnderFirstDataProtectionLockForTesting(false); }

    // A new road over a new store map on the same files, as after a restart of the daemon.
    void restart() {
        replay.reset();
        road.reset();
        stores = std::make_unique<SVXDMessageStoreMap>(SVXDMessageStoreMap::Collaborators{
            .supportsWendry = [] { return true; }, .systemMonitor = &monitor});
        makeRoad();
    }

    void makeRoad() {
        auto c = SVXDaemonIncomingLocalMessages::sharedCollaborators(queues, *stores);
        // What Linux cannot give a test: the service registry, the accounts' identifiers, the
        // paired device's keys, the daemon's GUID history and its client broadcast.
        c.serviceWithPushTopic = [this](std::string_view topic) -> std::shared_ptr<SVXDService> {
            const auto found = services.find(std::string(topic));
            return found == services.end() ? nullptr : found->second;
        };
        c.noteIncomingLocalMessage = [this](const std::string& topic) { powerEvents.push_back(topic); };
        c.receivingIdentifier = [](const auto&) { return std::optional<std::string>("tel:+15550100"); };
        c.sendingIdentifier = [](const auto&, const std::string&, std::int64_t) {
            return std::optional<std::string>("device:paired");
        };
        c.ownLocalIdentifier = [](const auto&) { return std::optional<std::string>("tel:+15550100"); };
        c.pairedDeviceUniqueID = [] { return std::optional<std::string>(kDeviceID); };
        c.pairedDevicePushToken = [] { return std::optional<Data>(Data{1, 2, 3}); };
        c.areDataProtectionKeysAvailable = [this](const std::string&, std::uint32_t, const std::string&) {
            return classAKeysAvailable;
        };
        c.hasCurrentDeviceClassAKey = [] { return true; };
        c.decryptLocalDeliveryPayload = [](const Data& envelope, const std::string&, const std::string&,
                                           std::int32_t* error) -> std::optional<Data> {
            if (envelope.size() < 2 ||
                !std::equal(kSealMarker.begin(), kSealMarker.end(), envelope.begin())) {
                *error = 200;
                return std::nullopt;
            }
            return Data(envelope.begin() + 2, envelope.end());
        };
        c.checkIfDupeAndNoteGuid = [this](const std::optional<std::string>& guid, const std::string&) {
            return guid && !seenGUIDs.insert(*guid).second;
        };
        c.takenByClientsEarlier = [this](const std::string& guid) { return takenEarlier.contains(guid); };
        if (holdNotes) {
            c.noteTakenByClients = [this](const std::string& guid, const std::string&,
                                          std::function<void()> written) {
                heldNotes.emplace_back(guid, std::move(written));
            };
            c.forgetTakenByClients = [this](const std::string& guid) { forgottenNotes.push_back(guid); };
        }
        c.sendThroughPhoneNumberAccount = [this](const auto&, platform::SVXSendParameters parameters) {
            proxiedSends.push_back(std::move(parameters));
        };
        c.copyPeerWithID = [this](const std::string& id) { return deliveryController.copyPeerWithID(id); };
        c.enqueueBroadcast = [this](SVXIncomingMessageBroadcastBlock block,
                                    SVXDIncomingLocalBroadcast broadcast) {
            broadcastQueues.push_back(queueName());
            blocks[broadcast.record->broadcastID()] = std::move(block);
            if (broadcast.record->broadcastNeedsClientAck())
                waitingForClients.push_back(broadcast.record);
            broadcasts.push_back(std::move(broadcast));
        };
        // The daemon's queue of records that wait for a client's acknowledgement.
        c.redirectQueuedAcknowledgement = [this](const std::string& messageUUID, const std::string&,
                                                 std::int64_t, std::uint32_t sequenceNumber,
                                                 const std::string& deviceID) {
            for (const auto& record : waitingForClients)
                if (record->messageUUID() == messageUUID) {
                    record->setMessageSequenceNumber(sequenceNumber);
                    record->setMessageSenderID(deviceID);
                    return true;
                }
            return false;
        };
        road = std::make_unique<SVXDaemonIncomingLocalMessages>(std::move(c));
        auto r = SVXDaemonStoredIncomingReplay::collaboratorsFor(*road);
        r.processIncomingRemoteMessage = [this](const Dict& message, const std::optional<std::string>&,
                                                const std::string&, const std::optional<std::string>& guid) {
            replayedRemote.emplace_back(message, guid.value_or(""));
        };
        replay = std::make_unique<SVXDaemonStoredIncomingReplay>(std::move(r));
    }

    // Writes a push message into the class D store as the push intake does.
    void storeRemote(const Dict& message) {
        stores->getOrCreateMessageStoreForDataProtectionClass(2)->storeIncomingMessage(
            message, kClassDTopic, "token:from", false, [](const std::string&, bool, bool) {});
    }

    std::string queueName() {
        for (std::int64_t priority : {100, 200, 300})
            if (queues.queueForPriority(priority).isCurrent())
                return std::to_string(priority);
        return platform::Queue::main().isCurrent() ? "main" : "other";
    }

    static Received received(const std::string& topic, std::int64_t command, std::int64_t sequenceNumber,
                             const std::string& messageUUID, std::int32_t priority = 200) {
        Received r;
        r.topic = topic;
        r.command = command;
        r.deviceID = kDeviceID;
        r.btUUID = kHzqUUID;
        r.messageID = sequenceNumber;
        r.messageUUID = messageUUID;
        r.peerResponseIdentifier = "peer-response-" + messageUUID;
        r.priority = priority;
        return r;
    }

    std::vector<std::uint32_t> acks(std::int64_t priority = 200) {
        const auto peer = deliveryController.copyPeerWithID(kDeviceID);
        return peer ? peer->copyConnectionForPriority(priority)->sentAckSequenceNumbers()
                    : std::vector<std::uint32_t>{};
    }

    // The stored local messages as a new store map reads them from the files.
    std::vector<std::shared_ptr<SVXDIncomingMessage>> storedLocalMessages() {
        SVXDMessageStoreMap reread({.supportsWendry = [] { return true; }, .systemMonitor = &monitor});
        return SVXDMessageStore::incomingMessagesUpToLimit(reread, 100, 1);
    }

    platform::ManualDispatcher dispatcher;
    testing::MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    SVXDaemonPriorityQueueController queues;
    std::unique_ptr<SVXDMessageStoreMap> stores = std::make_unique<SVXDMessageStoreMap>(
        SVXDMessageStoreMap::Collaborators{.supportsWendry = [] { return true; }, .systemMonitor = &monitor});
    SVXUTunDeliveryController deliveryController{&queues};
    std::map<std::string, std::shared_ptr<SVXDService>> services;
    std::set<std::string> seenGUIDs;
    std::set<std::string> takenEarlier;  // what clients took before the daemon last started
    // When set (before makeRoad()), the notes of what clients took wait here, unwritten, until the
    // test runs what each calls once written; the notes dropped again are listed.
    bool holdNotes = false;
    std::vector<std::pair<std::string, std::function<void()>>> heldNotes;
    std::vector<std::string> forgottenNotes;
    bool classAKeysAvailable = true;
    std::vector<std::string> powerEvents;
    std::vector<SVXDIncomingLocalBroadcast> broadcasts;
    std::vector<std::shared_ptr<SVXIncomingMessageBroadcast>> waitingForClients;
    // Each broadcast's block by broadcast ID, for the daemon's queue to hand to a client or give up.
    std::map<std::int64_t, SVXIncomingMessageBroadcastBlock> blocks;
    daemontest::RecordingClient client;
    std::vector<std::string> broadcastQueues;
    std::vector<platform::SVXSendParameters> proxiedSends;
    std::unique_ptr<SVXDaemonIncomingLocalMessages> road;
    std::unique_ptr<SVXDaemonStoredIncomingReplay> replay;
    std::vector<std::pair<Dict, std::string>> replayedRemote;
};

// Each command reaches the clients through its callback, or not at all; only the commands a client
// must acknowledge keep their record for the acknowledgement, and nothing is acknowledged to the
// paired device before a client does.
TEST_F(IncomingLocalMessagesTest, CommandsAreBroadcastByTheirTable) {
    struct Case {
        std::int64_t command;
        const char* selector;  // none: no broadcast
        bool needsClientAck;
        std::uint32_t capability;
    };
    const Case cases[] = {
        {101, "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:", false,
         kSVXListenerCapConsumesLaunchOnDemandIncomingMessages},
        {103, nullptr, false, 0},
        {140, "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:", false,
         kSVXListenerCapConsumesLaunchOnDemandIncomingData},
        {142, nullptr, false, 0},
        {227, "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:", true,
         kSVXListenerCapConsumesLaunchOnDemandIncomingMessages},
        {242, "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:", true,
         kSVXListenerCapConsumesLaunchOnDemandIncomingData},
        {243, "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:", true,
         kSVXListenerCapConsumesLaunchOnDemandIncomingProtobuf},
        {244, "messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:", true,
         kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates},
    };
    const Dict inner{{"p", Value("hello")}};
    const Dict messageMap{{"dd", Value(*platform::ZqwEncodeDictionary(inner))},
                          {"U", Value("6D0E7A52-1C3B-4F5A-9E21-0B4C8D7E6F10")}};
    std::int64_t sequence = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        platform::CapturedLog log;
        broadcasts.clear();
        const auto r = received(kClassDTopic, c.command, ++sequence, "uuid-" + std::to_string(c.command));
        if (c.command == 244)
            road->receivedAppLevelAck(r);
        else if (c.command == 243)
            road->protobufReceived(SVXProtobuf(Data{1, 2}, 7), r);
        else if (c.command == 242 || c.command == 140)
            road->dataReceived(Data{9, 9}, r);
        else
            road->messageReceived(*platform::ZqwEncodeDictionary(messageMap), r);
        dispatcher.runUntilIdle();

        if (!c.selector) {
            EXPECT_TRUE(broadcasts.empty());
            EXPECT_TRUE(
                log.contains("Unknown incoming local message type received, " + std::to_string(c.command)));
            continue;
        }
        ASSERT_EQ(broadcasts.size(), 1u);
        const auto& b = broadcasts.front();
        EXPECT_EQ(b.selector, c.selector);
        EXPECT_EQ(b.record->broadcastNeedsClientAck(), c.needsClientAck);
        EXPECT_EQ(b.capabilities, c.capability);
        EXPECT_EQ(b.record->messageSequenceNumber(), static_cast<std::uint32_t>(sequence));
        EXPECT_EQ(b.record->messageSenderID(), std::optional<std::string>(kDeviceID));
        EXPECT_EQ(b.command, c.command == 244 ? std::nullopt : std::optional<std::int64_t>(c.command));
        const Dict& context = *b.arguments.back().asDict();
        EXPECT_EQ(context.at(SVXMessageContextOriginalCommandKey), Value(c.command));
        EXPECT_EQ(context.at(SVXMessageContextToIDKey), Value("tel:+15550100"));
        EXPECT_FALSE(context.count(SVXMessageContextStorageGuidKey));
        if (c.command == 244) {
            EXPECT_EQ(b.arguments.front(), Value("peer-response-uuid-244"));
        } else if (c.command == 101) {
            const Dict& payload = *b.arguments[2].asDict();
            EXPECT_EQ(payload.at("p"), Value("hello"));
            EXPECT_EQ(payload.at("t"), Value(Data{1, 2, 3}));
            EXPECT_EQ(payload.at("U").size(), 16u);
            EXPECT_FALSE(log.contains("hello"));  // the content stays out of the log
        }
    }
    EXPECT_TRUE(acks().empty());
}

// A message of a sub-service reaches the super-service's clients and keeps its own topic in the
// context; a repeated message UUID is dropped before anything else happens.
TEST_F(IncomingLocalMessagesTest, SubServicesBroadcastOnTheirSuperServiceAndDuplicatesAreDropped) {
    road->dataReceived(Data{1}, received(kSubTopic, 242, 1, "uuid-1"));
    road->dataReceived(Data{1}, received(kSubTopic, 242, 2, "uuid-1"));
    dispatcher.runUntilIdle();
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].topic, kSuperTopic);
    EXPECT_EQ(broadcasts[0].arguments[2], Value(kSuperTopic));
    EXPECT_EQ(broadcasts[0].arguments.back()[SVXMessageContextServiceIdentifierKey], Value(kSubTopic));
    EXPECT_EQ(broadcastQueues, std::vector<std::string>{"200"});
    EXPECT_TRUE(acks().empty());
}

// A file transfer that comes again (its sender did not hear the acknowledgement) brings its file
// again: a duplicate's file is removed at once and the first copy's stays for the clients. What
// a duplicate names outside the incoming files folder is left alone.
TEST_F(IncomingLocalMessagesTest, TheFileOfADuplicateTransferIsRemovedAtOnce) {
    const auto folder = platform::incomingFilePath();
    std::filesystem::create_directories(folder);
    const auto file = [](const std::filesystem::path& path) {
        std::ofstream(path) << "contents";
        return path;
    };
    const auto first = file(folder / "transfer-first");
    const auto again = file(folder / "transfer-again");
    const auto outside = file(folder.parent_path() / "transfer-outside");
    std::int64_t sequence = 0;
    for (const auto& path : {first, again, folder / ".." / "transfer-outside"}) {
        road->messageReceived(*platform::ZqwEncodeDictionary(
                                  Dict{{platform::SVXMessageResourceTransferURLKey, Value(path.string())}}),
                              received(kClassDTopic, 227, ++sequence, "uuid-file"));
        dispatcher.runUntilIdle();
    }
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(again));
    EXPECT_TRUE(std::filesystem::exists(outside));
}

// A sender that did not hear the acknowledgement of a message (it was killed, or the link broke)
// offers it again; the copy is not broadcast again, and what the clients acknowledge goes to it: at
// once when they took the message already, when they do otherwise. A copy whose first broadcast
// reached no client is not acknowledged, and commands the link acknowledged on arrival are not
// acknowledged again.
TEST_F(IncomingLocalMessagesTest, ACopySentAgainIsAcknowledgedForWhatTheClientsTookOrWillTake) {
    enum class First {
        WaitsForAClient,
        TakenAndAcknowledged,
        TakenNotAcknowledged,
        GivenUp,
        TakenBeforeARestart
    };
    struct Case {
        const char* name;
        std::int64_t command;
        First first;  // what became of the first copy's broadcast before the copy came
        std::vector<std::uint32_t> acks;
        std::uint32_t recordAcknowledges;
    };
    const Case cases[] = {
        {"data the clients took", 242, First::TakenAndAcknowledged, {2}, 1},
        {"data a client still has to acknowledge", 242, First::TakenNotAcknowledged, {}, 2},
        {"data still waiting for a client", 242, First::WaitsForAClient, {}, 2},
        {"a message the clients took", 227, First::TakenAndAcknowledged, {2}, 1},
        {"a protobuf a client still has to acknowledge", 243, First::TakenNotAcknowledged, {}, 2},
        {"a text the link acknowledged on arrival", 140, First::TakenAndAcknowledged, {}, 1},
        // The daemon's queue gave the first copy up with no client (a drop, or a time-out): it left
        // the queue, but nobody has the message.
        {"data given up with no client", 242, First::GivenUp, {}, 1},
        {"a message given up with no client", 227, First::GivenUp, {}, 1},
        // The daemon was killed after its clients took the message, before the acknowledgement left.
        {"data the clients took before a restart", 242, First::TakenBeforeARestart, {2}, 0},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broadcasts.clear();
        waitingForClients.clear();
        const std::string uuid = "uuid-again-" + std::to_string(++round);
        const auto deliver = [&](std::int64_t sequence) {
            const auto r = received(kClassDTopic, c.command, sequence, uuid, 300);
            if (c.command == 243)
                road->protobufReceived(SVXProtobuf(Data{1, 2}, 7), r);
            else if (c.command == 227)
                road->messageReceived(*platform::ZqwEncodeDictionary(Dict{{"k", Value("v")}}), r);
            else
                road->dataReceived(Data{9}, r);
        };
        const auto before = acks(300);
        const bool earlierRun = c.first == First::TakenBeforeARestart;
        if (earlierRun) {
            seenGUIDs.insert(uuid);
            takenEarlier.insert(uuid);
        } else {
            deliver(1);
            dispatcher.runUntilIdle();
            ASSERT_EQ(broadcasts.size(), 1u);
            const auto& block = blocks.at(broadcasts[0].record->broadcastID());
            if (c.first == First::TakenAndAcknowledged || c.first == First::TakenNotAcknowledged)
                block(client.broadcaster());
            if (c.first == First::GivenUp)
                block(platform::qlm::BroadcastProxy());
            if (c.first == First::TakenAndAcknowledged || c.first == First::GivenUp)
                waitingForClients.clear();  // the record left the daemon's queue
        }
        deliver(2);
        dispatcher.runUntilIdle();
        ASSERT_EQ(broadcasts.size(), earlierRun ? 0u : 1u);
        const auto after = acks(300);
        EXPECT_EQ(std::vector<std::uint32_t>(after.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                             after.end()),
                  c.acks);
        if (!earlierRun) {
            EXPECT_EQ(broadcasts[0].record->messageSequenceNumber(), c.recordAcknowledges);
        }
    }
}

// A message the clients took is kept as taken in the message database, where a daemon started
// again on the same files reads it; one no client took, and an acknowledgement (it names another
// message), are not.
TEST_F(IncomingLocalMessagesTest, WhatTheClientsTookIsKeptAsTakenPastARestart) {
    struct Ignoring : platform::qlm::InvocationTarget {
        void performInvocation(const platform::qlm::Invocation&) override {}
    };
    auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
    ASSERT_TRUE(pair);
    for (const auto& end : {pair->first, pair->second}) {
        end->setEventHandler([](const platform::qlm::Event&) {});
        end->resume();
    }
    const auto client =
        platform::qlm::LocalObject::create(pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(),
                                           std::make_shared<Ignoring>(), platform::Queue::main());
    const platform::qlm::RemoteObjectBroadcaster broadcaster;
    const auto overClients = [&](bool connected) {
        return broadcaster.broadcastProxyForTargets(
            connected ? std::vector{client->remoteObject()}
                      : std::vector<std::shared_ptr<platform::qlm::RemoteObject>>{},
            std::nullopt, SVXDaemonListenerProtocol());
    };

    road->dataReceived(Data{9}, received(kClassDTopic, 242, 1, "uuid-taken", 300));
    road->messageReceived(*platform::ZqwEncodeDictionary(Dict{{"k", Value("v")}}),
                          received(kClassDTopic, 227, 2, "uuid-nobody-took", 300));
    road->receivedAppLevelAck(received(kClassDTopic, 244, 3, "uuid-acknowledging", 300));
    dispatcher.runUntilIdle();
    ASSERT_EQ(broadcasts.size(), 3u);
    blocks.at(broadcasts[0].record->broadcastID())(overClients(true));
    blocks.at(broadcasts[1].record->broadcastID())(overClients(false));
    blocks.at(broadcasts[2].record->broadcastID())(overClients(true));
    dispatcher.runUntilIdle();  // the notes are queued

    restart();
    SVXDatabaseSaveAndTeardown(kSVXDataProtectionClassD);
    SVXDatabaseForgetSharedRecordStoresForTesting();
    EXPECT_THAT(SVXReceivedMessageHistoryCopyRecent(platform::Clock::now().secondsSinceReferenceDate),
                ::testing::ElementsAre(SVXReceivedMessageID{"uuid-taken", true}));
    pair->first->cancel();
}

// A client sees a message only once the note that clients took it is written, so that a kill right
// after a client saw it finds the note; a message whose clients were gone by then has its note
// dropped again.
TEST_F(IncomingLocalMessagesTest, AClientSeesAMessageOnlyOnceItsNoteIsWritten) {
    holdNotes = true;
    restart();
    struct Recording : platform::qlm::InvocationTarget {
        std::vector<std::string> selectors;
        void performInvocation(const platform::qlm::Invocation& invocation) override {
            selectors.push_back(invocation.selector());
        }
    };
    auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
    ASSERT_TRUE(pair);
    const auto recording = std::make_shared<Recording>();
    // Broadcasts go out over `client`'s remote object and arrive at `listener`.
    const auto listener = platform::qlm::LocalObject::create(
        pair->first, SVXDaemonListenerProtocol(), SVXDaemonProtocol(), recording, platform::Queue::main());
    const auto client = platform::qlm::LocalObject::create(
        pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(), recording, platform::Queue::main());
    pair->first->setEventHandler([listener](const platform::qlm::Event& event) {
        if (const auto* message = std::get_if<platform::qlm::Message>(&event))
            listener->receiveMessage(*message);
    });
    pair->second->setEventHandler([](const platform::qlm::Event&) {});
    for (const auto& end : {pair->first, pair->second})
        end->resume();
    const platform::qlm::RemoteObjectBroadcaster broadcaster;
    const auto proxy = broadcaster.broadcastProxyForTargets({client->remoteObject()}, std::nullopt,
                                                            SVXDaemonListenerProtocol());

    road->dataReceived(Data{9}, received(kClassDTopic, 242, 1, "uuid-first", 300));
    road->dataReceived(Data{8}, received(kClassDTopic, 242, 2, "uuid-second", 300));
    dispatcher.runUntilIdle();
    ASSERT_EQ(broadcasts.size(), 2u);
    for (const auto& broadcast : broadcasts)
        blocks.at(broadcast.record->broadcastID())(proxy);
    dispatcher.runUntilIdle();
    ASSERT_EQ(heldNotes.size(), 2u);
    EXPECT_EQ(heldNotes[0].first, "uuid-first");
    EXPECT_TRUE(recording->selectors.empty()) << recording->selectors.front();

    heldNotes[0].second();
    dispatcher.runUntilIdle();
    ASSERT_EQ(recording->selectors.size(), 1u);
    const std::string dataSelector = recording->selectors[0];

    // The client goes before the second note is written: nobody took that message.
    pair->first->cancel();
    dispatcher.runUntilIdle();
    heldNotes[1].second();
    dispatcher.runUntilIdle();
    EXPECT_EQ(forgottenNotes, std::vector<std::string>{"uuid-second"});
    EXPECT_EQ(recording->selectors, std::vector<std::string>{dataSelector});
    heldNotes.clear();
    pair->second->cancel();
    dispatcher.runUntilIdle();
}

// Broadcasts that start within 2 s of each other share one assertion, named after the first one's
// service, released 2 s after the later one.
TEST_F(IncomingLocalMessagesTest, BroadcastsShareOnePowerAssertion) {
    road->dataReceived(Data{1}, received(kClassDTopic, 242, 1, "uuid-1"));
    dispatcher.runUntilIdle();
    const auto first = road->powerAssertion();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "SVX-receive-service." + std::string(kClassDTopic));
    EXPECT_EQ(first->timeout(), 120.0);
    dispatcher.advance(1.0);
    road->dataReceived(Data{1}, received(kSubTopic, 242, 2, "uuid-2"));
    dispatcher.runUntilIdle();
    EXPECT_EQ(road->powerAssertion(), first);
    dispatcher.advance(1.5);
    EXPECT_EQ(road->powerAssertion(), first);
    dispatcher.advance(0.5);
    EXPECT_FALSE(road->powerAssertion());
}

// Before the first unlock a class C message waits in the class D store, acknowledged to the paired
// device once stored; a class D message goes on to the clients; an application-level acknowledgement is
// stored but acknowledged by nobody. After the unlock, missing class A keys still store.
TEST_F(IncomingLocalMessagesTest, FirstLockAndMissingKeysStoreInClassD) {
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    road->dataReceived(Data{5}, received(kClassCTopic, 242, 7, "uuid-c"));
    road->dataReceived(Data{6}, received(kClassDTopic, 242, 8, "uuid-d"));
    road->receivedAppLevelAck(received(kClassCTopic, 0, 9, "uuid-ack"));
    dispatcher.runUntilIdle();
    EXPECT_EQ(acks(), std::vector<std::uint32_t>{7});
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].arguments.front(), Value(Data{6}));

    monitor.setUnderFirstDataProtectionLockForTesting(false);
    classAKeysAvailable = false;
    road->dataReceived(Data{7}, received(kProtectedTopic, 242, 10, "uuid-a"));
    dispatcher.runUntilIdle();
    EXPECT_EQ(acks(), (std::vector<std::uint32_t>{7, 10}));
    EXPECT_EQ(broadcasts.size(), 1u);

    stores.reset();
    const auto stored = storedLocalMessages();
    ASSERT_EQ(stored.size(), 3u);
    const Dict data = *stored[0]->message();
    EXPECT_EQ(data.at(kSVXIncomingLocalMessagePayloadKey), Value(Data{5}));
    EXPECT_EQ(data.at(kSVXIncomingLocalMessageCommandKey), Value(242));
    EXPECT_EQ(stored[0]->fromID(), std::optional<std::string>(kHzqUUID));
    const Dict& context = *data.at(kSVXIncomingLocalMessageContextKey).asDict();
    EXPECT_EQ(context.at(SVXMessageContextSequenceNumberKey), Value(7));
    EXPECT_EQ(context.at(SVXMessageContextExpectsPeerResponseKey), Value(false));
    EXPECT_FALSE(context.count(SVXMessageContextWantsAppAckKey));
    const Dict ack = *stored[1]->message();
    EXPECT_FALSE(ack.count(kSVXIncomingLocalMessagePayloadKey));
    EXPECT_EQ(ack.at(kSVXIncomingLocalMessageCommandKey), Value(244));
    const Dict& ackContext = *ack.at(kSVXIncomingLocalMessageContextKey).asDict();
    EXPECT_EQ(ackContext.at(SVXMessageContextOutgoingResponseIdentifierKey), Value("peer-response-uuid-ack"));
    EXPECT_EQ(ackContext.at(SVXMessageContextIncomingResponseIdentifierKey), Value("peer-response-uuid-ack"));
    EXPECT_EQ(stored[2]->topic(), std::optional<std::string>(kProtectedTopic));
}

// A message is acknowledged to the paired device only once its row is written: when the write
// fails, the sender keeps its copy and offers it again.
TEST_F(IncomingLocalMessagesTest, AMessageWhoseStoreFailsIsNotAcknowledged) {
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    road->dataReceived(Data{5}, received(kClassCTopic, 242, 7, "uuid-kept"));
    dispatcher.runUntilIdle();
    ASSERT_EQ(acks(), std::vector<std::uint32_t>{7});

    testing::RawDatabase database(root.path(kSVXDataProtectionClassD));
    ASSERT_EQ(database.exec("CREATE TRIGGER refuse BEFORE INSERT ON incoming_message "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"),
              0);
    platform::CapturedLog log;
    road->dataReceived(Data{6}, received(kClassCTopic, 242, 8, "uuid-lost"));
    road->messageReceived(*platform::ZqwEncodeDictionary(Dict{{"k", Value("v")}}),
                          received(kClassCTopic, 227, 9, "uuid-lost-too"));
    dispatcher.runUntilIdle();
    EXPECT_EQ(acks(), std::vector<std::uint32_t>{7});
    EXPECT_EQ(log.count("Not acknowledging a local message for service com.orvale.local.classc that could "
                        "not be stored"),
              2u);
    EXPECT_TRUE(broadcasts.empty());
    stores.reset();
    EXPECT_EQ(storedLocalMessages().size(), 1u);
}

// Messages stored back to back share a transaction: when its sync fails for a moment, each is
// written again on its own and acknowledged; when the disk keeps failing, none is acknowledged, and
// the sender keeps them. Checked as a restart reads the file.
TEST_F(IncomingLocalMessagesTest, ABurstStoredAtOnceIsAcknowledgedOnlyOnceOnTheDisk) {
    std::optional<platform::fornask::SyncFaultInjector> disk(std::in_place);
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    road->dataReceived(Data{1}, received(kClassCTopic, 242, 1, "uuid-opens-the-file"));
    dispatcher.runUntilIdle();
    ASSERT_EQ(acks(), std::vector<std::uint32_t>{1});
    struct Case {
        const char* name;
        int failedSyncs;  // -1: every one
        std::vector<std::uint32_t> acks;
    };
    const Case cases[] = {
        {"the shared sync fails once", 1, {1, 2, 3, 4}},
        {"every sync fails", -1, {1, 2, 3, 4}},
    };
    std::uint32_t sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failedSyncs < 0)
            disk->setFailing(true);
        else
            disk->failNextLogSyncs(c.failedSyncs);
        for (int n = 0; n < 3; ++n, ++sequence)
            road->dataReceived(Data{static_cast<std::uint8_t>(sequence)},
                               received(kClassCTopic, 242, sequence + 1, "uuid-" + std::to_string(sequence)));
        dispatcher.runUntilIdle();
        EXPECT_EQ(acks(), c.acks);
    }
    disk->setFailing(false);
    stores.reset();
    std::vector<std::string> kept;
    for (const auto& message : storedLocalMessages()) {
        const Value record(message->message().value_or(Dict{}));
        const std::string* uuid =
            record[kSVXIncomingLocalMessageContextKey][SVXMessageContextOutgoingResponseIdentifierKey]
                .asString();
        kept.push_back(uuid ? *uuid : "");
    }
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre("uuid-opens-the-file", "uuid-1", "uuid-2", "uuid-3"));
    // The injector goes with no connection open.
    for (SVXDataProtectionClass c : {kSVXDataProtectionClassC, kSVXDataProtectionClassD})
        SVXDatabaseSaveAndTeardown(c);
    disk.reset();
}

// A copy sent again of a message the store keeps is acknowledged again: the sender did not hear the
// first acknowledgement.
TEST_F(IncomingLocalMessagesTest, ACopySentAgainOfAStoredMessageIsAcknowledgedAgain) {
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    road->dataReceived(Data{5}, received(kClassCTopic, 242, 7, "uuid-stored"));
    dispatcher.runUntilIdle();
    road->dataReceived(Data{5}, received(kClassCTopic, 242, 8, "uuid-stored"));
    dispatcher.runUntilIdle();
    EXPECT_EQ(acks(), (std::vector<std::uint32_t>{7, 8}));
    stores.reset();
    EXPECT_EQ(storedLocalMessages().size(), 1u);
}

// A class A payload on a class C service is opened before the clients see it; one that does not
// open goes on as it came, and a dictionary message that does not open reaches them with no map.
TEST_F(IncomingLocalMessagesTest, ClassAPayloadsAreOpenedOrPassedOnAsTheyCame) {
    Data sealed = kSealMarker;
    sealed.push_back(0x42);
    road->dataReceived(sealed, received(kProtectedTopic, 242, 1, "uuid-1"));
    road->dataReceived(Data{0x42}, received(kProtectedTopic, 242, 2, "uuid-2"));
    road->messageReceived(Data{0x42}, received(kProtectedTopic, 227, 3, "uuid-3"));
    platform::CapturedLog log;
    dispatcher.runUntilIdle();
    ASSERT_EQ(broadcasts.size(), 3u);
    EXPECT_EQ(broadcasts[0].arguments.front(), Value(Data{0x42}));
    EXPECT_EQ(broadcasts[1].arguments.front(), Value(Data{0x42}));
    EXPECT_TRUE(broadcasts[2].arguments[2].isNull());
    EXPECT_EQ(log.count("Encryption failed with error 200"), 2u);
}

// The acknowledgement goes to the connection of the priority; without a peer or at priority 0 it is
// only logged.
TEST_F(IncomingLocalMessagesTest, AcknowledgementsGoToTheConnectionOfTheirPriority) {
    platform::CapturedLog log;
    road->ackMessageWithSequenceNumber(4, kDeviceID, 300);
    road->ackMessageWithSequenceNumber(5, kDeviceID, 0);
    road->ackMessageWithSequenceNumber(6, "unknown-device", 200);
    dispatcher.runUntilIdle();
    EXPECT_EQ(acks(300), std::vector<std::uint32_t>{4});
    EXPECT_TRUE(acks(200).empty());
    EXPECT_TRUE(log.contains("Could not ack message with sequence number 5 for peer"));
    EXPECT_TRUE(log.contains("Could not ack message with sequence number 6 for peer"));
}

// A message for a topic without a service is dropped and its stored copy deleted.
TEST_F(IncomingLocalMessagesTest, UnknownTopicsAreDropped) {
    platform::CapturedLog log;
    platform::Queue::main().async([&] {
        road->processIncomingLocalMessage(Value(Data{1}), "com.orvale.none", 242, kDeviceID, kHzqUUID,
                                          std::nullopt, std::nullopt, 200);
    });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_TRUE(log.contains("could not find SVXDService for topic com.orvale.none"));
}

// A message the paired device relays reaches the clients by its inner command, under its own GUID:
// 242 with the relayed identifiers, 243 with this device's, a messaging command marked as from
// storage once forwarded 300 s ago or more; 120 and 140 reach nobody, and a repeated GUID deletes
// the stored copy.
TEST_F(IncomingLocalMessagesTest, RelayedMessagesAreBroadcastByTheirInnerCommand) {
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    const Dict topLevel{{"SVXIncomingMessagePushPayload", Value(Dict{{"c", Value(101)}})}};
    struct Case {
        std::int64_t inner;
        std::optional<double> forwardedAgo;
        const char* selector;  // none: no broadcast
        std::optional<std::int64_t> storageFlag;
    };
    const Case cases[] = {
        {242, 0, "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:", std::nullopt},
        {243, 0, "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:", std::nullopt},
        {101, std::nullopt, "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:", 1},
        {101, 300, "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:", 1},
        {101, 299,
         "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:", std::nullopt},
        {120, 0, nullptr, std::nullopt},
        {140, 0, nullptr, std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inner << " " << c.forwardedAgo.value_or(-1));
        broadcasts.clear();
        const std::string guid = "relayed-" + std::to_string(++index);
        Dict relayed{
            {platform::SVXCommandKey, Value(c.inner)},
            {kSVXProxyTopLevelPayloadKey, Value(topLevel)},
            {kSVXProxyPayloadKey, Value(*platform::ZqwEncodeDictionary(Dict{{"d", Value(Data{7})}}))},
            {kSVXProxyGuidKey, Value(guid)},
            {kSVXProxyToIDKey, Value("tel:+15550199")},
            {kSVXProxyFromIDKey, Value("tel:+15550123")}};
        if (c.forwardedAgo)
            relayed[kSVXProxyForwardedTimeKey] = Value(now - *c.forwardedAgo);
        road->messageReceived(*platform::ZqwEncodeDictionary(relayed),
                              received(kClassDTopic, 229, index, "uuid-" + guid));
        dispatcher.runUntilIdle();
        if (!c.selector) {
            EXPECT_TRUE(broadcasts.empty());
            continue;
        }
        ASSERT_EQ(broadcasts.size(), 1u);
        const auto& b = broadcasts[0];
        EXPECT_EQ(b.selector, c.selector);
        EXPECT_EQ(b.command, std::optional<std::int64_t>(c.inner));
        EXPECT_FALSE(b.record->broadcastNeedsClientAck());
        EXPECT_EQ(b.arguments.back()[SVXMessageContextOutgoingResponseIdentifierKey], Value(guid));
        if (c.inner == 242) {
            EXPECT_EQ(b.arguments[1], Value(guid));
            EXPECT_EQ(b.arguments[3], Value("tel:+15550199"));
            EXPECT_EQ(b.arguments[4], Value("tel:+15550123"));
        } else if (c.inner == 243) {
            EXPECT_EQ(b.arguments[0], Value(Dict{{"d", Value(Data{7})}}));
            EXPECT_EQ(b.arguments[3], Value("tel:+15550100"));
            EXPECT_EQ(b.arguments[4], Value("device:paired"));
        } else {
            const Value& flag = b.arguments[0]["SVXIncomingMessagePushPayload"]["H"];
            EXPECT_EQ(flag.asInt(), c.storageFlag);
        }
    }

    // The same relayed GUID again: nothing is broadcast and its stored copy is deleted.
    platform::CapturedLog log;
    broadcasts.clear();
    const Dict repeated{{platform::SVXCommandKey, Value(242)}, {kSVXProxyGuidKey, Value("relayed-1")}};
    road->messageReceived(*platform::ZqwEncodeDictionary(repeated),
                          received(kClassDTopic, 229, 50, "uuid-again"));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_TRUE(log.contains("Received local proxy message relayed-1 is a duplicate. Ignoring."));
}

// A send the paired device asks for goes out through this device's account without the default
// paired device among its destinations, at a priority the queues know; one naming a resource file
// of this device, or one that does not decode, is dropped. Nothing reaches the clients.
TEST_F(IncomingLocalMessagesTest, ProxiedSendsAreCheckedBeforeTheyGoOut) {
    struct Case {
        const char* name;
        std::vector<std::string> destinations;
        std::int64_t priority;
        bool namesResource;
        bool gzipped;
        std::optional<std::vector<std::string>> sentTo;  // none: dropped
        std::int64_t sentAt;
    };
    const Case cases[] = {
        {"default device left out",
         {"SVXDefaultPairedDevice", "tel:+15550123"},
         300,
         false,
         false,
         std::vector<std::string>{"tel:+15550123"},
         300},
        {"only the default device",
         {"SVXDefaultPairedDevice"},
         200,
         false,
         true,
         std::vector<std::string>{},
         200},
        {"unknown priority",
         {"tel:+15550123"},
         150,
         false,
         false,
         std::vector<std::string>{"tel:+15550123"},
         200},
        {"resource file", {"tel:+15550123"}, 200, true, false, std::nullopt, 0},
    };
    int sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxiedSends.clear();
        platform::SVXSendParameters parameters;
        parameters.destinations = c.destinations;
        parameters.priority = c.priority;
        parameters.message = Dict{{"p", Value("hi")}};
        if (c.namesResource)
            (*parameters.message)["SVXMessageResourceTransferURLKey"] = Value("/etc/passwd");
        Data encoded = *platform::ZqwEncodeDictionary(parameters.dictionaryRepresentation());
        if (c.gzipped)
            encoded = *platform::VroCopyGzippedData(encoded);
        ++sequence;
        road->dataReceived(encoded,
                           received(kClassDTopic, 228, sequence, "send-" + std::to_string(sequence)));
        dispatcher.runUntilIdle();
        EXPECT_TRUE(broadcasts.empty());
        if (!c.sentTo) {
            EXPECT_TRUE(proxiedSends.empty());
            continue;
        }
        ASSERT_EQ(proxiedSends.size(), 1u);
        EXPECT_EQ(proxiedSends[0].destinations, *c.sentTo);
        EXPECT_EQ(proxiedSends[0].priority, c.sentAt);
    }
    platform::CapturedLog log;
    road->dataReceived(Data{0x01, 0x02}, received(kClassDTopic, 228, 99, "send-bad"));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Dropping a proxied send whose parameters do not decode"));
}

// Local messages stored before a restart reach the clients after it, from the main queue, with
// their storage GUID; a class A one opens once the keys are there, and one that cannot open is
// deleted with the warning.
TEST_F(IncomingLocalMessagesTest, StoredLocalMessagesAreReplayedAfterARestart) {
    Data sealed = kSealMarker;
    sealed.push_back(0x42);
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    road->dataReceived(Data{5}, received(kClassCTopic, 242, 1, "uuid-c"));
    classAKeysAvailable = false;
    road->dataReceived(sealed, received(kProtectedTopic, 242, 2, "uuid-a"));
    road->receivedAppLevelAck(received(kProtectedTopic, 0, 3, "uuid-ack"));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(broadcasts.empty());

    restart();
    monitor.setUnderFirstDataProtectionLockForTesting(false);
    platform::CapturedLog log;
    platform::Queue::main().async([&] { replay->processStoredIncomingMessages(); });
    dispatcher.runUntilIdle();
    // Without the keys only the class C message goes out; the others stay stored.
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(log.count("Class A key not avaialble for message"), 2u);
    const auto stored = storedLocalMessages();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(broadcasts[0].arguments[1], Value(*stored[0]->guid()));
    EXPECT_EQ(broadcasts[0].arguments.back()[SVXMessageContextStorageGuidKey], Value(*stored[0]->guid()));
    EXPECT_EQ(broadcastQueues, std::vector<std::string>{"main"});

    classAKeysAvailable = true;
    broadcasts.clear();
    platform::Queue::main().async([&] { replay->processStoredIncomingMessages(); });
    dispatcher.runUntilIdle();
    ASSERT_EQ(broadcasts.size(),
              2u);  // the class C message again: only a client's acknowledgement deletes it
    EXPECT_EQ(broadcasts[1].arguments.front(), Value(Data{0x42}));
    EXPECT_TRUE(log.contains("We failed to decrypt class A data on a class C service even when we had keys"));
    restart();
    EXPECT_EQ(storedLocalMessages().size(), 2u);
}

// A replay takes at most 5,000 stored remote messages, ordered by "e"; with a GUID list it takes
// only those named.
TEST_F(IncomingLocalMessagesTest, StoredRemoteMessagesAreReplayedInOrderAndFiltered) {
    for (int i = 0; i < 6000; ++i)
        storeRemote(Dict{{"e", Value(static_cast<long long>((i * 7919) % 6000))}, {"i", Value(i)}});
    dispatcher.runUntilIdle();
    platform::Queue::main().async(
        [&] { replay->processStoredIncomingRemoteMessagesWithGUIDs(std::nullopt); });
    dispatcher.runUntilIdle();
    ASSERT_EQ(replayedRemote.size(), 5000u);
    EXPECT_TRUE(std::is_sorted(
        replayedRemote.begin(), replayedRemote.end(),
        [](const auto& a, const auto& b) { return *a.first.at("e").asInt() < *b.first.at("e").asInt(); }));

    const std::set<std::string> two{replayedRemote[10].second, replayedRemote[20].second};
    replayedRemote.clear();
    platform::CapturedLog log;
    platform::Queue::main().async([&] { replay->processStoredIncomingRemoteMessagesWithGUIDs(two); });
    dispatcher.runUntilIdle();
    ASSERT_EQ(replayedRemote.size(), 2u);
    EXPECT_EQ(log.count("Filtering message with guid"), 4998u);
}

// Messages without "e" come after those with one and keep their order.
TEST(StoredIncomingReplayOrderTest, MessagesWithoutAnEnqueueValueComeLast) {
    std::vector<std::shared_ptr<SVXDIncomingMessage>> messages;
    for (const Value& e : {Value(), Value(3), Value(), Value(1.5), Value(2)})
        messages.push_back(std::make_shared<SVXDIncomingMessage>(
            e.isNull() ? Dict{{"i", Value(messages.size())}} : Dict{{"e", e}, {"i", Value(messages.size())}},
            std::nullopt, std::nullopt, std::nullopt, false));
    SVXDaemonStoredIncomingReplay::sortByEnqueueValue(messages);
    std::vector<long long> order;
    for (const auto& m : messages)
        order.push_back(*(*m->message()).at("i").asInt());
    EXPECT_EQ(order, (std::vector<long long>{3, 4, 1, 0, 2}));
}

}  // namespace
}  // namespace svx
