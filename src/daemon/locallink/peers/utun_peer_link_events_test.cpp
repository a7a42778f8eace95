#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;

struct NearbyDelegate : SVXUTunPeerDelegate {
    int nearby = 0;
    void peerNearbyStateChanged(SVXUTunPeer&, bool) override { ++nearby; }
    void peerConnectivityChanged(SVXUTunPeer&) override {}
    void peerProtobufReceived(SVXUTunPeer&, const SVXProtobuf&, const Received&, std::int32_t) override {}
    void peerDataReceived(SVXUTunPeer&, const platform::Value::Data&, const Received&,
                          std::int32_t) override {}
    void peerMessageReceived(SVXUTunPeer&, const platform::Value::Data&, const Received&,
                             std::int32_t) override {}
    void peerReceivedAppLevelAck(SVXUTunPeer&, const Received&, std::int32_t) override {}
    void peerHasSpaceForNonUrgentMessages(SVXUTunPeer&, std::int32_t, std::uint32_t) override {}
    void peerHasSpaceForUrgentMessages(SVXUTunPeer&, std::uint32_t) override {}
};

// Peers over a stand-in proximity link manager, local-link controller and power log, with a real
// delivery controller making the lurvane choice.
class SVXUTunPeerLinkEventsTest : public ::testing::Test {
  protected:
    SVXUTunPeer::Collaborators collaborators() {
        SVXUTunPeer::Collaborators c;
        c.addProximityConnectivityDelegate = [this](SVXUTunPeer::ProximityLinkEvents events) {
            registered.push_back(std::move(events));
            return std::shared_ptr<void>(std::make_shared<int>(0));
        };
        c.removeProximityConnectivityDelegate = [](const std::shared_ptr<void>&) {};
        c.lockedLurvanePeerID = [this](const std::string& uuid) {
            return controller.lockedLurvanePeerID(uuid);
        };
        c.addLurvanePeer = [this](const std::string& peerID, const std::string& uuid,
                                  std::function<void()> connect, std::function<void()> failure) {
            controller.addLurvanePeer(peerID, uuid, std::move(connect), std::move(failure));
        };
        c.setPreferInfraWiFi = [this](bool prefer) { preferHeard.push_back(prefer); };
        c.setLinkPreferences = [this](const Value::Dict& preferences, const std::string& service) {
            linkPreferencesHeard.emplace_back(service, preferences);
        };
        c.copyLinkStatsDict = [this] {
            ++linkStatsAsked;
            return Value::Dict{
                {"InfraWiFi", Value(Value::Dict{{"packetsReceived", Value(infraWiFiPackets)}})}};
        };
        c.totalPacketsReceivedForDevice = [this](const std::string&, const std::set<std::string>&) {
            return socketPackets;
        };
        c.logPowerEvent = [this](std::string_view event, const Value& payload) {
            records.emplace_back(std::string(event), payload);
        };
        return c;
    }

    // A peer registered with the stand-in link manager; the last registration is its events.
    std::unique_ptr<SVXUTunPeer> makePeer(const std::string& uniqueID, const std::string& hzquuid) {
        auto peer =
            std::make_unique<SVXUTunPeer>("UTunDelivery", uniqueID, hzquuid, &queues, collaborators());
        peer->setDelegate(delegate);
        dispatcher.runUntilIdle();
        return peer;
    }

    template <class Work>
    void onMain(Work work) {
        platform::Queue::main().async(work);
        dispatcher.runUntilIdle();
    }

    // Which of the urgent, default and sync connections are enabled, in that order.
    std::vector<bool> enabled(const SVXUTunPeer& peer) {
        std::vector<bool> out;
        for (const std::int64_t priority : {300, 200, 100})
            out.push_back(peer.copyConnectionForPriority(priority)->isEnabled());
        return out;
    }

    const Value::Dict& lastRecord() const { return *records.back().second.asDict(); }

    platform::ManualDispatcher dispatcher;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController controller{&queues};
    platform::CapturedLog log;
    std::shared_ptr<NearbyDelegate> delegate = std::make_shared<NearbyDelegate>();
    std::vector<SVXUTunPeer::ProximityLinkEvents> registered;
    std::vector<bool> preferHeard;
    std::vector<std::pair<std::string, Value::Dict>> linkPreferencesHeard;
    int linkStatsAsked = 0;
    std::uint64_t infraWiFiPackets = 0;
    std::uint64_t socketPackets = 0;
    std::vector<std::pair<std::string, Value>> records;
};

// An always-connected connect of the default paired device brings up all three connections,
// marks them, and leaves the disable timer to the next disconnect.
TEST_F(SVXUTunPeerLinkEventsTest, AnAlwaysConnectedConnectStartsNoTimerUntilTheLinkGoesDown) {
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "U1");
    ASSERT_EQ(registered.size(), 1u);
    onMain([&] { registered[0].didConnect("U1", true); });
    EXPECT_EQ(enabled(*peer), (std::vector<bool>{true, true, true}));
    for (const std::int64_t priority : {300, 200, 100})
        EXPECT_TRUE(peer->copyConnectionForPriority(priority)->isAlwaysConnected()) << priority;
    EXPECT_TRUE(peer->isPeerAlwaysConnected());
    EXPECT_FALSE(peer->hasDisableTimer());
    EXPECT_TRUE(log.contains("Enable peer 00000000-0000-0000-0000-000000000000 now."));

    onMain([&] { registered[0].didDisconnect("U1"); });
    EXPECT_TRUE(peer->hasDisableTimer());
}

// Events about another Bluetooth UUID, or none, leave the peer as it was.
TEST_F(SVXUTunPeerLinkEventsTest, EventsForAnotherOrNoUUIDChangeNothing) {
    const auto peer = makePeer("W1", "U1");
    for (const char* uuid : {"U2", ""}) {
        SCOPED_TRACE(uuid);
        bool claimed = true;
        onMain([&] {
            registered[0].didConnect(uuid, false);
            registered[0].didFailToConnect(uuid);
            registered[0].didDisconnect(uuid);
            claimed = registered[0].didDiscover(uuid);
        });
        EXPECT_FALSE(claimed);
        EXPECT_EQ(enabled(*peer), (std::vector<bool>{false, false, false}));
        EXPECT_FALSE(peer->hasDisableTimer());
        EXPECT_FALSE(peer->isNearby());
        EXPECT_EQ(controller.pendingLurvanePeerID("U1"), std::nullopt);
    }
    EXPECT_EQ(log.count("LinkManager did connect hzquuid"), 2u);
    EXPECT_TRUE(log.contains(
        "IGNORING <SVXUTunPeer UTunDelivery device W1 hzquuid U1> LinkManager did connect hzquuid "
        "U2 - enabling connections (U1)"));
    EXPECT_EQ(delegate->nearby, 0);
}

// Peers sharing a UUID offer themselves to the delivery controller: the one it tries brings up
// its urgent connection and counts the connect; a failed try takes it down and tries the other;
// once one is locked the other's connects are ignored.
TEST_F(SVXUTunPeerLinkEventsTest, PeersSharingAUUIDConnectOnlyWhenTheControllerChoosesThem) {
    // The controller's own peers: it reads their connect counts.
    SVXUTunPeer::setSharedCollaborators(collaborators());
    onMain([&] { controller.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}, {"W2", "U1"}}); });
    SVXUTunPeer::setSharedCollaborators({});
    const auto first = controller.copyPeerWithID("W1");
    const auto second = controller.copyPeerWithID("W2");
    ASSERT_EQ(registered.size(), 2u);
    onMain([&] {
        registered[0].didConnect("U1", false);
        registered[1].didConnect("U1", false);
    });
    EXPECT_EQ(enabled(*first), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(enabled(*second), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(first->lurvaneConnectCount(), 1);
    EXPECT_EQ(second->lurvaneConnectCount(), 0);
    EXPECT_TRUE(first->hasDisableTimer());
    EXPECT_EQ(controller.pendingLurvanePeerID("U1"), "W1");

    controller.tryNextLurvanePeer("U1");
    dispatcher.runUntilIdle();
    EXPECT_EQ(enabled(*first), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(first->hasDisableTimer());
    EXPECT_EQ(enabled(*second), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(second->lurvaneConnectCount(), 1);

    controller.lockLurvanePeer("W2", "U1");
    onMain([&] {
        registered[0].didConnect("U1", false);
        registered[1].didConnect("U1", false);
    });
    EXPECT_TRUE(log.contains("Peer W2 is already locked for btUUID U1, ignore peer W1."));
    EXPECT_EQ(enabled(*first), (std::vector<bool>{false, false, false}));
    // The lock cleared the counts; the locked peer connects at once and no longer counts.
    EXPECT_TRUE(log.contains("Enable peer W2 now. (isDefaultPairedDevice NO   lockedPeer W2)"));
    EXPECT_EQ(first->lurvaneConnectCount(), 0);
    EXPECT_EQ(second->lurvaneConnectCount(), 0);
}

TEST_F(SVXUTunPeerLinkEventsTest, TheFirstDiscoveryMakesThePeerNearbyOnce) {
    const auto peer = makePeer("W1", "U1");
    std::vector<bool> claimed;
    onMain([&] {
        claimed.push_back(registered[0].didDiscover("U1"));
        claimed.push_back(registered[0].didDiscover("U1"));
    });
    EXPECT_EQ(claimed, (std::vector<bool>{true, true}));
    EXPECT_TRUE(peer->isNearby());
    EXPECT_EQ(delegate->nearby, 1);
}

// A newer request starts a new generation: the older check does nothing, the newer one runs 30 s
// after its own request.
TEST_F(SVXUTunPeerLinkEventsTest, ANewerInfraWiFiRequestVoidsTheOlderCheck) {
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
    onMain([&] { peer->setPreferInfraWiFi(true, {"svc.one"}); });
    dispatcher.advance(10);
    onMain([&] { peer->setPreferInfraWiFi(true, {"svc.two"}); });
    dispatcher.advance(20);
    EXPECT_EQ(linkStatsAsked, 0);
    dispatcher.advance(10);
    EXPECT_EQ(linkStatsAsked, 1);
    // No traffic in that period: the newer check removes the preference.
    EXPECT_EQ(preferHeard, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(log.contains("_checkServicesPreferringInfraWiFi 2: No message delivered"));
}

// A request and its withdrawal: the local-link controller hears YES then NO, the check is void,
// and both are logged as client requests.
TEST_F(SVXUTunPeerLinkEventsTest, AWithdrawnInfraWiFiRequestIsLoggedTwiceAndNeverChecked) {
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
    onMain([&] {
        peer->setPreferInfraWiFi(true, {"svc.one"});
        peer->setPreferInfraWiFi(false, {"svc.one"});
    });
    dispatcher.advance(60);
    EXPECT_EQ(preferHeard, (std::vector<bool>{true, false}));
    EXPECT_EQ(linkStatsAsked, 0);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& [event, payload] : records) {
        EXPECT_EQ(event, "SVX Local InfraWiFi Request");
        EXPECT_EQ((*payload.asDict()).at("Reason"), Value("Client Request"));
        EXPECT_EQ((*payload.asDict()).at("Services"), Value(Value::Array{Value("svc.one")}));
    }
    EXPECT_EQ(lastRecord().at("InfraWiFiState"), Value(false));
    EXPECT_EQ(lastRecord().at("SVXServicePrefersInfraWifi"), Value(Value::Array{}));
    EXPECT_EQ((*records[0].second.asDict()).at("SVXServicePrefersInfraWifi"),
              Value(Value::Array{Value("svc.one")}));
}

// Unpairing drops the preference at once and voids its pending check.
TEST_F(SVXUTunPeerLinkEventsTest, UnpairingDropsTheInfraWiFiPreferenceAndItsCheck) {
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
    onMain([&] {
        peer->setPreferInfraWiFi(true, {"svc.one"});
        peer->unpairStart();
    });
    dispatcher.advance(60);
    EXPECT_EQ(preferHeard, (std::vector<bool>{true, false}));
    EXPECT_EQ(linkStatsAsked, 0);
    EXPECT_TRUE(peer->localSetupInProgress());
}

// Traffic in a 30 s period keeps the preference; the first period without any removes it.
TEST_F(SVXUTunPeerLinkEventsTest, TrafficKeepsTheInfraWiFiPreferenceAndAnIdlePeriodRemovesIt) {
    const auto peer = makePeer(kSVXDefaultPairedDeviceID, "");
    onMain([&] { peer->setPreferInfraWiFi(true, {"svc.one"}); });
    infraWiFiPackets = 5;
    dispatcher.advance(30);
    socketPackets = 3;
    dispatcher.advance(30);
    dispatcher.advance(29);
    EXPECT_EQ(linkStatsAsked, 2);
    EXPECT_EQ(preferHeard, (std::vector<bool>{true}));
    dispatcher.advance(1);
    EXPECT_EQ(linkStatsAsked, 3);
    EXPECT_EQ(preferHeard, (std::vector<bool>{true, false}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(lastRecord(), (Value::Dict{{"SVXServicePrefersInfraWifi", Value(Value::Array{})},
                                         {"Reason", Value("Idle Remove")},
                                         {"InfraWiFiState", Value(false)}}));
    EXPECT_TRUE(log.contains("InfraWiFi received 5 -> 5 packets. Client sockets received 3 -> 3 packets."));
    // Nothing is checked any more.
    dispatcher.advance(120);
    EXPECT_EQ(linkStatsAsked, 3);
}

// Preferences count only for the default paired device, with a service, after local set-up; link
// preferences then pass through unchanged.
TEST_F(SVXUTunPeerLinkEventsTest, PreferencesAreIgnoredOffTheDefaultDeviceWithoutAServiceAndDuringSetUp) {
    const Value::Dict preferences{{"LinkType", Value(3)}};
    const struct {
        const char* name;
        const char* uniqueID;
        bool inSetUp;
        std::vector<std::string> services;
        std::optional<std::string> serviceName;
        bool heard;
    } cases[] = {
        {"another device", "W1", false, {"svc.one"}, "svc.one", false},
        {"no service", kSVXDefaultPairedDeviceID, false, {}, std::nullopt, false},
        {"local set-up", kSVXDefaultPairedDeviceID, true, {"svc.one"}, "svc.one", false},
        {"the default device", kSVXDefaultPairedDeviceID, false, {"svc.one"}, "svc.one", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preferHeard.clear();
        linkPreferencesHeard.clear();
        const auto peer = makePeer(c.uniqueID, "");
        peer->setLocalSetupInProgress(c.inSetUp);
        onMain([&] {
            peer->setPreferInfraWiFi(true, c.services);
            peer->setLinkPreferences(preferences, c.serviceName);
        });
        EXPECT_EQ(preferHeard.size(), c.heard ? 1u : 0u);
        ASSERT_EQ(linkPreferencesHeard.size(), c.heard ? 1u : 0u);
        if (c.heard) {
            EXPECT_EQ(linkPreferencesHeard[0], std::make_pair(std::string("svc.one"), preferences));
        }
    }
    EXPECT_TRUE(log.contains("Local Setup is not complete yet - ignore setLinkPreferences for svc.one"));
    EXPECT_TRUE(log.contains("Local Setup is not complete yet - ignore preferInfraWiFi for"));
}

}  // namespace
}  // namespace svx
