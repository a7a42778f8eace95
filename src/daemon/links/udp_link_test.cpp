/*
 * Drives SVXUDPLink with real datagrams sent over loopback to and from small test peers. The
 * fixture gives each of its tests a transport thread, a link and a Recorder as delegate; work on
 * the link goes through on(), which runs it on that thread, while the test body sends and receives
 * as the peer. What the link delivers lands in the Recorder, whose mutex lets the test thread wait
 * for packets and copy them out. Drops are checked through the captured log and the link's
 * counters, since a dropped datagram leaves nothing in the Recorder.
 */
#include "daemon/links/udp_link.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/loopback_udp_peer.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::SVXSockAddrWrapper;

// A copy of one delivered packet with its addresses already turned to text, so that a test can
// look at it after the callback has returned and the buffer is gone.
struct Received {
    Bytes bytes;
    std::string hzquuid;
    std::string local;
    std::string remote;
    std::uint32_t interfaceIndex = 0;
};

// Called by the link on the transport thread and read from the test thread, so packets and
// connects are touched only under m_mutex.
class Recorder : public SVXLinkDelegate {
  public:
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override {
        // Connects do not wake m_changed: the tests read the count after an on() block has
        // returned, so there is nothing to wait for.
        std::lock_guard lock(m_mutex);
        ++connects;
    }
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString&, const std::string& hzquuid) override {
        // The copy is built before the lock is taken, which keeps the locked part down to one
        // push_back.
        Received r{Bytes(packet.data, packet.data + packet.length), hzquuid,
                   SVXSockAddrWrapper::wrapperWithRecord(packet.localAddress)->description(),
                   SVXSockAddrWrapper::wrapperWithRecord(packet.remoteAddress)->description(),
                   packet.localInterfaceIndex};
        {
            std::lock_guard lock(m_mutex);
            packets.push_back(std::move(r));
        }
        // Notified after the lock is released, so a woken waiter need not block on the mutex
        // again.
        m_changed.notify_all();
        return true;
    }
    // Waits (bounded) for the n-th packet.
    bool waitForPackets(std::size_t n) {
        // The predicate is tested under the lock before sleeping, so packets that came before the
        // call count too. The result is false if fewer than n have arrived after ten seconds; more
        // than n also satisfies it, so tests that need an exact number check the size afterwards.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return packets.size() >= n; });
    }
    std::vector<Received> taken() {
        // Returns a copy: a reference would be read without the lock while the link may still be
        // adding packets.
        std::lock_guard lock(m_mutex);
        return packets;
    }
    int connectCount() {
        std::lock_guard lock(m_mutex);
        return connects;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> packets;
    int connects = 0;
};

using Peer = platform::LoopbackUDPPeer;

// Makes a buffer that a send call takes over: the link releases it whatever the result, unless
// callerOwned is set. The bytes must fit the buffer's room, as the copy does not check; the
// largest packet built here has 500 bytes.
platform::SVXLinkPacketBuffer* packetOf(const Bytes& bytes) {
    auto* packet = platform::SVXLinkPacketBufferCreateWithStart(16);
    std::copy(bytes.begin(), bytes.end(), packet->data);
    packet->length = static_cast<std::int32_t>(bytes.size());
    return packet;
}

class UDPLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        thread = platform::TransportThread::init("test.udp");
        link = std::make_shared<SVXUDPLink>("device-1", "peer", thread);
        link->setDelegate(recorder);
    }
    void TearDown() override {
        // The link is shut down and dropped on its own thread, and this must come before cancel(),
        // because on() needs that thread to run its work.
        on([&] {
            link->invalidate();
            link.reset();
        });
        thread->cancel();
    }
    // The blocks passed in capture locals by reference, so this relies on addSyncBlock returning
    // only once the work has finished.
    void on(const std::function<void()>& work) { thread->addSyncBlock(work); }
    // Opens the link's socket and returns the local port, which peers then use as the target of
    // their datagrams. No destination is set yet.
    std::uint16_t openSocket() {
        on([&] { link->newSocketWithIPVersion(0, false); });
        return link->localAddress()->port();
    }

    std::shared_ptr<platform::TransportThread> thread;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<SVXUDPLink> link;
};

TEST(SVXUDPLinkSendResults, EachSocketErrorGivesItsResult) {
    using platform::SocketError;
    // Several errors share one result: a full buffer counts as a reason to try again, and the
    // network and host failures all become HostDown. A refused connection is not treated like a
    // reset one; it falls to UnknownError.
    const std::pair<SocketError, SVXLinkSendResult> cases[] = {
        {SocketError::None, kSVXLinkSendResultSuccess},
        {SocketError::TryAgain, kSVXLinkSendResultTryAgain},
        {SocketError::NoBufferSpace, kSVXLinkSendResultTryAgain},
        {SocketError::DestinationRequired, kSVXLinkSendResultNotConnected},
        {SocketError::NotConnected, kSVXLinkSendResultNotConnected},
        {SocketError::MessageTooLong, kSVXLinkSendResultMessageTooBig},
        {SocketError::AddressNotAvailable, kSVXLinkSendResultHostDown},
        {SocketError::NetworkDown, kSVXLinkSendResultHostDown},
        {SocketError::NetworkUnreachable, kSVXLinkSendResultHostDown},
        {SocketError::HostDown, kSVXLinkSendResultHostDown},
        {SocketError::HostUnreachable, kSVXLinkSendResultHostDown},
        {SocketError::ConnectionReset, kSVXLinkSendResultRemoteDown},
        {SocketError::AlreadyConnected, kSVXLinkSendResultAlreadyConnected},
        {SocketError::ConnectionRefused, kSVXLinkSendResultUnknownError},
        {SocketError::Other, kSVXLinkSendResultUnknownError},
    };
    // The error's number is printed on failure, because the loop would otherwise not show which
    // row went wrong.
    for (const auto& [error, result] : cases)
        EXPECT_EQ(SVXUDPLink::sendResultForError(error), result) << static_cast<int>(error);
}

TEST_F(UDPLinkTest, WithoutASocketEverySendGivesNoSocket) {
    Peer peer;
    on([&] {
        // 255 is what the link reports while it has no socket; once one is open the same call
        // gives 28, as the next test checks.
        EXPECT_EQ(link->headerOverhead(), 255u);
        EXPECT_EQ(link->sendPacketBuffer(packetOf({1}), std::nullopt, std::nullopt),
                  kSVXLinkSendResultNoSocket);
        EXPECT_EQ(link->sendPacketBufferToDestination(packetOf({1}), peer.address(), std::nullopt),
                  kSVXLinkSendResultNoSocket);
        EXPECT_EQ(link->sendPacketBufferFromSourceInterface(packetOf({1}), 1, peer.address(), peer.address(),
                                                            std::nullopt),
                  kSVXLinkSendResultNoSocket);
        EXPECT_FALSE(link->setDestinationAddress(peer.address(), false, std::nullopt));
        EXPECT_EQ(link->state(), kSVXLinkStateNotReady);
        // Kept last, so the sends above are checked before this call asks for a socket. Version 2
        // gets no interface list, whereas 0 is the version used to open sockets elsewhere in these
        // tests.
        EXPECT_EQ(link->newSocketWithIPVersion(2, false), std::nullopt);
    });
    // A refused destination must not be told to the delegate as a connect.
    EXPECT_EQ(recorder->connectCount(), 0);
}

TEST_F(UDPLinkTest, CarriesDatagramsBothWaysOverLoopback) {
    Peer peer;
    const std::uint16_t port = openSocket();
    on([&] {
        // 28 is the 20-byte IPv4 header plus the 8-byte UDP header.
        EXPECT_EQ(link->headerOverhead(), 28u);
        // Connecting a UDP socket needs no handshake, so the state is already Connected on the
        // next line and the delegate has been told once.
        EXPECT_TRUE(link->setDestinationAddress(peer.address(), false, std::nullopt));
        EXPECT_EQ(link->state(), kSVXLinkStateConnected);
        EXPECT_EQ(link->sendPacketBuffer(packetOf({1, 2, 3}), std::nullopt, std::string("peer")),
                  kSVXLinkSendResultSuccess);
    });
    EXPECT_EQ(peer.receive(), (Bytes{1, 2, 3}));
    EXPECT_EQ(recorder->connectCount(), 1);

    // A datagram longer than the receive room is dropped and counted, never handed on cut; the
    // line that tells of it is written once a minute, however many come.
    platform::CapturedLog log;
    // The two long datagrams lie between two short ones. Loopback keeps the order, so when {6} has
    // arrived both long ones have been dealt with. 8193 is the smallest length that no longer fits
    // 8192.
    peer.sendTo(port, {9, 8, 7});
    peer.sendTo(port, Bytes(9000, 0x55));
    peer.sendTo(port, Bytes(8193, 0x55));
    peer.sendTo(port, {6});
    ASSERT_TRUE(recorder->waitForPackets(2));
    const auto packets = recorder->taken();
    // The wait is satisfied by two or more packets; this check shows that neither long datagram
    // was delivered.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].bytes, (Bytes{9, 8, 7}));
    EXPECT_EQ(packets[0].hzquuid, "peer");
    EXPECT_EQ(packets[0].local, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(packets[0].remote, peer.address().description());
    EXPECT_EQ(packets[0].interfaceIndex, if_nametoindex("lo"));
    EXPECT_EQ(packets[1].bytes, (Bytes{6}));
    // The line is written at the first drop, hence a count of 1 and a length of 9000. The drop of
    // 8193 bytes falls within the same minute, so it raises the counter but writes no second line.
    EXPECT_EQ(
        log.count("dropped 1 datagram(s) larger than the receive buffer of 8192 bytes, the last of 9000 "
                  "bytes from " +
                  peer.address().description()),
        1u);
    EXPECT_EQ(log.count("larger than the receive buffer"), 1u);

    on([&] {
        EXPECT_EQ(link->oversizedDatagrams(), 2u);
        const auto stats = link->copyLinkStatsDict();
        // Sent: one packet of 3 bytes. Received: {9, 8, 7} and {6}, so 2 packets and 3 + 1 = 4
        // bytes; the oversized ones appear only in oversizedDatagrams().
        EXPECT_EQ(stats.at("packetsSent").asUInt(), 1u);
        EXPECT_EQ(stats.at("bytesSent").asUInt(), 3u);
        EXPECT_EQ(stats.at("packetsReceived").asUInt(), 2u);
        EXPECT_EQ(stats.at("bytesReceived").asUInt(), 4u);
    });
}

TEST_F(UDPLinkTest, SendsKeepTheirRulesOnAConnectedSocket) {
    Peer peer, other;
    openSocket();
    on([&] {
        // An ASSERT inside the block leaves only the block; the test body goes on after on()
        // returns.
        ASSERT_TRUE(link->setDestinationAddress(peer.address(), false, std::nullopt));
        // Another device's identifier: refused, and the buffer released all the same.
        EXPECT_EQ(link->sendPacketBuffer(packetOf({1}), std::nullopt, std::string("other")),
                  kSVXLinkSendResultWrongDevice);
        EXPECT_EQ(link->sendPacketBufferToDestination(packetOf({1}), peer.address(), std::string("other")),
                  kSVXLinkSendResultWrongDevice);
        // Naming an address on a connected socket.
        EXPECT_EQ(link->sendPacketBufferToDestination(packetOf({1}), other.address(), std::nullopt),
                  kSVXLinkSendResultAlreadyConnected);
        // The address may also come in the packet's own remoteAddress field, and that counts as
        // naming one just like the parameter does.
        auto* addressed = packetOf({1});
        addressed->remoteAddress = other.address().record();
        EXPECT_EQ(link->sendPacketBuffer(addressed, std::nullopt, std::nullopt),
                  kSVXLinkSendResultAlreadyConnected);
        EXPECT_EQ(link->sendPacketBufferFromSourceInterface(packetOf({1}), 1, peer.address(), other.address(),
                                                            std::nullopt),
                  kSVXLinkSendResultAlreadyConnected);
        // The keep flag: to the connected destination whatever the remote address says, and the
        // buffer stays the caller's.
        auto* kept = packetOf({4, 2});
        kept->callerOwned = true;
        kept->remoteAddress = other.address().record();
        EXPECT_EQ(link->sendPacketBuffer(kept, std::nullopt, std::nullopt), kSVXLinkSendResultSuccess);
        // Sending the same buffer again shows that the first send neither released nor changed it.
        // The test then releases it exactly once, and the peer must receive {4, 2} twice.
        EXPECT_EQ(link->sendPacketBuffer(kept, std::nullopt, std::nullopt), kSVXLinkSendResultSuccess);
        platform::SVXLinkPacketBufferRelease(kept);
    });
    EXPECT_EQ(peer.receive(), (Bytes{4, 2}));
    EXPECT_EQ(peer.receive(), (Bytes{4, 2}));
}

TEST_F(UDPLinkTest, DestinationChangesTellTheDelegateEachTime) {
    // Setting a destination below writes a preference, so the test runs under its own root.
    platform::ScopedTestRoot root;
    Peer peer, other;
    openSocket();
    // Must be set before the first destination, because it decides whether the address is stored
    // in the preferences.
    link->setInternalInstallQuery([] { return true; });
    on([&] {
        EXPECT_EQ(link->state(), kSVXLinkStateCannotConnect);
        // The third argument can veto the change: an address that differs from the new destination
        // makes the call fail, while the destination's own address, or none, lets it through.
        EXPECT_FALSE(link->setDestinationAddress(peer.address(), false, other.address()));
        EXPECT_TRUE(link->setDestinationAddress(peer.address(), false, peer.address()));
        platform::CapturedLog log;
        // Setting the destination it already has is still a full change: it is logged and told to
        // the delegate again.
        EXPECT_TRUE(link->setDestinationAddress(peer.address(), false, std::nullopt));
        EXPECT_TRUE(log.contains("setDestinationAddress new destination set to"));
        // Internal installs keep the destination's address for diagnostics.
        EXPECT_EQ(*platform::Preferences::shared()
                       .copyValue("remoteInfraWiFiIPAddress", "com.orvale.svx")
                       .asString(),
                  "127.0.0.1");
        // No address means dissolving the association; the socket stays open, as the sends below
        // show.
        EXPECT_TRUE(link->setDestinationAddress(std::nullopt, false, std::nullopt));
        EXPECT_TRUE(log.contains("dissolving old association with " + peer.address().description()));
        EXPECT_EQ(link->state(), kSVXLinkStateCannotConnect);
        // Unconnected again: addressed and sourced sends go where they name.
        EXPECT_EQ(link->sendPacketBufferToDestination(packetOf({5}), other.address(), std::nullopt),
                  kSVXLinkSendResultSuccess);
        const auto loopback = *SVXSockAddrWrapper::wrapperWithAddressString("127.0.0.1", 0);
        EXPECT_EQ(link->sendPacketBufferFromSourceInterface(packetOf({6}), if_nametoindex("lo"), loopback,
                                                            other.address(), std::nullopt),
                  kSVXLinkSendResultSuccess);
        // Interface index 0 never names an interface, so a sourced send with it is refused and {7}
        // does not reach the peer.
        EXPECT_EQ(link->sendPacketBufferFromSourceInterface(packetOf({7}), 0, loopback, other.address(),
                                                            std::nullopt),
                  kSVXLinkSendResultInvalidParameter);
        // With neither a destination nor an address in the call there is nowhere to send {8}.
        EXPECT_EQ(link->sendPacketBuffer(packetOf({8}), std::nullopt, std::nullopt),
                  kSVXLinkSendResultNotConnected);
    });
    // Three calls returned true: two that set the peer and the one that cleared it. So clearing a
    // destination is told as a connect as well, and the vetoed call is not.
    EXPECT_EQ(recorder->connectCount(), 3);
    EXPECT_EQ(other.receive(), (Bytes{5}));
    EXPECT_EQ(other.receive(), (Bytes{6}));
}

// The peer learnt the link's port once; a destination dropped and set again must not move it (the
// kernel lets go of a port it chose itself when the association is dissolved).
TEST_F(UDPLinkTest, ADissolvedAssociationKeepsTheLinksPort) {
    // The port is noted before the destination is set, dropped and set to another peer. A datagram
    // sent to that noted port must still arrive, which proves the socket was not moved to a new
    // one.
    Peer peer, next;
    const std::uint16_t port = openSocket();
    on([&] {
        EXPECT_TRUE(link->setDestinationAddress(peer.address(), false, std::nullopt));
        EXPECT_TRUE(link->setDestinationAddress(std::nullopt, false, std::nullopt));
        EXPECT_TRUE(link->setDestinationAddress(next.address(), false, std::nullopt));
        EXPECT_EQ(link->sendPacketBuffer(packetOf({1}), std::nullopt, std::nullopt),
                  kSVXLinkSendResultSuccess);
    });
    EXPECT_EQ(next.receive(), (Bytes{1}));
    next.sendTo(port, {2});
    ASSERT_TRUE(recorder->waitForPackets(1));
    EXPECT_EQ(recorder->taken()[0].bytes, (Bytes{2}));
    EXPECT_EQ(recorder->taken()[0].local, "127.0.0.1:" + std::to_string(port));
}

TEST_F(UDPLinkTest, ADeviceMapNamesTheDeviceOfEachSource) {
    Peer a, b, stranger;
    const std::uint16_t port = openSocket();
    on([&] {
        // With a map the link counts as connected, yet sends may still name an address, unlike on
        // a socket connected to a single destination.
        EXPECT_TRUE(
            link->setDestinationAddressToDeviceIDMap({{a.address(), "device-a"}, {b.address(), "device-b"}}));
        EXPECT_EQ(link->state(), kSVXLinkStateConnected);
        EXPECT_EQ(link->sendPacketBufferToDestination(packetOf({1}), b.address(), std::nullopt),
                  kSVXLinkSendResultSuccess);
    });
    EXPECT_EQ(b.receive(), (Bytes{1}));
    platform::CapturedLog log;
    // The stranger sends first, so its datagrams have been handled by the time the two known ones
    // are in. b sends before a, so the identifiers cannot come out right merely by following the
    // order of the map.
    stranger.sendTo(port, {0});
    stranger.sendTo(port, {0});
    b.sendTo(port, {2});
    a.sendTo(port, {3});
    ASSERT_TRUE(recorder->waitForPackets(2));
    const auto packets = recorder->taken();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].hzquuid, "device-b");
    EXPECT_EQ(packets[1].hzquuid, "device-a");
    // A stranger repeating itself is told of once a minute.
    EXPECT_EQ(log.count("_processIncomingPacket found no matching deviceID for " +
                        stranger.address().description()),
              1u);
}

// Until it connects, a local link's socket is open to anyone on the network: it hears the paired
// device (at the address the pipe gave, or at its fixed destination) and no one else, told of
// once a minute. Links that check their sources themselves hear everyone.
TEST_F(UDPLinkTest, AnUnconnectedLocalLinkHearsOnlyThePairedDevice) {
    // One row per way of knowing the paired device. strangerHeard is the expected outcome and sets
    // both how many packets to wait for and how many log lines there must be.
    struct Case {
        const char* name;
        bool acceptsOnlyKnownSources;
        bool pipeGaveAddress;
        bool fixedDestination;
        bool strangerHeard;
    };
    const Case cases[] = {
        {"the pipe gave the paired device's address", true, true, false, false},
        {"a fixed destination", true, false, true, false},
        {"a link that checks its sources itself", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer paired, stranger;
        // Each row has its own recorder and link, so packets of one row cannot be counted in the
        // next. The fixture's link is left without a socket here.
        auto heard = std::make_shared<Recorder>();
        std::shared_ptr<SVXUDPLink> local;
        on([&] {
            local = std::make_shared<SVXUDPLink>("device-1", "peer", thread);
            local->setDelegate(heard);
            local->newSocketWithIPVersion(0, false);
            local->setAcceptsOnlyKnownSources(c.acceptsOnlyKnownSources);
            if (c.pipeGaveAddress)
                local->setAdvertisedPeerAddress(paired.address());
            // Passing true is what makes the destination a fixed one; the other tests pass false
            // and get a connected socket.
            if (c.fixedDestination)
                local->setDestinationAddress(paired.address(), true, std::nullopt);
        });
        const std::uint16_t port = local->localAddress()->port();
        platform::CapturedLog log;
        // The paired device sends last, so its packet marks the end: once it is in, both of the
        // stranger's have been delivered or dropped. That gives 3 packets when strangers are heard
        // and 1 when not.
        stranger.sendTo(port, {0});
        stranger.sendTo(port, {0});
        paired.sendTo(port, {1});
        ASSERT_TRUE(heard->waitForPackets(c.strangerHeard ? 3 : 1));
        const auto packets = heard->taken();
        EXPECT_EQ(packets.back().bytes, (Bytes{1}));
        EXPECT_EQ(packets.back().remote, paired.address().description());
        EXPECT_EQ(packets.size(), c.strangerHeard ? 3u : 1u);
        EXPECT_EQ(log.count("from a source that is neither"), c.strangerHeard ? 0u : 1u);
        // Two datagrams were dropped, but the line still says 1, because it is written at the
        // first and the second falls within the same minute.
        EXPECT_EQ(
            log.count("dropped 1 datagram(s) from a source that is neither the destination nor the paired "
                      "device's address, the last from " +
                      stranger.address().description()),
            c.strangerHeard ? 0u : 1u);
        // The link is closed on the transport thread before the row's recorder goes out of scope.
        on([&] {
            local->invalidate();
            local.reset();
        });
    }
}

TEST_F(UDPLinkTest, ReportsShowTrafficSinceTheLastReport) {
    Peer peer;
    openSocket();
    on([&] {
        // Sets the baseline that the later reports are measured against, so its result is not
        // looked at.
        link->generateLinkReport(100, false);
        ASSERT_TRUE(link->setDestinationAddress(peer.address(), false, std::nullopt));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(link->sendPacketBuffer(packetOf(Bytes(500, 1)), std::nullopt, std::nullopt),
                      kSVXLinkSendResultSuccess);
        const auto report = link->generateLinkReport(101, true);
        ASSERT_TRUE(report);
        // rfind with position 0 tests that the text starts with the prefix. The current link is
        // marked with a star, any other gets two spaces, as the last check shows.
        EXPECT_EQ(report->rfind("* InfraWiFi (", 0), 0u) << *report;
        EXPECT_NE(report->find("Tx      2 pkts"), std::string::npos) << *report;
        EXPECT_NE(report->find("\n                        Rx      0 pkts"), std::string::npos) << *report;
        const auto quiet = link->generateLinkReport(102, false);
        ASSERT_TRUE(quiet);
        // Nothing was sent after the previous report, so this shows 0 and not the running total of
        // 2.
        EXPECT_NE(quiet->find("Tx      0 pkts"), std::string::npos) << *quiet;
        EXPECT_EQ(quiet->rfind("  InfraWiFi", 0), 0u);
    });
}

TEST(SVXUDPLinkInterfaces, OnlyTheWiFiInterfaceWithItsBSSIDAndNoExcludingMarkIsOffered) {
    // Describes the Wi-Fi preferences of one row, the caller's wish, and whether the link should
    // then offer the interface.
    struct Case {
        const char* name;
        std::optional<std::string> wifi;
        bool bssid;
        bool expensive;
        bool directLink;
        bool wantsZwql;
        bool offered;
    };
    // The first row meets every condition and most others break one. The last three show that the
    // direct link and the wish for it must agree: both set is accepted, either one alone is not.
    const Case cases[] = {
        {"loopback offered as Wi-Fi", "lo", true, false, false, false, true},
        {"no Wi-Fi interface", std::nullopt, true, false, false, false, false},
        {"another interface as Wi-Fi", "no-such-interface", true, false, false, false, false},
        {"no BSSID", "lo", false, false, false, false, false},
        {"expensive", "lo", true, true, false, false, false},
        {"direct link without the wish", "lo", true, false, true, false, false},
        {"direct link with the wish", "lo", true, false, true, true, true},
        {"the wish without a direct link", "lo", true, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedTestRoot root;
        auto& preferences = platform::Preferences::shared();
        // A missing interface or BSSID is written as an empty Value, so each row sets all four
        // keys itself.
        auto set = [&](const char* key, platform::Value value) {
            (void)preferences.setValue(key, value, "com.orvale.svx");
        };
        set("WiFiInterface", c.wifi ? platform::Value(*c.wifi) : platform::Value());
        set("WiFiBSSID",
            c.bssid ? platform::Value(platform::Value::Data{2, 0, 0, 0, 0, 1}) : platform::Value());
        set("WiFiExpensive", platform::Value(c.expensive));
        set("WiFiDirectLink", platform::Value(c.directLink));
        // Built without a transport thread and used straight from the test thread, so no on() is
        // needed.
        SVXUDPLink link(std::nullopt, "peer");
        const auto interfaces = link.newSocketWithIPVersion(0, c.wantsZwql);
        // The socket is opened even when no interface is offered; only the list and the state
        // differ.
        EXPECT_GE(link.socket(), 0);
        ASSERT_EQ(interfaces.has_value(), c.offered);
        if (c.offered) {
            ASSERT_EQ(interfaces->size(), 1u);
            const SVXInterfaceAddress& address = interfaces->front();
            EXPECT_EQ(address.address().description(),
                      "127.0.0.1:" + std::to_string(link.localAddress()->port()));
            // The offered name is en0 although the real interface is lo; the index remains that of
            // the real one.
            EXPECT_EQ(address.name(), "en0");
            EXPECT_EQ(address.index(), if_nametoindex("lo"));
            EXPECT_EQ(address.bssid().size(), 6u);
            // In the offered rows the wish equals the direct link setting, so comparing with
            // directLink covers both.
            EXPECT_EQ(address.isZwql(), c.directLink);
            EXPECT_EQ(link.state(), kSVXLinkStateNotReady);
            EXPECT_EQ(link.copyCurrentNetworkInterfaces()->size(), 1u);
        } else {
            EXPECT_EQ(link.state(), kSVXLinkStateCannotConnect);
        }
        link.invalidate();
    }
}

}  // namespace
}  // namespace svx
