// The link-manager commands between two devices: two link managers joined by a Bluetooth pipe over
// a socket pair, each offered the loopback interface as its Wi-Fi, on the manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/links/bt_link.h"
#include "daemon/links/link_manager.h"
#include "daemon/links/recording_link_delegate.h"
#include "daemon/links/udp_link.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kPhone = "11111111-2222-3333-4444-555555555555";
const std::string kDefault = platform::kSVXDefaultPairedDeviceID;

using Controller = SVXRecordingLinkDelegate;

// One device: its link manager with the platform pieces it is made from.
struct Device {
    explicit Device(const char* name) : thread(platform::TransportThread::init(name)) {
        delivery.localAccountSetupCompleted();
        auto hxqCollaborators = SVXHxqLinkManager::sharedCollaborators();
        hxqCollaborators.fendrasil = [this]() -> platform::Fendrasil& { return fendrasil; };
        hxqCollaborators.deliveryController = [this]() -> SVXUTunDeliveryController& { return delivery; };
        hxq = std::make_shared<SVXHxqLinkManager>(hxqCollaborators);
    }
    void make(platform::ManualDispatcher& dispatcher) {
        SVXLinkManager::Collaborators collaborators;
        collaborators.transportThread = thread;
        collaborators.deliveryController = &delivery;
        collaborators.hxqLinkManager = hxq.get();
        collaborators.gxrExchange = std::make_shared<platform::RecordingGxrMetricExchange>();
        collaborators.isInternalInstall = [] { return false; };
        collaborators.btLinkManager.halder = &halder;
        thread->addSyncBlock([&] {
            manager = SVXLinkManager::initWithDelegate(controller, collaborators);
            manager->start();
        });
        dispatcher.runUntilIdle();
        halder.lastPeripheralManager()->setState(platform::kHzqManagerStatePoweredOn);
        halder.lastPipeManager()->setState(platform::kHzqManagerStatePoweredOn);
        dispatcher.runUntilIdle();
    }
    void connectPipe(int fd, platform::ManualDispatcher& dispatcher) {
        pipe = std::make_shared<platform::HzqScalablePipe>(kSVXBTLinkManagerEndpoint,
                                                           std::make_shared<platform::HzqPeer>(kPhone), fd);
        halder.lastPipeManager()->connectPipe(pipe);
        dispatcher.runUntilIdle();
    }
    void on(platform::ManualDispatcher& dispatcher, const std::function<void(SVXLinkManager&)>& work) {
        thread->addSyncBlock([&] { work(*manager); });
        dispatcher.runUntilIdle();
    }
    std::shared_ptr<SVXUDPLink> udp(platform::ManualDispatcher& dispatcher) {
        std::shared_ptr<SVXUDPLink> link;
        on(dispatcher,
           [&](SVXLinkManager& m) { link = m.newUDPLinkForDeviceUniqueID(std::nullopt, kDefault, 0, 0); });
        return link;
    }
    // A fresh advertisement, as the handshake starts one.
    void advertise(platform::ManualDispatcher& dispatcher) {
        auto link = udp(dispatcher);
        on(dispatcher,
           [&](SVXLinkManager& m) { m.sendUDPLinkInterfaceAddresses(link, kDefault, false, false); });
    }

    platform::Halder halder;
    platform::Fendrasil fendrasil;
    // The controller enables the default peer's connections on the test's queues, not the
    // process's shared ones.
    SVXDaemonPriorityQueueController deliveryQueues;
    SVXUTunDeliveryController delivery{&deliveryQueues};
    std::shared_ptr<SVXHxqLinkManager> hxq;
    std::shared_ptr<platform::TransportThread> thread;
    std::shared_ptr<Controller> controller = std::make_shared<Controller>();
    std::shared_ptr<SVXLinkManager> manager;
    platform::HzqScalablePipePtr pipe;
};

class LinkManagerCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto set = [](const char* key, platform::Value value) {
            (void)platform::Preferences::shared().setValue(key, std::move(value), "com.orvale.svx");
        };
        set(kSVXPipePeripheralUUIDKey, platform::Value(kPhone));
        set("WiFiInterface", platform::Value("lo"));
        set("WiFiBSSID", platform::Value(platform::Value::Data{2, 0, 0, 0, 0, 1}));
        // A monotonic clock well past its origin, as on a running device.
        dispatcher.advance(1000.0);
        watch.make(dispatcher);
        phone.make(dispatcher);
    }
    void TearDown() override {
        for (Device* d : {&watch, &phone}) {
            d->thread->addSyncBlock([&] { d->manager.reset(); });
            dispatcher.runUntilIdle();
        }
        for (int fd : rawEnds)
            close(fd);
    }
    // The two devices' pipes joined end to end.
    void join() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        watch.connectPipe(fds[0], dispatcher);
        phone.connectPipe(fds[1], dispatcher);
    }
    // Only the watch on a pipe; the test writes the phone's frames itself and reads what the watch sent.
    int joinRaw() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        rawEnds.push_back(fds[1]);
        watch.connectPipe(fds[0], dispatcher);
        return fds[1];
    }
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    // The peer's UDP socket on loopback (closed with the test); -1 when it cannot be made.
    int peerSocket(std::uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        rawEnds.push_back(fd);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof bound;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
            return -1;
        port = ntohs(bound.sin_port);
        return fd;
    }
    Device watch{"watch.transport"};
    Device phone{"phone.transport"};
    std::vector<int> rawEnds;
};

// Command byte of each frame the watch has written to the raw end since the last read.
std::vector<std::uint8_t> commandsWritten(int fd) {
    std::vector<std::uint8_t> commands;
    std::uint8_t buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
        std::size_t length = buffer[at];
        std::size_t prefix = 1;
        if (length & 0x80) {
            length = ((length & 0x7F) << 8) | buffer[at + 1];
            prefix = 2;
        }
        commands.push_back(buffer[at + prefix]);
        const bool checksum = buffer[at + prefix] & 0x80;
        at += static_cast<ssize_t>(prefix + length + (checksum ? 2 : 0));
    }
    return commands;
}

void writeFrame(int fd, const Bytes& packet) {
    Bytes frame;
    if (packet.size() <= 127) {
        frame.push_back(std::uint8_t(packet.size()));
    } else {
        frame.push_back(std::uint8_t(0x80 | (packet.size() >> 8)));
        frame.push_back(std::uint8_t(packet.size()));
    }
    frame.insert(frame.end(), packet.begin(), packet.end());
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
}

// The watch advertises its address over Bluetooth; the phone aims its UDP link at it and answers
// with its own, which aims the watch's UDP link and ends the watch's retransmissions.
TEST_F(LinkManagerCommandsTest, AnAddressIsAnsweredWithTheOtherSidesAddress) {
    join();
    platform::CapturedLog log;
    watch.advertise(dispatcher);
    auto watchUDP = watch.udp(dispatcher);
    auto phoneUDP = phone.udp(dispatcher);
    ASSERT_TRUE(watchUDP->localAddress());
    ASSERT_TRUE(phoneUDP->destinationAddress());
    EXPECT_EQ(phoneUDP->destinationAddress()->port(), watchUDP->localAddress()->port());
    ASSERT_TRUE(watchUDP->destinationAddress());
    EXPECT_EQ(watchUDP->destinationAddress()->port(), phoneUDP->localAddress()->port());
    EXPECT_EQ(log.count("received remote UDPLink interface address <"), 1u);
    EXPECT_EQ(log.count("received remote UDPLink interface address (reply) <"), 1u);
    EXPECT_TRUE(watch.manager->mayBringUpWiFi());
    EXPECT_TRUE(phone.manager->mayBringUpWiFi());
    ASSERT_TRUE(watch.manager->localWiFiAddressUsedForDefaultDevice());
    EXPECT_EQ(watch.manager->localWiFiAddressUsedForDefaultDevice()->description(),
              "127.0.0.1:" + std::to_string(watchUDP->localAddress()->port()));
    // The reply is never answered, and the first retransmission sees the answer and stops.
    dispatcher.advance(1.0);
    EXPECT_EQ(log.count("already received remote interface address - stop retransmitting"), 1u);
    EXPECT_EQ(watch.manager->addressRetransmissionInterval(), 0);
    EXPECT_EQ(log.count("transmitting UDPLink interface address <"), 1u);
    EXPECT_EQ(log.count("transmitting UDPLink interface address (reply) <"), 1u);
}

// Unanswered, an advertisement over Bluetooth is repeated 1, 3, 7, 11 ... s after it was sent and
// given up at the first retransmission more than 30 s after it.
TEST_F(LinkManagerCommandsTest, AnUnansweredAddressIsRepeatedThenGivenUp) {
    const int phoneEnd = joinRaw();
    platform::CapturedLog log;
    const double start = platform::Clock::monotonicNow();
    watch.advertise(dispatcher);
    EXPECT_EQ(commandsWritten(phoneEnd), Bytes{kSVXLMCommandInterfaceAddress});
    std::vector<double> sentAt;
    while (platform::Clock::monotonicNow() - start < 40.0) {
        dispatcher.advance(0.5);
        if (!commandsWritten(phoneEnd).empty())
            sentAt.push_back(platform::Clock::monotonicNow() - start);
    }
    EXPECT_EQ(sentAt, (std::vector<double>{1, 3, 7, 11, 15, 19, 23, 27}));
    EXPECT_EQ(log.count("didn't receive remote interface address for last 30s - giving up!"), 1u);
    EXPECT_EQ(watch.manager->addressRetransmissionInterval(), 0);
}

// A peer's address on loopback with the given port, in the byte form after `command`.
Bytes addressCommand(std::uint8_t command, std::uint16_t port) {
    Bytes packet = {command, 0x00, 16, 2, std::uint8_t(port >> 8), std::uint8_t(port), 127, 0, 0, 1};
    packet.resize(18, 0);
    const Bytes rest = {8, 2, 0, 0, 255, 0, 0, 0,   16,  2,   0, 0, 127, 255, 255, 255, 0, 0,
                        0, 0, 0, 0, 0,   0, 4, 'e', 'n', '0', 0, 6, 2,   0,   0,   0,   0, 9};
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

// A second fresh advertisement while a retransmission is pending sends nothing itself; the pending
// one sends at the 1 s mark and the next follows 1 s later.
TEST_F(LinkManagerCommandsTest, AFreshAdvertisementWhileOneIsPendingRestartsTheDelays) {
    const int phoneEnd = joinRaw();
    const double start = platform::Clock::monotonicNow();
    watch.advertise(dispatcher);
    EXPECT_EQ(commandsWritten(phoneEnd).size(), 1u);
    dispatcher.advance(0.5);
    watch.advertise(dispatcher);
    EXPECT_TRUE(commandsWritten(phoneEnd).empty());
    std::vector<double> sentAt;
    while (platform::Clock::monotonicNow() - start < 6.0) {
        dispatcher.advance(0.5);
        if (!commandsWritten(phoneEnd).empty())
            sentAt.push_back(platform::Clock::monotonicNow() - start);
    }
    EXPECT_EQ(sentAt, (std::vector<double>{1, 2, 4}));
}

// An advertisement swallowed while one is pending still goes out with the pending one, although the
// other side's answer to the earlier one came meanwhile (as when Wi-Fi drops and comes back at
// once: the other answers the drop with its address, and knows nothing of the new one). Once that
// is answered, the chain ends.
TEST_F(LinkManagerCommandsTest, ASwallowedAdvertisementGoesOutAlthoughTheEarlierOneWasAnswered) {
    const int phoneEnd = joinRaw();
    platform::CapturedLog log;
    watch.advertise(dispatcher);
    EXPECT_EQ(commandsWritten(phoneEnd), Bytes{kSVXLMCommandInterfaceAddress});
    dispatcher.advance(0.25);
    watch.advertise(dispatcher);
    EXPECT_TRUE(commandsWritten(phoneEnd).empty());
    dispatcher.advance(0.25);
    writeFrame(phoneEnd, addressCommand(kSVXLMCommandInterfaceAddressReply, 40000));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(commandsWritten(phoneEnd).empty());
    dispatcher.advance(0.5);
    EXPECT_EQ(commandsWritten(phoneEnd), Bytes{kSVXLMCommandInterfaceAddress});
    EXPECT_EQ(log.count("already received remote interface address"), 0u);

    dispatcher.advance(0.5);
    writeFrame(phoneEnd, addressCommand(kSVXLMCommandInterfaceAddressReply, 40000));
    dispatcher.runUntilIdle();
    dispatcher.advance(1.0);
    EXPECT_TRUE(commandsWritten(phoneEnd).empty());
    EXPECT_EQ(log.count("already received remote interface address - stop retransmitting"), 1u);
    EXPECT_EQ(watch.manager->addressRetransmissionInterval(), 0);
}

Bytes cut(Bytes bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

// Each command the phone may send over Bluetooth, and what the watch sends back over it.
TEST_F(LinkManagerCommandsTest, EachCommandGetsItsAnswerOrNone) {
    struct Case {
        const char* name;
        Bytes packet;
        Bytes answers;
        const char* logged;
    } cases[] = {
        {"address",
         addressCommand(kSVXLMCommandInterfaceAddress, 40000),
         {kSVXLMCommandInterfaceAddressReply},
         "received remote UDPLink interface address <127.0.0.1:40000/"},
        {"reply",
         addressCommand(kSVXLMCommandInterfaceAddressReply, 40000),
         {},
         "received remote UDPLink interface address (reply) "},
        {"address without body",
         {kSVXLMCommandInterfaceAddress},
         {},
         "received invalid interface address bytes(0)"},
        {"cut address",
         cut(addressCommand(kSVXLMCommandInterfaceAddress, 1), 3),
         {},
         "received invalid interface address bytes(50)"},
        {"interface down",
         {kSVXLMCommandInterfaceDown},
         {kSVXLMCommandInterfaceAddressReply},
         "received remote UDPLink interface down through"},
        {"interface down reply",
         {kSVXLMCommandInterfaceDownReply},
         {},
         "received remote UDPLink interface down (reply) through"},
        {"data corruption", {kSVXLMCommandDataCorruption}, {}, "Remote device reported data corruption"},
        {"unknown", {0x5F, 1, 2}, {}, "unknown LMCommand 95 received"},
    };
    const int phoneEnd = joinRaw();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        writeFrame(phoneEnd, c.packet);
        dispatcher.runUntilIdle();
        EXPECT_EQ(commandsWritten(phoneEnd), c.answers);
        EXPECT_EQ(log.count(c.logged), 1u);
    }
    EXPECT_TRUE(watch.controller->packets.empty());
}

// A prefer request over Bluetooth at a central side that does not prefer infrastructure Wi-Fi aims
// the UDP link at the sender, suspends the Bluetooth pipe and is answered with 70 over Wi-Fi; the
// same request within 8 s of a rejection is a plain address, answered with 66 over Bluetooth.
TEST_F(LinkManagerCommandsTest, APreferRequestMovesTheTrafficUnlessJustRejected) {
    std::uint16_t port = 0;
    const int peerUDP = peerSocket(port);
    ASSERT_GE(peerUDP, 0);
    const int phoneEnd = joinRaw();

    watch.on(dispatcher,
             [](SVXLinkManager& m) { m.setRejectedPreferInfraWiFi(platform::Clock::monotonicNow() - 5); });
    platform::CapturedLog log;
    writeFrame(phoneEnd, addressCommand(kSVXLMCommandInterfaceAddressPreferInfraWiFi, port));
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("Rejected last preferInfraWiFi request 5.0 seconds ago"), 1u);
    EXPECT_EQ(commandsWritten(phoneEnd), Bytes{kSVXLMCommandInterfaceAddressReply});
    EXPECT_FALSE(watch.manager->doesDefaultDevicePreferInfraWiFi());

    dispatcher.advance(4.0);
    writeFrame(phoneEnd, addressCommand(kSVXLMCommandInterfaceAddressPreferInfraWiFi, port));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(watch.manager->doesDefaultDevicePreferInfraWiFi());
    EXPECT_TRUE(commandsWritten(phoneEnd).empty());
    // Losing the Bluetooth pipe to the UDP link brings Wi-Fi up at once and advertises (69); then
    // the request is answered (70).
    std::uint8_t datagram[2048];
    for (const std::uint8_t expected :
         {kSVXLMCommandInterfaceAddressPreferInfraWiFi, kSVXLMCommandInterfaceAddressPreferInfraWiFiReply}) {
        const ssize_t n = ::recv(peerUDP, datagram, sizeof datagram, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(datagram[0], expected);
    }
    EXPECT_TRUE(watch.manager->isWiFiBroughtUp());
    EXPECT_EQ(std::dynamic_pointer_cast<SVXUDPLink>(watch.manager->currentLinkForDevice(kDefault)),
              watch.udp(dispatcher));
}

// Sends one datagram from the socket to the UDP link's port and lets it arrive.
void sendDatagram(int fd, const SVXUDPLink& link, const Bytes& packet,
                  platform::ManualDispatcher& dispatcher) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(link.localAddress()->port());
    ASSERT_EQ(
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
        ssize_t(packet.size()));
    dispatcher.runUntilIdle();
}

// An address that arrives over the UDP link from the address the pipe gave aims the UDP link
// there; as this side has not brought up Wi-Fi, it is not answered.
TEST_F(LinkManagerCommandsTest, AnAddressOverWiFiIsTakenButNotAnsweredUnlessWiFiWasBroughtUp) {
    const int phoneEnd = joinRaw();
    std::uint16_t port = 0;
    const int peerUDP = peerSocket(port);
    ASSERT_GE(peerUDP, 0);
    auto udp = watch.udp(dispatcher);
    watch.on(dispatcher, [&](SVXLinkManager&) {
        udp->setAdvertisedPeerAddress(
            platform::SVXSockAddrWrapper::wrapperWithAddressString("127.0.0.1", port));
    });
    platform::CapturedLog log;
    sendDatagram(peerUDP, *udp, addressCommand(kSVXLMCommandInterfaceAddress, port), dispatcher);
    ASSERT_EQ(log.count("received remote UDPLink interface address <"), 1u);
    ASSERT_TRUE(udp->destinationAddress());
    EXPECT_EQ(udp->destinationAddress()->port(), port);
    EXPECT_TRUE(commandsWritten(phoneEnd).empty());
    std::uint8_t datagram[2048];
    EXPECT_LT(::recv(peerUDP, datagram, sizeof datagram, 0), 0);
    EXPECT_FALSE(watch.manager->mayBringUpWiFi());
}

// A stranger who finds the watch's UDP port sends it interface commands naming itself: before the
// pipe gave the phone's address, and after the phone's link went down over the pipe. None is
// heard (no destination, nothing answered either way, one log line); the phone, at the address the
// pipe gave, still is.
TEST_F(LinkManagerCommandsTest, AStrangersInterfaceCommandsOverWiFiAreNotHeard) {
    const int phoneEnd = joinRaw();
    std::uint16_t phonePort = 0, strangerPort = 0;
    const int phoneUDP = peerSocket(phonePort);
    const int strangerUDP = peerSocket(strangerPort);
    ASSERT_GE(phoneUDP, 0);
    ASSERT_GE(strangerUDP, 0);
    auto udp = watch.udp(dispatcher);
    platform::CapturedLog log;
    auto strangerTries = [&] {
        for (const Bytes& command :
             {addressCommand(kSVXLMCommandInterfaceAddress, strangerPort),
              addressCommand(kSVXLMCommandInterfaceAddressPreferInfraWiFi, strangerPort),
              Bytes{kSVXLMCommandInterfaceDown}}) {
            SCOPED_TRACE(static_cast<int>(command[0]));
            sendDatagram(strangerUDP, *udp, command, dispatcher);
            EXPECT_FALSE(udp->destinationAddress());
            EXPECT_FALSE(watch.manager->doesDefaultDevicePreferInfraWiFi());
            EXPECT_TRUE(commandsWritten(phoneEnd).empty());
            std::uint8_t datagram[2048];
            EXPECT_LT(::recv(strangerUDP, datagram, sizeof datagram, 0), 0);
        }
    };
    strangerTries();

    writeFrame(phoneEnd, addressCommand(kSVXLMCommandInterfaceAddress, phonePort));
    writeFrame(phoneEnd, Bytes{kSVXLMCommandInterfaceDown});
    dispatcher.runUntilIdle();
    (void)commandsWritten(phoneEnd);
    ASSERT_FALSE(udp->destinationAddress());
    strangerTries();
    EXPECT_EQ(log.count("from a source that is neither the destination nor the paired device's address"), 1u);

    sendDatagram(phoneUDP, *udp, addressCommand(kSVXLMCommandInterfaceAddress, phonePort), dispatcher);
    ASSERT_TRUE(udp->destinationAddress());
    EXPECT_EQ(udp->destinationAddress()->port(), phonePort);
}

}  // namespace
}  // namespace svx
