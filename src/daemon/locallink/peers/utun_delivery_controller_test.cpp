#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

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
    SVXUTunDeliveryController controller;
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
    EXPECT_TRUE(log.contains("Lurvane peer W1 already locked for btuuid U1, not locking W2"));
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

    // No device of the map has a peer: one failure, without a device ID.
    completions.clear();
    request.uriToDeviceID = {{"token:e/tel:+1", entry("NOPEER")}};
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

TEST_F(SVXUTunDeliveryControllerTest, KeepsLinkPreferencesAndReportsTheForcedNegotiationItCannotRun) {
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

    int calls = 0;
    controller.findDefaultPeerToForceOTRNegotiation(
        "com.example.a", 300,
        [&](const std::optional<std::string>& token, const std::optional<platform::Error>& error, double) {
            ++calls;
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            EXPECT_EQ(token, std::nullopt);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), kSVXUTunDeliveryErrorNoDefaultPeer);
        });
    dispatcher.runUntilIdle();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace svx
