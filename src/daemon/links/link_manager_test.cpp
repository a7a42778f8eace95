/*
 * Drives a link manager, together with a proximity manager and a delivery controller, against fake
 * radios, a fake Wi-Fi manager and recording metric sinks. The fixture makes the manager on a
 * transport thread whose work, like the main queue's, runs only when the test's dispatcher is told
 * to, so timeouts are crossed by advancing the dispatcher. Tests file links or open pipes, act on
 * the transport thread through onThread, and then compare what the recorders, the captured log and
 * the manager itself say. Derived fixtures change the settings written before the manager exists:
 * fixed-destination mode, or an internal install with its report FIFO. Many tests run a table of
 * cases on one manager, so a case may depend on the state the previous one left.
 */
#include "daemon/links/link_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/byte_count_format.h"
#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/monotonic_time.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/links/btle_link.h"
#include "daemon/links/loopback_quick_relay.h"
#include "daemon/links/quarnet_link.h"
#include "daemon/links/udp_global_link.h"
#include "daemon/links/udp_link.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/network_namespace_child.h"
#include "platform/ostravel/netlink_route.h"
#include "platform/power_assertion.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"
#include "platform/transfer_services.h"
#include "platform/wifi_manager_fake.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Stored as the paired peripheral before the manager is made and used again as the peer of each
// pipe, so the pipes come from the device the manager expects.
constexpr const char* kPhone = "11111111-2222-3333-4444-555555555555";
const std::string kDefault = kSVXDefaultPairedDeviceID;

// A link of the Wi-Fi kind whose state, overhead and send result the test sets.
class TestWiFiLink final : public SVXUDPLink {
  public:
    explicit TestWiFiLink(const std::string& hzquuid) : SVXUDPLink(std::nullopt, hzquuid) {}
    SVXLinkState state() const override { return m_state; }
    std::uint32_t headerOverhead() const override { return overhead; }
    // Copies the bytes before the buffer is released, because they cannot be read afterwards. The
    // buffer is released and the packet recorded even when the result set by the test is a
    // refusal.
    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet, const SVXOptionalString&,
                                       const SVXOptionalString&) override {
        sent.emplace_back(packet->data, packet->data + packet->length);
        platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return result;
    }
    // Connects (or leaves) and tells its owner, as a link does on the transport thread.
    void setConnected(bool connected) {
        // The state changes before the owner is told: the manager reads it while handling the
        // event to choose the current link.
        m_state = connected ? kSVXLinkStateConnected : kSVXLinkStateCannotConnect;
        if (auto d = delegate()) {
            if (connected)
                d->linkDidConnectForDeviceUniqueID(*this, std::nullopt, hzquuid());
            else
                d->linkDidDisconnectForDeviceUniqueID(*this, std::nullopt, hzquuid());
        }
    }
    // Leaves the owner uninformed, so the manager can go on holding a current link that is no
    // longer connected.
    void setStateQuietly(SVXLinkState state) { m_state = state; }

    // At 28 this link loses to the Bluetooth pipe link; a test that wants a tie lowers it to 2.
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
        // The bytes are copied out so that a test can compare them after the call that delivered
        // the buffer is over.
        packets.emplace_back(packet.data, packet.data + packet.length);
        return true;
    }
    std::vector<std::string> events;
    std::vector<Bytes> packets;
};

// Records in one list what the delivery controller announces, so a test can check the order of
// connection and proximity news as well as the news itself.
class DeliveryRecorder : public SVXUTunDeliveryControllerConnectivityDelegate {
  public:
    // Each change of the link manager's report runs a broadcast; what it says also needs the
    // default peer's connections, which have no sockets here, so the report itself is recorded.
    void deliveryControllerUniqueIDIsConnected(SVXUTunDeliveryController& controller, const std::string&,
                                               bool) override {
        events.push_back(controller.defaultPeerIsConnected() ? "connected" : "disconnected");
    }
    void deliveryControllerUniqueIDIsNearby(SVXUTunDeliveryController&, const std::string&,
                                            bool on) override {
        events.push_back(on ? "nearby" : "away");
    }
    std::vector<std::string> events;
};

class LinkManagerTest : public ::testing::Test {
  protected:
    // The order matters: settings are stored before the manager is made, the recorder is
    // registered before the manager can cause news, and the radios are powered on last, because
    // their manager objects exist only once the link manager has made them.
    void SetUp() override {
        (void)platform::Preferences::shared().setValue(kSVXPipePeripheralUUIDKey, platform::Value(kPhone),
                                                       "com.orvale.svx");
        writeSettings();
        m_delivery.localAccountSetupCompleted();
        m_delivery.addConnectivityDelegate(m_deliveryRecorder);
        SVXLinkManager::Collaborators collaborators;
        collaborators.transportThread = m_thread;
        collaborators.deliveryController = &m_delivery;
        collaborators.hxqLinkManager = m_hxq.get();
        collaborators.gxrExchange = m_gxr;
        // Asks the virtual method when called. SetUp runs after the fixture is fully constructed,
        // so a derived fixture's answer is used.
        collaborators.isInternalInstall = [this] { return internalInstall(); };
        collaborators.btLinkManager.halder = &m_halder;
        // Reads m_services at the time of each report, which lets a test change the table after
        // the manager was made.
        collaborators.perServiceDataTransferred = [this] { return m_services; };
        collaborators.wifiManager = m_wifi;
        collaborators.qldLogging = &m_qld;
        // The manager is made and started on the transport thread, where its other calls in this
        // fixture run too; the dispatcher then finishes what the start queued.
        m_thread->addSyncBlock([&] {
            m_manager = SVXLinkManager::initWithDelegate(m_controller, collaborators);
            m_manager->start();
        });
        m_dispatcher.runUntilIdle();
        // In fixed-destination mode there is no Bluetooth pipe link manager, and so nothing to
        // power on.
        if (m_manager->hasFixedDestination())
            return;
        ASSERT_TRUE(m_manager->btLinkManager());
        m_halder.lastPeripheralManager()->setState(platform::kHzqManagerStatePoweredOn);
        m_halder.lastPipeManager()->setState(platform::kHzqManagerStatePoweredOn);
        m_dispatcher.runUntilIdle();
    }
    // Settings a fixture of its own writes before the manager is made.
    virtual void writeSettings() {}
    // The default is an ordinary install, where the manager makes no report FIFO; the report
    // fixture overrides it.
    virtual bool internalInstall() { return false; }
    void TearDown() override {
        // The manager is destroyed on its own thread, and work still queued is run before the
        // sockets' other ends are closed.
        m_thread->addSyncBlock([&] { m_manager.reset(); });
        m_dispatcher.runUntilIdle();
        for (int fd : m_peerEnds)
            close(fd);
    }
    // The phone opens the pipe: a Bluetooth pipe link that connects on its first writability.
    platform::HzqScalablePipePtr connectPipe() {
        // The pipe gets one end of a real socket pair and the test keeps the other, through which
        // it can act as the phone. The kept end is closed in TearDown.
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
        // Reports the pipe as gone through the fake radio, the way the manager learns of a lost
        // phone; the test's end of the socket stays open.
        m_halder.lastPipeManager()->disconnectPipe(pipe);
        m_dispatcher.runUntilIdle();
    }
    // Hands the link to the manager as a proximity-service link, then connects it. Filing comes
    // first, so that the connection is announced to an owner.
    std::shared_ptr<TestWiFiLink> fileWiFiLink(const std::string& hzquuid, bool connected) {
        auto link = std::make_shared<TestWiFiLink>(hzquuid);
        m_manager->managerLinkDidConnect(*m_hxq, link);
        m_dispatcher.runUntilIdle();
        if (connected)
            onThread([&] { link->setConnected(true); });
        return link;
    }
    // Runs the work synchronously on the transport thread and then everything it queued, on the
    // main queue too. It does not move the time forward, so a step scheduled for later needs
    // advance(). A test that must look in between uses addSyncBlock directly.
    void onThread(const std::function<void()>& work) {
        m_thread->addSyncBlock(work);
        m_dispatcher.runUntilIdle();
    }
    // The manager takes over the buffer whatever the result, so the test does not release it. The
    // result is read inside the block, since the call belongs on the transport thread.
    SVXLinkSendResult send(const Bytes& packet, const std::string& hzquuid) {
        auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16);
        std::copy(packet.begin(), packet.end(), buffer->data);
        buffer->length = static_cast<std::int32_t>(packet.size());
        SVXLinkSendResult result{};
        onThread([&] { result = m_manager->sendPacketBuffer(buffer, std::nullopt, hzquuid); });
        return result;
    }
    // Gives the current link, or null when the device has no usable one. Reading it also runs all
    // queued work, so news that was waiting is handled by the time this returns.
    SVXLinkPtr current(const std::string& hzquuid = kDefault) {
        SVXLinkPtr link;
        onThread([&] { link = m_manager->currentLinkForDevice(hzquuid); });
        return link;
    }

    // Members are built in this order and destroyed in reverse, so the settings root and the
    // dispatcher exist before, and outlive, the objects declared below them.
    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
    platform::Halder m_halder;
    // The proximity service of the test's own, and the test's delivery controller.
    SVXHxqLinkManager::Collaborators hxqCollaborators() {
        // The services are handed over as functions rather than references. That matters for
        // m_delivery, which is declared after m_hxq and is not yet constructed when this runs.
        auto c = SVXHxqLinkManager::sharedCollaborators();
        c.fendrasil = [this]() -> platform::Fendrasil& { return m_fendrasil; };
        c.deliveryController = [this]() -> SVXUTunDeliveryController& { return m_delivery; };
        return c;
    }
    platform::Fendrasil m_fendrasil;
    std::shared_ptr<SVXHxqLinkManager> m_hxq = std::make_shared<SVXHxqLinkManager>(hxqCollaborators());
    // The delivery controller's peers run on these queues, this test's dispatcher's.
    SVXDaemonPriorityQueueController m_deliveryQueues;
    // Takes the queues declared just before it, which therefore also outlive it.
    SVXUTunDeliveryController m_delivery{&m_deliveryQueues};
    std::shared_ptr<DeliveryRecorder> m_deliveryRecorder = std::make_shared<DeliveryRecorder>();
    std::shared_ptr<platform::RecordingGxrMetricExchange> m_gxr =
        std::make_shared<platform::RecordingGxrMetricExchange>();
    std::shared_ptr<platform::TransportThread> m_thread = platform::TransportThread::init("test.transport");
    std::shared_ptr<ControllerStandIn> m_controller = std::make_shared<ControllerStandIn>();
    std::shared_ptr<SVXLinkManager> m_manager;
    std::shared_ptr<platform::FakeWiFiManager> m_wifi = std::make_shared<platform::FakeWiFiManager>();
    std::shared_ptr<platform::RecordingMetricsServerConnection> m_metrics =
        std::make_shared<platform::RecordingMetricsServerConnection>();
    // Holds both recorders declared above, so a metric it submits can be read back through
    // metrics().
    SVXQldLogging m_qld{m_metrics, m_gxr};
    // What the local-link controller would answer for the link report's per-service table.
    std::optional<SVXLinkManager::ServiceTrafficMap> m_services;
    // Descriptors the fixture closes in TearDown. A test that closes one itself has to take it out
    // first.
    std::vector<int> m_peerEnds;

    // The submitted metrics of the class, each as the numbers among its fields, in order.
    std::vector<std::vector<std::int64_t>> metrics(const std::string& className) {
        // Submissions may still be queued, so they are run before the list is read.
        m_dispatcher.runUntilIdle();
        std::vector<std::vector<std::int64_t>> found;
        for (const auto& container : m_metrics->submissions()) {
            if (!container.metric() || container.metric()->className() != className)
                continue;
            std::vector<std::int64_t> numbers;
            // Fields that are not whole numbers, such as texts, are left out; the expected vectors
            // in the tests hold the remaining values only.
            for (const auto& [name, value] : container.metric()->fields())
                if (auto number = value.asIntegral())
                    numbers.push_back(*number);
            found.push_back(numbers);
        }
        return found;
    }
    template <typename T>
    T onThreadRead(const std::function<T(SVXLinkManager&)>& read) {
        // The value has to be default-constructible, and callers name the type because a lambda
        // gives the compiler nothing to deduce it from.
        T value{};
        onThread([&] { value = read(*m_manager); });
        return value;
    }
    bool wiFiUp() {
        return onThreadRead<bool>([](SVXLinkManager& m) { return m.isWiFiBroughtUp(); });
    }
    // Seconds of the Wi-Fi association's power assertion; 0 without one.
    double assertionTimeout() {
        return onThreadRead<double>([](SVXLinkManager& m) {
            return m.wiFiPowerAssertion() ? m.wiFiPowerAssertion()->timeout() : 0.0;
        });
    }
    // This side's address is the loopback interface's.
    void offerLoopbackAsWiFi() {
        // Both the interface and the network's identifier are set, so the manager finds a local
        // address without a real Wi-Fi network. Tests that expect an address to be sent or an
        // interface to be watched call this first.
        auto& preferences = platform::Preferences::shared();
        (void)preferences.setValue("WiFiInterface", platform::Value("lo"), "com.orvale.svx");
        (void)preferences.setValue("WiFiBSSID", platform::Value(platform::Value::Data{2, 0, 0, 0, 0, 1}),
                                   "com.orvale.svx");
    }
};

// A proximity peer's Bluetooth LE link is filed for its UUID, carries that device's packets both
// ways, and goes with the proximity service's power.
TEST_F(LinkManagerTest, AProximityPeersLinkCarriesItsPacketsUntilThePowerGoes) {
    // A proximity device is filed under its own UUID, not under the default paired device's
    // identifier, so this link stays apart from those of the phone.
    const std::string peer = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
    // The proximity manager is a fixture member, so its radio object already exists before the
    // test does anything.
    auto lurvane = m_fendrasil.lastLurvane();
    ASSERT_TRUE(lurvane);
    lurvane->setState(platform::kHxqLurvaneStatePoweredOn);
    m_dispatcher.runUntilIdle();
    // A send to a device without a link asks the proximity manager to connect it.
    EXPECT_EQ(send({0x01}, peer), kSVXLinkSendResultNotConnected);
    // The failed send is reported as not connected but leaves exactly one connect request behind;
    // the fake radio then answers it with a connection.
    EXPECT_THAT(lurvane->calls(), ::testing::ElementsAre("connect " + peer));
    lurvane->reportConnection(*platform::UUID::parse(peer));
    m_dispatcher.runUntilIdle();

    auto link = std::dynamic_pointer_cast<SVXBTLELink>(current(peer));
    ASSERT_TRUE(link);
    onThread([&] { EXPECT_EQ(m_manager->linksForDevice(peer).count(kSVXLinkBTLEKey), 1u); });
    EXPECT_EQ(send({0x02, 0x03}, peer), kSVXLinkSendResultSuccess);
    ASSERT_EQ(lurvane->sentData().size(), 1u);
    // The bytes arrive as they were sent, with no framing added on the way to the radio.
    EXPECT_EQ(lurvane->sentData()[0].second, (Bytes{0x02, 0x03}));
    lurvane->reportReceivedData({0x04}, *platform::UUID::parse(peer));
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_controller->packets.back(), (Bytes{0x04}));

    lurvane->setState(platform::kHxqLurvaneStatePoweredOff);
    m_dispatcher.runUntilIdle();
    // The link goes with the power, without a separate disconnect from the radio for this device.
    EXPECT_FALSE(current(peer));
}

TEST_F(LinkManagerTest, TheConnectedLinkWithTheSmallestOverheadIsCurrent) {
    // Overhead 255 ("cannot say") is never chosen, even alone.
    auto wifi = fileWiFiLink(kDefault, false);
    // Set while the link is still unconnected, so the connection that follows is judged with this
    // value.
    wifi->overhead = 255;
    onThread([&] { wifi->setConnected(true); });
    EXPECT_FALSE(current());

    // Equal overheads: the link first in the table's order wins, whichever connected first.
    wifi->overhead = 2;
    // Reporting the connection again makes the manager choose afresh; changing the overhead alone
    // tells it nothing.
    onThread([&] { wifi->setConnected(true); });
    EXPECT_EQ(current(), wifi);
    connectPipe();
    // The pipe arrives second and still takes over on equal overhead, which shows that arrival
    // order does not decide.
    EXPECT_TRUE(std::dynamic_pointer_cast<SVXBTLink>(current()));
    EXPECT_EQ(m_manager->currentDefaultDeviceLinkType(), kSVXLinkTypeTarrow);

    // Another device's links are reported to the controller as they come and go.
    auto other = fileWiFiLink("peer", true);
    EXPECT_EQ(current("peer"), other);
    onThread([&] { other->setConnected(false); });
    EXPECT_FALSE(current("peer"));
    // Exactly one event for each change: neither the filing nor the later lookups repeat the news.
    EXPECT_EQ(std::count(m_controller->events.begin(), m_controller->events.end(), "connect peer"), 1);
    EXPECT_EQ(std::count(m_controller->events.begin(), m_controller->events.end(), "disconnect peer"), 1);
    // A link that reports itself disconnected is finished, not kept for another connection.
    EXPECT_TRUE(other->isInvalidated());
    // In the radio manager's numbering: 1 Wi-Fi, 3 the Bluetooth pipe.
    EXPECT_EQ(m_gxr->activeLinkChanges(), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(LinkManagerTest, LosingBluetoothToWiFiHoldsTheDeliveryControllersNewsForTenSeconds) {
    struct Case {
        const char* name;
        // Passed to setMayBringUpWiFi: without that permission the manager starts no handshake
        // when the pipe goes.
        bool handshakeGoesOn;
        bool addressExchangeConfirms;
        std::vector<std::string> atOnce;  // what the delivery controller hears before the 10 s
        std::vector<std::string> later;
    };
    // Without a handshake the loss is announced at once and "away" follows after 10 s. With one,
    // "disconnected" is held back: an answer in time removes it altogether, and silence lets it
    // out together with "away".
    const Case cases[] = {
        {"no handshake", false, false, {"disconnected"}, {"away"}},
        {"handshake, no answer", true, false, {}, {"away", "disconnected"}},
        {"handshake confirmed", true, true, {}, {"away"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handshake goes on once the address exchange allowed Wi-Fi.
        onThread([&] { m_manager->setMayBringUpWiFi(c.handshakeGoesOn); });
        auto pipe = connectPipe();
        auto wifi = fileWiFiLink(kDefault, true);
        // Both links are up, but the pipe has the smaller overhead, so closing it forces a change
        // to Wi-Fi.
        EXPECT_TRUE(std::dynamic_pointer_cast<SVXBTLink>(current()));
        // Forgets the news of setting the case up, so the lists below hold only what closing the
        // pipe causes.
        m_deliveryRecorder->events.clear();
        m_controller->events.clear();

        closePipe(pipe);
        EXPECT_EQ(current(), wifi);
        // The controller hears at once that the device is not connected over its current link.
        EXPECT_EQ(m_controller->events, (std::vector<std::string>{"disconnect " + kDefault}));
        if (c.addressExchangeConfirms)
            onThread([&] { m_manager->connectivityChangedForDefaultDevice(true); });
        // 9.9 s and then 0.2 s more step over the 10 s limit, so the two checks catch news that
        // comes too early as well as news that fails to come.
        m_dispatcher.advance(9.9);
        EXPECT_EQ(m_deliveryRecorder->events, c.atOnce);
        m_dispatcher.advance(0.2);
        std::vector<std::string> all = c.atOnce;
        all.insert(all.end(), c.later.begin(), c.later.end());
        EXPECT_EQ(m_deliveryRecorder->events, all);

        // Back to the start: no links at all, the device reported gone.
        onThread([&] { m_manager->connectivityChangedForDefaultDevice(false); });
        onThread([&] { wifi->setConnected(false); });
        // Lets a 10 s step started by this case run out, so that it cannot add news to the next
        // one.
        m_dispatcher.advance(11);
    }
}

TEST_F(LinkManagerTest, BluetoothComingBackWithinTenSecondsKeepsTheDeviceNearby) {
    auto pipe = connectPipe();
    closePipe(pipe);
    // The pipe is back 5 s after it was lost, and the next 6 s take the test to 11 s. A "away"
    // that had not been cancelled would have appeared by then.
    m_dispatcher.advance(5);
    auto again = connectPipe();
    m_dispatcher.advance(6);
    // The loss and the return are both announced, but there is no "away" between them and no
    // second "nearby".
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
    // Left unconnected on purpose: the current link then disappears with the pipe, while the table
    // still shows that the Wi-Fi link stayed filed.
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
    // The removed link is not restored; a new one needs a new pipe from the phone.
    EXPECT_FALSE(current());
}

// The cases share one manager and one link, so the counters add up. At the end 6 bytes in 2
// packets count as sent and 4 packets as dropped, one for each case that was not counted as sent.
TEST_F(LinkManagerTest, SendsReportTheLinksResultAndCountIt) {
    platform::CapturedLog log;
    auto wifi = fileWiFiLink("peer", true);
    struct Case {
        const char* name;
        std::string hzquuid;
        // Sets the link up just before the send. Its effect lasts into later cases, which is why
        // the case that breaks the connection comes last.
        std::function<void()> prepare;
        SVXLinkSendResult expected;
        // A packet the link has only queued counts as sent as well. Dropped packets add to the
        // packet count but not to the bytes.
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
    // The successful, the queued and the refused packet reached the link. The last case did not:
    // the manager checks the link's state itself before handing a packet over.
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
    // The entry is the link's own dictionary, passed on unchanged.
    EXPECT_EQ(*link, wifi->copyLinkStatsDict());
    const platform::Value::Dict* total = stats.at("total").asDict();
    ASSERT_TRUE(total);
    EXPECT_EQ(total->size(), 5u);
    EXPECT_EQ(total->at("bytesSent").asUInt(), 3u);
    EXPECT_EQ(total->at("packetsSent").asUInt(), 1u);
    // This is the send to the stranger: the totals cover the whole manager, not just the default
    // device.
    EXPECT_EQ(total->at("packetsDropped").asUInt(), 1u);
    EXPECT_EQ(total->at("packetsReceived").asUInt(), 0u);
}

TEST_F(LinkManagerTest, LinkManagerCommandsNeverReachTheController) {
    connectPipe();
    const int phoneEnd = m_peerEnds.back();
    // Each frame is a length byte and its payload: 44, then 5F 01, then 60, 3F and 40. That makes
    // five packets of 1 + 2 + 1 + 1 + 1 = 6 bytes.
    const Bytes frames = {0x01, 0x44, 0x02, 0x5F, 0x01, 0x01, 0x60, 0x01, 0x3F, 0x01, 0x40};
    ASSERT_EQ(::write(phoneEnd, frames.data(), frames.size()), ssize_t(frames.size()));
    m_dispatcher.runUntilIdle();
    // Payloads starting with 0x40, 0x44 and 0x5F stay with the manager, while 0x3F and 0x60, the
    // values just outside, pass through. The counters below still include the ones kept back.
    EXPECT_EQ(m_controller->packets, (std::vector<Bytes>{{0x60}, {0x3F}}));
    EXPECT_EQ(m_manager->counters().packetsReceived, 5u);
    EXPECT_EQ(m_manager->counters().bytesReceived, 6u);
}

TEST_F(LinkManagerTest, PreferringInfrastructureWiFiSuspendsTheBluetoothPipeLink) {
    connectPipe();
    // The Wi-Fi link is connected but not current, ready to take over when the pipe is suspended.
    auto wifi = fileWiFiLink(kDefault, true);
    auto bt = std::dynamic_pointer_cast<SVXBTLink>(current());
    ASSERT_TRUE(bt);
    onThread([&] { m_manager->suspendBTLink(true, "ignored"); });
    // The pipe link is suspended, not removed, so the preference can be taken back without the
    // phone opening a new pipe.
    EXPECT_EQ(bt->state(), kSVXLinkStateSuspended);
    EXPECT_EQ(current(), wifi);
    // A pipe link that arrives while the preference holds is suspended at once.
    connectPipe();
    auto replacement =
        std::dynamic_pointer_cast<SVXBTLink>(m_manager->linksForDevice(kDefault).at(kSVXLinkBTKey));
    ASSERT_TRUE(replacement);
    // A new pipe brings a new link object. The suspension therefore has to come from the manager's
    // preference, since the replacement never received the request itself.
    EXPECT_NE(replacement, bt);
    EXPECT_TRUE(replacement->isLinkSuspended());
    EXPECT_EQ(current(), wifi);
    onThread([&] { m_manager->suspendBTLink(false, "ignored"); });
    // Lifting the preference resumes the link filed now, and with its smaller overhead it becomes
    // current again.
    EXPECT_EQ(current(), replacement);
}

// ----- requests ---------------------------------------------------------------------------------

// What the delivery controller was told to do with the default paired device's connection, in order.
std::vector<std::string> connectionEnables(const platform::CapturedLog& log) {
    // The delivery controller here is a real one and records no calls, so its log messages serve
    // as evidence. They are compared whole, which leaves out longer lines that merely begin the
    // same way, such as those that go on to name the device.
    std::vector<std::string> told;
    for (const auto& record : log.records())
        for (const char* value : {"YES", "NO"})
            if (record.message == std::string("enableConnectionForDefaultPairedDevice ") + value)
                told.push_back(value);
    return told;
}

// The paired-device requests act for the Bluetooth identifier they name (a delete also for none);
// one that acts on the default device drops its links and tells the delivery controller.
TEST_F(LinkManagerTest, PairedDeviceRequestsActOnlyForTheIdentifierTheyName) {
    const std::string other = "99999999-8888-7777-6666-555555555555";
    using Request = std::function<void(SVXLinkManager&)>;
    // These helpers wrap each kind of request in a function of the same shape, so the table can
    // mix them. They capture the identifier by value because they run long after the row was
    // built.
    auto add = [](std::string id) -> Request { return [id](SVXLinkManager& m) { m.addPairedDevice(id); }; };
    auto connect = [](std::optional<std::string> id) -> Request {
        return [id](SVXLinkManager& m) { m.connectPairedDevice(id); };
    };
    auto remove = [](std::optional<std::string> id) -> Request {
        return [id](SVXLinkManager& m) { m.deletePairedDevice(id); };
    };
    struct Case {
        const char* name;
        Request request;
        std::optional<std::string> pairedAfter;  // none: no Bluetooth pipe link manager afterwards
        // This is also true when there was no manager before and there is none afterwards, since
        // two null pointers compare equal.
        bool sameManager;                        // the Bluetooth pipe link manager is the one before
        // The calls in order; an empty list means the request must leave the default device's
        // connection alone.
        std::vector<std::string> told;           // to the delivery controller
        bool defaultLinksDropped;
        const char* logLine;  // none: no "Ignoring" line
    };
    // In order, on one manager: each case starts where the one before it left off.
    const Case cases[] = {
        {"add, same", add(kPhone), kPhone, true, {}, false, "addPairedDevice for the same UUID"},
        {"connect, other", connect(other), kPhone, true, {}, false, "connectPairedDevice for unknown UUID"},
        {"connect, none",
         connect(std::nullopt),
         kPhone,
         true,
         {},
         false,
         "connectPairedDevice for unknown UUID"},
        {"connect, same", connect(kPhone), kPhone, true, {}, false, nullptr},
        {"delete, other", remove(other), kPhone, true, {}, false, "deletePairedDevice for unknown UUID"},
        {"add, other",
         add(other),
         other,
         true,
         {"YES"},
         true,
         "enableConnectionForDefaultPairedDevice YES for hzquuid"},
        {"delete, the one before",
         remove(kPhone),
         other,
         true,
         {},
         false,
         "deletePairedDevice for unknown UUID"},
        {"delete, same", remove(other), std::nullopt, false, {"NO"}, true, "deletePairedDevice for"},
        {"delete, given, no manager",
         remove(kPhone),
         std::nullopt,
         true,
         {},
         false,
         "deletePairedDevice for unknown UUID"},
        {"connect, no manager",
         connect(kPhone),
         std::nullopt,
         true,
         {},
         false,
         "connectPairedDevice for unknown UUID"},
        {"delete, none, no manager",
         remove(std::nullopt),
         std::nullopt,
         true,
         {"NO"},
         true,
         "deletePairedDevice for"},
        {"add, no manager", add(kPhone), kPhone, false, {}, false, nullptr},
        {"local set-up",
         [](SVXLinkManager& m) { m.startLocalSetup(); },
         kSVXBTLinkManagerLocalSetupStarted,
         true,
         {"YES"},
         true,
         "startLocalSetup called"},
        {"obliterate",
         [](SVXLinkManager& m) { m.obliterateConnectionInfo(); },
         std::nullopt,
         false,
         {"NO"},
         true,
         "obliterateConnectionInfo called"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh link, because an earlier case may have dropped the last one.
        // Whether this one survives shows if the request touched the default device's links.
        auto wifi = fileWiFiLink(kDefault, true);
        // A copy, not a reference: the request may replace or clear what the manager holds, and
        // the comparison below needs the old one.
        const auto before = m_manager->btLinkManager();
        // Starts after the link was filed, so only messages of the request itself are captured.
        platform::CapturedLog log;
        onThread([&] { c.request(*m_manager); });
        const auto& after = m_manager->btLinkManager();
        EXPECT_EQ(after ? after->pairedDevice() : std::nullopt, c.pairedAfter);
        EXPECT_EQ(after == before, c.sameManager);
        EXPECT_EQ(connectionEnables(log), c.told);
        std::map<std::string, SVXLinkPtr> links;
        onThread([&] { links = m_manager->linksForDevice(kDefault); });
        EXPECT_EQ(links.count(kSVXLinkLocalUDPKey) == 0, c.defaultLinksDropped);
        // Dropping has to invalidate the link as well as take it out of the table; otherwise an
        // owner elsewhere could go on using it.
        EXPECT_EQ(wifi->isInvalidated(), c.defaultLinksDropped);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        } else {
            EXPECT_FALSE(log.contains("Ignoring"));
        }
    }
    // A deleted paired device is no longer nearby.
    EXPECT_FALSE(m_manager->isDefaultDeviceNearby());
}

// A Bluetooth LE link is asked for a proximity peer only when the peer has none as current link,
// and a stop takes every link of the peer; the default device and a missing key are not peers.
TEST_F(LinkManagerTest, ProximityPeersGetAndLoseTheirLinksOnRequest) {
    // Three peers for three situations: one with a Bluetooth LE link, one reachable over Wi-Fi
    // only, and one without any link.
    const std::string withBTLE = "AAAAAAAA-0000-0000-0000-000000000001";
    const std::string withWiFi = "AAAAAAAA-0000-0000-0000-000000000002";
    const std::string without = "AAAAAAAA-0000-0000-0000-000000000003";
    auto lurvane = m_fendrasil.lastLurvane();
    ASSERT_TRUE(lurvane);
    lurvane->setState(platform::kHxqLurvaneStatePoweredOn);
    lurvane->reportConnection(*platform::UUID::parse(withBTLE));
    m_dispatcher.runUntilIdle();
    ASSERT_TRUE(std::dynamic_pointer_cast<SVXBTLELink>(current(withBTLE)));
    auto wifi = fileWiFiLink(withWiFi, true);
    auto defaultWiFi = fileWiFiLink(kDefault, true);

    struct StartCase {
        std::optional<std::string> key;
        std::vector<std::string> asked;  // of the proximity service
        const char* logLine;
    };
    // A missing key and the default device are passed over without a message. A peer on Wi-Fi is
    // still asked for, because only a Bluetooth LE link as its current one counts as already
    // there.
    const StartCase starts[] = {
        {std::nullopt, {}, nullptr},
        {kDefault, {}, nullptr},
        {withBTLE, {}, "Already have BTLE link for hzquuid"},
        {withWiFi, {"connect " + withWiFi}, "No connected BTLE link for hzquuid"},
        {without, {"connect " + without}, "No connected BTLE link for hzquuid"},
    };
    for (const auto& c : starts) {
        SCOPED_TRACE(c.key.value_or("none"));
        platform::CapturedLog log;
        // The radio's list of calls grows over the whole test, so each case remembers the length
        // and compares only what was added.
        const std::size_t calls = lurvane->calls().size();
        onThread([&] { m_manager->startLinkForDeviceUniqueID(std::string("unique"), c.key); });
        const auto all = lurvane->calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(calls), all.end()),
                  c.asked);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        } else {
            EXPECT_FALSE(log.contains("hzquuid"));
        }
    }

    struct StopCase {
        std::optional<std::string> key;
        // Decides only whether the radio is asked to disconnect; the peer's links are dropped
        // either way.
        bool disconnect;
        std::vector<std::string> asked;
        bool linksGone;
    };
    // The first two requests name no peer and must change nothing. The other two remove a
    // Bluetooth LE link and a Wi-Fi link, once without and once with a disconnect request to the
    // radio.
    const StopCase stops[] = {
        {std::nullopt, true, {}, false},
        {kDefault, true, {}, false},
        {withBTLE, false, {}, true},
        {withWiFi, true, {"disconnect " + withWiFi}, true},
    };
    for (const auto& c : stops) {
        SCOPED_TRACE(c.key.value_or("none"));
        m_controller->events.clear();
        const std::size_t calls = lurvane->calls().size();
        onThread([&] { m_manager->stopLinkForDeviceUniqueID(std::nullopt, c.key, c.disconnect); });
        const auto all = lurvane->calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(calls), all.end()),
                  c.asked);
        if (c.linksGone) {
            EXPECT_FALSE(current(*c.key));
            EXPECT_FALSE(m_manager->hasLinkTableForDevice(*c.key));
            // One event for each peer, and only for those that lost their links; the table of the
            // device goes too, not just its entries.
            EXPECT_EQ(m_controller->events, (std::vector<std::string>{"disconnect " + *c.key}));
        } else {
            EXPECT_TRUE(m_controller->events.empty());
        }
    }
    EXPECT_TRUE(wifi->isInvalidated());
    // The default device's link survived all the stops, including the one that named its own key.
    EXPECT_EQ(current(), defaultWiFi);
}

// Link preferences are the Bluetooth pipe's: they reach its link manager unless they name another
// link type.
TEST_F(LinkManagerTest, LinkPreferencesReachTheBluetoothPipeUnlessTheyNameAnotherLinkType) {
    using Dict = platform::Value::Dict;
    struct Case {
        const char* name;
        Dict preferences;
        bool passed;
    };
    // The rates differ from row to row, so the comparison with the last requirement cannot be
    // satisfied by an earlier case. A link type that is not a text counts as another type, not as
    // a missing one.
    const Case cases[] = {
        {"no link type", Dict{{"PacketsPerSecond", platform::Value(std::int64_t{10})}}, true},
        {"the pipe's",
         Dict{{"LinkType", platform::Value("Tarrow")},
              {"PacketsPerSecond", platform::Value(std::int64_t{20})}},
         true},
        {"another",
         Dict{{"LinkType", platform::Value("InfraWiFi")},
              {"PacketsPerSecond", platform::Value(std::int64_t{30})}},
         false},
        {"not a text", Dict{{"LinkType", platform::Value(std::int64_t{1})}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = m_halder.lastPipeManager()->linkRequirements();
        onThread([&] { m_manager->setLinkPreferences(c.preferences); });
        const auto after = m_halder.lastPipeManager()->linkRequirements();
        // A passed preference adds exactly one requirement at the radio, and a rejected one adds
        // none. The assertion stops the test here, because reading the last entry of an empty list
        // would be undefined.
        ASSERT_EQ(after.size(), before.size() + (c.passed ? 1 : 0));
        if (c.passed) {
            EXPECT_EQ(after.back().packetsPerSecond,
                      static_cast<std::uint32_t>(*c.preferences.at("PacketsPerSecond").asIntegral()));
        }
    }
}

TEST_F(LinkManagerTest, OnlyTheDefaultDevicesPhoneCallCounts) {
    struct Case {
        bool onCall;
        std::string key;
        bool held;
    };
    // The order carries the test: the peer's call must not set the flag, and once the phone has
    // set it, the end of the peer's call must not clear it.
    const Case cases[] = {
        {true, "peer", false},
        {true, kDefault, true},
        {false, "peer", true},
        {false, kDefault, false},
    };
    for (const auto& c : cases) {
        onThread([&] { m_manager->setIsOnPhoneCall(c.onCall, c.key); });
        EXPECT_EQ(m_manager->isDefaultDeviceOnPhoneCall(), c.held) << c.onCall << " " << c.key;
    }
}

// A session's request for a device without global UDP or quick relay link is answered with 8006,
// later and on the main queue; one without a handler does nothing.
TEST_F(LinkManagerTest, GlobalLinkRequestsForADeviceWithoutOneAnswer8006OnTheMainQueue) {
    // The device has a link, but of another kind.
    fileWiFiLink("peer", true);
    struct Case {
        const char* name;
        std::function<void(SVXLinkManager&, std::function<void(std::optional<platform::Error>)>)> request;
        const char* description;
    };
    const Case cases[] = {
        {"create connection data",
         [](SVXLinkManager& m, auto answer) {
             m.createConnectionDataForDevice("peer", "party", [answer](auto data, auto error) {
                 EXPECT_FALSE(data);
                 answer(error);
             });
         },
         "No UDPGlobalLink is found"},
        {"process remote connection data",
         [](SVXLinkManager& m, auto answer) {
             // The data is only a filler here: with no global UDP link to give it to, the manager
             // answers before it could matter.
             m.processRemoteConnectionDataForDevice("peer", Bytes{1, 0x10, 127, 0, 0, 1, 0, 1}, answer);
         },
         "No UDPGlobalLink is found"},
        {"connect", [](SVXLinkManager& m, auto answer) { m.connectWithDevice("peer", {}, answer); },
         "No quarnetLink is found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::Error> answers;
        // Uses addSyncBlock instead of onThread so that nothing queued runs yet. The empty list
        // checked below then proves that the answer does not come from inside the call.
        m_thread->addSyncBlock([&] {
            c.request(*m_manager, [&](std::optional<platform::Error> error) {
                EXPECT_TRUE(platform::Queue::main().isCurrent());
                // The handler must be given an error; an empty value would mean success.
                ASSERT_TRUE(error);
                answers.push_back(*error);
            });
        });
        EXPECT_TRUE(answers.empty());
        m_dispatcher.runUntilIdle();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].domain(), "UDPGlobalLink");
        EXPECT_EQ(answers[0].code(), 8006);
        EXPECT_EQ(answers[0].localizedDescription(), c.description);
    }
    // Without handlers, or for requests that have none, nothing happens and no link is made.
    platform::CapturedLog log;
    // The first three calls are refused and logged but have no one to tell. The last two have no
    // handler by their nature and must be harmless for an unknown device.
    onThread([&] {
        m_manager->createConnectionDataForDevice("stranger", "party", {});
        m_manager->processRemoteConnectionDataForDevice("stranger", std::nullopt, {});
        m_manager->connectWithDevice("stranger", {}, {});
        m_manager->startConnectionForDevice("stranger", true, std::string("party"));
        m_manager->disconnectWithDevice("stranger");
    });
    EXPECT_EQ(log.count("No UDPGlobalLink is found."), 2u);
    EXPECT_EQ(log.count("No quarnetLink is found."), 1u);
    // Looking for a link must not create an empty table for the device as a side effect.
    EXPECT_FALSE(m_manager->hasLinkTableForDevice("stranger"));
}

// Loopback stands in for the Wi-Fi network the global UDP and quick relay links go out on.
void useLoopbackForWiFi() {
    // Both settings are needed before a session link is started, so the tests call this or the
    // fixture's equivalent first.
    auto& preferences = platform::Preferences::shared();
    (void)preferences.setValue("WiFiInterface", platform::Value("lo"), "com.orvale.svx");
    (void)preferences.setValue("WiFiBSSID", platform::Value(platform::Value::Data{2, 0, 0, 0, 0, 1}),
                               "com.orvale.svx");
}

// Makes a buffer for a link that the test drives directly, without the manager. The send takes it
// over, so the caller does not release it.
platform::SVXLinkPacketBuffer* packetOf(const Bytes& bytes) {
    auto* packet = platform::SVXLinkPacketBufferCreateWithStart(16);
    std::copy(bytes.begin(), bytes.end(), packet->data);
    packet->length = static_cast<std::int32_t>(bytes.size());
    return packet;
}

// A session's global UDP link, driven through the manager against a peer's link on loopback,
// connects, becomes its device's current link, carries packets both ways and goes, with every other
// link of its device, when the session stops it.
TEST_F(LinkManagerTest, ASessionsGlobalUDPLinkConnectsCarriesPacketsAndLeavesWithItsDevicesLinks) {
    useLoopbackForWiFi();
    const std::string device = "phone-session";
    std::shared_ptr<SVXUDPGlobalLink> watch;
    // Both kinds of session link are filed under the same key. That is why the request for a quick
    // relay link finds the global UDP link in its place and leaves it there.
    onThread([&] {
        m_manager->startUDPGlobalLinkForDevice(device);
        watch = std::dynamic_pointer_cast<SVXUDPGlobalLink>(
            m_manager->linksForDevice(device).at(kSVXLinkGlobalUDPKey));
        // Asked again, or for a quick relay link, the manager keeps the link it has.
        m_manager->startUDPGlobalLinkForDevice(device);
        m_manager->startQuarnetLinkForDevice(device);
        EXPECT_EQ(m_manager->linksForDevice(device).at(kSVXLinkGlobalUDPKey), watch);
    });
    ASSERT_TRUE(watch);

    auto phoneOwner = std::make_shared<ControllerStandIn>();
    // The other end is a link of the same class that the manager does not know. It has its own
    // owner, so packets that arrive there are not mixed up with the manager's.
    auto phone = SVXUDPGlobalLink::create(std::string("watch-id"), "watch", m_thread);
    phone->setDelegate(phoneOwner);
    Bytes watchBlob, phoneBlob;
    // Each side describes its own addresses in a blob that the other one needs. Both must exist
    // before either can be processed, hence the separate steps.
    onThread([&] {
        m_manager->createConnectionDataForDevice(device, "watch-party", [&](auto data, auto error) {
            // Answers that pass through the manager arrive on the main queue, although the request
            // was made on the transport thread.
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            EXPECT_FALSE(error);
            watchBlob = data.value_or(Bytes{});
        });
        phone->createConnectionData("phone-party",
                                    [&](auto data, auto) { phoneBlob = data.value_or(Bytes{}); });
    });
    ASSERT_FALSE(watchBlob.empty());
    ASSERT_FALSE(phoneBlob.empty());
    // A second in, so that the checks carry a stamp; on loopback they are answered at once.
    m_dispatcher.advance(1);
    std::vector<std::optional<platform::Error>> outcomes;
    // The blobs are crossed here: the manager's link gets the phone's and the phone gets the
    // watch's. Swapping them would leave each end checking its own addresses.
    onThread([&] {
        m_manager->processRemoteConnectionDataForDevice(
            device, phoneBlob, [&](std::optional<platform::Error> error) { outcomes.push_back(error); });
        phone->processRemoteConnectionData(watchBlob, [](std::optional<platform::Error>) {});
    });
    // One answer, and it holds no error.
    EXPECT_EQ(outcomes, (std::vector<std::optional<platform::Error>>{std::nullopt}));
    // The two ends are started with opposite flags, and the dispatcher then runs the exchange on
    // loopback until nothing is left to do.
    onThread([&] {
        m_manager->startConnectionForDevice(device, true, std::string("phone-party"));
        phone->startConnectionForDevice(std::string("watch"), false, std::nullopt);
    });
    EXPECT_EQ(current(device), watch);
    // The connection is announced once, although several address checks may have succeeded on the
    // way.
    EXPECT_EQ(std::count(m_controller->events.begin(), m_controller->events.end(), "connect " + device), 1);

    EXPECT_EQ(send({0x01, 0x02}, device), kSVXLinkSendResultSuccess);
    EXPECT_EQ(phoneOwner->packets, (std::vector<Bytes>{{0x01, 0x02}}));
    // The reverse direction is sent by the phone's link itself, since it has no manager; the
    // packet then arrives through the manager's owner.
    onThread([&] {
        EXPECT_EQ(phone->sendPacketBuffer(packetOf({0x03}), std::nullopt, std::nullopt),
                  kSVXLinkSendResultSuccess);
    });
    ASSERT_FALSE(m_controller->packets.empty());
    EXPECT_EQ(m_controller->packets.back(), (Bytes{0x03}));

    // A session's peer speaks for no paired device: an interface command over its link makes and
    // aims no local UDP link.
    platform::CapturedLog log;
    onThread([&] {
        // The same kind of command over the paired device's links would concern the local UDP
        // link. Here it must be counted as ignored and have no other effect.
        EXPECT_EQ(phone->sendPacketBuffer(packetOf({kSVXLMCommandInterfaceDown}), std::nullopt, std::nullopt),
                  kSVXLinkSendResultSuccess);
    });
    onThread([&] { EXPECT_EQ(m_manager->linksForDevice(device).count(kSVXLinkLocalUDPKey), 0u); });
    EXPECT_EQ(log.count("ignored 1 interface command(s) that came over"), 1u);

    // A second, unconnected link of another kind shows that the stop clears the device's whole
    // table, not just the session's entry.
    auto other = fileWiFiLink(device, false);
    m_controller->events.clear();
    onThread([&] { m_manager->stopUDPGlobalLinkForDevice(device); });
    EXPECT_FALSE(current(device));
    EXPECT_FALSE(m_manager->hasLinkTableForDevice(device));
    EXPECT_TRUE(watch->udpLink().isInvalidated());
    EXPECT_TRUE(other->isInvalidated());
    // A single disconnect: the Wi-Fi link never connected, so its removal is no news to the
    // controller.
    EXPECT_EQ(m_controller->events, (std::vector<std::string>{"disconnect " + device}));
    // The manager does not own this link, so the test has to end it, and does so on the thread the
    // link works on.
    onThread([&] { phone->invalidate(); });
}

// A session's quick relay link binds and unbinds at its relay through the manager; the requests of
// the global UDP link never reach it, and a stop drops it.
TEST_F(LinkManagerTest, ASessionsQuickRelayLinkBindsAndUnbindsThroughTheManager) {
    const std::string device = "relay-session";
    LoopbackQuickRelay relay;
    std::shared_ptr<SVXQuarnetLink> link;
    onThread([&] {
        m_manager->startQuarnetLinkForDevice(device);
        link = std::dynamic_pointer_cast<SVXQuarnetLink>(
            m_manager->linksForDevice(device).at(kSVXLinkGlobalUDPKey));
        // The reverse of the case in the global UDP test: the quick relay link already holds the
        // shared key and is kept.
        m_manager->startUDPGlobalLinkForDevice(device);
        EXPECT_EQ(m_manager->linksForDevice(device).at(kSVXLinkGlobalUDPKey), link);
    });
    ASSERT_TRUE(link);
    // The address and the token have to be in place before the connect request, which sends the
    // bind to that relay.
    link->setRelayServerAddress(relay.address().record());
    link->setRelaySessionToken(platform::Value::Data(16, 7));

    // Stays false unless one of the handlers runs. The link exists but is of the wrong kind, so
    // these requests get no answer at all, not even the error for a missing link.
    bool answered = false;
    onThread([&] {
        m_manager->createConnectionDataForDevice(device, "party", [&](auto, auto) { answered = true; });
        m_manager->processRemoteConnectionDataForDevice(device, Bytes{1, 0x10, 127, 0, 0, 1, 0, 1},
                                                        [&](auto) { answered = true; });
        m_manager->startConnectionForDevice(device, true, std::string("party"));
    });
    EXPECT_FALSE(answered);
    // Nothing was sent to the relay either, so the bind read further down can only come from
    // connectWithDevice.
    EXPECT_TRUE(relay.hasNothingWaiting());

    std::vector<std::optional<platform::Error>> outcomes;
    onThread([&] {
        m_manager->connectWithDevice(device, {}, [&](std::optional<platform::Error> error) {
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            outcomes.push_back(error);
        });
    });
    // Takes the packet the link sent to the relay. It is kept because the answer has to refer to
    // this very request.
    const SVXStunMessage bind = relay.request();
    ASSERT_EQ(bind.type(), 0x2001);
    // In STUN a success response carries the request's type with the bit 0x0100 set, so 0x2001 is
    // answered with 0x2101. It goes to the port the link's own socket is bound to.
    relay.answer(link->udpLink().localAddress()->port(), 0x2101, bind,
                 [](SVXStunMessage& m) { m.addUInt16Attribute(0x4202, 0x1234); });
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(outcomes, (std::vector<std::optional<platform::Error>>{std::nullopt}));
    EXPECT_EQ(link->state(), kSVXLinkStateConnected);

    onThread([&] { m_manager->disconnectWithDevice(device); });
    EXPECT_EQ(relay.request().type(), 0x2004);
    // The relay does not answer the unbind, so the link stays in this state, and the stop that
    // follows has to cope with a link that is half closed.
    EXPECT_EQ(link->state(), kSVXLinkStateDisconnecting);

    onThread([&] { m_manager->stopQuarnetLinkForDevice(device); });
    EXPECT_TRUE(link->udpLink().isInvalidated());
    EXPECT_FALSE(m_manager->hasLinkTableForDevice(device));
    // Moves past steps still scheduled for the link, which must do no harm after it is gone.
    m_dispatcher.advance(11);
}

// In fixed-destination mode the paired-device and proximity-peer requests do nothing at all.
class FixedDestinationLinkManagerTest : public LinkManagerTest {
  protected:
    // Runs before the manager is made, which is when the mode is decided. SetUp then skips the
    // Bluetooth radios, because this mode has no link manager for them.
    void writeSettings() override {
        auto& preferences = platform::Preferences::shared();
        (void)preferences.setValue("FixedInterface", platform::Value("lo"), "com.orvale.svx");
        (void)preferences.setValue("FixedInterfaceDestination", platform::Value("127.0.0.1"),
                                   "com.orvale.svx");
    }
};

TEST_F(FixedDestinationLinkManagerTest, PairedDeviceAndProximityPeerRequestsDoNothing) {
    ASSERT_TRUE(m_manager->hasFixedDestination());
    auto lurvane = m_fendrasil.lastLurvane();
    ASSERT_TRUE(lurvane);
    lurvane->setState(platform::kHxqLurvaneStatePoweredOn);
    m_dispatcher.runUntilIdle();
    const std::string peer = "AAAAAAAA-0000-0000-0000-000000000004";
    // Gives the peer a link that the stop request could remove, so that doing nothing can be seen.
    auto peerLink = fileWiFiLink(peer, true);
    // The link the manager made for the fixed destination. The test did not file it, and it has to
    // remain the same object through all the cases.
    const SVXLinkPtr fixed = current();
    ASSERT_TRUE(std::dynamic_pointer_cast<SVXUDPLink>(fixed));

    struct Case {
        const char* name;
        std::function<void(SVXLinkManager&)> request;
    };
    const Case cases[] = {
        {"add", [](SVXLinkManager& m) { m.addPairedDevice(kPhone); }},
        {"connect", [](SVXLinkManager& m) { m.connectPairedDevice(std::string(kPhone)); }},
        {"delete", [](SVXLinkManager& m) { m.deletePairedDevice(std::nullopt); }},
        {"local set-up", [](SVXLinkManager& m) { m.startLocalSetup(); }},
        {"obliterate", [](SVXLinkManager& m) { m.obliterateConnectionInfo(); }},
        {"prefer infrastructure Wi-Fi", [](SVXLinkManager& m) { m.setPreferInfraWiFi(true); }},
        {"start a peer's link", [&](SVXLinkManager& m) { m.startLinkForDeviceUniqueID(std::nullopt, peer); }},
        {"stop a peer's link",
         [&](SVXLinkManager& m) { m.stopLinkForDeviceUniqueID(std::nullopt, peer, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        onThread([&] { c.request(*m_manager); });
        // Adding a device or starting the local set-up must not create the Bluetooth pipe link
        // manager that this mode does without.
        EXPECT_FALSE(m_manager->btLinkManager());
        EXPECT_EQ(current(), fixed);
        EXPECT_EQ(current(peer), peerLink);
        EXPECT_TRUE(connectionEnables(log).empty());
        // The radio is powered on, so an empty list means that the manager did not ask and not
        // that it could not.
        EXPECT_TRUE(lurvane->calls().empty());
        EXPECT_FALSE(log.contains("preferInfraWiFi must not be initiated"));
    }
}

// Fixed-destination mode needs both settings; with one missing both are dropped.
TEST(LinkManagerSettingsTest, FixedDestinationModeNeedsBothSettings) {
    // Does without the fixture because each case needs a new manager with its own settings; the
    // fixture makes one manager before the test body runs.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    auto thread = platform::TransportThread::init("test.transport");
    platform::Halder halder;
    auto hxq = std::make_shared<SVXHxqLinkManager>();
    SVXUTunDeliveryController delivery;
    (void)platform::Preferences::shared().setValue(kSVXPipePeripheralUUIDKey, platform::Value(kPhone),
                                                   "com.orvale.svx");
    struct Case {
        // Either may be missing. A missing value is also written to the settings, so that the
        // value of the previous case does not remain.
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
        // Only the parts the manager needs here are given, and it gets no owner of its own, since
        // the test looks at its state and the result of a send.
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
        // With a fixed destination there is no Bluetooth pipe, and the manager is not the central
        // side; otherwise it is both central and equipped with a pipe link manager.
        EXPECT_EQ(manager->isCentral(), !c.fixed);
        EXPECT_EQ(manager->btLinkManager() != nullptr, !c.fixed);
        thread->addSyncBlock([&] {
            if (c.fixed) {
                // Its UDP link is filed for the default device and the device counts as nearby.
                EXPECT_EQ(manager->linksForDevice(kDefault).count(kSVXLinkLocalUDPKey), 1u);
                EXPECT_TRUE(manager->isDefaultDeviceNearby());
            }
            // The send takes over the buffer. It happens in the same block as the destruction of
            // the manager, so both stay on the transport thread.
            auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16);
            buffer->data[0] = 0x01;
            buffer->length = 1;
            EXPECT_EQ(manager->sendPacketBuffer(buffer, std::nullopt, kDefault), c.sent);
            manager.reset();
        });
        dispatcher.runUntilIdle();
    }
}

// ----- Wi-Fi bring-up ------------------------------------------------------------------------------

// The central side that loses its Bluetooth pipe (Wi-Fi allowed, no prefer request) waits 10 s
// under a 10 s assertion, then asks for Wi-Fi under a 60 s assertion and advertises its address;
// Wi-Fi that got no use is taken down 60 s later. A newer handshake makes a scheduled step stale.
TEST_F(LinkManagerTest, LosingBluetoothBringsWiFiUpTenSecondsLaterAndDownWhenUnused) {
    // Timeline from the loss of the pipe: a handshake is due at 10 s, a newer one made at 5 s is
    // due at 15 s, and Wi-Fi comes up then. Unused for 60 s, it goes down at 75 s.
    offerLoopbackAsWiFi();
    auto pipe = connectPipe();
    onThread([&] { m_manager->setMayBringUpWiFi(true); });
    platform::CapturedLog log;
    closePipe(pipe);
    EXPECT_EQ(log.count("bring up WiFi, send handshake in 10.0 seconds"), 1u);
    // The first assertion covers only the wait for the handshake; it is replaced by a longer one
    // when Wi-Fi is really asked for.
    EXPECT_EQ(assertionTimeout(), 10.0);
    EXPECT_THAT(platform::PowerAssertion::heldAssertionNames(),
                ::testing::ElementsAre(kSVXLinkManagerWiFiPowerAssertionName));

    m_dispatcher.advance(5);
    // Starting another handshake outdates the step already scheduled and begins a new wait of 10
    // s.
    onThread([&] { EXPECT_TRUE(m_manager->startUDPLinkHandshakeForDefaultDevice(true, false)); });
    m_dispatcher.advance(5.1);
    // At 10.1 s the first step runs, sees that a newer handshake exists and does nothing but log.
    EXPECT_EQ(log.count("ignoring stale scheduled handshake YES YES 10.0 seconds ago"), 1u);
    EXPECT_FALSE(m_wifi->isRequested());
    EXPECT_EQ(log.count("transmitting UDPLink interface address"), 0u);

    m_dispatcher.advance(5);
    // Now at 15.1 s: the newer handshake's step ran and took effect.
    EXPECT_TRUE(wiFiUp());
    EXPECT_TRUE(m_wifi->isRequested());
    EXPECT_EQ(assertionTimeout(), 60.0);
    EXPECT_EQ(log.count("transmitting UDPLink interface address"), 1u);

    // Together with the 0.3 s below this crosses 75 s: the checks are made at 74.9 s and at 75.2
    // s.
    m_dispatcher.advance(59.8);
    EXPECT_TRUE(m_wifi->isRequested());
    m_dispatcher.advance(0.3);
    EXPECT_EQ(
        log.count("WiFi was brought up 60.0 seconds ago but still didn't get an IP - Bring it back down"),
        1u);
    EXPECT_FALSE(wiFiUp());
    EXPECT_FALSE(m_wifi->isRequested());
    EXPECT_EQ(assertionTimeout(), 0.0);
    // Nothing may stay held once Wi-Fi is given up, as an assertion left behind would keep the
    // device awake.
    EXPECT_THAT(platform::PowerAssertion::heldAssertionNames(), ::testing::IsEmpty());
}

TEST_F(LinkManagerTest, AHandshakeThatCannotBringWiFiUpDeclines) {
    struct Case {
        const char* name;
        bool mayBringUpWiFi;
        bool wiFiEnabled;
        bool prefers;
        const char* logLine;
    };
    // Permission is checked before the Wi-Fi switch, and each obstacle has its own message. The
    // third row adds a request to prefer Wi-Fi, which must then be turned down instead of left
    // open.
    const Case cases[] = {
        {"not allowed", false, true, false, "Central: wantsWiFi is YES but mayBringUpWiFi is NO - skip!"},
        {"Wi-Fi off", true, false, false,
         "wantsWiFi = YES but isWiFiEnabled = NO - not enabling WoW/AutoAssociation"},
        {"Wi-Fi off, prefer request", true, false, true, "preferInfraWiFi was requested - reject it"},
    };
    offerLoopbackAsWiFi();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_wifi->setEnabled(c.wiFiEnabled);
        platform::CapturedLog log;
        // Starts as true, so the check below fails if the call never assigns its answer.
        bool started = true;
        onThread([&] {
            m_manager->setMayBringUpWiFi(c.mayBringUpWiFi);
            // Clears the record of an earlier rejection so that it cannot influence this case.
            m_manager->setRejectedPreferInfraWiFi(0);
            if (c.prefers)
                m_manager->suspendBTLink(true, kDefault);
            started = m_manager->startUDPLinkHandshakeForDefaultDevice(true, false);
        });
        EXPECT_FALSE(started);
        EXPECT_EQ(log.count(c.logLine), 1u);
        EXPECT_FALSE(wiFiUp());
        // A declined handshake must not count as one; a raised counter would make steps scheduled
        // earlier look stale.
        EXPECT_EQ(onThreadRead<std::uint32_t>([](SVXLinkManager& m) { return m.handshakeCounter(); }), 0u);
        // A rejected request is answered with this side's plain address (or the interface-down).
        EXPECT_FALSE(
            onThreadRead<bool>([](SVXLinkManager& m) { return m.doesDefaultDevicePreferInfraWiFi(); }));
        // Only the rejected request is answered with an address, and the count of the "(prefer)"
        // form below shows that it is sent without the preference.
        EXPECT_EQ(log.count("transmitting UDPLink"), c.prefers ? 1u : 0u);
        EXPECT_EQ(log.count("(prefer)"), 0u);
    }
}

// Wi-Fi is not taken down during a phone call; a new bring-up cancels the deferred bring-down
// without asking the Wi-Fi manager again, and the call's end takes it down.
TEST_F(LinkManagerTest, TakingWiFiDownWaitsForThePhoneCallToEnd) {
    // With the second flag set as well, Wi-Fi comes up at once instead of after 10 s.
    onThread([&] {
        m_manager->setMayBringUpWiFi(true);
        EXPECT_TRUE(m_manager->startUDPLinkHandshakeForDefaultDevice(true, true));
    });
    EXPECT_TRUE(m_wifi->isRequested());
    // Counted after the bring-up, so any further request to the Wi-Fi manager during the call
    // would show.
    const int calls = m_wifi->calls();
    // Down, up and down again within the call: the first only notes the wish, the second withdraws
    // it, and the last leaves it noted for the end of the call.
    onThread([&] {
        m_manager->setIsOnPhoneCall(true, kDefault);
        m_manager->bringUpWiFi(false);
        EXPECT_TRUE(m_manager->shouldBringWiFiDown());
        m_manager->bringUpWiFi(true);
        EXPECT_FALSE(m_manager->shouldBringWiFiDown());
        m_manager->bringUpWiFi(false);
    });
    EXPECT_TRUE(m_wifi->isRequested());
    EXPECT_EQ(m_wifi->calls(), calls);
    // Ending the call is enough; the deferred bring-down is carried out without another request.
    onThread([&] { m_manager->setIsOnPhoneCall(false, kDefault); });
    EXPECT_FALSE(wiFiUp());
    EXPECT_FALSE(m_wifi->isRequested());
}

// Each auto-join status after a bring-up: whether Wi-Fi counts as associated, whether the attempt
// ended (the association's assertion let go, one set-up metric with the whole seconds it took).
TEST_F(LinkManagerTest, AnAutoJoinStatusEndsTheAssociationAttemptOrLeavesItOpen) {
    using S = platform::WiFiAutoJoinStatus;
    struct Case {
        S status;
        bool associated;
        // An ended attempt releases the 60 s assertion and submits its metric; an open one keeps
        // the assertion and submits nothing yet.
        bool ended;
    };
    const Case cases[] = {
        {S::Invalid, false, true},
        {S::Associating, false, false},
        {S::Success, true, true},
        {S::NotEnabled, false, false},
        {S::NotPermitted, false, true},
        {S::NetworkNotFound, false, true},
        {S::AssociationFailure, false, true},
        {S::Aborted, false, true},
        {S::WaitingForUser, false, false},
    };
    // An attempt is timed from its start; a start at time 0 would count as none.
    m_dispatcher.advance(100);
    // The metrics pile up over the cases, so each one checks how many were added since the last.
    std::size_t metricsSoFar = 0;
    for (const auto& c : cases) {
        const auto number = static_cast<std::int32_t>(c.status);
        SCOPED_TRACE(number);
        onThread([&] {
            m_manager->setMayBringUpWiFi(true);
            m_manager->startUDPLinkHandshakeForDefaultDevice(true, true);
        });
        EXPECT_EQ(assertionTimeout(), 60.0);
        // Half a second more than 3 s, so that the metric shows whether the time is cut or
        // rounded: it must say 3.
        m_dispatcher.advance(3.5);
        m_wifi->reportAutoJoinStatus(c.status, std::string("home"));
        m_dispatcher.runUntilIdle();
        EXPECT_EQ(onThreadRead<bool>([](SVXLinkManager& m) { return m.isWiFiAssociated(); }), c.associated);
        EXPECT_EQ(onThreadRead<std::int32_t>([](SVXLinkManager& m) { return m.currentWiFiAutoJoinStatus(); }),
                  number);
        // Read after the status was handled: 0 stands for no assertion at all, not for one with a
        // zero timeout.
        EXPECT_EQ(assertionTimeout(), c.ended ? 0.0 : 60.0);
        const auto submitted = metrics("QldSVXWiFiSetupAttempt");
        ASSERT_EQ(submitted.size(), metricsSoFar + (c.ended ? 1 : 0));
        if (c.ended) {
            // The 3 is the 3.5 s cut to whole seconds, and the last number is the status that
            // ended the attempt.
            EXPECT_EQ(submitted.back(), (std::vector<std::int64_t>{1, 3, number}));
        }
        metricsSoFar = submitted.size();
        // Down again, not associated, before the next case.
        onThread([&] {
            // Both steps are needed: Wi-Fi is taken down, and status 0 clears the association a
            // successful case left behind.
            m_manager->bringUpWiFi(false);
            m_manager->handleWiFiAutoJoinStatusChange(0, std::nullopt);
        });
        // Outlasts the 60 s step of this case's bring-up, so that it cannot act on the next one.
        m_dispatcher.advance(61);
    }
}

// A prefer-infrastructure-Wi-Fi request on the central side is tracked for 10 s: a failed
// association rejects it at once, one still open is rejected when the 10 s pass, one that
// associated and connected stands.
struct PreferCase {
    const char* name;
    platform::WiFiAutoJoinStatus status;
    bool connects;
    // 2 means rejected as soon as the status arrives, which the test reports 2 s after the
    // request; 10 means rejected when the tracking time runs out.
    double rejectedAfter;  // seconds after the request; 0 when it stands
};

class LinkManagerPreferTest : public LinkManagerTest, public ::testing::WithParamInterface<PreferCase> {};

// The test reports a status at 2 s and looks again at 10.1 s. Each row says at which of these
// moments, if at all, the request is turned down.
TEST_P(LinkManagerPreferTest, APreferRequestIsTrackedForTenSeconds) {
    const PreferCase& c = GetParam();
    connectPipe();
    fileWiFiLink(kDefault, true);
    platform::CapturedLog log;
    // The peer asked to prefer Wi-Fi: the pipe is suspended, which brings Wi-Fi up at once.
    onThread([&] {
        m_manager->setMayBringUpWiFi(true);
        m_manager->suspendBTLink(true, kDefault);
    });
    // Wi-Fi is up without the usual 10 s wait, because a request to prefer it suspends the only
    // other link in use.
    EXPECT_TRUE(wiFiUp());
    EXPECT_EQ(log.count("Setting AutoJoin tracking timer for 10.0s"), 1u);
    m_dispatcher.advance(2);
    m_wifi->reportAutoJoinStatus(c.status, std::nullopt);
    m_dispatcher.runUntilIdle();
    if (c.connects)
        onThread([&] { m_manager->connectivityChangedForDefaultDevice(true); });
    const char* rejection = "WiFi failed to associate and connect - reject preferInfraWiFi request";
    // A function rather than a value, because the preference has to be read after the time has
    // moved on.
    auto prefers = [&] {
        return onThreadRead<bool>([](SVXLinkManager& m) { return m.doesDefaultDevicePreferInfraWiFi(); });
    };
    EXPECT_EQ(log.count(rejection), c.rejectedAfter == 2 ? 1u : 0u);
    // 2 s + 8.1 s = 10.1 s, just past the end of the tracking.
    m_dispatcher.advance(8.1);
    // Still one for the failed association: the request that was turned down at 2 s is not turned
    // down again at the end.
    EXPECT_EQ(log.count(rejection), c.rejectedAfter > 0 ? 1u : 0u);
    EXPECT_EQ(prefers(), c.rejectedAfter == 0);
    // The timer runs out in all three cases, even when the request was settled earlier.
    EXPECT_EQ(log.count("WiFi started associating 10.0 seconds ago"), 1u);
    EXPECT_EQ(log.count("WiFi associated already and has connected"), c.rejectedAfter == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, LinkManagerPreferTest,
    ::testing::Values(PreferCase{"failed", platform::WiFiAutoJoinStatus::AssociationFailure, false, 2},
                      PreferCase{"waiting for the user", platform::WiFiAutoJoinStatus::WaitingForUser, false,
                                 10},
                      PreferCase{"associated and connected", platform::WiFiAutoJoinStatus::Success, true, 0}),
    [](const ::testing::TestParamInfo<PreferCase>& info) {
        std::string name = info.param.name;
        // A parameter name may hold only letters, digits and underscores, so "waiting for the
        // user" becomes "waiting_for_the_user". The cast is needed because isalnum is undefined
        // for negative char values.
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
            '_');
        return name;
    });

// Changed keys of the network-configuration store, on the Bluetooth pipe: IPv6 keys are only
// logged, cellular and tunnel keys ignored, an IPv4 change re-advertises the address.
TEST_F(LinkManagerTest, AnIPv4ChangeReadvertisesTheAddress) {
    // The address is advertised over this pipe; without a connected link there would be nothing to
    // send it on.
    connectPipe();
    struct Case {
        const char* key;
        bool logged;
        bool advertised;
    };
    // Only the last key leads to a new advertisement. The two middle ones are IPv4 keys as well,
    // so it is the interface name that rules them out.
    const Case cases[] = {
        {"State:/Network/Interface/en0/IPv6", true, false},
        {"State:/Network/Interface/utun2/IPv4", false, false},
        {"State:/Network/Interface/pdp_ip0/IPv4", false, false},
        {"State:/Network/Interface/en0/IPv4", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        platform::CapturedLog log;
        onThread([&] { m_manager->handleNetworkChanges({c.key}); });
        // The message has to carry the key itself, so a line about another change does not count.
        EXPECT_EQ(log.count(std::string("_handleNetworkChanges ") + c.key + " = "), c.logged ? 1u : 0u);
        EXPECT_EQ(log.count("transmitting UDPLink"), c.advertised ? 1u : 0u);
    }
}

// The listener hears the kernel: an IPv4 address added to the interface serving as Wi-Fi, in a
// network namespace of the test's own, reaches the network-change handling with its address.
TEST_F(LinkManagerTest, AnIPv4AddressAddedReachesTheNetworkChangeHandling) {
    // The body reports by the text it returns, empty for success, and the outcome is checked after
    // the run. A run that gave a reason to skip is skipped, not failed.
    const auto outcome = platform::NetworkNamespaceChild::run([this]() -> std::string {
        offerLoopbackAsWiFi();
        // if_nametoindex gives 0 when there is no such interface.
        const std::uint32_t lo = if_nametoindex("lo");
        if (!lo || !platform::NetlinkRoute::setLinkUp(lo))
            return "cannot bring the loopback interface up";
        // The listener's socket is made here, in the new namespace.
        onThread([&] {
            // The running listener still belongs to the old namespace, so it is stopped and
            // started again to get a socket in the new one.
            m_manager->startNetworkInterfaceListener(false);
            m_manager->startNetworkInterfaceListener(true);
        });
        if (!onThreadRead<bool>([](SVXLinkManager& m) { return m.hasNetworkInterfaceListener(); }))
            return "no listener";
        platform::CapturedLog log;
        in_addr address{};
        inet_pton(AF_INET, "10.7.0.1", &address);
        if (!platform::NetlinkRoute::addIPv4Address(lo, address, 8))
            return std::string("cannot add the address: ") + std::strerror(errno);
        // The interface serving as Wi-Fi is reported under the name en0 even though it is really
        // the loopback interface.
        const std::string expected = "_handleNetworkChanges State:/Network/Interface/en0/IPv4 = (";
        // The kernel's message comes through a socket, so one pass may be too early. The rounds
        // are limited so that a lost message ends as a failure and not as a hang.
        for (int round = 0; round < 100 && !log.contains(expected); ++round)
            m_dispatcher.runUntilIdle();
        for (const auto& record : log.records())
            if (record.message.find(expected) != std::string::npos)
                return record.message.find("10.7.0.1") != std::string::npos
                           ? ""
                           : "no address in " + record.message;
        return "the change did not arrive";
    });
    if (!outcome.skipReason.empty())
        GTEST_SKIP() << outcome.skipReason;
    EXPECT_EQ(outcome.failure, "");
}

// The radio manager's recommendation, while the default device is on Wi-Fi at its request, is
// recorded with the states of both links.
TEST_F(LinkManagerTest, TheRadioManagersRecommendationIsRecordedWithTheLinkStates) {
    offerLoopbackAsWiFi();
    // The device asks for Wi-Fi first: the manager listens to the radio manager only while the
    // device is on Wi-Fi at its own request.
    onThread([&] { m_manager->suspendBTLink(true, kDefault); });
    auto wifi = fileWiFiLink(kDefault, true);
    EXPECT_TRUE(m_gxr->isSubscribed());
    // Advertising the address and confirming the connection complete the exchange, so the Wi-Fi
    // link is in its settled state when the recommendation comes.
    onThread([&] {
        m_manager->sendUDPLinkInterfaceAddresses(wifi, kDefault, false, true);
        m_manager->connectivityChangedForDefaultDevice(true);
    });
    // Turning the pipe's radio off beforehand gives the two kinds of link different states in the
    // record.
    m_halder.lastPipeManager()->setState(platform::kHzqManagerStatePoweredOff);
    m_dispatcher.runUntilIdle();
    m_gxr->recommend(1);
    m_dispatcher.runUntilIdle();
    // Exactly one record is expected, compared as a whole.
    EXPECT_EQ(metrics("QldSVXGxrLinkRecommendation"), (std::vector<std::vector<std::int64_t>>{{2, 2, 0, 1}}));

    // Off Wi-Fi the subscription ends.
    onThread([&] { wifi->setConnected(false); });
    EXPECT_FALSE(m_gxr->isSubscribed());
}

TEST(LinkManagerLinkTypesTest, RadioManagerLinkTypesMapBothWays) {
    // Numbers the manager does not know fall back to link type 3, as 99 does, and so does 0; they
    // are not reported as errors.
    const std::pair<std::uint64_t, std::uint32_t> fromRadio[] = {{3, 1}, {1, 2}, {0, 3}, {2, 3}, {99, 3}};
    for (const auto& [radio, link] : fromRadio)
        EXPECT_EQ(SVXLinkManager::getSVXLinkTypeFromGxrLinkType(radio), link) << radio;
    // The known pairs return to where they started, 3 to 1 to 3 and 1 to 2 to 1. Link type 0 and
    // unknown ones such as 7 end at 2, so the mapping cannot be undone for them.
    const std::pair<std::uint32_t, std::uint64_t> toRadio[] = {{1, 3}, {2, 1}, {0, 2}, {3, 2}, {7, 2}};
    for (const auto& [link, radio] : toRadio)
        EXPECT_EQ(SVXLinkManager::getGxrLinkTypeFromSVXLinkType(link), radio) << link;
    EXPECT_STREQ(SVXLinkManager::getSVXLinkTypeString(2), "InfraWifi");
    EXPECT_STREQ(SVXLinkManager::getSVXLinkTypeString(4), "UnexpectedType");
}

// ----- link report ---------------------------------------------------------------------------------

// An internal install: the report has its FIFO. A FIFO of an earlier process is in the way.
class LinkManagerReportTest : public LinkManagerTest {
  protected:
    // The directory and the leftover have to exist before the manager starts, because the clean-up
    // happens only then. The leftover is a plain file, which is enough, as files are recognised by
    // their names.
    void writeSettings() override {
        std::filesystem::create_directories(platform::YrxTemporaryDirectory());
        std::ofstream(stale()) << "old";
    }
    bool internalInstall() override { return true; }
    std::filesystem::path stale() const { return platform::YrxTemporaryDirectory() / "svx-report.1"; }
    // Read from the manager, so the tests open the path it really uses.
    std::string fifo() {
        return onThreadRead<std::string>([](SVXLinkManager& m) { return m.reporterFile(); });
    }
    // A diagnostic reader on the FIFO.
    int openReader() {
        // Opening a FIFO for reading without blocking succeeds even when there is no writer yet,
        // so a reader can be there before the manager's next attempt.
        const int fd = ::open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            m_peerEnds.push_back(fd);
        return fd;
    }
    static std::string drain(int fd) {
        std::string text;
        char buffer[4096];
        // Stops at 0, when no writer is left, or at -1, when the FIFO is empty for now. It never
        // waits, so all queued writing has to be done before the call.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    // The text never comes back as a result, so the call itself must give nothing; what it wrote
    // is read from the FIFO and the log.
    void report(double time, bool force = false) {
        onThread([&] { EXPECT_FALSE(m_manager->generateLinkReport(time, force)); });
    }
    // The category keeps the report's own lines apart from the manager's messages about the FIFO.
    // An empty text counts every line of the report.
    static std::size_t reportLines(const platform::CapturedLog& log, const std::string& text) {
        std::size_t count = 0;
        for (const auto& record : log.records())
            if (record.category == "LinkReport" && record.message.find(text) != std::string::npos)
                ++count;
        return count;
    }
    static constexpr const char* kSeparator = "=======================================================\n";
};

TEST_F(LinkManagerReportTest, AReaderGetsTheReportEveryFiveSecondsAndTheLogEveryThirty) {
    const std::string path = fifo();
    EXPECT_EQ(path,
              (platform::YrxTemporaryDirectory() / ("svx-report." + std::to_string(::getpid()))).string());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(stale()));

    // The previous time starts at 0, so an unforced first call is judged by the clock itself. It
    // must show at least 30 s, or the call would return without recording a starting point.
    m_dispatcher.advance(100);
    const double start = SVXMonotonicTime();
    platform::CapturedLog log;
    // The first call only records; without a reader a due report builds nothing and keeps the time.
    report(start);
    // 30 s have passed, so the report is due, but the open fails for want of a reader.
    report(start + 30);
    EXPECT_FALSE(log.contains("opened FIFO file"));
    EXPECT_EQ(reportLines(log, ""), 0u);
    EXPECT_FALSE(onThreadRead<bool>([](SVXLinkManager& m) { return m.hasReporterTimer(); }));

    const int reader = openReader();
    ASSERT_GE(reader, 0);
    // The clock is moved as well as the time passed in, because the timer reads the clock: its
    // first report then covers 5.0 s.
    m_dispatcher.advance(31);
    report(start + 31);
    EXPECT_EQ(log.count("opened FIFO file " + path + " for writing"), 1u);
    const std::string first = drain(reader);
    // rfind with position 0 asks whether the text starts with the separator, which is written
    // before the main queue adds the rest.
    EXPECT_EQ(first.rfind(kSeparator, 0), 0u);
    EXPECT_THAT(first, ::testing::HasSubstr(
                           "  LocalDelivery Disconnected\nSync priority messages queued:\n\tNone\n"));
    EXPECT_THAT(first, ::testing::HasSubstr("\nIncoming messages not claimed yet:\n\tNone\n"));
    // 31 s and not 1 s: the failed attempt at 30 s did not move the starting point.
    EXPECT_THAT(first, ::testing::HasSubstr("Since last report (for 31.0s)\tCumulative total\n"));
    EXPECT_THAT(first, ::testing::HasSubstr("\n\nStreaming Usage Statistics:\n"));
    EXPECT_EQ(first.back(), '\n');
    EXPECT_EQ(reportLines(log, "Since last report (for 31.0s)"), 1u);
    EXPECT_EQ(reportLines(log, "Streaming Usage Statistics:"), 1u);

    // Then every 5 s into the FIFO only.
    m_dispatcher.advance(5);
    const std::string forced = drain(reader);
    EXPECT_EQ(forced.rfind(kSeparator, 0), 0u);
    EXPECT_THAT(forced, ::testing::HasSubstr("Since last report (for 5.0s)"));
    // A period of 5 s is below the 30 s limit of the log.
    EXPECT_EQ(reportLines(log, "Since last report (for 5.0s)"), 0u);

    // The reader leaves: the next report closes the writer and stops the timer.
    ::close(reader);
    // The descriptor was closed just now; leaving it in the list would make TearDown close that
    // number again, whatever it belongs to by then.
    m_peerEnds.pop_back();
    m_dispatcher.advance(5);
    // The write of the separator fails without a reader. The test process surviving it also shows
    // that SIGPIPE was held back.
    EXPECT_EQ(log.count("closed FIFO file " + path), 1u);
    EXPECT_FALSE(onThreadRead<bool>([](SVXLinkManager& m) { return m.hasReporterTimer(); }));
}

// Bit rates are rounded half up; per-service rows line the name up with tabs (none for a long
// name) and keep a service that went with no change and its last totals.
TEST_F(LinkManagerReportTest, CombinedRatesAndServiceRows) {
    const int reader = openReader();
    ASSERT_GE(reader, 0);
    // Gives the default device a current link, so that the packets sent below are counted as sent.
    connectPipe();
    m_dispatcher.advance(100);
    const double start = SVXMonotonicTime();
    // Only records the starting point: nothing has been sent yet, and the FIFO is not opened by
    // this call.
    report(start);
    drain(reader);

    struct RateCase {
        std::size_t bytes;
        double seconds;
        std::uint64_t bitsPerSecond;
    };
    // 8000 bits in 3 s are 2666.67 and become 2667; 8 bits in 16 s are exactly one half and become
    // 1; 800 bits in 8 s are 100 and stay.
    const RateCase rates[] = {{1000, 3, 2667}, {1, 16, 1}, {100, 8, 100}};
    double time = start;
    for (const auto& c : rates) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(send(Bytes(c.bytes, 0x01), kDefault), kSVXLinkSendResultSuccess);
        // Only the time passed in moves. The dispatcher's clock stands still, so the timer made by
        // the first report adds none of its own.
        time += c.seconds;
        report(time, true);
        const std::string text = drain(reader);
        EXPECT_THAT(text, ::testing::HasSubstr("  Combined              Tx      1 pkts " +
                                               SVXFormatByteCount(c.bytes) + "B " +
                                               SVXFormatByteCountDecimal(c.bitsPerSecond) + "bps"));
    }

    // (56 - 7 - 1) / 8 = 6 tabs; for 48 characters (56 - 48 - 1) / 8 = 0.
    const std::string shortName = "svc1234";  // 7 characters: 6 tabs
    const std::string longName(48, 'n');      // no tab
    m_services =
        SVXLinkManager::ServiceTrafficMap{{shortName, {10, 4, 4096, 2048}}, {longName, {1, 0, 100, 0}}};
    report(time += 5, true);
    // The long name comes first because the rows are sorted and "n" precedes "s". On first sight
    // of a service the differences equal the totals, and its 100 bytes are less than one KB.
    const std::string rows = "\t" + longName + "\t" + "\tTx\t    1 pkts     0 KB      1 pkts     0 KB\n" +
                             std::string(8, '\t') + "\tRx\t    0 pkts     0 KB      0 pkts     0 KB\n" +
                             "\t" + shortName + "\t" + std::string(6, '\t') +
                             "\tTx\t   10 pkts     4 KB     10 pkts     4 KB\n" + std::string(8, '\t') +
                             "\tRx\t    4 pkts     2 KB      4 pkts     2 KB\n";
    EXPECT_THAT(drain(reader), ::testing::HasSubstr("Streaming Usage Statistics:\n" + rows));

    // The short name is missing from now on. The long one grows from 100 to 2148 bytes, a
    // difference of 2048, so both its columns show 2 KB.
    m_services = SVXLinkManager::ServiceTrafficMap{{longName, {3, 0, 2148, 0}}};
    report(time += 5, true);
    // The missing service keeps its row, with its totals of 10 and 4 packets and with all its
    // differences at 0.
    const std::string later = "\t" + longName + "\t" + "\tTx\t    2 pkts     2 KB      3 pkts     2 KB\n" +
                              std::string(8, '\t') + "\tRx\t    0 pkts     0 KB      0 pkts     0 KB\n" +
                              "\t" + shortName + "\t" + std::string(6, '\t') +
                              "\tTx\t    0 pkts     0 KB     10 pkts     4 KB\n" + std::string(8, '\t') +
                              "\tRx\t    0 pkts     0 KB      4 pkts     2 KB\n";
    EXPECT_THAT(drain(reader), ::testing::HasSubstr("Streaming Usage Statistics:\n" + later));
}

// The main queue writes the report text through a descriptor of its own: when the transport
// thread's one is closed (and its number reused) before the text is written, the text still
// reaches the reader and nothing else.
TEST_F(LinkManagerReportTest, TheTextReachesTheReaderAfterTheWriterClosed) {
    const int reader = openReader();
    ASSERT_GE(reader, 0);
    // Puts the clock past the 30 s an unforced first call needs, so that the call below records
    // the starting point.
    m_dispatcher.advance(100);
    const double start = SVXMonotonicTime();
    report(start);
    drain(reader);
    const std::filesystem::path other = m_root.path() / "other";
    int reused = -1;
    // Everything in this block happens before the main queue runs: the report is queued, the
    // manager goes and the number is taken again. With onThread or separate blocks the text could
    // be written too early to show anything.
    m_thread->addSyncBlock([&] {
        (void)m_manager->generateLinkReport(start + 30, false);
        m_manager.reset();  // closes the transport thread's descriptor
        // open takes the lowest free number, so the one just given up can come straight back, now
        // standing for an ordinary file.
        reused = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    });
    ASSERT_GE(reused, 0);
    // Only now does the main queue write the text, with the manager already gone.
    m_dispatcher.runUntilIdle();
    const std::string text = drain(reader);
    EXPECT_EQ(text.rfind(kSeparator, 0), 0u);
    EXPECT_THAT(text, ::testing::HasSubstr("Streaming Usage Statistics:"));
    ::close(reused);
    // An empty file shows that no part of the report went through the reused number.
    EXPECT_EQ(std::filesystem::file_size(other), 0u);
}

// Outside internal installs there is no FIFO, and no report.
TEST_F(LinkManagerTest, OutsideInternalInstallsThereIsNoReport) {
    // The plain fixture answers that this is no internal install, so the path stays empty; the
    // check below makes sure that no FIFO was left on disk either.
    onThread([&] { EXPECT_TRUE(m_manager->reporterFile().empty()); });
    EXPECT_FALSE(std::filesystem::exists(platform::YrxTemporaryDirectory() /
                                         ("svx-report." + std::to_string(::getpid()))));
}

}  // namespace
}  // namespace svx
