#include "daemon/locallink/controller/utun_tcp_reset.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "daemon/locallink/controller/utun_checksum.h"
#include "daemon/locallink/controller/utun_segment.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 16> linkLocal(std::uint8_t last) {
    std::array<std::uint8_t, 16> address{0xfe, 0x80};
    address[15] = last;
    return address;
}

// A checksum is right when the whole pseudo-header and segment sum to 0xFFFF.
std::uint16_t verify(const std::uint8_t* source16, const std::uint8_t* destination16, std::uint8_t nextHeader,
                     const Bytes& segment) {
    std::uint32_t sum = UTunOnesComplementSum(source16, 16);
    sum = UTunOnesComplementSum(destination16, 16, sum);
    const std::uint8_t tail[8] = {0,
                                  0,
                                  static_cast<std::uint8_t>(segment.size() >> 8),
                                  static_cast<std::uint8_t>(segment.size()),
                                  0,
                                  0,
                                  0,
                                  nextHeader};
    sum = UTunOnesComplementSum(tail, 8, sum);
    return static_cast<std::uint16_t>(UTunOnesComplementSum(segment.data(), segment.size(), sum));
}

TEST(UTunChecksumTest, OnesComplementSumFoldsCarriesAndPadsAnOddByte) {
    // The worked example of the Internet checksum's definition.
    const Bytes example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(UTunOnesComplementSum(example.data(), example.size()), 0xddf2u);
    const Bytes odd = {0xff, 0xff, 0xab};
    EXPECT_EQ(UTunOnesComplementSum(odd.data(), odd.size()), 0xab00u);
    // A long run of 0xFF never overflows the accumulator.
    const Bytes ones(200000, 0xff);
    EXPECT_EQ(UTunOnesComplementSum(ones.data(), ones.size()), 0xffffu);
}

TEST(UTunChecksumTest, TransportChecksumsCoverThePseudoHeaderAndIgnoreTheOldValue) {
    const auto peer = linkLocal(2);
    const auto self = linkLocal(1);
    Bytes tcp = {0xc0, 0x01, 0x04, 0x00, 0,    0,    0, 1, 0,   0,   0,  2,
                 0x50, 0x18, 0x01, 0x00, 0xde, 0xad, 0, 0, 'h', 'i', '!'};
    UTunTCPChecksum(peer.data(), self.data(), tcp.data(), static_cast<std::uint32_t>(tcp.size()));
    EXPECT_EQ(verify(peer.data(), self.data(), 6, tcp), 0xffff);
    // Swapping the addresses gives the same sum; another address does not.
    EXPECT_EQ(verify(self.data(), peer.data(), 6, tcp), 0xffff);
    const auto other = linkLocal(3);
    EXPECT_NE(verify(other.data(), self.data(), 6, tcp), 0xffff);

    Bytes udp = {0xc0, 0x01, 0x04, 0x00, 0x00, 0x0b, 0x12, 0x34, 'a', 'b', 'c'};
    UTunUDPChecksum(peer.data(), self.data(), udp.data(), static_cast<std::uint32_t>(udp.size()));
    EXPECT_EQ(verify(peer.data(), self.data(), 17, udp), 0xffff);
}

TEST(UTunChecksumTest, AUDPChecksumOfZeroIsWrittenAsAllOnes) {
    const auto peer = linkLocal(2);
    const auto self = linkLocal(1);
    Bytes udp = {0xc0, 0x01, 0x04, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00};
    // Choose the payload word so that everything sums to 0xFFFF: the complement is then 0.
    const std::uint16_t sum = static_cast<std::uint16_t>(~verify(peer.data(), self.data(), 17, udp));
    udp[8] = static_cast<std::uint8_t>(sum >> 8);
    udp[9] = static_cast<std::uint8_t>(sum);
    UTunUDPChecksum(peer.data(), self.data(), udp.data(), static_cast<std::uint32_t>(udp.size()));
    EXPECT_EQ(udp[6], 0xff);
    EXPECT_EQ(udp[7], 0xff);
    // Without addresses the pseudo-header's addresses are left out.
    Bytes bare = {0x00, 0x01, 0x00, 0x02, 0x00, 0x08, 0xaa, 0xaa};
    UTunUDPChecksum(nullptr, nullptr, bare.data(), 8);
    const std::uint16_t expected = static_cast<std::uint16_t>(~(0x0001 + 0x0002 + 0x0008 + 0x0008 + 17));
    EXPECT_EQ(bare[6], expected >> 8);
    EXPECT_EQ(bare[7], expected & 0xff);
}

TEST(UTunSegmentTest, ASegmentTooShortForItsKindIsNoSegment) {
    struct Case {
        const char* name;
        std::uint8_t protocol;
        Bytes bytes;
        bool read;
    };
    Bytes tcp20(20, 0);
    tcp20[12] = 0x50;
    Bytes tcpOptionsPastEnd = tcp20;
    tcpOptionsPastEnd[12] = 0x60;
    Bytes tcpOffsetBelowFive = tcp20;
    tcpOffsetBelowFive[12] = 0x40;
    Bytes tcp24 = tcpOptionsPastEnd;
    tcp24.resize(24);
    const Case cases[] = {
        {"no bytes", 6, {}, false},
        {"ports cut", 17, {0, 1, 0}, false},
        {"UDP header cut", 17, {0, 1, 0, 2, 0, 8, 0}, false},
        {"UDP header", 17, {0, 1, 0, 2, 0, 8, 0, 0}, true},
        {"TCP header cut", 6, Bytes(19, 0x50), false},
        {"TCP data offset past the segment", 6, tcpOptionsPastEnd, false},
        {"TCP data offset below five", 6, tcpOffsetBelowFive, false},
        {"TCP header", 6, tcp20, true},
        {"TCP header with options", 6, tcp24, true},
        {"another protocol", 1, tcp20, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UTunSegment::read(c.protocol, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()))
                      .has_value(),
                  c.read)
            << c.name;
}

TEST(UTunTCPResetTest, TheResetForASegmentWithoutConnectionAcknowledgesAllItCarried) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::uint32_t payload;
        std::uint32_t acknowledgement;
    };
    const Case cases[] = {
        {"SYN", kUTunTCPFlagSYN, 0, 1001},
        {"pure acknowledgement", kUTunTCPFlagACK, 0, 1000},
        {"data", kUTunTCPFlagACK | kUTunTCPFlagPSH, 100, 1100},
        {"FIN", kUTunTCPFlagACK | kUTunTCPFlagFIN, 0, 1001},
        {"data and FIN", kUTunTCPFlagACK | kUTunTCPFlagFIN, 10, 1011},
    };
    const auto peer = linkLocal(2);
    const auto self = linkLocal(1);
    for (const Case& c : cases) {
        Bytes segment(20 + c.payload, 0);
        segment[0] = 0xc0, segment[1] = 0x01, segment[2] = 0x04, segment[3] = 0x00;
        segment[4] = 0x00, segment[5] = 0x00, segment[6] = 0x03, segment[7] = 0xe8;  // 1000
        segment[8] = 0xaa, segment[9] = 0xbb, segment[10] = 0xcc, segment[11] = 0xdd;
        segment[12] = 0x50;
        segment[13] = c.flags;
        const auto read = UTunSegment::read(6, segment.data(), static_cast<std::uint32_t>(segment.size()));
        ASSERT_TRUE(read) << c.name;
        Bytes reset(kUTunTCPResetLength, 0xee);
        UTunMakeResetForSegment(reset.data(), *read, peer.data(), self.data());
        const Bytes expectedHead = {0x04,
                                    0x00,
                                    0xc0,
                                    0x01,
                                    0xaa,
                                    0xbb,
                                    0xcc,
                                    0xdd,
                                    static_cast<std::uint8_t>(c.acknowledgement >> 24),
                                    static_cast<std::uint8_t>(c.acknowledgement >> 16),
                                    static_cast<std::uint8_t>(c.acknowledgement >> 8),
                                    static_cast<std::uint8_t>(c.acknowledgement),
                                    0x50,
                                    0x14,
                                    0,
                                    0};
        EXPECT_EQ(Bytes(reset.begin(), reset.begin() + 16), expectedHead) << c.name;
        EXPECT_EQ(reset[18], 0) << c.name;
        EXPECT_EQ(reset[19], 0) << c.name;
        EXPECT_EQ(verify(peer.data(), self.data(), 6, reset), 0xffff) << c.name;
    }
    Bytes plain(kUTunTCPResetLength);
    UTunMakeTCPReset(plain.data(), 1, 2, 3, false, 0);
    EXPECT_EQ(plain[13], kUTunTCPFlagRST);
}

}  // namespace
}  // namespace svx
