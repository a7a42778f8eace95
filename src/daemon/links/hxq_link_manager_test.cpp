/*
 * Drives the proximity link manager from both ends: the tests call its public requests, and play
 * the service by injecting states, connection results, discoveries and data through its client.
 * Two kinds of recorder stand on the receiving side and write every callback that matters here as
 * a short string, so order and repeats can be compared exactly. The fixture also collects client
 * messages and metrics through the manager's collaborators. Work queued by the manager, and time
 * itself, move when a test runs or advances the manual dispatcher, so most checks follow a
 * runUntilIdle.
 */
#include "daemon/links/hxq_link_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::UUID;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kPeerA = "11111111-2222-3333-4444-555555555555";
// Upper case matters: the tests report peers as UUIDs and compare the text the manager makes of
// them with this string.
const std::string kPeerB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
// Initialised after the strings because constants within one source file are set up in order of
// definition. Both texts must parse, since the result is dereferenced unchecked.
const UUID kUUIDA = *UUID::parse(kPeerA);
const UUID kUUIDB = *UUID::parse(kPeerB);

// The link manager's side: what the proximity manager tells it. Each new link is started with a
// recorder of its own as its delegate, as the link manager does when it files it.
class Delegate : public SVXHxqLinkManagerDelegate, public SVXLinkDelegate {
  public:
    void managerDidPowerStateChange(SVXHxqLinkManager&, bool on) override {
        events.push_back(on ? "power on" : "power off");
    }
    void managerLinkDidConnect(SVXHxqLinkManager&, const SVXLinkPtr& link) override {
        events.push_back("link connect " + link->hzquuid());
        // The manager hands over a bare callback, so the shared pointer the link needs comes from
        // self. The delegate goes in before start(), so packets of a started link already have a
        // receiver.
        link->setDelegate(std::static_pointer_cast<SVXLinkDelegate>(self.lock()));
        link->start();
    }
    void managerLinkDidDisconnect(SVXHxqLinkManager&, const SVXLinkPtr& link) override {
        events.push_back("link disconnect " + link->hzquuid());
    }
    // Link-level connects and disconnects are left out, so events holds the manager's callbacks
    // alone and exact list comparisons stay meaningful.
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override {}
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString&, const std::string& hzquuid) override {
        // Copies the bytes out, so the comparison at the end of a test does not depend on the
        // packet's memory.
        packets.emplace_back(hzquuid, Bytes(packet.data, packet.data + packet.length));
        return true;
    }
    // Weak, because a shared pointer to itself would keep the recorder alive for good. Whoever
    // creates a Delegate must set it before the first link arrives.
    std::weak_ptr<Delegate> self;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, Bytes>> packets;
};

// Records what a local-link peer would hear. The answer to a discovery is set at construction; the
// default false lets the manager go on to the next delegate.
class Connectivity : public SVXHxqLinkManagerConnectivityDelegate {
  public:
    explicit Connectivity(bool claims = false) : m_claims(claims) {}
    void managerHzquuidDidConnect(SVXHxqLinkManager&, const std::string& hzquuid, bool always) override {
        // The prefix keeps the isAlwaysConnected flag visible: "always " for true, "connect " for
        // false.
        events.push_back((always ? "always " : "connect ") + hzquuid);
    }
    void managerHzquuidDidDisconnect(SVXHxqLinkManager&, const std::string& hzquuid) override {
        events.push_back("disconnect " + hzquuid);
    }
    bool managerHzquuidDidDiscover(SVXHxqLinkManager&, const std::string& hzquuid) override {
        events.push_back("discover " + hzquuid);
        return m_claims;
    }
    void managerHzquuidDidFailToConnect(SVXHxqLinkManager&, const std::string& hzquuid) override {
        events.push_back("fail " + hzquuid);
    }
    std::vector<std::string> events;

  private:
    const bool m_claims;
};

// One message to the clients. Of the message context just its presence is kept, which is enough to
// tell an answer to one client from a message sent without a context.
struct ClientCall {
    std::string selector;
    std::vector<Value> arguments;
    bool withContext;
    friend bool operator==(const ClientCall&, const ClientCall&) = default;
};

class HxqLinkManagerTest : public ::testing::Test {
  protected:
    HxqLinkManagerTest() { reset(); }

    // A new manager with new delegates, nothing recorded.
    void reset() {
        // Replaces the manager and recorders, while the dispatcher, its clock, the service and the
        // delivery controller with its locks carry over. Tests that loop over cases call this at
        // the start of each round.
        delegate = std::make_shared<Delegate>();
        delegate->self = delegate;
        first = std::make_shared<Connectivity>();
        second = std::make_shared<Connectivity>();
        manager = makeManager(fendrasil);
        // The order of registration counts: a discovery is offered to first before second.
        manager->addConnectivityDelegate(first);
        manager->addConnectivityDelegate(second);
        // Cleared last, so anything recorded while the old manager was being replaced is dropped
        // too.
        clients.clear();
        metrics.clear();
    }

    // The service is a parameter so that a test can build a second device with its own. It is
    // captured by reference and must outlive the manager; client messages, metrics and locks still
    // land in the fixture's members.
    std::shared_ptr<SVXHxqLinkManager> makeManager(platform::Fendrasil& service) {
        SVXHxqLinkManager::Collaborators c;
        c.fendrasil = [&service]() -> platform::Fendrasil& { return service; };
        c.tellClients = [this](std::string_view selector, std::vector<Value> arguments,
                               const std::optional<platform::qlm::MessageContext>& context) {
            clients.push_back({std::string(selector), std::move(arguments), context.has_value()});
        };
        c.deliveryController = [this]() -> SVXUTunDeliveryController& { return delivery; };
        c.submitMetric = [this](std::uint32_t id, std::int32_t value) { metrics.emplace_back(id, value); };
        return std::make_shared<SVXHxqLinkManager>(std::move(c));
    }
    // The link manager starts: the service client comes, and the service powers on.
    std::shared_ptr<platform::HxqLurvane> start(std::int32_t state = platform::kHxqLurvaneStatePoweredOn) {
        // Setting the delegate is what brings up the service client, so it has to come before
        // lastLurvane(). After a reset() the last client is the one of the new manager.
        manager->setDelegate(delegate);
        auto lurvane = fendrasil.lastLurvane();
        lurvane->setState(state);
        dispatcher.runUntilIdle();
        // Drops the client messages caused by starting, so a test sees those of its own steps.
        clients.clear();
        return lurvane;
    }
    std::vector<std::string> serviceCalls(const std::shared_ptr<platform::HxqLurvane>& lurvane) const {
        return lurvane->calls();
    }
    // A connection the service reports after `delay` seconds.
    void connect(const std::shared_ptr<platform::HxqLurvane>& lurvane, const std::string& peer,
                 double delay = 0, std::optional<platform::Error> error = std::nullopt) {
        manager->connectToPeer(peer);
        // Lets the request go out before the clock moves; the delay then counts from the request,
        // as the connect metric measures it.
        dispatcher.runUntilIdle();
        dispatcher.advance(delay);
        lurvane->reportConnection(*UUID::parse(peer), error);
        dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher dispatcher;
    platform::Fendrasil fendrasil;
    SVXUTunDeliveryController delivery;
    std::vector<ClientCall> clients;
    std::vector<std::pair<std::uint32_t, std::int32_t>> metrics;
    std::shared_ptr<Delegate> delegate;
    std::shared_ptr<Connectivity> first;
    std::shared_ptr<Connectivity> second;
    // Declared last and therefore destroyed first, while the dispatcher, service, delivery
    // controller and lists its collaborators refer to still exist.
    std::shared_ptr<SVXHxqLinkManager> manager;
};

TEST_F(HxqLinkManagerTest, RemovingTheClientsStopsEveryAdvertisementAndScan) {
    platform::CapturedLog log;
    auto lurvane = start();
    manager->startAdvertisingOfType(0, {1, 2}, {});
    manager->startAdvertisingOfType(2, {}, {});
    // The array mixes a peer string with a number. The expected service call names kPeerA alone,
    // so an entry that is not a string is left out.
    manager->startScanningForType(1, {}, Value::Array{Value(kPeerA), Value(7)}, {});
    EXPECT_TRUE(manager->isScanningOrAdvertising());
    // A stop for a type never started still reaches the service; a client's 7 reaches it as 3.
    manager->stopAdvertisingOfType(1);
    manager->startAdvertisingOfType(7, {}, {});
    manager->stopAdvertisingOfType(7);
    EXPECT_TRUE(log.contains("startAdvertisingOfType:UnexpectedType withData:"));
    // The start and stop of type 7 cancel out, leaving the two types started before.
    EXPECT_THAT(manager->advertisingTypes(), ElementsAre(0, 2));

    manager->clientInstancesRemoved();

    EXPECT_TRUE(log.contains("all client instances removed, currently scanning: "));
    // The dispatcher has not run since start(), so all nine calls must have been made directly.
    // The first six come from the requests above; removing the clients adds the last three,
    // advertisements before the scan.
    EXPECT_THAT(serviceCalls(lurvane),
                ElementsAre("startAdvertising 0", "startAdvertising 2", "startScanning 1 " + kPeerA,
                            "stopAdvertising 1", "startAdvertising 3", "stopAdvertising 3",
                            "stopAdvertising 0", "stopAdvertising 2", "stopScanning 1"));
    EXPECT_FALSE(manager->hasAdvertisingTypes());
    EXPECT_FALSE(manager->hasScanningTypes());
    EXPECT_FALSE(manager->isScanningOrAdvertising());
}

// The service's answers reach the clients with the type converted; a failure keeps the type
// requested.
TEST_F(HxqLinkManagerTest, ServiceAnswersAndStatesReachTheClients) {
    auto lurvane = start(platform::kHxqLurvaneStatePoweredOff);
    manager->startScanningForType(0, {}, {});
    dispatcher.runUntilIdle();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].selector, "lurvaneDidFailToStartScanningForType:withError:");
    EXPECT_EQ(clients[0].arguments[0], Value(0));
    // The failed scan stays listed: a start that fails does not withdraw the client's wish to
    // scan.
    EXPECT_THAT(manager->scanningTypes(), ElementsAre(0));

    lurvane->setState(platform::kHxqLurvaneStatePoweredOn);
    dispatcher.runUntilIdle();
    clients.clear();
    manager->startAdvertisingOfType(9, {}, {});
    manager->clientInstanceCreatedWithMessageContext({});
    manager->sendReset();
    dispatcher.runUntilIdle();
    // A new client gets the current state along with its context; sendReset sends state 1 and then
    // the current state again, without one. The start answer comes last although it was requested
    // first, and its 3 is a type, converted from 9, not a state.
    EXPECT_EQ(clients, (std::vector<ClientCall>{
                           {"lurvaneDidUpdateState:", {Value(3)}, true},
                           {"lurvaneDidUpdateState:", {Value(1)}, false},
                           {"lurvaneDidUpdateState:", {Value(3)}, false},
                           {"lurvaneDidStartAdvertisingOfType:", {Value(3)}, false},
                       }));
}

// A repeat within 10 s of the last request for the peer is swallowed; later it goes out again.
TEST_F(HxqLinkManagerTest, RequestsRepeatedWithinTenSecondsAreSwallowed) {
    // A member pointer lets one body check both requests, which follow the same rule with separate
    // dates per peer.
    struct Case {
        void (SVXHxqLinkManager::*request)(const std::string&);
        const char* serviceCall;
        const char* repeatLog;
    };
    const Case cases[] = {
        {&SVXHxqLinkManager::connectToPeer, "connect ", "already connecting to "},
        {&SVXHxqLinkManager::disconnectFromPeer, "disconnect ", "already disconnecting from "},
    };
    auto lurvane = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serviceCall);
        platform::CapturedLog log;
        // Service calls pile up over both rounds, so each round counts from here. The disconnect
        // round begins while the connect date for the same peer is still held, and its first
        // request must go out all the same.
        const auto before = serviceCalls(lurvane).size();
        ((*manager).*c.request)(kPeerA);
        dispatcher.advance(2);
        ((*manager).*c.request)(kPeerA);
        dispatcher.runUntilIdle();
        EXPECT_EQ(serviceCalls(lurvane).size(), before + 1);
        EXPECT_EQ(log.count(c.repeatLog), 1u);
        // Now 11 s after the request that went out but 9 s after the swallowed one. The third
        // request reaches the service, so a swallowed repeat does not restart the 10 s.
        dispatcher.advance(9);
        ((*manager).*c.request)(kPeerA);
        dispatcher.runUntilIdle();
        EXPECT_EQ(serviceCalls(lurvane).size(), before + 2);
        EXPECT_EQ(serviceCalls(lurvane).back(), c.serviceCall + kPeerA);
    }
    // No result was reported, so both dates remain; a disconnect request does not clear the
    // connect date.
    EXPECT_THAT(manager->connectingPeers(), ElementsAre(kPeerA));
    EXPECT_THAT(manager->disconnectingPeers(), ElementsAre(kPeerA));
}

TEST_F(HxqLinkManagerTest, AConnectWhileNotPoweredOnFailsAtOnceAndBeforeTheServiceDoesNothing) {
    // No service client yet: nothing at all.
    manager->connectToPeer(kPeerA);
    // start() has not been called, so the manager has no delegate and no service client yet.
    dispatcher.runUntilIdle();
    EXPECT_THAT(first->events, IsEmpty());

    auto lurvane = start(platform::kHxqLurvaneStatePoweredOff);
    manager->connectToPeer(kPeerA);
    dispatcher.runUntilIdle();
    EXPECT_THAT(first->events, ElementsAre("fail " + kPeerA));
    EXPECT_THAT(second->events, ElementsAre("fail " + kPeerA));
    EXPECT_THAT(serviceCalls(lurvane), IsEmpty());
    // The failed attempt leaves no date behind, so a new try soon after would not be swallowed as
    // a repeat.
    EXPECT_THAT(manager->connectingPeers(), IsEmpty());
    // Sending needs power too.
    const std::uint8_t byte = 1;
    EXPECT_EQ(manager->sendData(&byte, 1, kUUIDA), kSVXLinkSendResultNotConnected);
}

TEST_F(HxqLinkManagerTest, ConnectionResultsMakeOneLinkAndTimeTheConnect) {
    auto lurvane = start();
    // Locked ahead of the failing connect further down, so that its release can be observed.
    delivery.lockLurvanePeer("device-b", kPeerB);

    connect(lurvane, kPeerA, 1.5);
    ASSERT_EQ(manager->links().count(kPeerA), 1u);
    EXPECT_EQ(manager->links().at(kPeerA)->state(), kSVXLinkStateConnected);
    EXPECT_THAT(delegate->events, ElementsAre("link connect " + kPeerA));
    EXPECT_THAT(first->events, ElementsAre("connect " + kPeerA));
    EXPECT_THAT(manager->connectingPeers(), IsEmpty());

    // A second success: no second link and nobody told, but the date goes and the metric comes.
    const auto link = manager->links().at(kPeerA);
    // The first result removed the date, so this is a fresh request with its own start time and
    // counts as 12 s.
    connect(lurvane, kPeerA, 12);
    EXPECT_EQ(manager->links().at(kPeerA), link);
    EXPECT_EQ(delegate->events.size(), 1u);
    EXPECT_EQ(first->events.size(), 1u);
    EXPECT_THAT(manager->connectingPeers(), IsEmpty());

    // A failure: the lock goes, the connectivity delegates hear it, the link manager does not.
    connect(lurvane, kPeerB, 0.25, platform::Error("test", 1));
    EXPECT_EQ(delivery.lockedLurvanePeerID(kPeerB), std::nullopt);
    EXPECT_THAT(first->events, ElementsAre("connect " + kPeerA, "fail " + kPeerB));
    EXPECT_EQ(delegate->events.size(), 1u);
    EXPECT_EQ(manager->links().count(kPeerB), 0u);

    // Metrics are in milliseconds and in order of arrival: 1.5 s gives 1500, 12 s gives 12000, and
    // the failure after 0.25 s gives 250 under its own identifier.
    EXPECT_THAT(metrics, ElementsAre(std::pair(kSVXHxqConnectSuccessMetric, 1500),
                                     std::pair(kSVXHxqConnectSuccessMetric, 12000),
                                     std::pair(kSVXHxqConnectFailureMetric, 250)));
}

TEST_F(HxqLinkManagerTest, ADisconnectionRemovesTheLinkAndReleasesTheLock) {
    auto lurvane = start();
    connect(lurvane, kPeerA);
    // Taken after the connect, so the release checked at the end can only come from the
    // disconnection.
    delivery.lockLurvanePeer("device-a", kPeerA);
    manager->disconnectFromPeer(kPeerA);
    dispatcher.runUntilIdle();
    // The request alone just notes a date; it is the service's report that removes the link,
    // clears the date and tells the delegates.
    lurvane->reportDisconnection(kUUIDA);
    dispatcher.runUntilIdle();

    EXPECT_THAT(manager->links(), IsEmpty());
    EXPECT_THAT(manager->disconnectingPeers(), IsEmpty());
    EXPECT_THAT(delegate->events, ElementsAre("link connect " + kPeerA, "link disconnect " + kPeerA));
    EXPECT_THAT(second->events, ElementsAre("connect " + kPeerA, "disconnect " + kPeerA));
    EXPECT_EQ(delivery.lockedLurvanePeerID(kPeerA), std::nullopt);
}

// Unknown and Resetting forget the request dates; any state short of PoweredOn drops the links.
TEST_F(HxqLinkManagerTest, PowerLossDropsEveryLink) {
    struct Case {
        std::int32_t state;
        bool datesKept;
    };
    for (const Case c : {Case{platform::kHxqLurvaneStateResetting, false},
                         Case{platform::kHxqLurvaneStatePoweredOff, true}}) {
        SCOPED_TRACE(c.state);
        reset();
        auto lurvane = start();
        connect(lurvane, kPeerA);
        connect(lurvane, kPeerB);
        // Leaves one pending date of each kind on top of the two links, so the test can tell
        // dropped links from forgotten dates.
        manager->connectToPeer(kPeerA);
        manager->disconnectFromPeer(kPeerB);
        dispatcher.advance(1);
        delivery.lockLurvanePeer("device-a", kPeerA);
        delivery.lockLurvanePeer("device-b", kPeerB);
        // Only first is cleared. second keeps its two connects, which is why four events are
        // expected of it below: two connects and two disconnects.
        first->events.clear();

        lurvane->setState(c.state);
        dispatcher.runUntilIdle();

        EXPECT_THAT(manager->links(), IsEmpty());
        EXPECT_THAT(first->events, ElementsAre("disconnect " + kPeerA, "disconnect " + kPeerB));
        EXPECT_EQ(second->events.size(), 4u);
        // One power message for the whole loss, however many links go with it.
        EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "power off"), 1);
        EXPECT_EQ(delivery.lockedLurvanePeerID(kPeerA), std::nullopt);
        EXPECT_EQ(delivery.lockedLurvanePeerID(kPeerB), std::nullopt);
        EXPECT_EQ(clients, (std::vector<ClientCall>{{"lurvaneDidUpdateState:", {Value(c.state)}, false}}));
        EXPECT_EQ(!manager->connectingPeers().empty(), c.datesKept);
        EXPECT_EQ(!manager->disconnectingPeers().empty(), c.datesKept);

        // Back on: a connect within 10 s of the last request is still swallowed when the date stayed.
        lurvane->setState(platform::kHxqLurvaneStatePoweredOn);
        dispatcher.runUntilIdle();
        // Counted after power returns, so calls made by the power-up itself do not matter. After
        // PoweredOff the connect date is about 1 s old and swallows the request, adding 0 calls;
        // after Resetting it is gone and 1 call goes out.
        const auto before = serviceCalls(lurvane).size();
        manager->connectToPeer(kPeerA);
        dispatcher.runUntilIdle();
        EXPECT_EQ(serviceCalls(lurvane).size(), before + (c.datesKept ? 0 : 1));
    }
}

TEST_F(HxqLinkManagerTest, DiscoveryStopsAtTheFirstClaimAndAlwaysConnectedPeersAreReplayed) {
    auto lurvane = start();
    auto claiming = std::make_shared<Connectivity>(true);
    auto late = std::make_shared<Connectivity>();
    // Both recorders come off so that the claiming one can be registered ahead of second.
    manager->removeConnectivityDelegate(first);
    manager->removeConnectivityDelegate(second);
    manager->addConnectivityDelegate(claiming);
    manager->addConnectivityDelegate(second);
    lurvane->reportDiscovery(2, {5}, kUUIDB);
    dispatcher.runUntilIdle();
    EXPECT_THAT(claiming->events, ElementsAre("discover " + kPeerB));
    EXPECT_THAT(second->events, IsEmpty());
    // A claim stops the round of connectivity delegates, not the clients: they are still told of
    // the discovery.
    EXPECT_EQ(clients, (std::vector<ClientCall>{{"lurvaneDidDiscoverType:withData:fromPeer:",
                                                 {Value(2), Value(Bytes{5}), Value(kPeerB)},
                                                 false}}));

    manager->setAlwaysConnectedForHzqUUID(kPeerA);
    manager->setAlwaysConnectedForHzqUUID(kPeerB);
    manager->setAlwaysConnectedForHzqUUID(kPeerA);
    dispatcher.runUntilIdle();
    // Marking kPeerA twice announces it twice to a delegate already registered, whereas the late
    // one below hears each peer once.
    EXPECT_THAT(second->events, ElementsAre("always " + kPeerA, "always " + kPeerB, "always " + kPeerA));
    // This test started no advertisement or scan; having always-connected peers is enough for
    // true.
    EXPECT_TRUE(manager->isScanningOrAdvertising());
    manager->addConnectivityDelegate(late);
    EXPECT_THAT(late->events, IsEmpty());  // queued on the main queue
    dispatcher.runUntilIdle();
    EXPECT_THAT(late->events, ElementsAre("always " + kPeerA, "always " + kPeerB));
}

// Two devices in range: each side's manager gets a link to the other, and a packet sent on one
// link arrives on the other, with and without its checksum; each send report frees the slot.
TEST_F(HxqLinkManagerTest, TwoJoinedDevicesCarryPacketsBothWays) {
    platform::Fendrasil phoneService;
    auto phoneDelegate = std::make_shared<Delegate>();
    phoneDelegate->self = phoneDelegate;
    auto phone = makeManager(phoneService);
    phone->setDelegate(phoneDelegate);
    auto watchLurvane = start();
    auto phoneLurvane = phoneService.lastLurvane();
    // Each UUID is how the other side sees that device: the watch is kUUIDA and the phone kUUIDB,
    // so the watch connects to kPeerB.
    platform::HxqLurvane::join(watchLurvane, kUUIDA, phoneLurvane, kUUIDB);
    phoneLurvane->setState(platform::kHxqLurvaneStatePoweredOn);

    manager->connectToPeer(kPeerB);
    dispatcher.runUntilIdle();
    // Just one side asked to connect, yet both must hold a link. Asserted because the at() calls
    // below would throw without them.
    ASSERT_EQ(manager->links().count(kPeerB), 1u);
    ASSERT_EQ(phone->links().count(kPeerA), 1u);

    auto send = [](const std::shared_ptr<SVXBTLELink>& link, const Bytes& bytes) {
        auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16);
        std::copy(bytes.begin(), bytes.end(), buffer->data);
        buffer->length = static_cast<std::int32_t>(bytes.size());
        return link->sendPacketBuffer(buffer, std::nullopt, std::nullopt);
    };
    EXPECT_EQ(send(manager->links().at(kPeerB), {0x80, 1, 2, 3, 4}), kSVXLinkSendResultSuccess);
    // Runs the send report, which frees the slot of this link for the next packet. The phone's
    // send needs no such pause, having a link of its own.
    dispatcher.runUntilIdle();
    EXPECT_EQ(send(manager->links().at(kPeerB), {0x7F, 9}), kSVXLinkSendResultSuccess);
    EXPECT_EQ(send(phone->links().at(kPeerA), {0x81}), kSVXLinkSendResultSuccess);
    dispatcher.runUntilIdle();

    // Packets are filed under the sender's identifier, and the flagged one arrives as its original
    // 5 bytes, the checksum removed.
    EXPECT_THAT(phoneDelegate->packets,
                ElementsAre(std::pair(kPeerA, Bytes{0x80, 1, 2, 3, 4}), std::pair(kPeerA, Bytes{0x7F, 9})));
    EXPECT_THAT(delegate->packets, ElementsAre(std::pair(kPeerB, Bytes{0x81})));
    // On the air the flagged packet carried its checksum after the first byte.
    ASSERT_GE(watchLurvane->sentData().size(), 1u);
    // Five bytes of packet plus two of checksum.
    EXPECT_EQ(watchLurvane->sentData()[0].second.size(), 7u);

    // Data from a peer without a link is dropped with its log line.
    platform::CapturedLog log;
    // The watch has a link to kPeerB but none to kPeerA, its own identifier, so this data has no
    // receiver.
    watchLurvane->reportReceivedData({1}, kUUIDA);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("missing peer:" + kPeerA));
}

}  // namespace
}  // namespace svx
