/*
 * Sends segments through UTunEncapsulateAndSendSegment into a fake link and checks the packet
 * bytes, the connection's counters and sequence numbers, and the removals. Link supplies the
 * callbacks of the context and records what they receive, while negotiate brings a connection to
 * the point where it compresses. The encryption test sets up both ends of an SRTP session itself
 * and decrypts what reached the link. The callbacks hold a pointer to their Link, which must
 * therefore outlive the contexts it hands out.
 */
#include "daemon/locallink/controller/utun_outgoing_packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "daemon/locallink/controller/generic_connection.h"
#include "daemon/locallink/controller/utun_test_segments.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/header_compressor.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Segments from local port 0xC001 to the peer's 0x0400.
Bytes tcpSegment(std::uint32_t sequence, std::uint8_t flags, std::uint32_t payload) {
    return test::tcpSegment(0xC001, 0x0400, sequence, flags, payload);
}

Bytes udpSegment(std::uint32_t payload) {
    return test::udpSegment(0xC001, 0x0400, payload);
}

// Each of its own service: counters carry over between connections of one service.
std::shared_ptr<SVXGenericConnection> connection(std::int32_t protocol) {
    static int serial = 0;
    const std::string service = "outgoing.test." + std::to_string(++serial);
    return SVXGenericConnection::initWithConnectionID(SVXGenericConnectionID("acct", service, "name"),
                                                      protocol,
                                                      static_cast<std::int32_t>(kSRTPKeyMaterialLength));
}

// A source port other than the segment's 0xC001 gives a connection that looks negotiated but whose
// context does not fit, which tests the way back to the uncompressed form.
void negotiate(SVXGenericConnection& c, std::uint16_t cid, std::uint16_t sourcePort = 0xC001) {
    c.compressionInfo().setLocalCID(cid);
    c.compressionInfo().setLocalContext(platform::SVXHCContextRef(
        platform::SVXHC_CreateContext(c.protocol(), cid, sourcePort, 0x0400, 0, 0)));
    // The lowest state at which UTunEncapsulateSegment compresses.
    c.compressionInfo().setState(2);
}

// Records what reaches the link.
struct Link {
    std::vector<Bytes> packets;
    // Read when a packet is sent, so a test can change it between two sends.
    SVXLinkSendResult answer = kSVXLinkSendResultSuccess;
    std::vector<std::pair<std::int32_t, std::string>> removals;
    UTunOutgoingPacketContext context(bool encrypt = false) {
        UTunOutgoingPacketContext c;
        c.vifName = "utun-test";
        c.encryptionEnabled = encrypt;
        c.send = [this](platform::SVXLinkPacketBuffer* packet) {
            // The bytes are copied before the release. The buffer belongs to the callback whatever
            // it answers, a full link included.
            packets.emplace_back(packet->data, packet->data + packet->length);
            platform::SVXLinkPacketBufferRelease(packet);
            return answer;
        };
        c.removeConnection = [this](SVXGenericConnection&, std::int32_t code, const std::string& reason) {
            removals.emplace_back(code, reason);
        };
        // A fixed time, easily told from the 0 of a connection that has not sent successfully.
        c.now = [] { return 42.0; };
        return c;
    }
    // Builds a new context for each send, so a test can switch encryption on and off from one
    // packet to the next.
    std::int32_t send(SVXGenericConnection* c, std::uint8_t protocol, const Bytes& segment,
                      bool encrypt = false) {
        const auto read =
            UTunSegment::read(protocol, segment.data(), static_cast<std::uint32_t>(segment.size()));
        EXPECT_TRUE(read);
        return UTunEncapsulateAndSendSegment(context(encrypt), c, *read, segment.data());
    }
};

TEST(UTunOutgoingPacketTest, TheHeaderNamesProtocolCompressionAndCID) {
    struct Case {
        const char* name;
        std::uint8_t protocol;
        std::int32_t cid;  // -1: not negotiated
        Bytes firstBytes;
        std::size_t packetLength;
    };
    // Each segment has 100 bytes, so uncompressed packets have 101. Compression leaves 14 bytes of
    // the 20-byte TCP header and 3 of the 8-byte UDP header: 1 + 14 + 80 = 95 for TCP with a short
    // CID. CIDs 15 and 16 stand on either side of the change to the long header.
    const Case cases[] = {
        {"uncompressed UDP", 17, -1, {0x00}, 101},
        {"uncompressed TCP", 6, -1, {0x20}, 101},
        {"TCP of CID 5", 6, 5, {0xA5}, 1 + 14 + 80},
        {"TCP of CID 15", 6, 15, {0xAF}, 1 + 14 + 80},
        {"TCP of CID 16", 6, 16, {0xB0, 0x00, 0x10}, 3 + 14 + 80},
        {"UDP of CID 300", 17, 300, {0x90, 0x01, 0x2C}, 3 + 3 + 92},
        {"a context of other ports goes uncompressed", 17, 1000, {0x00}, 101},
    };
    for (const Case& c : cases) {
        auto conn = connection(c.protocol);
        // CID 1000 serves only to pick out the case whose context is given the wrong source port.
        if (c.cid >= 0)
            negotiate(*conn, static_cast<std::uint16_t>(c.cid), c.cid == 1000 ? 0xC002 : 0xC001);
        // 20 + 80 and 8 + 92, so both protocols share the uncompressed length.
        const Bytes segment = c.protocol == 6 ? tcpSegment(1, 0x18, 80) : udpSegment(92);
        Link link;
        EXPECT_EQ(link.send(conn.get(), c.protocol, segment), 0) << c.name;
        ASSERT_EQ(link.packets.size(), 1u) << c.name;
        const Bytes& packet = link.packets[0];
        EXPECT_EQ(packet.size(), c.packetLength) << c.name;
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + c.firstBytes.size()), c.firstBytes) << c.name;
        if (c.cid < 0 || c.cid == 1000) {
            // Behind the single header byte the segment must be there whole, even after an attempt
            // at compression that failed.
            EXPECT_EQ(Bytes(packet.begin() + 1, packet.end()), segment) << c.name;
        }
        // The link header's room does not eat the payload: it ends the packet unchanged.
        EXPECT_TRUE(std::equal(segment.end() - 80, segment.end(), packet.end() - 80)) << c.name;
    }
}

TEST(UTunOutgoingPacketTest, EncryptedPacketsCarryTheirSequenceAndSSRCAndDecryptOnThePeer) {
    Bytes key(kSRTPKeyMaterialLength);
    // Gives the key bytes that differ from each other, so that a mix-up of its parts would not go
    // unnoticed.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto sender = connection(17);
    SRTPEncryptionState receiver{};
    // The sequence starts at 65534 so that three packets cross the 16-bit wrap. The receiver below
    // is set up with the same values in the opposite direction.
    ASSERT_EQ(SRTPSessionInit(*sender->encryptionState(), key.data(), key.size(), true, 0x11223344, 65534,
                              0x55667788, 0, 1),
              0);
    ASSERT_EQ(SRTPSessionInit(receiver, key.data(), key.size(), false, 0x55667788, 0, 0x11223344, 65534, 1),
              0);
    sender->setEncryptionEnabled(true);
    // The prefix takes its SSRC and sequence from the connection's fields, so these must agree
    // with the session above.
    sender->setSSRCSend(0x11223344);
    sender->setSeqSend(65534);

    Link link;
    const Bytes segment = udpSegment(20);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(link.send(sender.get(), 17, segment, true), 0);
    ASSERT_EQ(link.packets.size(), 3u);
    const std::uint16_t sequences[] = {65534, 65535, 0};
    for (int i = 0; i < 3; ++i) {
        Bytes packet = link.packets[i];
        // Prefix, header byte and the 28-byte segment: 37. Encryption adds nothing to the length.
        ASSERT_EQ(packet.size(), 8 + 1 + segment.size());
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8),
                  (Bytes{0xE0, 0x00, static_cast<std::uint8_t>(sequences[i] >> 8),
                         static_cast<std::uint8_t>(sequences[i]), 0x11, 0x22, 0x33, 0x44}));
        EXPECT_NE(Bytes(packet.begin() + 9, packet.end()), segment) << "the segment is encrypted";
        // Starts at byte 8, because the header byte is encrypted together with the segment while
        // the prefix is not.
        ASSERT_EQ(SRTPTransformPacket(receiver.SRTPRecv, sequences[i], packet.data() + 8,
                                      static_cast<std::int32_t>(packet.size() - 8)),
                  0);
        // Readable only after decryption: uncompressed UDP.
        EXPECT_EQ(packet[8], 0x00);
        EXPECT_EQ(Bytes(packet.begin() + 9, packet.end()), segment);
    }
    // Three steps from 65534 pass 65535 and 0 and end at 1.
    EXPECT_EQ(sender->seqSend(), 1);
    // The whole link packets are counted: 3 * 37 = 111.
    EXPECT_EQ(sender->bytesSent(), 3 * (8 + 1 + segment.size()));

    // Without the controller's switch the same connection goes out in the clear.
    Link clear;
    clear.send(sender.get(), 17, segment, false);
    EXPECT_EQ(clear.packets.at(0)[0], 0x00);
    // A packet in the clear uses up no sequence number, so the peer sees no gap when encryption is
    // on again.
    EXPECT_EQ(sender->seqSend(), 1);
    SRTPSessionRelease(receiver);
}

TEST(UTunOutgoingPacketTest, APacketThatCannotBeEncryptedRemovesItsConnectionAndSendsNothing) {
    auto conn = connection(6);
    conn->setEncryptionEnabled(true);  // but no SRTP session was set up
    conn->setSeqSend(9);
    Link link;
    EXPECT_EQ(link.send(conn.get(), 6, tcpSegment(1, 0x10, 0), true), kUTunSendResultNotSent);
    EXPECT_TRUE(link.packets.empty());
    ASSERT_EQ(link.removals.size(), 1u);
    EXPECT_EQ(link.removals[0].first, 5301);
    // The number is the result of SRTPTransformPacket, passed on through `srtpResult`.
    EXPECT_EQ(link.removals[0].second, "Encryption failure: 1");
    // The failed packet leaves no trace on the connection: its sequence number is still free and
    // it is not counted as sent.
    EXPECT_EQ(conn->seqSend(), 9);
    EXPECT_EQ(conn->packetsSent(), 0u);
}

TEST(UTunOutgoingPacketTest, OutgoingTCPBookkeepingOnlyMovesForward) {
    struct Step {
        std::uint32_t sequence;
        std::uint8_t flags;
        std::uint32_t payload;
        std::uint32_t expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A SYN counts one on top of its payload, 1000 + 100 + 1 = 1101, and a FIN none. 0xFFFFFFF0 +
    // 0x10 wraps to 0, and the next 8 bytes lead to 8. In the last case the difference is exactly
    // 0x3FFFFFFF, the smallest one no longer taken as forward.
    const Case cases[] = {
        {"data", {{1000, 0x18, 100, 1100}}},
        {"SYN", {{1000, 0x02, 100, 1101}}},
        {"FIN adds nothing", {{1000, 0x11, 100, 1100}}},
        {"an older segment leaves it", {{1000, 0x18, 100, 1100}, {900, 0x18, 100, 1100}}},
        {"wrapping forward", {{0xFFFFFFF0, 0x18, 0x10, 0}, {0, 0x18, 8, 8}}},
        {"a jump of a quarter of the space is taken as old",
         {{1000, 0x10, 0, 1000}, {1000 + 0x3FFFFFFF, 0x10, 0, 1000}}},
    };
    for (const Case& c : cases) {
        // A new connection for each case, since the first segment sets the expectation without a
        // comparison.
        auto conn = connection(6);
        Link link;
        for (const Step& step : c.steps) {
            link.send(conn.get(), 6, tcpSegment(step.sequence, step.flags, step.payload));
            EXPECT_EQ(conn->expectedNextOutgoingSequenceNumber(), step.expected) << c.name;
        }
        EXPECT_TRUE(conn->stateFlags() & kSVXGenericConnectionSentPacket) << c.name;
    }
}

TEST(UTunOutgoingPacketTest, CountersCountEveryAttemptAndTheSendTimeOnlySuccess) {
    auto conn = connection(17);
    Link link;
    link.answer = kSVXLinkSendResultBufferFull;
    // The link's own answer comes back unchanged.
    EXPECT_EQ(link.send(conn.get(), 17, udpSegment(10)), kSVXLinkSendResultBufferFull);
    EXPECT_EQ(conn->packetsSent(), 1u);
    // Header byte, 8 bytes of UDP header and 10 of payload, counted although the link refused the
    // packet.
    EXPECT_EQ(conn->bytesSent(), 19u);
    EXPECT_EQ(conn->lastSuccessfulSentTime(), 0);
    link.answer = kSVXLinkSendResultSuccess;
    link.send(conn.get(), 17, udpSegment(10));
    EXPECT_EQ(conn->packetsSent(), 2u);
    EXPECT_EQ(conn->lastSuccessfulSentTime(), 42.0);

    // A reset without a connection still goes to the peer, uncompressed and in the clear.
    Link resets;
    const Bytes reset = tcpSegment(5, 0x04, 0);
    // Encryption is asked for here, but without a connection there is no session or sequence
    // number to encrypt with.
    EXPECT_EQ(resets.send(nullptr, 6, reset, true), 0);
    ASSERT_EQ(resets.packets.size(), 1u);
    // The header byte of uncompressed TCP, with the reset behind it unchanged.
    EXPECT_EQ(resets.packets[0][0], 0x20);
    EXPECT_EQ(Bytes(resets.packets[0].begin() + 1, resets.packets[0].end()), reset);
}

}  // namespace
}  // namespace svx
