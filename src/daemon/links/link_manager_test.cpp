#include "daemon/links/link_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/links/btle_link.h"
#include "daemon/links/udp_link.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kPhone = "11111111-2222-3333-4444-555555555555";
const std::string kDefault = kSVXDefaultPairedDeviceID;

// A link of the Wi-Fi kind whose state, overhead and send result the test sets.
class TestWiFiLink final : public SVXUDPLink {
  public:
    explicit TestWiFiLink(const std::string& hzquuid) : SVXUDPLink(std::nullopt, hzquuid) {}
    SVXLinkState state() const override { return m_state; }
    std::uint32_t headerOverhead() const override { return overhead; }
    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet, const SVXOptionalString&,
                                       const SVXOptionalString&) override {
        sent.emplace_back(packet->data, packet->data + packet->length);
        platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return result;
    }
    // Connects (or leaves) and tells its owner, as a link does on the transport thread.
    void setConnected(bool connected) {
        m_state = connected ? kSVXLinkStateConnected : kSVXLinkStateCannotConnect;
        if (auto d = delegate()) {
            if (connected)
                d->linkDidConnectForDeviceUniqueID(*this, std::nullopt, hzquuid());
            else
                d->linkDidDisconnectForDeviceUniqueID(*this, std::nullopt, hzquuid());
        }
    }
    void setStateQuietly(SVXLinkState state) { m_state = state; }

    std::uint32_t overhead = 28;
    SVXLinkSendResult result = kSVXLinkSendResultSuccess;
    std::vector<Bytes> sent;

  private:
    SVXLinkState m_state = kSVXLinkStateNotReady;
};

// The controller's side: what the manager tells its own delegate.
class ControllerStandIn : public SVXLinkDelegate {
  public:
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string& hzquuid) override {
        events.push_back("connect " + hzquuid);
    }
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string& hzquuid) override {
        events.push_back("disconnect " + hzquuid);
    }
    bool linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString&, const std::string&) override {
        packets.emplace_back(packet.data, packet.data + packet.length);
        return true;
    }
    std::vector<std::string> events;
    std::vector<Bytes> packets;
};

class DeliveryRecorder : public SVXUTunDeliveryControllerConnectivityDelegate {
  public:
    void deliveryControllerUniqueIDIsConnected(SVXUTunDeliveryController&, const std::string&,
                                               bool on) override {
        events.push_back(on ? "connected" : "disconnected");
    }
    void deliveryControllerUniqueIDIsNearby(SVXUTunDeliveryController&, const std::string&,
                                            bool on) override {
        events.push_back(on ? "nearby" : "away");
    }
    std::vector<std::string> events;
};

class LinkManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)platform::Preferences::shared().setValue(kSVXPipePeripheralUUIDKey, platform::Value(kPhone),
                                                       "com.orvale.svx");
        m_delivery.localAccountSetupCompleted();
        m_delivery.addConnectivityDelegate(m_deliveryRecorder);
        SVXLinkManager::Collaborators collaborators;
        collaborators.transportThread = m_thread;
        collaborators.deliveryController = &m_delivery;
        collaborators.hxqLinkManager = m_hxq.get();
        collaborators.gxrExchange = m_gxr;
        collaborators.isInternalInstall = [] { return false; };
        collaborators.btLinkManager.halder = &m_halder;
        collaborators.startUDPLinkHandshake = [this](bool, bool) { return m_handshakeGoesOn; };
        m_thread->addSyncBlock([&] {
            m_manager = SVXLinkManager::initWithDelegate(m_controller, collaborators);
            m_manager->start();
        });
        m_dispatcher.runUntilIdle();
        ASSERT_TRUE(m_manager->btLinkManager());
        m_halder.lastPeripheralManager()->setState(platform::kHzqManagerStatePoweredOn);
        m_halder.lastPipeManager()->setState(platform::kHzqManagerStatePoweredOn);
        m_dispatcher.runUntilIdle();
    }
    void TearDown() override {
        m_thread->addSyncBlock([&] { m_manager.reset(); });
        m_dispatcher.runUntilIdle();
        for (int fd : m_peerEnds)
            close(fd);
    }
    // The phone opens the pipe: a Bluetooth pipe link that connects on its first writability.
    platform::HzqScalablePipePtr connectPipe() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        m_peerEnds.push_back(fds[1]);
        auto pipe = std::make_shared<platform::HzqScalablePipe>(
            kSVXBTLinkManagerEndpoint, std::make_shared<platform::HzqPeer>(kPhone), fds[0]);
        m_halder.lastPipeManager()->connectPipe(pipe);
        m_dispatcher.runUntilIdle();
        return pipe;
    }
    void closePipe(const platform::HzqScalablePipePtr& pipe) {
        m_halder.lastPipeManager()->disconnectPipe(pipe);
        m_dispatcher.runUntilIdle();
    }
    std::shared_ptr<TestWiFiLink> fileWiFiLink(const std::string& hzquuid, bool connected) {
        auto link = std::make_shared<TestWiFiLink>(hzquuid);
        m_manager->managerLinkDidConnect(*m_hxq, link);
        m_dispatcher.runUntilIdle();
        if (connected)
            onThread([&] { link->setConnected(true); });
        return link;
    }
    void onThread(const std::function<void()>& work) {
        m_thread->addSyncBlock(work);
        m_dispatcher.runUntilIdle();
    }
    SVXLinkSendResult send(const Bytes& packet, const std::string& hzquuid) {
        auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16);
        std::copy(packet.begin(), packet.end(), buffer->data);
        buffer->length = static_cast<std::int32_t>(packet.size());
        SVXLinkSendResult result{};
        onThread([&] { result = m_manager->sendPacketBuffer(buffer, std::nullopt, hzquuid); });
        return result;
    }
    SVXLinkPtr current(const std::string& hzquuid = kDefault) {
        SVXLinkPtr link;
        onThread([&] { link = m_manager->currentLinkForDevice(hzquuid); });
        return link;
    }

    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
    platform::Halder m_halder;
    // The proximity service of the test's own, and the test's delivery controller.
    SVXHxqLinkManager::Collaborators hxqCollaborators() {
        auto c = SVXHxqLinkManager::sharedCollaborators();
        c.fendrasil = [this]() -> platform::Fendrasil& { return m_fendrasil; };
        c.deliveryController = [this]() -> SVXUTunDeliveryController& { return m_delivery; };
        return c;
    }
    platform::Fendrasil m_fendrasil;
    std::shared_ptr<SVXHxqLinkManager> m_hxq = std::make_shared<SVXHxqLinkManager>(hxqCollaborators());
    SVXUTunDeliveryController m_delivery;
    std::shared_ptr<DeliveryRecorder> m_deliveryRecorder = std::make_shared<DeliveryRecorder>();
    std::shared_ptr<platform::RecordingGxrMetricExchange> m_gxr =
        std::make_shared<platform::RecordingGxrMetricExchange>();
    std::shared_ptr<platform::TransportThread> m_thread = platform::TransportThread::init("test.transport");
    std::shared_ptr<ControllerStandIn> m_controller = std::make_shared<ControllerStandIn>();
    std::shared_ptr<SVXLinkManager> m_manager;
    bool m_handshakeGoesOn = false;
    std::vector<int> m_peerEnds;
};

// A proximity peer's Bluetooth LE link is filed for its UUID, carries that device's packets both
// ways, and goes with the proximity service's power.
TEST_F(LinkManagerTest, AProximityPeersLinkCarriesItsPacketsUntilThePowerGoes) {
    const std::string peer = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
    auto lurvane = m_fendrasil.lastLurvane();
    ASSERT_TRUE(lurvane);
    lurvane->setState(platform::kHxqLurvaneStatePoweredOn);
    m_dispatcher.runUntilIdle();
    // A send to a device without a link asks the proximity manager to connect it.
    EXPECT_EQ(send({0x01}, peer), kSVXLinkSendResultNotConnected);
    EXPECT_THAT(lurvane->calls(), ::testing::ElementsAre("connect " + peer));
    lurvane->reportConnection(*platform::UUID::parse(peer));
    m_dispatcher.runUntilIdle();

    auto link = std::dynamic_pointer_cast<SVXBTLELink>(current(peer));
    ASSERT_TRUE(link);
    onThread([&] { EXPECT_EQ(m_manager->linksForDevice(peer).count(kSVXLinkBTLEKey), 1u); });
    EXPECT_EQ(send({0x02, 0x03}, peer), kSVXLinkSendResultSuccess);
    ASSERT_EQ(lurvane->sentData().size(), 1u);
    EXPECT_EQ(lurvane->sentData()[0].second, (Bytes{0x02, 0x03}));
    lurvane->reportReceivedData({0x04}, *platform::UUID::parse(peer));
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_controller->packets.back(), (Bytes{0x04}));

    lurvane->setState(platform::kHxqLurvaneStatePoweredOff);
    m_dispatcher.runUntilIdle();
    EXPECT_FALSE(current(peer));
}

TEST_F(LinkManagerTest, TheConnectedLinkWithTheSmallestOverheadIsCurrent) {
    // Overhead 255 ("cannot say") is never chosen, even alone.
    auto wifi = fileWiFiLink(kDefault, false);
    wifi->overhead = 255;
    onThread([&] { wifi->setConnected(true); });
    EXPECT_FALSE(current());

    // Equal overheads: the link first in the table's order wins, whichever connected first.
    wifi->overhead = 2;
    onThread([&] { wifi->setConnected(true); });
    EXPECT_EQ(current(), wifi);
    connectPipe();
    EXPECT_TRUE(std::dynamic_pointer_cast<SVXBTLink>(current()));
    EXPECT_EQ(m_manager->currentDefaultDeviceLinkType(), kSVXLinkTypeTarrow);

    // Another device's links are reported to the controller as they come and go.
    auto other = fileWiFiLink("peer", true);
    EXPECT_EQ(current("peer"), other);
    onThread([&] { other->setConnected(false); });
    EXPECT_FALSE(current("peer"));
    EXPECT_EQ(std::count(m_controller->events.begin(), m_controller->events.end(), "connect peer"), 1);
    EXPECT_EQ(std::count(m_controller->events.begin(), m_controller->events.end(), "disconnect peer"), 1);
    EXPECT_TRUE(other->isInvalidated());
    EXPECT_EQ(m_gxr->activeLinkChanges(),
              (std::vector<std::uint32_t>{kSVXLinkTypeInfraWifi, kSVXLinkTypeTarrow}));
}

TEST_F(LinkManagerTest, LosingBluetoothToWiFiHoldsTheDeliveryControllersNewsForTenSeconds) {
    struct Case {
        const char* name;
        bool handshakeGoesOn;
        bool addressExchangeConfirms;
        std::vector<std::string> atOnce;  // what the delivery controller hears before the 10 s
        std::vector<std::string> later;
    };
    const Case cases[] = {
        {"no handshake", false, false, {"disconnected"}, {"away"}},
        {"handshake, no answer", true, false, {}, {"away", "disconnected"}},
        {"handshake confirmed", true, true, {}, {"away"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_handshakeGoesOn = c.handshakeGoesOn;
        auto pipe = connectPipe();
        auto wifi = fileWiFiLink(kDefault, true);
        EXPECT_TRUE(std::dynamic_pointer_cast<SVXBTLink>(current()));
        m_deliveryRecorder->events.clear();
        m_controller->events.clear();

        closePipe(pipe);
        EXPECT_EQ(current(), wifi);
        // The controller hears at once that the device is not connected over its current link.
        EXPECT_EQ(m_controller->events, (std::vector<std::string>{"disconnect " + kDefault}));
        if (c.addressExchangeConfirms)
            onThread([&] { m_manager->connectivityChangedForDefaultDevice(true); });
        m_dispatcher.advance(9.9);
        EXPECT_EQ(m_deliveryRecorder->events, c.atOnce);
        m_dispatcher.advance(0.2);
        std::vector<std::string> all = c.atOnce;
        all.insert(all.end(), c.later.begin(), c.later.end());
        EXPECT_EQ(m_deliveryRecorder->events, all);

        // Back to the start: no links at all, the device reported gone.
        onThread([&] { m_manager->connectivityChangedForDefaultDevice(false); });
        onThread([&] { wifi->setConnected(false); });
        m_dispatcher.advance(11);
    }
}

TEST_F(LinkManagerTest, BluetoothComingBackWithinTenSecondsKeepsTheDeviceNearby) {
    auto pipe = connectPipe();
    closePipe(pipe);
    m_dispatcher.advance(5);
    auto again = connectPipe();
    m_dispatcher.advance(6);
    EXPECT_EQ(m_deliveryRecorder->events,
              (std::vector<std::string>{"nearby", "connected", "disconnected", "connected"}));
    EXPECT_TRUE(m_delivery.defaultPeerIsNearby());
    // The phone's host state reaches the delivery controller as the default peer's.
    again->peer()->setHostState(1);
    m_dispatcher.runUntilIdle();
    EXPECT_FALSE(m_delivery.isDefaultPeerAwake());
}

TEST_F(LinkManagerTest, PowerOffRemovesEveryLinkOfItsKind) {
    connectPipe();
    auto wifi = fileWiFiLink(kDefault, false);
    EXPECT_TRUE(current());
    m_halder.lastPipeManager()->setState(platform::kHzqManagerStatePoweredOff);
    m_dispatcher.runUntilIdle();
    EXPECT_FALSE(current());
    std::map<std::string, SVXLinkPtr> links;
    onThread([&] { links = m_manager->linksForDevice(kDefault); });
    EXPECT_EQ(links.count(kSVXLinkBTKey), 0u);
    EXPECT_EQ(links.count(kSVXLinkLocalUDPKey), 1u);  // other kinds stay
    // Power coming back changes nothing by itself.
    m_halder.lastPipeManager()->setState(platform::kHzqManagerStatePoweredOn);
    m_dispatcher.runUntilIdle();
    EXPECT_FALSE(current());
}

TEST_F(LinkManagerTest, SendsReportTheLinksResultAndCountIt) {
    platform::CapturedLog log;
    auto wifi = fileWiFiLink("peer", true);
    struct Case {
        const char* name;
        std::string hzquuid;
        std::function<void()> prepare;
        SVXLinkSendResult expected;
        bool counted;  // as sent; otherwise as dropped
    };
    const Case cases[] = {
        {"no current link, default device", kDefault, [] {}, kSVXLinkSendResultNotConnected, false},
        {"no current link, another device", "stranger", [] {}, kSVXLinkSendResultNotConnected, false},
        {"sent", "peer", [&] { wifi->result = kSVXLinkSendResultSuccess; }, kSVXLinkSendResultSuccess, true},
        {"queued", "peer", [&] { wifi->result = kSVXLinkSendResultSuccessWait; },
         kSVXLinkSendResultSuccessWait, true},
        {"refused", "peer", [&] { wifi->result = kSVXLinkSendResultNoSocket; }, kSVXLinkSendResultNoSocket,
         false},
        {"current link not connected", "peer", [&] { wifi->setStateQuietly(kSVXLinkStateConnecting); },
         kSVXLinkSendResultNotConnected, false},
    };
    SVXLinkManager::Counters expected;
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(send({0x01, 0x02, 0x03}, c.hzquuid), c.expected) << c.name;
        if (c.counted) {
            expected.bytesSent += 3;
            ++expected.packetsSent;
        } else {
            ++expected.packetsDropped;
        }
        const auto& counters = m_manager->counters();
        EXPECT_EQ(counters.bytesSent, expected.bytesSent) << c.name;
        EXPECT_EQ(counters.packetsSent, expected.packetsSent) << c.name;
        EXPECT_EQ(counters.packetsDropped, expected.packetsDropped) << c.name;
    }
    // Only another device is looked for through the proximity manager, once per send.
    EXPECT_EQ(log.count("asking Heskel to connect"), 2u);  // the stranger, and the unconnected peer
    EXPECT_EQ(wifi->sent.size(), 3u);
}

TEST_F(LinkManagerTest, StatisticsHoldTheDefaultDevicesLinksAndTheTotals) {
    auto wifi = fileWiFiLink(kDefault, true);
    fileWiFiLink("peer", true);
    EXPECT_EQ(send({0x01, 0x02, 0x03}, kDefault), kSVXLinkSendResultSuccess);
    EXPECT_EQ(send({0x01}, "stranger"), kSVXLinkSendResultNotConnected);
    platform::Value::Dict stats;
    onThread([&] { stats = m_manager->copyLinkStatsDict(); });
    // Only the default device's links, each under its type; another device's link is not there.
    ASSERT_EQ(stats.size(), 2u);
    const platform::Value::Dict* link = stats.at("InfraWiFi").asDict();
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, wifi->copyLinkStatsDict());
    const platform::Value::Dict* total = stats.at("total").asDict();
    ASSERT_TRUE(total);
    EXPECT_EQ(total->size(), 5u);
    EXPECT_EQ(total->at("bytesSent").asUInt(), 3u);
    EXPECT_EQ(total->at("packetsSent").asUInt(), 1u);
    EXPECT_EQ(total->at("packetsDropped").asUInt(), 1u);
    EXPECT_EQ(total->at("packetsReceived").asUInt(), 0u);
}

TEST_F(LinkManagerTest, LinkManagerCommandsNeverReachTheController) {
    connectPipe();
    const int phoneEnd = m_peerEnds.back();
    const Bytes frames = {0x01, 0x44, 0x02, 0x5F, 0x01, 0x01, 0x60, 0x01, 0x3F, 0x01, 0x40};
    ASSERT_EQ(::write(phoneEnd, frames.data(), frames.size()), ssize_t(frames.size()));
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_controller->packets, (std::vector<Bytes>{{0x60}, {0x3F}}));
    EXPECT_EQ(m_manager->counters().packetsReceived, 5u);
    EXPECT_EQ(m_manager->counters().bytesReceived, 6u);
}

TEST_F(LinkManagerTest, PreferringInfrastructureWiFiSuspendsTheBluetoothPipeLink) {
    connectPipe();
    auto wifi = fileWiFiLink(kDefault, true);
    auto bt = std::dynamic_pointer_cast<SVXBTLink>(current());
    ASSERT_TRUE(bt);
    onThread([&] { m_manager->suspendBTLink(true, "ignored"); });
    EXPECT_EQ(bt->state(), kSVXLinkStateSuspended);
    EXPECT_EQ(current(), wifi);
    // A pipe link that arrives while the preference holds is suspended at once.
    connectPipe();
    auto replacement =
        std::dynamic_pointer_cast<SVXBTLink>(m_manager->linksForDevice(kDefault).at(kSVXLinkBTKey));
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement, bt);
    EXPECT_TRUE(replacement->isLinkSuspended());
    EXPECT_EQ(current(), wifi);
    onThread([&] { m_manager->suspendBTLink(false, "ignored"); });
    EXPECT_EQ(current(), replacement);
}

// Fixed-destination mode needs both settings; with one missing both are dropped.
TEST(LinkManagerSettingsTest, FixedDestinationModeNeedsBothSettings) {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    auto thread = platform::TransportThread::init("test.transport");
    platform::Halder halder;
    auto hxq = std::make_shared<SVXHxqLinkManager>();
    SVXUTunDeliveryController delivery;
    (void)platform::Preferences::shared().setValue(kSVXPipePeripheralUUIDKey, platform::Value(kPhone),
                                                   "com.orvale.svx");
    struct Case {
        std::optional<std::string> interface, destination;
        bool fixed;
        // Outside internal installs a send takes the ordinary path: over the fixed link when it
        // has the one destination, else no connected link (6).
        SVXLinkSendResult sent;
    };
    // Loopback destinations only: the fixed link's socket is real.
    const Case cases[] = {
        {"lo", "127.0.0.1", true, kSVXLinkSendResultSuccess},
        {"lo", "peer-a=127.0.0.1/peer-b=::1/broken", true, kSVXLinkSendResultNotConnected},
        {"lo", std::nullopt, false, kSVXLinkSendResultNotConnected},
        {std::nullopt, "127.0.0.1", false, kSVXLinkSendResultNotConnected},
    };
    for (const auto& c : cases) {
        auto set = [](const char* key, const std::optional<std::string>& value) {
            (void)platform::Preferences::shared().setValue(
                key, value ? platform::Value(*value) : platform::Value(), "com.orvale.svx");
        };
        set("FixedInterface", c.interface);
        set("FixedInterfaceDestination", c.destination);
        SVXLinkManager::Collaborators collaborators;
        collaborators.transportThread = thread;
        collaborators.deliveryController = &delivery;
        collaborators.hxqLinkManager = hxq.get();
        collaborators.isInternalInstall = [] { return false; };
        collaborators.btLinkManager.halder = &halder;
        std::shared_ptr<SVXLinkManager> manager;
        thread->addSyncBlock([&] {
            manager = SVXLinkManager::initWithDelegate({}, collaborators);
            manager->start();
        });
        dispatcher.runUntilIdle();
        EXPECT_EQ(manager->hasFixedDestination(), c.fixed) << c.destination.value_or("-");
        EXPECT_EQ(manager->isCentral(), !c.fixed);
        EXPECT_EQ(manager->btLinkManager() != nullptr, !c.fixed);
        thread->addSyncBlock([&] {
            if (c.fixed) {
                // Its UDP link is filed for the default device and the device counts as nearby.
                EXPECT_EQ(manager->linksForDevice(kDefault).count(kSVXLinkLocalUDPKey), 1u);
                EXPECT_TRUE(manager->isDefaultDeviceNearby());
            }
            auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16);
            buffer->data[0] = 0x01;
            buffer->length = 1;
            EXPECT_EQ(manager->sendPacketBuffer(buffer, std::nullopt, kDefault), c.sent);
            manager.reset();
        });
        dispatcher.runUntilIdle();
    }
}

}  // namespace
}  // namespace svx
