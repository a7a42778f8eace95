#include "platform/ostravel.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/network_interfaces.h"
#include "platform/network_namespace_child.h"

namespace svx::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

in6_addr address(const char* text) {
    in6_addr parsed{};
    inet_pton(AF_INET6, text, &parsed);
    return parsed;
}

SVXSockAddrWrapper wrapper(const char* text) {
    return *SVXSockAddrWrapper::wrapperWithAddressString(text, 0);
}

// An IPv6 packet as the kernel would hand it over: header, then the payload.
Bytes ipv6Packet(std::uint8_t nextHeader, const Bytes& payload, const char* from = "fe80::1",
                 const char* to = "fe80::2") {
    Bytes packet(40, 0);
    packet[0] = 0x60;
    packet[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    packet[5] = static_cast<std::uint8_t>(payload.size());
    packet[6] = nextHeader;
    packet[7] = 64;
    const in6_addr source = address(from), destination = address(to);
    std::memcpy(packet.data() + 8, source.s6_addr, 16);
    std::memcpy(packet.data() + 24, destination.s6_addr, 16);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// A UDP segment from port 5000 to 6000 with the text as data and no checksum.
Bytes udpSegment(const std::string& data) {
    Bytes segment{0x13, 0x88, 0x17, 0x70, 0, 0, 0, 0};
    const std::size_t length = 8 + data.size();
    segment[4] = static_cast<std::uint8_t>(length >> 8);
    segment[5] = static_cast<std::uint8_t>(length);
    segment.insert(segment.end(), data.begin(), data.end());
    return segment;
}

// The ones' complement sum over the pseudo-header and the segment: 0xFFFF when its checksum holds.
std::uint16_t checksumSum(const Bytes& packet) {
    std::uint64_t sum = 0;
    auto add = [&](const std::uint8_t* p, std::size_t n) {
        for (; n >= 2; p += 2, n -= 2)
            sum += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
        if (n)
            sum += static_cast<std::uint32_t>(p[0]) << 8;
    };
    add(packet.data() + 8, 32);
    const std::size_t length = packet.size() - 40;
    sum += length + packet[6];
    add(packet.data() + 40, length);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

class DescriptorPairInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        interface = OqnVirtualInterface::createWithDescriptorPair("utun7", peer);
        ASSERT_TRUE(interface);
        ASSERT_TRUE(peer.valid());
        interface->setReadIPPayloadHandler([this](const OqnIPPayload& payload) {
            read.push_back(Bytes(payload.bytes, payload.bytes + payload.length));
            protocols.push_back(payload.upperProtocol);
            sources.push_back(payload.source);
            destinations.push_back(payload.destination);
        });
    }
    void send(const Bytes& packet) {
        ASSERT_EQ(::send(peer.get(), packet.data(), packet.size(), 0), ssize_t(packet.size()));
    }
    Bytes receive() {
        Bytes packet(70000);
        const ssize_t n = ::recv(peer.get(), packet.data(), packet.size(), MSG_DONTWAIT);
        packet.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return packet;
    }

    qlm::UniqueFd peer;
    std::shared_ptr<OqnVirtualInterface> interface;
    std::vector<Bytes> read;
    std::vector<std::uint8_t> protocols;
    std::vector<SVXSockAddrWrapper> sources, destinations;
};

TEST_F(DescriptorPairInterfaceTest, AReadHandsOnTheSegmentWithoutItsHeaderAndNothingOnceEmpty) {
    const Bytes segment = udpSegment("hello");
    Bytes packet = ipv6Packet(17, segment);
    packet.push_back(0xEE);  // bytes behind the payload length are not the segment's
    send(packet);
    EXPECT_TRUE(interface->readyToRead());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], segment);
    EXPECT_EQ(protocols[0], kOqnProtocolUDP);
    EXPECT_EQ(sources[0].addressString(), "fe80::1");
    EXPECT_EQ(destinations[0].addressString(), "fe80::2");
    EXPECT_EQ(sources[0].port(), 0);
    EXPECT_FALSE(interface->readyToRead());
    EXPECT_EQ(read.size(), 1u);
}

TEST_F(DescriptorPairInterfaceTest, PacketsThatAreNoSoundSegmentAreDropped) {
    const Bytes segment = udpSegment("x");
    Bytes ipv4 = ipv6Packet(17, segment);
    ipv4[0] = 0x45;
    Bytes overlong = ipv6Packet(17, segment);
    overlong[5] += 1;  // says one byte more than there is
    const struct {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"shorter than a header", Bytes(39, 0x60)},
        {"IPv4", ipv4},
        {"payload length beyond the packet", overlong},
        {"ICMPv6", ipv6Packet(58, {0x85, 0, 0, 0, 0, 0, 0, 0})},
        {"hop-by-hop header (listener report)", ipv6Packet(0, {58, 0, 5, 2, 0, 0, 1, 0})},
        {"longer than the MTU", ipv6Packet(17, Bytes(1500, 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.packet);
        EXPECT_TRUE(interface->readyToRead());
        EXPECT_TRUE(read.empty());
    }
    // The interface goes on reading after them.
    send(ipv6Packet(6, Bytes(20, 0)));
    EXPECT_TRUE(interface->readyToRead());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(protocols[0], kOqnProtocolTCP);
}

TEST_F(DescriptorPairInterfaceTest, AWriteBuildsTheHeaderAndSetsTheChecksumForTheNewAddresses) {
    for (const std::uint8_t protocol : {kOqnProtocolUDP, kOqnProtocolTCP}) {
        SCOPED_TRACE(int(protocol));
        Bytes segment = protocol == kOqnProtocolUDP ? udpSegment("odd") : Bytes(21, 0x5A);
        segment[protocol == kOqnProtocolUDP ? 6 : 16] = 0xAB;  // the sender's checksum, for other addresses
        ASSERT_TRUE(interface->writeIPPayload(wrapper("fe80::aa"), wrapper("fe80::bb"), protocol,
                                              segment.data(), segment.size()));
        const Bytes packet = receive();
        ASSERT_EQ(packet.size(), 40 + segment.size());
        EXPECT_EQ(packet[0], 0x60);
        EXPECT_EQ(packet[4] << 8 | packet[5], int(segment.size()));
        EXPECT_EQ(packet[6], protocol);
        EXPECT_GT(packet[7], 0);
        EXPECT_EQ(0, std::memcmp(packet.data() + 8, address("fe80::aa").s6_addr, 16));
        EXPECT_EQ(0, std::memcmp(packet.data() + 24, address("fe80::bb").s6_addr, 16));
        EXPECT_EQ(checksumSum(packet), 0xFFFF);
    }
}

TEST_F(DescriptorPairInterfaceTest, WritesAndSettingsItCannotTakeAreRefused) {
    const Bytes segment = udpSegment("x");
    const auto v4 = *SVXSockAddrWrapper::wrapperWithAddressString("10.0.0.1", 0);
    EXPECT_FALSE(interface->writeIPPayload(v4, wrapper("fe80::2"), 17, segment.data(), segment.size()));
    const Bytes big(1500 - 40 + 1, 0);
    EXPECT_FALSE(
        interface->writeIPPayload(wrapper("fe80::1"), wrapper("fe80::2"), 17, big.data(), big.size()));
    EXPECT_EQ(errno, EMSGSIZE);
    for (const std::uint32_t mtu : {0u, 1279u, 65536u})
        EXPECT_FALSE(interface->setMTU(mtu)) << mtu;
    EXPECT_EQ(interface->mtu(), 1500u);
    for (const std::uint32_t batch : {0u, 65u})
        EXPECT_FALSE(interface->setMaxPendingPackets(batch)) << batch;
    EXPECT_FALSE(interface->setReadAutomatically(true));
    EXPECT_FALSE(interface->addAddress("not-an-address"));
    EXPECT_TRUE(receive().empty());

    interface->invalidate();
    EXPECT_EQ(interface->dupSocket(), -1);
    EXPECT_FALSE(interface->setMTU(1500));
    EXPECT_FALSE(interface->writeIPPayload(wrapper("fe80::1"), wrapper("fe80::2"), 17, segment.data(),
                                           segment.size()));
    EXPECT_FALSE(interface->readyToRead());
}

TEST_F(DescriptorPairInterfaceTest, ABatchHoldsAtMostItsSizeAndOnlyTheSegments) {
    std::vector<std::vector<std::string>> batches;
    interface->setReadMultipleIPPayloadsHandler([&](const OqnIPPayload* payloads, std::uint32_t count) {
        batches.emplace_back();
        for (std::uint32_t i = 0; i < count; ++i)
            batches.back().emplace_back(payloads[i].bytes + 8, payloads[i].bytes + payloads[i].length);
    });
    ASSERT_TRUE(interface->setMaxPendingPackets(3));
    send(ipv6Packet(17, udpSegment("a")));
    send(ipv6Packet(58, Bytes(8, 0)));
    send(ipv6Packet(17, udpSegment("b")));
    send(ipv6Packet(17, udpSegment("c")));
    send(ipv6Packet(17, udpSegment("d")));
    EXPECT_TRUE(interface->readyToReadMultiple(16));  // the batch size bounds the caller's maximum
    EXPECT_TRUE(interface->readyToReadMultiple(1));
    EXPECT_TRUE(interface->readyToReadMultiple(16));
    EXPECT_FALSE(interface->readyToReadMultiple(16));
    const std::vector<std::vector<std::string>> expected{{"a", "b"}, {"c"}, {"d"}};
    EXPECT_EQ(batches, expected);
}

// On a real TUN device in a network namespace of its own: the interface gets exactly the
// configuration asked for, usable at once, and carries segments both ways.
// Whether the descriptor becomes readable within the time.
bool readableWithin(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

TEST(TunInterfaceTest, ATunInterfaceHasItsMTUAndOnlyItsOwnUsableAddressAndCarriesSegments) {
    const auto outcome = NetworkNamespaceChild::run([]() -> std::string {
        auto interface = OqnVirtualInterface::create(kOqnVirtualInterfaceTypeIP);
        if (!interface)
            return std::string("create: ") + std::strerror(errno);
        const std::string name = interface->copyName();
        if (name.rfind("utun", 0) != 0)
            return "unexpected name " + name;
        if (!interface->setMTU(1500) || !interface->addAddress("fe80::1:2:3:4%" + name))
            return std::string("configure: ") + std::strerror(errno);

        ifreq request{};
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        qlm::UniqueFd control(::socket(AF_INET6, SOCK_DGRAM, 0));
        if (::ioctl(control.get(), SIOCGIFMTU, &request) != 0 || request.ifr_mtu != 1500)
            return "MTU is not 1500";
        int errorNumber = 0;
        auto addresses = NetworkInterfaces::copyAddresses(errorNumber);
        if (!addresses)
            return "no interface list";
        int ours = 0;
        for (const auto& entry : *addresses) {
            if (entry.name != name || !entry.address || entry.address->family() != kSVXAddressFamilyIPv6)
                continue;
            if (entry.address->addressString() != "fe80::1:2:3:4")
                return "an address of the kernel's making: " + entry.address->addressString();
            if (entry.ipv6Flags & kSVXIPv6AddressFlagTentative)
                return "the address waits for duplicate address detection";
            ++ours;
        }
        if (ours != 1)
            return "the address is missing";
        std::ifstream solicitations("/proc/sys/net/ipv6/conf/" + name + "/router_solicitations");
        int count = -1;
        solicitations >> count;
        if (count != 0)
            return "router solicitations are on";

        // A socket on the address reaches the interface; what the interface writes reaches it.
        qlm::UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0));
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = address("fe80::1:2:3:4");
        local.sin6_port = htons(6000);
        local.sin6_scope_id = interface->interfaceIndex();
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return std::string("bind: ") + std::strerror(errno);
        sockaddr_in6 remote = local;
        remote.sin6_addr = address("fe80::99");
        remote.sin6_port = htons(5000);
        if (::sendto(socket.get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 4)
            return std::string("sendto: ") + std::strerror(errno);
        std::string seen;
        interface->setReadIPPayloadHandler([&](const OqnIPPayload& payload) {
            if (payload.upperProtocol == kOqnProtocolUDP && payload.length == 12 &&
                payload.source.addressString() == "fe80::1:2:3:4" &&
                payload.destination.addressString() == "fe80::99")
                seen.assign(reinterpret_cast<const char*>(payload.bytes) + 8, 4);
        });
        // The datagram may follow a listener report; each read waits (bounded) for the kernel to
        // queue the next packet, which a loaded machine delays.
        qlm::UniqueFd packets(interface->dupSocket());
        for (int i = 0;
             i < 8 && seen.empty() && readableWithin(packets.get(), 5000) && interface->readyToRead(); ++i) {
        }
        if (seen != "ping")
            return "the interface did not read the datagram";

        Bytes reply = udpSegment("pong");
        // Right after set-up the kernel may still drop a datagram it is handed (UDP promises no
        // delivery), so the write is tried a few times, each awaited for a second.
        char received[16] = {};
        bool delivered = false;
        for (int attempt = 0; attempt < 5 && !delivered; ++attempt) {
            if (!interface->writeIPPayload(wrapper("fe80::99"), wrapper("fe80::1:2:3:4"), kOqnProtocolUDP,
                                           reply.data(), reply.size()))
                return std::string("write: ") + std::strerror(errno);
            delivered = readableWithin(socket.get(), 1000) &&
                        ::recv(socket.get(), received, sizeof received, 0) == 4 &&
                        std::string(received, 4) == "pong";
        }
        if (!delivered)
            return "the socket did not receive the written datagram (bad checksum?)";
        return "";
    });
    if (!outcome.skipReason.empty())
        GTEST_SKIP() << outcome.skipReason;
    EXPECT_EQ(outcome.failure, "");
}

// The availability flag lives with the interfaces of its name: 0 when made, kept while any of
// them lives, gone (ENXIO) with the last.
TEST(InterfaceAvailabilityTest, TheFlagLivesWhileAnInterfaceOfItsNameDoes) {
    const std::string name = "utunAvail";
    EXPECT_EQ(OqnVirtualInterface::availabilityOfInterfaceNamed(name), std::nullopt);
    errno = 0;
    EXPECT_FALSE(OqnVirtualInterface::setAvailabilityOfInterfaceNamed(name, 1));
    EXPECT_EQ(errno, ENXIO);
    qlm::UniqueFd firstPeer, secondPeer;
    auto first = OqnVirtualInterface::createWithDescriptorPair(name, firstPeer);
    auto second = OqnVirtualInterface::createWithDescriptorPair(name, secondPeer);
    EXPECT_EQ(OqnVirtualInterface::availabilityOfInterfaceNamed(name), 0);
    EXPECT_TRUE(OqnVirtualInterface::setAvailabilityOfInterfaceNamed(name, 1));
    first.reset();
    EXPECT_EQ(OqnVirtualInterface::availabilityOfInterfaceNamed(name), 1);
    second.reset();
    EXPECT_EQ(OqnVirtualInterface::availabilityOfInterfaceNamed(name), std::nullopt);
}

}  // namespace
}  // namespace svx::platform
