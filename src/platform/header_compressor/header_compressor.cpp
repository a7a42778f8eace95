/*
 * Shrinks TCP and UDP headers on a local link and rebuilds them, working in the caller's buffer
 * without moving the payload. The two public entry points check their pointers and pick the TCP or
 * UDP routine by the context's protocol. Compression checks the segment and its ports, then writes
 * a shorter header flush against the options or payload; decompression validates that header and
 * grows it backwards, taking the ports from the context. Both directions return their errors
 * before the first write, which is what leaves a refused segment intact.
 */
#include "platform/header_compressor.h"

#include <new>

namespace svx::platform {

namespace {

constexpr std::uint32_t kTCPFixedHeaderLength = 20;
constexpr std::uint32_t kUDPHeaderLength = 8;
constexpr std::uint32_t kMaxTCPOptionWords = 10;  // a data offset of 15 words

// The first byte of a compressed segment (README.md).
constexpr std::uint8_t kTCPOptionWordsMask = 0x0F;
constexpr std::uint8_t kTCPAckCarried = 0x10;
constexpr std::uint8_t kTCPUrgentCarried = 0x20;
constexpr std::uint8_t kTCPReservedCarried = 0x40;
// A TCP control byte never has this bit: its option count and three flags reach at most 0x7A, so
// the top bit alone tells the two forms apart.
constexpr std::uint8_t kUDPForm = 0x80;
constexpr std::uint32_t kUDPCompressedHeaderLength = 3;  // form byte, checksum

std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read32(const std::uint8_t* p) {
    // Widened before shifting, because a byte of 0x80 or more shifted left by 24 would not fit a
    // signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint8_t* write16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
    return p + 2;
}

std::uint8_t* write32(std::uint8_t* p, std::uint32_t value) {
    p = write16(p, static_cast<std::uint16_t>(value >> 16));
    return write16(p, static_cast<std::uint16_t>(value));
}

// The fields of a TCP header that travel, read out before any byte is overwritten: the compressed
// and the whole header overlap in place.
struct TCPFields {
    std::uint8_t control = 0;
    std::uint8_t flags = 0;
    std::uint32_t sequence = 0;
    // Fields the sender leaves out keep their zero defaults, which is how the decompressor
    // restores them.
    std::uint32_t acknowledgement = 0;
    std::uint16_t window = 0;
    std::uint16_t checksum = 0;
    std::uint16_t urgent = 0;
    std::uint8_t reserved = 0;

    // Ten bytes always travel: control, flags, sequence number, window and checksum (1 + 1 + 4 + 2
    // + 2). With all optional fields the sum is 17, three below the plain 20, hence the promised
    // minimum saving.
    std::uint32_t compressedFixedLength() const {
        return 10 + ((control & kTCPAckCarried) ? 4 : 0) + ((control & kTCPUrgentCarried) ? 2 : 0) +
               ((control & kTCPReservedCarried) ? 1 : 0);
    }
};

int compressTCP(const SVXHCContext& context, std::uint8_t** start, std::uint32_t* length) {
    std::uint8_t* segment = *start;
    if (*length < kTCPFixedHeaderLength)
        return kSVXHCErrorMalformed;
    // The high nibble counts 32-bit words: 0xA0 gives 10 words, 40 bytes, of which 20 are options.
    const std::uint32_t headerLength = static_cast<std::uint32_t>(segment[12] >> 4) * 4;
    if (headerLength < kTCPFixedHeaderLength || headerLength > *length)
        return kSVXHCErrorMalformed;
    if (read16(segment) != context.sourcePort || read16(segment + 2) != context.destinationPort)
        return kSVXHCErrorPortMismatch;

    TCPFields fields;
    fields.sequence = read32(segment + 4);
    fields.acknowledgement = read32(segment + 8);
    fields.reserved = segment[12] & 0x0F;
    fields.flags = segment[13];
    fields.window = read16(segment + 14);
    fields.checksum = read16(segment + 16);
    fields.urgent = read16(segment + 18);
    // Between 0 and 10 after the checks above, so it never spills into the flag bits.
    fields.control = static_cast<std::uint8_t>((headerLength - kTCPFixedHeaderLength) / 4);
    // Decided by the value, not by the ACK flag: a zero field is restored as zero whatever the
    // flags say, and a nonzero one survives even without ACK.
    if (fields.acknowledgement != 0)
        fields.control |= kTCPAckCarried;
    if (fields.urgent != 0)
        fields.control |= kTCPUrgentCarried;
    if (fields.reserved != 0)
        fields.control |= kTCPReservedCarried;

    // The options stay where they are; the fixed part moves up against them.
    const std::uint32_t fixedLength = fields.compressedFixedLength();
    // A SYN with a zero acknowledgement has a fixed part of 10 bytes and starts at segment + 10; a
    // carried acknowledgement makes it 14 and the start segment + 6.
    std::uint8_t* out = segment + kTCPFixedHeaderLength - fixedLength;
    std::uint8_t* p = out;
    *p++ = fields.control;
    *p++ = fields.flags;
    p = write32(p, fields.sequence);
    if (fields.control & kTCPAckCarried)
        p = write32(p, fields.acknowledgement);
    p = write16(p, fields.window);
    p = write16(p, fields.checksum);
    if (fields.control & kTCPUrgentCarried)
        p = write16(p, fields.urgent);
    if (fields.control & kTCPReservedCarried)
        *p++ = fields.reserved;
    *length -= kTCPFixedHeaderLength - fixedLength;
    *start = out;
    return 0;
}

int compressUDP(const SVXHCContext& context, std::uint8_t** start, std::uint32_t* length) {
    std::uint8_t* segment = *start;
    // The length field is dropped and later recomputed from the size of the compressed segment, so
    // it must agree with the real length or the rebuilt bytes would differ.
    if (*length < kUDPHeaderLength || read16(segment + 4) != *length)
        return kSVXHCErrorMalformed;
    if (read16(segment) != context.sourcePort || read16(segment + 2) != context.destinationPort)
        return kSVXHCErrorPortMismatch;
    // The checksum (bytes 6-7) is already in place; the form byte goes just before it.
    std::uint8_t* out = segment + kUDPHeaderLength - kUDPCompressedHeaderLength;
    // Overwrites the low byte of the length field, which has been checked by now.
    out[0] = kUDPForm;
    *length -= kUDPHeaderLength - kUDPCompressedHeaderLength;
    *start = out;
    return 0;
}

int decompressTCP(const SVXHCContext& context, std::uint8_t** start, std::uint32_t* length,
                  std::uint32_t headRoom) {
    const std::uint8_t* in = *start;
    if (*length < 1)
        return kSVXHCErrorMalformed;
    TCPFields fields;
    fields.control = in[0];
    const std::uint32_t optionWords = fields.control & kTCPOptionWordsMask;
    // Eleven option words would need a data offset of 16, which four bits cannot hold.
    if ((fields.control & kUDPForm) || optionWords > kMaxTCPOptionWords)
        return kSVXHCErrorMalformed;
    const std::uint32_t fixedLength = fields.compressedFixedLength();
    // Covers every read below, the optional fields included.
    if (*length < fixedLength + optionWords * 4)
        return kSVXHCErrorMalformed;
    const std::uint32_t growth = kTCPFixedHeaderLength - fixedLength;
    if (headRoom < growth)
        return kSVXHCErrorNoRoom;

    // From here the header is read out completely, and its last check made, before the first
    // write: the rebuilt header covers the same bytes.
    const std::uint8_t* p = in + 1;
    fields.flags = *p++;
    fields.sequence = read32(p);
    p += 4;
    if (fields.control & kTCPAckCarried) {
        fields.acknowledgement = read32(p);
        p += 4;
    }
    fields.window = read16(p);
    p += 2;
    fields.checksum = read16(p);
    p += 2;
    if (fields.control & kTCPUrgentCarried) {
        fields.urgent = read16(p);
        p += 2;
    }
    if (fields.control & kTCPReservedCarried) {
        fields.reserved = *p++;
        // Only the four bits of header byte 12 travel; anything else is not our encoder's.
        if (fields.reserved == 0 || fields.reserved > 0x0F)
            return kSVXHCErrorMalformed;
    }

    // The 20 rebuilt bytes end at in + fixedLength, exactly where the options or payload already
    // begin.
    std::uint8_t* segment = *start - growth;
    std::uint8_t* q = write16(segment, context.sourcePort);
    q = write16(q, context.destinationPort);
    q = write32(q, fields.sequence);
    q = write32(q, fields.acknowledgement);
    *q++ = static_cast<std::uint8_t>(((5 + optionWords) << 4) | fields.reserved);
    *q++ = fields.flags;
    q = write16(q, fields.window);
    q = write16(q, fields.checksum);
    write16(q, fields.urgent);
    *start = segment;
    *length += growth;
    return 0;
}

int decompressUDP(const SVXHCContext& context, std::uint8_t** start, std::uint32_t* length,
                  std::uint32_t headRoom) {
    const std::uint8_t* in = *start;
    if (*length < kUDPCompressedHeaderLength || in[0] != kUDPForm)
        return kSVXHCErrorMalformed;
    const std::uint32_t growth = kUDPHeaderLength - kUDPCompressedHeaderLength;
    const std::uint32_t wholeLength = *length + growth;
    // The UDP length field has 16 bits: a compressed length of 65530 still fits as 65535, one more
    // is refused.
    if (wholeLength > 0xFFFF)
        return kSVXHCErrorMalformed;
    if (headRoom < growth)
        return kSVXHCErrorNoRoom;
    // The checksum stays where it is: it becomes bytes 6-7 of the rebuilt header.
    std::uint8_t* segment = *start - growth;
    std::uint8_t* q = write16(segment, context.sourcePort);
    q = write16(q, context.destinationPort);
    write16(q, static_cast<std::uint16_t>(wholeLength));
    *start = segment;
    *length = wholeLength;
    return 0;
}

}  // namespace

SVXHCContext* SVXHC_CreateContext(int protocol, std::uint16_t cid, std::uint16_t sourcePort,
                                  std::uint16_t destinationPort, std::uint32_t sequenceNumber,
                                  std::uint32_t acknowledgementNumber) {
    // Tested as an int, before the narrowing below: 262 would otherwise become 6 and pass for TCP.
    if (protocol != 6 && protocol != 17)
        return nullptr;
    auto* context = new (std::nothrow) SVXHCContext;
    if (!context)
        return nullptr;
    context->protocol = static_cast<std::uint8_t>(protocol);
    context->cid = cid;
    context->sourcePort = sourcePort;
    context->destinationPort = destinationPort;
    context->sequenceNumber = sequenceNumber;
    context->acknowledgementNumber = acknowledgementNumber;
    return context;
}

void SVXHC_RemoveContext(SVXHCContext* context) {
    delete context;
}

int SVXHC_Compress(const SVXHCContext* context, std::uint8_t** start, std::uint32_t* length) {
    if (!context || !start || !*start || !length)
        return kSVXHCErrorNoContext;
    // Anything but 6 is handled as UDP, which relies on SVXHC_CreateContext making only 6 and 17.
    return context->protocol == 6 ? compressTCP(*context, start, length)
                                  : compressUDP(*context, start, length);
}

int SVXHC_DecompressSimple(std::uint8_t** start, std::uint32_t* length, std::uint32_t headRoom,
                           const SVXHCContext* context) {
    if (!context || !start || !*start || !length)
        return kSVXHCErrorNoContext;
    return context->protocol == 6 ? decompressTCP(*context, start, length, headRoom)
                                  : decompressUDP(*context, start, length, headRoom);
}

}  // namespace svx::platform
