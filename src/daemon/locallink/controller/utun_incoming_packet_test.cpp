/*
 * Runs UTunDecodeIncomingPacket on link packets and checks the outcome, the segment to be written
 * and the connection's counters and sequence numbers. Receiver stands for this side: it holds one
 * device record, registers connections under their port key and keeps the packet buffers alive,
 * because a result's segment points into them. Some packets are spelled out byte by byte; others
 * come from sendFrom, which runs the real outgoing path, so that compression and encryption are
 * checked against their own inverse. Packets of one test share a record, so their order counts: a
 * connection takes TCP data only after the peer's SYN.
 */
#include "daemon/locallink/controller/utun_incoming_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "daemon/locallink/controller/device_connection_info.h"
#include "daemon/locallink/controller/generic_connection.h"
#include "daemon/locallink/controller/utun_checksum.h"
#include "daemon/locallink/controller/utun_outgoing_packet.h"
#include "daemon/locallink/controller/utun_test_segments.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/header_compressor.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Action = UTunIncomingAction;

// Named from this side: a packet of the peer carries 0x0400 as its source port and 0xC001 as its
// destination.
constexpr std::uint16_t kLocalPort = 0xC001;
constexpr std::uint16_t kRemotePort = 0x0400;

using test::tcpSegment;

// From the peer's port to ours.
Bytes udpSegment(std::uint32_t payload) {
    return test::udpSegment(kRemotePort, kLocalPort, payload);
}

Bytes join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A checksum is right when the whole pseudo-header and segment sum to 0xFFFF.
bool checksumRight(const SVXDeviceConnectionInfo& record, std::uint8_t nextHeader, const Bytes& segment) {
    // The 16 address bytes of a sockaddr_in6 start at offset 8, behind its length, family, port
    // and flow label. The peer's address is the source here, though the order of the two does not
    // change the sum.
    std::uint32_t sum = UTunOnesComplementSum(record.remoteSA().record().bytes + 8, 16);
    sum = UTunOnesComplementSum(record.localSA().record().bytes + 8, 16, sum);
    // Length and next header are added as plain numbers: a 38-byte UDP segment adds 38 + 17 = 55.
    // The sum over the segment comes last and includes its checksum field, which brings a right
    // segment to 0xFFFF.
    sum += static_cast<std::uint32_t>(segment.size()) + nextHeader;
    return UTunOnesComplementSum(segment.data(), segment.size(), sum) == 0xFFFF;
}

struct Receiver {
    // Declared with the buffers so that both live as long as the test's Receiver.
    SVXDeviceConnectionInfo record;
    // The buffers are released only with the Receiver. A Write result points into its buffer, so
    // releasing it at the end of receive would leave the tests reading freed memory.
    std::vector<std::unique_ptr<platform::SVXLinkPacketBuffer, void (*)(platform::SVXLinkPacketBuffer*)>>
        buffers;

    // The same address pair that add gives its connections; checksumRight reads it back from the
    // record.
    Receiver() {
        record.setHzquuid("peer-device");
        record.setVifName("utun-test");
        record.setRemoteSA(*platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::2", 0));
        record.setLocalSA(*platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::1", 0));
    }

    // Registers a connection for the given ports and returns it, so that a test can set up its
    // encryption and compression and read its counters afterwards.
    std::shared_ptr<SVXGenericConnection> add(std::int32_t protocol, std::uint16_t localPort = kLocalPort,
                                              std::uint16_t remotePort = kRemotePort) {
        // A new service name for each connection keeps counters of an earlier test out of this
        // one: connections of one service carry them over.
        static int serial = 0;
        auto connection = SVXGenericConnection::initWithConnectionID(
            SVXGenericConnectionID("acct", "incoming.test." + std::to_string(++serial), "name"), protocol,
            static_cast<std::int32_t>(kSRTPKeyMaterialLength));
        connection->setAddressPair(SVXSockAddrWrapperPair(
            *platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::1", localPort),
            *platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::2", remotePort)));
        // The key has the local port in its upper half and the remote port in its lower: 0xC001
        // and 0x0400 give 0xC0010400. For an incoming packet that is destination first, then
        // source.
        SimpleUInt32ToObjectTable_SetObjectForKey(record.connectionsTableByLocalRemotePortKey(),
                                                  (std::uint32_t{localPort} << 16) | remotePort, connection);
        return connection;
    }

    // The packet as a link hands it over: in a receive buffer with its head room.
    platform::SVXLinkPacketBuffer& buffer(const Bytes& bytes) {
        // Decompression rebuilds a header longer than the one received and writes it towards the
        // front, so the packet needs the head room of a real receive buffer.
        auto* packet = platform::SVXLinkPacketBufferCreateWithStart(
            platform::kSVXLinkPacketBufferReceiveHeadRoom, static_cast<std::uint32_t>(bytes.size()));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty())
            std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->length = static_cast<std::int32_t>(bytes.size());
        buffers.emplace_back(packet, platform::SVXLinkPacketBufferRelease);
        return *packet;
    }

    // Decoding rewrites the packet in place. It works on a copy here, so a test can receive the
    // same bytes twice or compare them with the result.
    UTunIncomingPacket receive(const Bytes& bytes, bool encryptionEnabled = true) {
        return UTunDecodeIncomingPacket(record, encryptionEnabled, buffer(bytes));
    }
};

// Refuse is for bytes that cannot be a packet, Drop for well-formed packets that the present state
// does not accept. The table holds both kinds, and no case may come out as Write.
TEST(UTunIncomingPacketTest, PacketsThatDoNotDecodeAreRefusedAndOthersOfStateDropped) {
    Receiver receiver;
    auto tcp = receiver.add(6);
    // Makes the clear TCP case below a drop. The cases that pass false for the controller's switch
    // get past this check and reach the later ones.
    tcp->setEncryptionEnabled(true);
    // Stands under the mirrored key 0x0400C001, so that the record holds a second connection on
    // which nothing may be counted.
    auto udp = receiver.add(17, 0x0400, 0xc001);
    // 20 header bytes and 4 of payload. The data offset 0x60 means 6 words, 24 bytes, so the
    // header fills the segment exactly, which is still allowed.
    Bytes tcp24 = tcpSegment(kRemotePort, kLocalPort, 1, 0x10, 4);
    tcp24[12] = 0x60;  // one option word, inside the 24-byte segment
    // The same data offset of 24 bytes in a segment of only 20: the header would end 4 bytes past
    // the packet.
    Bytes tcpOffsetPastEnd = tcpSegment(kRemotePort, kLocalPort, 1, 0x10, 0);
    tcpOffsetPastEnd[12] = 0x60;
    struct Case {
        const char* name;
        Bytes packet;
        bool encryptionEnabled;
        Action action;
    };
    // The first byte decides how the rest is read. With encryption off, 0xE0 is no prefix but a
    // header byte whose protocol bits, 0x60, give 3, neither UDP (0) nor TCP (1). 0xA7 is
    // compressed TCP with CID 7, and B0 01 00 is its long form with CID 256.
    const Case cases[] = {
        {"E0 01 is no prefix", join({0xE0, 0x01, 0, 1, 0, 0, 0, 1}, {0x20}), true, Action::Refuse},
        {"E1 is no prefix", join({0xE1, 0x00, 0, 1, 0, 0, 0, 1}, {0x20}), true, Action::Refuse},
        {"an SSRC of no connection", join({0xE0, 0x00, 0, 1, 0, 0, 0, 1}, {0x20, 0, 0, 0, 0}), true,
         Action::Drop},
        {"E0 00 with encryption off is protocol 3", join({0xE0, 0x00, 0, 1, 0, 0, 0, 1}, {0x20}), false,
         Action::Refuse},
        {"unencrypted TCP on an encrypted connection",
         join({0x20}, tcpSegment(kRemotePort, kLocalPort, 1, 0x02, 0)), true, Action::Drop},
        {"a CID of no connection", join({0xA7}, Bytes(12, 0)), true, Action::Drop},
        {"a long CID of no connection", join({0xB0, 0x01, 0x00}, Bytes(12, 0)), true, Action::Drop},
        {"UDP of no connection", join({0x00}, tcpSegment(1, 2, 0, 0, 0)), true, Action::Drop},
        {"TCP of no connection", join({0x20}, tcpSegment(1, 2, 0, 0x02, 0)), true, Action::Drop},
        {"TCP before the peer's first SYN", join({0x20}, tcpSegment(0x0400, 0xc001, 0, 0x10, 0)), false,
         Action::Drop},
        // Too short for their kind.
        {"empty", {}, true, Action::Refuse},
        {"a prefix cut short", {0xE0, 0x00, 0, 1}, true, Action::Refuse},
        {"a prefix without a header byte", {0xE0, 0x00, 0, 1, 0, 0, 0, 1}, true, Action::Refuse},
        {"a long CID cut short", {0xB0, 0x00}, true, Action::Refuse},
        {"ports cut short", {0x00, 0x04, 0x00, 0xc0}, true, Action::Refuse},
        {"a UDP header cut short", {0x00, 0x04, 0x00, 0xc0, 0x01, 0x00, 0x08, 0x00}, true, Action::Refuse},
        {"a TCP header cut short", join({0x20}, Bytes(19, 0x50)), true, Action::Refuse},
        {"a TCP data offset past the segment", join({0x20}, tcpOffsetPastEnd), true, Action::Refuse},
        {"a TCP header with its options", join({0x20}, tcp24), false, Action::Drop},
    };
    for (const Case& c : cases)
        EXPECT_EQ(receiver.receive(c.packet, c.encryptionEnabled).action, c.action) << c.name;
    // Some of the dropped packets did match this connection by their ports, yet a packet that is
    // not written must not be counted.
    EXPECT_EQ(tcp->packetsReceived(), 0u);
    EXPECT_EQ(udp->packetsReceived(), 0u);
}

TEST(UTunIncomingPacketTest, ASegmentIsWrittenWithItsChecksumForThisSidesAddresses) {
    Receiver receiver;
    auto udp = receiver.add(17);
    const Bytes segment = udpSegment(30);
    const auto result = receiver.receive(join({0x00}, segment));
    ASSERT_EQ(result.action, Action::Write);
    EXPECT_EQ(result.connection, udp.get());
    EXPECT_EQ(result.protocol, 17);
    const Bytes written(result.segment, result.segment + result.length);
    EXPECT_TRUE(checksumRight(receiver.record, 17, written));
    // Only the ports and the length are compared. Bytes 6 and 7 hold the UDP checksum, which
    // decoding replaces with the one for this side's addresses.
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 6), Bytes(segment.begin(), segment.begin() + 6));
    EXPECT_EQ(udp->packetsReceived(), 1u);
    // Counts the link packet and not the segment: 38 bytes and the header byte make 39.
    EXPECT_EQ(udp->bytesReceived(), segment.size() + 1);
}

// The peer's sending side: the outgoing path with this test's connection.
Bytes sendFrom(SVXGenericConnection& sender, const Bytes& segment, bool encrypt) {
    // Stays empty when the packet cannot be encrypted, since the send callback is then not called.
    // The context has no removeConnection and no clock; the sending code tests for both before it
    // calls them.
    Bytes sent;
    UTunOutgoingPacketContext context;
    context.encryptionEnabled = encrypt;
    // The buffer passes to the callback, so its bytes are copied out first and it is then released
    // here.
    context.send = [&](platform::SVXLinkPacketBuffer* packet) {
        sent.assign(packet->data, packet->data + packet->length);
        platform::SVXLinkPacketBufferRelease(packet);
        return kSVXLinkSendResultSuccess;
    };
    const auto read = UTunSegment::read(static_cast<std::uint8_t>(sender.protocol()), segment.data(),
                                        static_cast<std::uint32_t>(segment.size()));
    // Advances the sender's sequence number with each encrypted packet, so sending the same
    // segment twice gives two different packets.
    UTunEncapsulateAndSendSegment(context, &sender, *read, segment.data());
    return sent;
}

TEST(UTunIncomingPacketTest, CompressedAndEncryptedPacketsOfThePeerComeBackWhole) {
    // One CID for each header form: 3 fits the one-byte header, 300 (0x012C) needs the three-byte
    // one.
    for (const std::uint16_t cid : {std::uint16_t{3}, std::uint16_t{300}}) {
        Receiver receiver;
        auto connection = receiver.add(6);
        auto sender = SVXGenericConnection::initWithConnectionID(
            SVXGenericConnectionID("a", "sender", "n"), 6, static_cast<std::int32_t>(kSRTPKeyMaterialLength));
        // The peer compresses from its port 0x0400 to ours; we decompress with the same ports.
        sender->compressionInfo().setLocalCID(cid);
        // The ports stand in packet order, source before destination. With other ports
        // SVXHC_Compress fails and the segment goes out uncompressed.
        sender->compressionInfo().setLocalContext(
            platform::SVXHCContextRef(platform::SVXHC_CreateContext(6, cid, kRemotePort, kLocalPort, 0, 0)));
        // UTunEncapsulateSegment compresses from state 2 on. Below it the loop would test the
        // uncompressed form without saying so.
        sender->compressionInfo().setState(2);
        connection->compressionInfo().setRemoteCID(cid);
        connection->compressionInfo().setRemoteContext(
            platform::SVXHCContextRef(platform::SVXHC_CreateContext(6, cid, kRemotePort, kLocalPort, 0, 0)));
        Bytes key(kSRTPKeyMaterialLength, 0x5a);
        // The two sessions mirror each other: what one end sends with, SSRC 0xAABBCCDD from
        // sequence 10, the other receives with, and the role flag is true at one end only.
        ASSERT_EQ(SRTPSessionInit(*sender->encryptionState(), key.data(), key.size(), true, 0xAABBCCDD, 10,
                                  0x01020304, 20, 1),
                  0);
        ASSERT_EQ(SRTPSessionInit(*connection->encryptionState(), key.data(), key.size(), false, 0x01020304,
                                  20, 0xAABBCCDD, 10, 1),
                  0);
        sender->setEncryptionEnabled(true);
        // The prefix is written from these two fields and not from the session, so they must
        // repeat the session's values or the peer could not match the packet.
        sender->setSSRCSend(0xAABBCCDD);
        sender->setSeqSend(10);
        connection->setEncryptionEnabled(true);
        // The ports are encrypted, so the SSRC in the clear prefix is what leads to the
        // connection.
        SimpleUInt32ToObjectTable_SetObjectForKey(receiver.record.incomingEncryptionTableBySSRC(), 0xAABBCCDD,
                                                  connection);

        // The SYN comes first because data before it is dropped. It takes up one sequence number,
        // so the data starts at 5001.
        const Bytes syn = tcpSegment(kRemotePort, kLocalPort, 5000, 0x02, 0);
        const Bytes data = tcpSegment(kRemotePort, kLocalPort, 5001, 0x18, 100);
        for (const Bytes& segment : {syn, data}) {
            const Bytes packet = sendFrom(*sender, segment, true);
            ASSERT_EQ(packet[0], 0xE0);
            const auto result = receiver.receive(packet);
            ASSERT_EQ(result.action, Action::Write) << cid;
            const Bytes written(result.segment, result.segment + result.length);
            ASSERT_EQ(written.size(), segment.size()) << cid;
            // The two comparisons leave out bytes 16 and 17, the TCP checksum, which is checked
            // for itself below.
            EXPECT_TRUE(std::equal(segment.begin(), segment.begin() + 16, written.begin())) << cid;
            EXPECT_TRUE(std::equal(segment.begin() + 18, segment.end(), written.begin() + 18)) << cid;
            EXPECT_TRUE(checksumRight(receiver.record, 6, written)) << cid;
        }
        // The data's first sequence number and its length: 5001 + 100.
        EXPECT_EQ(connection->expectedNextIncomingSequenceNumber(), 5101u);
        EXPECT_EQ(connection->packetsReceived(), 2u);
        // Prefix and header count: 8 + (1 or 3) + the compressed segments.
        EXPECT_GT(connection->bytesReceived(), 2u * 8);

        // An unknown CID from the same SSRC is the connection's mismatch: dropped.
        connection->compressionInfo().setRemoteCID(static_cast<std::uint16_t>(cid + 1));
        // The packet carries a new sequence number and decrypts as before, so the drop comes from
        // the CID alone.
        EXPECT_EQ(receiver.receive(sendFrom(*sender, data, true)).action, Action::Drop);
        // A packet that fails to decrypt removes its connection.
        SRTPSessionRelease(*connection->encryptionState());
        const auto failed = receiver.receive(sendFrom(*sender, data, true));
        EXPECT_EQ(failed.action, Action::RemoveConnection);
        EXPECT_NE(failed.srtpResult, 0);
        // The receiving session is already released, which leaves the sender's.
        SRTPSessionRelease(*sender->encryptionState());
    }
}

TEST(UTunIncomingPacketTest, IncomingTCPBookkeeping) {
    Receiver receiver;
    // Port 1024 at both ends makes this the control channel, for which a second SYN has a meaning
    // of its own.
    auto channel = receiver.add(6, 1024, 1024);
    const Bytes firstSYN = tcpSegment(1024, 1024, 7000, 0x02, 0);
    ASSERT_EQ(receiver.receive(join({0x20}, firstSYN), false).action, Action::Write);
    EXPECT_TRUE(channel->stateFlags() & kSVXGenericConnectionReceivedPacket);
    EXPECT_EQ(channel->firstIncomingSYNSequenceNumber(), 7000u);
    // A SYN counts as one sequence number although it carries no data.
    EXPECT_EQ(channel->expectedNextIncomingSequenceNumber(), 7001u);

    // The same SYN again is a retransmission: written.
    EXPECT_EQ(receiver.receive(join({0x20}, firstSYN), false).action, Action::Write);
    // The repeated SYN has the first one's sequence number, 7000, so it must not pass for a
    // restart and nothing is cached.
    EXPECT_FALSE(receiver.record.controlChannelCachedSYN());

    // Data 2^31 behind leaves the expectation; data ahead moves it.
    EXPECT_EQ(
        receiver.receive(join({0x20}, tcpSegment(1024, 1024, 7001 + 0x80000000u, 0x10, 10)), false).action,
        Action::Write);
    EXPECT_EQ(channel->expectedNextIncomingSequenceNumber(), 7001u);
    EXPECT_EQ(receiver.receive(join({0x20}, tcpSegment(1024, 1024, 7001, 0x18, 10)), false).action,
              Action::Write);
    EXPECT_EQ(channel->expectedNextIncomingSequenceNumber(), 7011u);

    // A new SYN on the control channel's port, without ACK: the peer restarts its channel.
    const Bytes newSYN = tcpSegment(1024, 1024, 9000, 0x02, 0);
    // Differs from the first SYN only in its sequence number, 9000 instead of 7000, and that is
    // enough to tell a restart from a retransmission.
    const auto restart = receiver.receive(join({0x20}, newSYN), false);
    EXPECT_EQ(restart.action, Action::ResetControlChannel);
    EXPECT_EQ(restart.connection, channel.get());
    // The copy holds the segment without the link's header byte, hence the equal sizes. Bytes 4 to
    // 7 are the TCP sequence number, big-endian: 9000 is 0x2328.
    ASSERT_TRUE(receiver.record.controlChannelCachedSYN());
    EXPECT_EQ(receiver.record.controlChannelCachedSYN()->size(), newSYN.size());
    EXPECT_EQ(Bytes(receiver.record.controlChannelCachedSYN()->begin() + 4,
                    receiver.record.controlChannelCachedSYN()->begin() + 8),
              (Bytes{0, 0, 0x23, 0x28}));

    // A reset is written and marks the connection.
    EXPECT_EQ(receiver.receive(join({0x20}, tcpSegment(1024, 1024, 7011, 0x14, 0)), false).action,
              Action::Write);
    // Decoding only reports the restart and leaves the reset to its caller, so the old connection
    // is still registered and takes this segment.
    EXPECT_TRUE(channel->stateFlags() & kSVXGenericConnectionResetReceived);
}

}  // namespace
}  // namespace svx
