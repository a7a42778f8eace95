/*
 * Exercises the compressor through its public functions on hand-written segments given as hex
 * text. fromHex turns the text into bytes, and roundTrip compresses a copy, carries the short form
 * into a Link with head room in front, and rebuilds it there. Two table tests feed roundTrip
 * segments that must survive and segments that must be refused, while malformed compressed forms
 * go straight to the decompressor between guard bytes. roundTrip makes its own checks on positions
 * and unchanged bytes, so its callers compare just results, savings and rebuilt bytes.
 */
#include "platform/header_compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace svx::platform {
namespace {

TEST(HeaderCompressorTest, ContextsStartFromTheConnectionAndOnlyForTCPAndUDP) {
    struct Case {
        int protocol;
        bool made;
    };
    // 256 + 6 has 6 in its low byte, so it shows that the protocol is checked before it is
    // narrowed to eight bits.
    for (const Case& c : {Case{6, true}, Case{17, true}, Case{0, false}, Case{1, false}, Case{58, false},
                          Case{256 + 6, false}}) {
        SVXHCContextRef context(SVXHC_CreateContext(c.protocol, 0x1234, 1024, 49152, 0xFFFFFFFF, 7));
        ASSERT_EQ(context != nullptr, c.made) << c.protocol;
        if (!context)
            continue;
        EXPECT_EQ(context->protocol, c.protocol);
        EXPECT_EQ(context->cid, 0x1234);
        EXPECT_EQ(context->sourcePort, 1024);
        EXPECT_EQ(context->destinationPort, 49152);
        EXPECT_EQ(context->sequenceNumber, 0xFFFFFFFFu);
        EXPECT_EQ(context->acknowledgementNumber, 7u);
    }
    SVXHC_RemoveContext(nullptr);
}

// Drops the spaces and reads two digits per byte: "c001 0400" gives C0 01 04 00. An odd last digit
// is ignored, and an empty text gives no bytes.
std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The sender's side: 0xC001 -> 0x0400. The receiver's context names the same ports, as the
// negotiation builds them (its source is the sender's local port).
constexpr std::uint16_t kSourcePort = 0xC001;
constexpr std::uint16_t kDestinationPort = 0x0400;

// A receive buffer that owns its bytes. start points into storage, so a copied Link would still
// point at the first one's buffer.
struct Link {
    // What the receive path has: prefix and link header (here the 3-byte form) in front of the
    // compressed segment, and the receive buffer's head room in front of those.
    static constexpr std::uint32_t kHeadRoom = 15 + 3;
    std::vector<std::uint8_t> storage;
    std::uint8_t* start = nullptr;
    std::uint32_t length = 0;

    // The default head room of 18 bytes exceeds the largest growth of 10, so a round trip never
    // fails for lack of room.
    Link(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t headRoom = kHeadRoom)
        : storage(headRoom + count, 0xEE) {
        std::memcpy(storage.data() + headRoom, bytes, count);
        start = storage.data() + headRoom;
        length = count;
    }
};

// Compresses a copy of `segment` as the send path does and carries the short form to a receiver.
struct RoundTrip {
    // -1 is no result the functions return, so it marks a step that was not reached, such as
    // decompression after a refused compression.
    int compressResult = -1;
    std::uint32_t saving = 0;
    int decompressResult = -1;
    std::vector<std::uint8_t> rebuilt;
};

// Uses EXPECT only, since ASSERT needs a function returning void; a caller therefore reads the
// outcome from the result fields.
RoundTrip roundTrip(int protocol, const std::vector<std::uint8_t>& segment) {
    RoundTrip result;
    // The two CIDs differ without effect: the compressed form does not contain one and neither
    // call looks at it.
    SVXHCContextRef sender(SVXHC_CreateContext(protocol, 5, kSourcePort, kDestinationPort, 0, 0));
    SVXHCContextRef receiver(SVXHC_CreateContext(protocol, 9, kSourcePort, kDestinationPort, 0, 0));
    std::vector<std::uint8_t> sent = segment;
    std::uint8_t* start = sent.data();
    std::uint32_t length = static_cast<std::uint32_t>(sent.size());
    result.compressResult = SVXHC_Compress(sender.get(), &start, &length);
    if (result.compressResult != 0) {
        EXPECT_EQ(start, sent.data());
        EXPECT_EQ(sent, segment) << "a refused segment must go out as read";
        return result;
    }
    result.saving = static_cast<std::uint32_t>(start - sent.data());
    EXPECT_EQ(start + length, sent.data() + sent.size()) << "the payload stays where it is";

    Link link(start, length);
    // Taken before the call, which changes both start and length; their sum must not change.
    std::uint8_t* end = link.start + link.length;
    result.decompressResult =
        SVXHC_DecompressSimple(&link.start, &link.length, Link::kHeadRoom, receiver.get());
    if (result.decompressResult == 0) {
        EXPECT_EQ(link.start + link.length, end);
        result.rebuilt.assign(link.start, link.start + link.length);
    }
    return result;
}

TEST(HeaderCompressorTest, EverySegmentTheStackSendsComesBackByteForByte) {
    // Segments as Linux's stack writes them through a TUN between the two link-local addresses.
    const std::string ports = "c001 0400 ";
    struct Case {
        const char* name;
        int protocol;
        std::string hex;
        std::uint32_t saving;
    };
    // The savings follow from 20 less the compressed fixed part. A SYN with a zero acknowledgement
    // keeps 10 bytes and saves 10; a carried acknowledgement adds 4, leaving 6; the urgent segment
    // also carries 2 bytes of pointer and 1 of reserved bits, so 20 - 17 = 3. UDP goes from 8 to 3
    // bytes and saves 5. Options do not count, since they travel unchanged.
    const Case cases[] = {
        {"SYN with MSS, SACK, timestamps and window scale", 6,
         ports + "6b8b4567 00000000 a002 fd20 3c1e 0000 020405a0 0402080a 0012d687 00000000 01030307", 10},
        {"SYN-ACK", 6,
         ports + "327b23c6 6b8b4568 a012 fd20 77aa 0000 020405a0 0402080a 0012d690 0012d687 01030307", 6},
        {"pure acknowledgement with timestamps", 6,
         ports + "6b8b4568 327b23c7 8010 01fb 1234 0000 0101080a 0012d691 0012d690", 6},
        {"data with PSH", 6, ports + "6b8b4568 327b23c7 5018 01fb ffff 0000 68656c6c6f0a", 6},
        {"FIN without options", 6, ports + "00000001 00000002 5011 0000 0000 0000", 6},
        {"RST without acknowledgement number", 6, ports + "deadbeef 00000000 5004 0000 abcd 0000", 10},
        {"urgent data, ECN and the reserved bits", 6, ports + "00000010 00000020 51f8 0100 0001 0007 41", 3},
        {"largest header: 40 bytes of options", 6,
         ports + "00000001 00000002 f010 0100 0000 0000 " + std::string(80, 'a'), 6},
        {"UDP datagram", 17, ports + "000d 5a5a 68656c6c6f", 5},
        {"UDP datagram without payload", 17, ports + "0008 0000", 5},
        {"UDP checksum written as 0xFFFF", 17, ports + "000a ffff 0000", 5},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> segment = fromHex(c.hex);
        const RoundTrip trip = roundTrip(c.protocol, segment);
        ASSERT_EQ(trip.compressResult, 0) << c.name;
        EXPECT_EQ(trip.saving, c.saving) << c.name;
        EXPECT_GE(trip.saving, kSVXHCMinimumSaving) << c.name;
        ASSERT_EQ(trip.decompressResult, 0) << c.name;
        EXPECT_EQ(trip.rebuilt, segment) << c.name;
    }
}

TEST(HeaderCompressorTest, SegmentsItCannotCompressAreLeftWhole) {
    const std::string ports = "c001 0400 ";
    struct Case {
        const char* name;
        int protocol;
        std::string hex;
        int result;
    };
    // Data offset 6 means a header of 24 bytes in a segment of 20; offset 4 means 16, below the
    // minimum. The UDP row of 7 bytes has a matching length field, so its size alone is at fault,
    // whereas 0x0010 claims 16 of 10 bytes. Read as UDP, the TCP segment has zero in its length
    // field, from the upper half of the sequence number.
    const Case cases[] = {
        {"TCP shorter than its fixed header", 6, ports + "00000001 00000002 50", kSVXHCErrorMalformed},
        {"TCP data offset past the segment", 6, ports + "00000001 00000002 6010 0000 0000 0000",
         kSVXHCErrorMalformed},
        {"TCP data offset below five words", 6, ports + "00000001 00000002 4010 0000 0000 0000",
         kSVXHCErrorMalformed},
        {"TCP source port not the context's", 6, "c002 0400 00000001 00000002 5010 0000 0000 0000",
         kSVXHCErrorPortMismatch},
        {"TCP destination port not the context's", 6, "c001 0401 00000001 00000002 5010 0000 0000 0000",
         kSVXHCErrorPortMismatch},
        {"UDP shorter than its header", 17, ports + "0007 00", kSVXHCErrorMalformed},
        {"UDP length field not its length", 17, ports + "0010 1234 0000", kSVXHCErrorMalformed},
        {"UDP ports swapped", 17, "0400 c001 0008 0000", kSVXHCErrorPortMismatch},
        {"a TCP segment against a UDP context", 17, ports + "00000001 00000002 5010 0000 0000 0000",
         kSVXHCErrorMalformed},
    };
    for (const Case& c : cases) {
        const RoundTrip trip = roundTrip(c.protocol, fromHex(c.hex));
        EXPECT_EQ(trip.compressResult, c.result) << c.name;
    }
    // Called directly, as roundTrip has a context for both ends. The missing context is reported
    // before the segment is looked at, so a single byte is enough.
    std::uint8_t byte = 0;
    std::uint8_t* start = &byte;
    std::uint32_t length = 1;
    EXPECT_EQ(SVXHC_Compress(nullptr, &start, &length), kSVXHCErrorNoContext);
}

TEST(HeaderCompressorTest, TheDecompressorRefusesWhatOurEncoderNeverWritesAndStaysInItsBounds) {
    struct Case {
        const char* name;
        int protocol;
        std::string hex;
        std::uint32_t headRoom;
        int result;
    };
    // The forms are long enough wherever another check is meant: eleven option words come with all
    // 44 bytes, and the reserved rows have their full 11 bytes. Without optional fields TCP grows
    // from 10 to 20 bytes, so 9 bytes of head room fail and 10 suffice; UDP grows from 3 to 8, so
    // the limit lies between 4 and 5.
    const Case cases[] = {
        {"empty TCP", 6, "", 16, kSVXHCErrorMalformed},
        {"TCP cut inside the sequence number", 6, "00 10 0000", 16, kSVXHCErrorMalformed},
        {"TCP without its announced acknowledgement number", 6, "10 10 00000001 0000 0000", 16,
         kSVXHCErrorMalformed},
        {"TCP without its announced options", 6, "01 10 00000001 0000 0000 0101", 16, kSVXHCErrorMalformed},
        {"TCP announcing eleven option words", 6, "0b 10 00000001 0000 0000" + std::string(88, '0'), 16,
         kSVXHCErrorMalformed},
        {"TCP reserved byte of zero", 6, "40 10 00000001 0000 0000 00", 16, kSVXHCErrorMalformed},
        {"TCP reserved byte above four bits", 6, "40 10 00000001 0000 0000 10", 16, kSVXHCErrorMalformed},
        {"the UDP form against a TCP context", 6, "80 1234 00000000 0000 0000", 16, kSVXHCErrorMalformed},
        {"TCP with too little head room", 6, "00 10 00000001 0000 0000", 9, kSVXHCErrorNoRoom},
        {"TCP with just enough head room", 6, "00 10 00000001 0000 0000", 10, 0},
        {"UDP cut inside the checksum", 17, "80 12", 16, kSVXHCErrorMalformed},
        {"UDP without its form byte", 17, "00 1234", 16, kSVXHCErrorMalformed},
        {"a TCP form against a UDP context", 17, "00 10 00000001 0000 0000", 16, kSVXHCErrorMalformed},
        {"UDP with too little head room", 17, "80 1234", 4, kSVXHCErrorNoRoom},
        {"UDP with just enough head room", 17, "80 1234", 5, 0},
    };
    for (const Case& c : cases) {
        SVXHCContextRef context(SVXHC_CreateContext(c.protocol, 1, kSourcePort, kDestinationPort, 0, 0));
        const std::vector<std::uint8_t> compressed = fromHex(c.hex);
        // Guard bytes on both sides: whatever the result, none of them may change.
        constexpr std::uint32_t kGuard = 32;
        // Layout: guard, head room, compressed bytes, guard. start is set to the first compressed
        // byte, so growth beyond the head room would land in the front guard.
        std::vector<std::uint8_t> memory(kGuard + c.headRoom + compressed.size() + kGuard, 0xEE);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!compressed.empty())
            std::memcpy(memory.data() + kGuard + c.headRoom, compressed.data(), compressed.size());
        const std::vector<std::uint8_t> before = memory;
        std::uint8_t* start = memory.data() + kGuard + c.headRoom;
        std::uint32_t length = static_cast<std::uint32_t>(compressed.size());
        EXPECT_EQ(SVXHC_DecompressSimple(&start, &length, c.headRoom, context.get()), c.result) << c.name;
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + kGuard, before.begin())) << c.name;
        EXPECT_TRUE(std::equal(memory.end() - kGuard, memory.end(), before.end() - kGuard)) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(memory, before) << c.name;
            EXPECT_EQ(start, memory.data() + kGuard + c.headRoom) << c.name;
            EXPECT_EQ(length, compressed.size()) << c.name;
        } else {
            // The rows that succeed offer exactly the head room needed, so the rebuilt segment
            // begins right after the front guard.
            EXPECT_EQ(start, memory.data() + kGuard) << c.name;
            EXPECT_EQ(start[0], kSourcePort >> 8) << c.name;
        }
    }
}

TEST(HeaderCompressorTest, TheReceiversContextSuppliesThePorts) {
    // A receiver whose context names other ports rebuilds them: the ports are what the two ends
    // agreed for the CID, never what the sender's stack wrote.
    const std::vector<std::uint8_t> segment = fromHex("c001 0400 000d 5a5a 68656c6c6f");
    SVXHCContextRef sender(SVXHC_CreateContext(17, 5, kSourcePort, kDestinationPort, 0, 0));
    // Same CID and protocol, other ports; decompression has nothing to compare them with, so it
    // succeeds.
    SVXHCContextRef other(SVXHC_CreateContext(17, 5, 0x1111, 0x2222, 0, 0));
    std::vector<std::uint8_t> sent = segment;
    std::uint8_t* start = sent.data();
    std::uint32_t length = static_cast<std::uint32_t>(sent.size());
    ASSERT_EQ(SVXHC_Compress(sender.get(), &start, &length), 0);
    Link link(start, length);
    ASSERT_EQ(SVXHC_DecompressSimple(&link.start, &link.length, Link::kHeadRoom, other.get()), 0);
    // The 3 + 5 compressed bytes grow by 5 to 13, which gives the length 000d again. The checksum
    // is carried over, not recomputed for the new ports.
    EXPECT_EQ(std::vector<std::uint8_t>(link.start, link.start + link.length),
              fromHex("1111 2222 000d 5a5a 68656c6c6f"));
}

}  // namespace
}  // namespace svx::platform
