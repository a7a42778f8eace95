#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/local_delivery_message.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

class SVXUTunDeliveryControllerTest : public ::testing::Test {
  protected:
    // The peer updates are main-queue operations.
    template <class Work>
    void onMain(Work work) {
        platform::Queue::main().async(work);
        dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller{&queues};
    platform::CapturedLog log;
};

TEST_F(SVXUTunDeliveryControllerTest, ADeviceUUIDMakesAPeerOrUpdatesItsOwn) {
    onMain([&] {
        controller.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}, {"W2", "U2"}});
        controller.deviceWithUniqueIDUpdatedUUID("W1", "U1b");
    });
    EXPECT_EQ(controller.hzqUUIDForDeviceUniqueID("W1"), "U1b");
    EXPECT_EQ(controller.hzqUUIDForDeviceUniqueID("W2"), "U2");
    EXPECT_TRUE(log.contains("Created new peer UTunDelivery for uniqueID W1 with btuuid U1"));
    EXPECT_TRUE(log.contains("Created new peer UTunDelivery for uniqueID W2 with btuuid U2"));
    EXPECT_TRUE(log.contains("Updating existing peer UTunDelivery for uniqueID W1 with btuuid U1b"));
}

TEST_F(SVXUTunDeliveryControllerTest, UpdatesWithoutAUUIDOrARealDeviceAreIgnored) {
    onMain([&] {
        controller.deviceWithUniqueIDUpdatedUUID("W1", "U1");
        controller.deviceWithUniqueIDUpdatedUUID("W1", std::nullopt);
        controller.deviceWithUniqueIDUpdatedUUID("W1", "");
        controller.deviceWithUniqueIDUpdatedUUID("", "U9");
        controller.deviceWithUniqueIDUpdatedUUID(kSVXDefaultPairedDeviceID, "U9");
    });
    EXPECT_EQ(controller.hzqUUIDForDeviceUniqueID("W1"), "U1");
    EXPECT_FALSE(controller.hzqUUIDForDeviceUniqueID(""));
    EXPECT_FALSE(controller.hzqUUIDForDeviceUniqueID(kSVXDefaultPairedDeviceID));
    EXPECT_EQ(log.count("Ignoring update for nil or default paired device BTUUID: U9"), 2u);
    EXPECT_EQ(log.count("Updating existing peer"), 0u);
}

// The stand-in link settles each device once, by the outcome the test set (none set: failed), and
// reports on the main queue after the send ran on the priority queue; the payload stays out of
// the log.
// The first peer locked to a Bluetooth UUID keeps it until that UUID, or every one, is released.
TEST_F(SVXUTunDeliveryControllerTest, TheFirstLurvaneLockWinsUntilReleased) {
    controller.lockLurvanePeer("W1", "U1");
    controller.lockLurvanePeer("W2", "U1");
    controller.lockLurvanePeer("W2", "U2");
    EXPECT_EQ(controller.lockedLurvanePeerID("U1"), "W1");
    EXPECT_TRUE(log.contains("Peer W1 is already locked for btUUID U1, ignore peer W2"));
    controller.unlockLurvanePeer("U1");
    EXPECT_EQ(controller.lockedLurvanePeerID("U1"), std::nullopt);
    EXPECT_EQ(controller.lockedLurvanePeerID("U2"), "W2");
    controller.lockLurvanePeer("W2", "U1");
    EXPECT_EQ(controller.lockedLurvanePeerID("U1"), "W2");
    controller.unlockAllLurvanePeers();
    EXPECT_EQ(controller.lockedLurvanePeerID("U1"), std::nullopt);
    EXPECT_EQ(controller.lockedLurvanePeerID("U2"), std::nullopt);
}

TEST(SVXUTunDeliveryControllerSendTest, EachDeviceIsSettledOnceByItsOutcome) {
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller(&queues);
    platform::Queue::main().async([&] {
        controller.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}, {"W2", "U2"}, {"W3", "U3"}});
    });
    dispatcher.runUntilIdle();
    controller.setOutcomeForDevice("W1", SVXUTunDeliveryOutcome::Delivered);
    controller.setOutcomeForDevice("W2", SVXUTunDeliveryOutcome::Fallback);

    using Value = platform::Value;
    auto entry = [](const std::string& id) {
        return Value(Value::Dict{{"device-id", Value(id)}, {"bt-id", Value("B-" + id)}});
    };
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> completions;
    std::vector<std::pair<std::string, std::string>> fallbacks;
    SVXUTunSendDataRequest request;
    request.data = Value::Data{'s', 'e', 'c', 'r', 'e', 't'};
    request.priority = 300;
    request.messageID = "M-1";
    request.uriToDeviceID = {{"token:a/tel:+1", entry("W1")},
                             {"token:b/tel:+1", entry("W1")},  // the same device again
                             {"token:c/tel:+1", entry("W2")},
                             {"token:d/tel:+1", entry("W3")},
                             {"token:e/tel:+1", entry("NOPEER")}};
    request.fallbackBlock = [&](const std::string& destination, const std::string& deviceID) {
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        fallbacks.emplace_back(destination, deviceID);
    };
    request.completionBlock = [&](std::int64_t code, const std::optional<std::string>& deviceID) {
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        completions.emplace_back(code, deviceID);
    };
    controller.sendData(request);
    EXPECT_TRUE(completions.empty());  // nothing before the queues run
    dispatcher.runUntilIdle();

    using Completion = std::pair<std::int64_t, std::optional<std::string>>;
    EXPECT_EQ(completions, (std::vector<Completion>{{kSVXUTunDeliveryResultDelivered, "W1"},
                                                    {kSVXUTunDeliveryResultFailed, "W2"},
                                                    {kSVXUTunDeliveryResultFailed, "W3"},
                                                    // without a peer while others have one
                                                    {kSVXUTunDeliveryResultFailed, "NOPEER"}}));
    EXPECT_EQ(fallbacks, (std::vector<std::pair<std::string, std::string>>{{"token:c/tel:+1", "W2"}}));
    EXPECT_TRUE(log.contains("M-1"));
    EXPECT_FALSE(log.contains("secret"));

    // No entry names a device: one failure, without a device ID.
    completions.clear();
    request.uriToDeviceID = {{"token:e/tel:+1", Value(Value::Dict{{"bt-id", Value("B")}})}};
    controller.sendData(request);
    dispatcher.runUntilIdle();
    EXPECT_EQ(completions, (std::vector<Completion>{{kSVXUTunDeliveryResultFailed, std::nullopt}}));
    EXPECT_TRUE(log.contains("Unable to find peer for deviceIDs"));
    EXPECT_TRUE(log.contains("failing the message.  (Peers: "));

    // The default paired device's placeholder reaches the default peer while there is one.
    completions.clear();
    controller.setOutcomeForDevice(kSVXDefaultPairedDeviceID, SVXUTunDeliveryOutcome::Delivered);
    request.uriToDeviceID = {{"SVXDefaultPairedDevice", entry(kSVXDefaultPairedDeviceID)}};
    controller.sendData(request);
    dispatcher.runUntilIdle();
    EXPECT_EQ(completions,
              (std::vector<Completion>{{kSVXUTunDeliveryResultDelivered, kSVXDefaultPairedDeviceID}}));
}

// Without a stand-in outcome the message goes to the device's peer; a proximity device without a
// bag value gets no time, so its connection hands the message to the request's fallback at its
// first firing, on the main queue, and keeps the local copy.
TEST(SVXUTunDeliveryControllerSendTest, AMessageTheLinkCannotDeliverFallsBackThroughTheRequest) {
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller(&queues);
    platform::Queue::main().async([&] { controller.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
    dispatcher.runUntilIdle();
    std::vector<std::pair<std::string, std::string>> fallbacks;
    std::vector<std::int64_t> completions;
    SVXUTunSendDataRequest request;
    request.data = platform::Value::Data{'x'};
    request.priority = 200;
    request.topic = "com.example.topic";
    request.messageID = "M-1";
    request.uriToDeviceID = {
        {"token:a/tel:+1", platform::Value(platform::Value::Dict{{"device-id", platform::Value("W1")},
                                                                 {"bt-id", platform::Value("U1")}})}};
    request.fallbackBlock = [&](const std::string& destination, const std::string& deviceID) {
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        fallbacks.emplace_back(destination, deviceID);
    };
    request.completionBlock = [&](std::int64_t code, const std::optional<std::string>&) {
        completions.push_back(code);
    };
    request.minCompatibilityVersion = 3;
    controller.sendData(request);
    dispatcher.advance(0.01);
    EXPECT_EQ(fallbacks, (std::vector<std::pair<std::string, std::string>>{{"token:a/tel:+1", "W1"}}));
    EXPECT_TRUE(completions.empty());
    const auto& queued = controller.copyPeerWithID("W1")->copyConnectionForPriority(200)->queue().messages();
    ASSERT_TRUE(queued && queued->size() == 1u);
    // The service's version goes with the message, for the compatibility check at the dequeue.
    EXPECT_EQ(queued->front()->minCompatibilityVersion(), 3u);
}

// A queue at its limit has no room; the settled message makes room again and the delegate hears
// it on the main queue, for urgent and other priorities apart. A raised limit does the same.
TEST(SVXUTunDeliveryControllerSendTest, RoomComesBackWhenAMessageSettlesOrTheLimitRises) {
    struct Delegate : SVXUTunDeliveryControllerDelegate {
        std::vector<std::pair<std::int64_t, std::uint32_t>> rooms;
        void deliveryControllerHasSpaceforUrgentMessages(SVXUTunDeliveryController&,
                                                         std::uint32_t c) override {
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            rooms.emplace_back(300, c);
        }
        void deliveryControllerHasSpaceforNonUrgentMessages(SVXUTunDeliveryController&, std::int64_t priority,
                                                            std::uint32_t c) override {
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            rooms.emplace_back(priority, c);
        }
    };
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller(&queues);
    auto delegate = std::make_shared<Delegate>();
    controller.setDelegate(delegate);
    for (const std::int64_t priority : {300, 200}) {
        controller.setQueueLimitForPriority(priority, 1);
        SVXUTunSendDataRequest request;
        request.priority = priority;
        request.dataProtectionClass = 1;
        controller.sendData(request);
        EXPECT_FALSE(controller.hasSpaceForMessagesWithPriority(priority, 1));
        EXPECT_TRUE(controller.hasSpaceForMessagesWithPriority(priority, 0));
        dispatcher.runUntilIdle();  // settled: no peer takes it
        EXPECT_TRUE(controller.hasSpaceForMessagesWithPriority(priority, 1));
    }
    controller.setQueueLimitForPriority(100, 0);
    EXPECT_FALSE(controller.hasSpaceForMessagesWithPriority(100, 2));
    controller.setQueueLimitForPriority(100, 5);
    dispatcher.runUntilIdle();
    EXPECT_EQ(delegate->rooms, (std::vector<std::pair<std::int64_t, std::uint32_t>>{
                                   {300, 1}, {200, 1}, {100, 0}, {100, 1}, {100, 2}}));
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// What the device-state notifier reads of the default paired device follows the link's reports
// for the default device only.
TEST_F(SVXUTunDeliveryControllerTest, TheDefaultPeersStateFollowsTheReportsForTheDefaultDevice) {
    onMain([&] {
        controller.deviceConnectivityChanged("W1", true);
        controller.deviceNearbyChanged("W1", true);
    });
    EXPECT_FALSE(controller.defaultPeerIsConnected());
    EXPECT_FALSE(controller.defaultPeerIsNearby());
    std::string alias = kSVXDefaultPairedDeviceID;
    onMain([&] {
        controller.deviceConnectivityChanged(alias, true);
        controller.deviceNearbyChanged(alias, true);
        controller.deviceNearbyChanged(alias, false);
    });
    EXPECT_TRUE(controller.defaultPeerIsConnected());
    EXPECT_FALSE(controller.defaultPeerIsNearby());
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// The default peer hears the daemon's link preferences: it asks the local link for
// infrastructure Wi-Fi and hands the link preferences on.
TEST(SVXUTunDeliveryControllerPreferencesTest, TheDefaultPeerGetsTheLinkPreferences) {
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::vector<bool> preferInfraWiFi;
    std::vector<std::pair<platform::Value::Dict, std::string>> linkPreferences;
    const auto previous = SVXUTunPeer::sharedCollaborators();
    auto hooks = previous;
    hooks.setPreferInfraWiFi = [&](bool prefer) { preferInfraWiFi.push_back(prefer); };
    hooks.setLinkPreferences = [&](const platform::Value::Dict& preferences, const std::string& service) {
        linkPreferences.emplace_back(preferences, service);
    };
    SVXUTunPeer::setSharedCollaborators(hooks);
    {
        SVXDaemonPriorityQueueController queues;
        SVXUTunDeliveryController controller{&queues};
        const platform::Value::Dict preferences{{"PreferredLink", platform::Value(3)}};
        platform::Queue::main().async([&] {
            controller.defaultPeerSetPreferInfraWiFi(true, {"com.example.a"});
            controller.defaultPeerSetLinkPreferences(preferences, "com.example.a");
        });
        dispatcher.runUntilIdle();
        EXPECT_EQ(preferInfraWiFi, std::vector<bool>{true});
        ASSERT_EQ(linkPreferences.size(), 1u);
        EXPECT_EQ(linkPreferences[0].first, preferences);
        EXPECT_EQ(linkPreferences[0].second, "com.example.a");
    }
    SVXUTunPeer::setSharedCollaborators(previous);
}

TEST_F(SVXUTunDeliveryControllerTest, KeepsLinkPreferencesAndForcesNegotiationsOnlyThroughTheDefaultPeer) {
    EXPECT_TRUE(controller.allowedTrafficClasses().empty());
    controller.setAllowedTrafficClasses({"sync"});
    EXPECT_EQ(controller.allowedTrafficClasses(), (std::set<std::string>{"sync"}));

    const platform::Value::Dict preferences{{"PreferredLink", platform::Value(3)}};
    onMain([&] {
        controller.defaultPeerSetPreferInfraWiFi(true, {"com.example.a", "com.example.b"});
        controller.defaultPeerSetLinkPreferences(preferences, "com.example.a");
    });
    EXPECT_EQ(controller.preferInfraWiFiForService("com.example.b"), true);
    EXPECT_EQ(controller.preferInfraWiFiForService("com.example.c"), std::nullopt);
    EXPECT_EQ(controller.linkPreferencesForService("com.example.a"), preferences);
    EXPECT_TRUE(log.contains("defaultPeerSetLinkPreferences: "));

    // The negotiation goes to the default peer's connection of the priority; without a default
    // peer nothing runs and the completion is never called.
    int calls = 0;
    const auto count = [&](const std::optional<std::string>&, const std::optional<platform::Error>&, double) {
        ++calls;
    };
    controller.findDefaultPeerToForceOTRNegotiation("com.example.a", 300, count);
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("to force session negotiation."), 1u);
    controller.removeUTunPeerWithDeviceUniqueID(kSVXDefaultPairedDeviceID, std::nullopt, 24);
    controller.findDefaultPeerToForceOTRNegotiation("com.example.a", 300, count);
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("to force session negotiation."), 1u);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

using Value = platform::Value;

Value destination(const std::string& deviceID) {
    return Value(Value::Dict{{"device-id", Value(deviceID)}, {"bt-id", Value("B-" + deviceID)}});
}

// The local messages the peer of the device has queued on its connection of the priority.
std::vector<std::shared_ptr<SVXLocalDeliveryMessage>> queuedOn(SVXUTunDeliveryController& controller,
                                                               const std::string& deviceID,
                                                               std::int64_t priority) {
    const auto peer = controller.copyPeerWithID(deviceID);
    if (!peer)
        return {};
    const auto& messages = peer->copyConnectionForPriority(priority)->queue().messages();
    return messages ? *messages : std::vector<std::shared_ptr<SVXLocalDeliveryMessage>>{};
}

TEST(SVXUTunDeliveryControllerStreamIDTest, IsTheFirstTwoMD5BytesBigEndian) {
    const struct {
        const char* topic;
        std::uint16_t streamID;
    } cases[] = {{"abc", 36865}, {"", 0xd41d}};
    for (const auto& c : cases) {
        EXPECT_EQ(SVXUTunDeliveryController::hashForString(c.topic), c.streamID) << c.topic;
    }
}

// A send becomes one numbered local message per device, queued on the device's peer (made for
// a device not seen before) at the connection of the message's priority.
TEST(SVXUTunDeliveryControllerSendTest, EachDeviceGetsOneNumberedMessageOnItsPeer) {
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller(&queues);
    int completions = 0;
    SVXUTunSendDataRequest request;
    request.priority = 100;
    request.topic = "abc";
    request.messageID = "GUID-1";
    request.command = 100;
    request.completionBlock = [&](std::int64_t, const std::optional<std::string>&) { ++completions; };
    request.uriToDeviceID = {{"token:a/tel:+1", destination("W1")}};
    controller.sendData(request);
    EXPECT_FALSE(controller.copyPeerWithID("W1"));  // the work waits for its priority queue
    dispatcher.runUntilIdle();

    request.priority = 200;
    request.uriToDeviceID = {{"token:a/tel:+1", destination("W1")},
                             {"token:b/tel:+1", destination("W1")},  // the same device again
                             {"token:c/tel:+1", destination("W2")}};
    controller.sendData(request);
    dispatcher.runUntilIdle();

    const auto first = queuedOn(controller, "W1", 100);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->messageID(), 0u);
    EXPECT_EQ(first[0]->domainHash(), 36865);
    EXPECT_EQ(first[0]->messageUUID(), "GUID-1");
    EXPECT_EQ(first[0]->toURI(), "token:a/tel:+1");
    const auto w1 = queuedOn(controller, "W1", 200);
    const auto w2 = queuedOn(controller, "W2", 200);
    ASSERT_EQ(w1.size(), 1u);
    ASSERT_EQ(w2.size(), 1u);
    EXPECT_EQ(w1[0]->messageID(), 1u);
    EXPECT_EQ(w2[0]->messageID(), 2u);
    EXPECT_EQ(w2[0]->toDeviceID(), "W2");
    EXPECT_EQ(w2[0]->priority(), 200);
    EXPECT_EQ(controller.copyPeerWithID("W2")->identifier(), "UTunDelivery");
    EXPECT_EQ(controller.copyPeerWithID("W2")->hzquuid(), "B-W2");
    EXPECT_TRUE(log.contains("Skipping device W1 which we already sent to."));
    EXPECT_EQ(completions, 0);  // queued, not settled

    // Each record completes its device once, though the records share the sender's callback.
    w1[0]->completionBlock()(0, "W1");
    w1[0]->completionBlock()(0, "W1");
    w2[0]->completionBlock()(0, "W2");
    EXPECT_EQ(completions, 2);
}

TEST(SVXUTunDeliveryControllerSendTest, NoUsableDestinationFailsOnceOnMain) {
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller(&queues);
    for (const Value::Dict& destinations :
         {Value::Dict{}, Value::Dict{{"token:a/tel:+1", Value(Value::Dict{{"bt-id", Value("B")}})}}}) {
        std::vector<std::pair<std::int64_t, std::optional<std::string>>> completions;
        SVXUTunSendDataRequest request;
        request.topic = "abc";
        request.uriToDeviceID = destinations;
        request.completionBlock = [&](std::int64_t code, const std::optional<std::string>& deviceID) {
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            completions.emplace_back(code, deviceID);
        };
        controller.sendData(request);
        dispatcher.runUntilIdle();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_NE(completions[0].first, 0);
        EXPECT_EQ(completions[0].second, std::nullopt);
    }
    EXPECT_EQ(log.count("Unable to find peer for deviceIDs"), 2u);
    // No ID was taken: the next message is still number 0.
    SVXUTunSendDataRequest request;
    request.topic = "abc";
    request.uriToDeviceID = {{"token:a/tel:+1", destination("W1")}};
    controller.sendData(request);
    dispatcher.runUntilIdle();
    const auto queued = queuedOn(controller, "W1", 200);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->messageID(), 0u);
}

TEST_F(SVXUTunDeliveryControllerTest, TheTopicMapIsReplacedOnlyByADifferentSet) {
    controller.setTopics({"abc", "com.example.b"});
    const std::uint16_t abc = SVXUTunDeliveryController::hashForString("abc");
    const std::uint16_t b = SVXUTunDeliveryController::hashForString("com.example.b");
    EXPECT_EQ(controller.topicForStreamID(abc), "abc");
    EXPECT_EQ(controller.topicForStreamID(b), "com.example.b");
    const std::size_t updates = log.count("Got topic set update");
    controller.setTopics({"abc", "com.example.b"});
    EXPECT_EQ(log.count("Got topic set update"), updates);
    controller.setTopics({"com.example.c"});
    EXPECT_EQ(controller.topicForStreamID(abc), std::nullopt);
    EXPECT_EQ(controller.topicForStreamID(SVXUTunDeliveryController::hashForString("com.example.c")),
              "com.example.c");
}

// The default paired device's peer is there from the start, goes with a removal and comes back
// once; the screen going dark leaves its nearby state alone and clears every other peer's.
TEST_F(SVXUTunDeliveryControllerTest, TheDefaultPeerLivesUnderThePlaceholderAndKeepsItsNearbyState) {
    const auto initial = controller.copyPeerWithID(kSVXDefaultPairedDeviceID);
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->identifier(), "UTunDelivery-Default");
    EXPECT_EQ(controller.deviceIDForPeer(initial.get()), kSVXDefaultPairedDeviceID);
    EXPECT_TRUE(controller.hasSpaceForMessagesWithPriority(200, 0));

    onMain([&] { controller.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
    const auto w1 = controller.copyPeerWithID("W1");
    ASSERT_TRUE(w1);
    w1->setIsNearby(true);
    initial->setIsNearby(true);
    platform::SystemMonitor monitor;
    controller.registerWithSystemMonitor(monitor);
    EXPECT_TRUE(monitor.watchesScreenLightState());
    monitor.simulateScreenPowerDownForTesting();
    dispatcher.runUntilIdle();
    EXPECT_FALSE(w1->isNearby());
    EXPECT_TRUE(initial->isNearby());
    EXPECT_TRUE(log.contains("System did lock"));

    controller.removeUTunPeerWithDeviceUniqueID(kSVXDefaultPairedDeviceID, std::nullopt, 24);
    EXPECT_FALSE(controller.copyPeerWithID(kSVXDefaultPairedDeviceID));
    EXPECT_FALSE(controller.hasSpaceForMessagesWithPriority(200, 0));
    EXPECT_EQ(controller.deviceIDForPeer(initial.get()), std::nullopt);
    controller.addUTunPeerWithDeviceUniqueID(kSVXDefaultPairedDeviceID, "U9");
    const auto again = controller.copyPeerWithID(kSVXDefaultPairedDeviceID);
    ASSERT_TRUE(again);
    EXPECT_NE(again, initial);
    dispatcher.runUntilIdle();
    for (const std::int64_t priority : {100, 200, 300})
        EXPECT_TRUE(again->copyConnectionForPriority(priority)->isEnabled()) << priority;
    controller.addUTunPeerWithDeviceUniqueID(kSVXDefaultPairedDeviceID, "U9");
    EXPECT_EQ(controller.copyPeerWithID(kSVXDefaultPairedDeviceID), again);
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// At creation: local set-up is in progress while a device is still pairing or none is paired; a
// paired device gets OTR at once, unless "DisableOTR" says YES.
TEST(SVXUTunDeliveryControllerCreationTest, LocalSetUpAndOTRFollowThePairingAndThePreference) {
    const struct {
        const char* name;
        bool add;
        bool complete;
        bool disableOTR;
        bool setUpInProgress;
        bool otr;
        bool fromAnotherThread = false;
    } cases[] = {{"nothing paired", false, false, false, true, false},
                 {"still pairing", true, false, false, true, false},
                 {"paired", true, true, false, false, true},
                 {"paired, OTR disabled", true, true, true, false, false},
                 // The shared controller can first be made on a link's thread.
                 {"paired, made on another thread", true, true, false, false, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto preferences = std::make_shared<platform::InMemoryPreferences>();
        if (c.disableOTR) {
            ASSERT_TRUE(preferences->setValue("DisableOTR", Value(true), "com.orvale.svx"));
        }
        platform::Preferences::setSharedForTesting(preferences);
        platform::ManualDispatcher dispatcher;
        platform::CapturedLog log;
        pairingtest::InMemoryPlatform facilities;
        SVXPairingManager pairing({}, facilities.forManager());
        if (c.add) {
            ASSERT_TRUE(pairing.addLocalPairedDevice("6A1B2C3D-0000-4000-8000-00000000AAAA"));
        }
        if (c.complete) {
            ASSERT_TRUE(pairing.setPairedDeviceInfo(
                Value(Value::Dict{{platform::SVXDevicePropertyEncryptionClassAKey, Value(Value::Data{0xA})},
                                  {platform::SVXDevicePropertyEncryptionClassCKey, Value(Value::Data{0xC})},
                                  {platform::SVXDevicePropertyEncryptionKey, Value(Value::Data{0xD})},
                                  {platform::SVXDevicePropertyIdentifier, Value("PHONE-A")}})));
        }
        SVXDaemonPriorityQueueController queues;
        SVXUTunDeliveryController controller(&queues);
        if (c.fromAnotherThread)
            std::thread([&] { controller.registerWithPairingManager(pairing); }).join();
        else
            controller.registerWithPairingManager(pairing);
        dispatcher.runUntilIdle();
        EXPECT_EQ(controller.enableOTR(), !c.disableOTR);
        EXPECT_TRUE(log.contains(c.disableOTR ? "EnableOTR: NO." : "EnableOTR: YES."));
        EXPECT_TRUE(log.contains(c.setUpInProgress
                                     ? "LOCALSETUP: at launch default local setup does need to happen."
                                     : "LOCALSETUP: at launch default local setup does not need to happen."));
        EXPECT_EQ(controller.localSetupInProgress(), c.setUpInProgress);
        EXPECT_EQ(controller.isOTRInitialized(), c.complete);
        const auto peer = controller.copyPeerWithID(kSVXDefaultPairedDeviceID);
        ASSERT_TRUE(peer);
        for (const std::int64_t priority : {300, 200, 100})
            EXPECT_EQ(peer->copyConnectionForPriority(priority)->enableOTR(), c.otr) << priority;

        // What the pairing requests say of local set-up reaches the default peer.
        const auto onMain = [&](auto work) {
            platform::Queue::main().async(work);
            dispatcher.runUntilIdle();
        };
        onMain([&] { controller.localSetupCompleted(); });
        EXPECT_FALSE(peer->localSetupInProgress());
        onMain([&] { controller.defaultPeerUnpairStart(); });
        EXPECT_TRUE(controller.localSetupInProgress());
        controller.prepareForQuickSwitch();
        EXPECT_FALSE(controller.localSetupInProgress());
        controller.removeUTunPeerWithDeviceUniqueID(kSVXDefaultPairedDeviceID, std::nullopt, 24);
        EXPECT_FALSE(controller.isOTRInitialized());
        EXPECT_FALSE(controller.localSetupInProgress());
        dispatcher.runUntilIdle();
    }
    platform::Preferences::setSharedForTesting(nullptr);
}

// The statistics are the default peer's: a message queued for the default paired device counts in
// its priority's queue statistics, and without a default peer there are none.
TEST(SVXUTunDeliveryControllerSendTest, TheStatisticsAreTheDefaultPeersQueues) {
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller(&queues);
    SVXUTunSendDataRequest request;
    request.priority = 300;
    request.topic = "com.example.t";
    request.data = Value::Data(100, 'x');
    request.uriToDeviceID = {{"SVXDefaultPairedDevice", destination(kSVXDefaultPairedDeviceID)}};
    controller.sendData(request);
    dispatcher.runUntilIdle();

    const auto urgent = controller.urgentPriorityMessageStatistics();
    ASSERT_TRUE(urgent);
    ASSERT_TRUE(urgent->contains("com.example.t"));
    const Value::Dict& record = *(*urgent).at("com.example.t").asDict();
    EXPECT_EQ(record.at(kSVXLocalDeliveryQueueStatMessageCount), Value(1u));
    EXPECT_EQ(record.at(kSVXLocalDeliveryQueueStatBytes), Value(100u));
    EXPECT_EQ(controller.defaultPriorityMessageStatistics(), Value::Dict{});
    EXPECT_EQ(controller.syncPriorityMessageStatistics(), Value::Dict{});
    EXPECT_EQ(controller.sendingMessageStatistics(), Value::Dict{});

    controller.removeUTunPeerWithDeviceUniqueID(kSVXDefaultPairedDeviceID, std::nullopt, 24);
    EXPECT_EQ(controller.urgentPriorityMessageStatistics(), std::nullopt);
    EXPECT_EQ(controller.sendingMessageStatistics(), std::nullopt);
    dispatcher.runUntilIdle();
}

// The controller is every peer's delegate: a received payload reaches its own delegate with the
// device the peer is stored under and the sender's ID as the Bluetooth UUID; room reported by the
// default peer reaches it too, room of any other peer goes no further.
TEST(SVXUTunDeliveryControllerSendTest, ThePeersEventsReachTheDelegateThroughTheController) {
    struct Delegate : SVXUTunDeliveryControllerDelegate {
        std::vector<std::string> events;
        void deliveryControllerDataReceived(SVXUTunDeliveryController&, const Value::Data&,
                                            const IncomingMessage& message) override {
            events.push_back("data " + message.topic + " " + message.deviceID + " " + message.btUUID + " " +
                             std::to_string(message.priority));
        }
        void deliveryControllerHasSpaceforUrgentMessages(SVXUTunDeliveryController&,
                                                         std::uint32_t c) override {
            events.push_back("urgent space " + std::to_string(c));
        }
        void deliveryControllerHasSpaceforNonUrgentMessages(SVXUTunDeliveryController&, std::int64_t priority,
                                                            std::uint32_t c) override {
            events.push_back("space " + std::to_string(priority) + " " + std::to_string(c));
        }
    };
    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller(&queues);
    auto delegate = std::make_shared<Delegate>();
    controller.setDelegate(delegate);
    platform::Queue::main().async([&] { controller.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
    dispatcher.runUntilIdle();

    for (const std::string& deviceID : {std::string("W1"), std::string(kSVXDefaultPairedDeviceID)}) {
        const auto peer = controller.copyPeerWithID(deviceID);
        ASSERT_TRUE(peer);
        const auto events = peer->delegate();
        ASSERT_TRUE(events);
        SVXUTunPeerDelegate::Received received;
        received.topic = "t";
        received.fromID = "B-" + deviceID;
        queues.performBlockWithPriority(
            [&, events, peer] { events->peerDataReceived(*peer, {1}, received, 200); }, 200);
        platform::Queue::main().async([events, peer] {
            events->peerHasSpaceForNonUrgentMessages(*peer, 100, 1);
            events->peerHasSpaceForUrgentMessages(*peer, 2);
        });
        dispatcher.runUntilIdle();
    }
    const std::string paired = kSVXDefaultPairedDeviceID;
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"data t W1 B-W1 200", "data t " + paired + " B-" + paired + " 200",
                                        "space 100 1", "urgent space 2"}));
}

}  // namespace
}  // namespace svx
