/*
 * Wraps a local TCP or UDP segment into a link packet and hands it to the link. The packet is
 * built from back to front in one buffer: the segment is copied in, shortened if compression is
 * negotiated, and then gets its header and, if encrypted, its prefix in front, so the payload
 * never moves. The order is fixed, because encryption covers the header while the prefix must stay
 * readable. The sending function then updates the connection's TCP state and counters before the
 * buffer passes to the link.
 */
#include "daemon/locallink/controller/utun_outgoing_packet.h"

#include <algorithm>
#include <cstring>

#include "daemon/locallink/controller/generic_connection.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/format.h"
#include "platform/header_compressor.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";
constexpr std::uint32_t kLongHeaderLength = 3;
// The short form has four bits for the CID. CID 16 would set 0x10, the very bit that marks the
// long form.
constexpr std::uint16_t kLargestShortCID = 15;

// Any protocol other than 6 is marked as UDP, so callers must pass nothing but TCP and UDP
// segments.
std::uint8_t protocolBits(std::uint8_t protocol) {
    return protocol == 6 ? 0x20 : 0x00;
}

// Moves the buffer's start within its storage.
void setStart(platform::SVXLinkPacketBuffer& buffer, std::uint8_t* start, std::uint32_t length) {
    // Capacity counts from the buffer's start, so it shrinks by as much as the start moves
    // forward. It has to be computed before data is overwritten.
    buffer.capacity -= static_cast<std::uint32_t>(start - buffer.data);
    buffer.data = start;
    buffer.length = static_cast<std::int32_t>(length);
}

}  // namespace

// Without a connection the segment is neither compressed nor encrypted. The caller owns the
// returned buffer; after a failure there is nothing to release. `srtpResult` is written only on
// failure and may be null.
platform::SVXLinkPacketBuffer* UTunEncapsulateSegment(const UTunOutgoingPacketContext& context,
                                                      SVXGenericConnection* connection,
                                                      const UTunSegment& segment, const std::uint8_t* bytes,
                                                      int* srtpResult) {
    // The segment goes in behind room for the long header: compression only shortens it and its
    // header then goes just in front of it, in the same buffer.
    auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(
        kUTunLinkPacketHeadRoom,
        std::max(platform::kSVXLinkPacketBufferDefaultRoom, segment.length + kLongHeaderLength));
    std::uint8_t* const segmentCopy = buffer->data + kLongHeaderLength;
    std::memcpy(segmentCopy, bytes, segment.length);

    bool compressed = false;
    SVXHCInfo* compression = connection ? &connection->compressionInfo() : nullptr;
    // State 2 alone is not enough: the context may still be missing, and the segment then goes out
    // uncompressed.
    if (compression && compression->state() >= 2 && compression->localContext()) {
        std::uint8_t* start = segmentCopy;
        std::uint32_t length = segment.length;
        // Works on the copy through local start and length. After a failure the uncompressed path
        // takes up segmentCopy with its full length again, so it relies on the copy being
        // unchanged.
        const int result = platform::SVXHC_Compress(compression->localContext(), &start, &length);
        if (result != 0) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: SVXHC_Compress failed (%d), revert back to un-compressed",
                            context.vifName, result);
        } else {
            const std::uint16_t cid = compression->localCID();
            if (cid <= kLargestShortCID) {
                start -= 1;
                // TCP with CID 5 gives 0x80 | 0x20 | 5 = 0xA5.
                start[0] = static_cast<std::uint8_t>(0x80 | protocolBits(segment.protocol) | cid);
                length += 1;
            } else {
                start -= kLongHeaderLength;
                // UDP with CID 300 gives 90 01 2C. The three bytes fit even if compression left
                // the start where it was, since that much room was kept before the copy.
                start[0] = static_cast<std::uint8_t>(0x90 | protocolBits(segment.protocol));
                start[1] = static_cast<std::uint8_t>(cid >> 8);
                start[2] = static_cast<std::uint8_t>(cid);
                length += kLongHeaderLength;
            }
            setStart(*buffer, start, length);
            compressed = true;
            if (context.logPackets)
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "%s: outgoing header (compressed_bit:%d protocol_bit:%d local_cid:%d s_port:%u "
                    "d_port:%u)\n\t\t=> c(%uB): [%s%s]",
                    context.vifName, 1, segment.protocol == 6 ? 1 : 0, cid, segment.sourcePort,
                    segment.destinationPort, length, UTunHexPrefix(start, length, 20),
                    UTunCutMark(length, 20));
        }
    }
    if (!compressed) {
        // The single byte goes directly before the segment; the other two bytes kept for the long
        // header stay unused in front of it.
        std::uint8_t* start = segmentCopy - 1;
        start[0] = protocolBits(segment.protocol);
        setStart(*buffer, start, segment.length + 1);
    }

    if (connection && context.encryptionEnabled && connection->encryptionEnabled()) {
        // The same number must go into the encryption and into the prefix, as the peer decrypts
        // with the one it reads there.
        const std::uint16_t sequence = connection->seqSend();
        const int result = SRTPTransformPacket(connection->encryptionState()->SRTPSend, sequence,
                                               buffer->data, buffer->length);
        if (result != 0) {
            platform::SVXLinkPacketBufferRelease(buffer);
            if (srtpResult)
                *srtpResult = result;
            return nullptr;
        }
        // Always fits: the buffer was created with 12 bytes in front, and the start has only moved
        // forward since.
        std::uint8_t* prefix = buffer->data - kUTunEncryptionPrefixLength;
        const std::uint32_t ssrc = connection->SSRCSend();
        const std::uint8_t bytes8[kUTunEncryptionPrefixLength] = {0xE0,
                                                                  0x00,
                                                                  static_cast<std::uint8_t>(sequence >> 8),
                                                                  static_cast<std::uint8_t>(sequence),
                                                                  static_cast<std::uint8_t>(ssrc >> 24),
                                                                  static_cast<std::uint8_t>(ssrc >> 16),
                                                                  static_cast<std::uint8_t>(ssrc >> 8),
                                                                  static_cast<std::uint8_t>(ssrc)};
        std::memcpy(prefix, bytes8, kUTunEncryptionPrefixLength);
        buffer->data = prefix;
        buffer->capacity += kUTunEncryptionPrefixLength;
        buffer->length += static_cast<std::int32_t>(kUTunEncryptionPrefixLength);
        // Advanced only now, so a failed encryption uses up no number. The cast wraps 65535 to 0.
        connection->setSeqSend(static_cast<std::uint16_t>(sequence + 1));
    }
    return buffer;
}

void UTunNoteOutgoingTCPSegment(SVXGenericConnection& connection, const UTunSegment& segment) {
    const std::uint32_t next = segment.nextSequenceNumber();
    // The first segment sets the expectation whatever its number, as there is nothing yet to
    // compare it with.
    if (!(connection.stateFlags() & kSVXGenericConnectionSentPacket)) {
        connection.setStateFlags(connection.stateFlags() | kSVXGenericConnectionSentPacket);
        connection.setExpectedNextOutgoingSequenceNumber(next);
        SVX_LOG_DEFAULT(kLogCategory, "First packet for connection %s", connection.description());
    } else if (next - connection.expectedNextOutgoingSequenceNumber() < 0x3FFFFFFFu) {
        // The unsigned difference stays right across the wrap: from 0xFFFFFFF0 to 8 it is 0x18, a
        // step forward. An older segment gives a huge difference, 1000 after 1100 being 2^32 -
        // 100, and changes nothing.
        connection.setExpectedNextOutgoingSequenceNumber(next);
    }
}

std::int32_t UTunEncapsulateAndSendSegment(const UTunOutgoingPacketContext& context,
                                           SVXGenericConnection* connection, const UTunSegment& segment,
                                           const std::uint8_t* bytes) {
    int srtpResult = 0;
    platform::SVXLinkPacketBuffer* packet =
        UTunEncapsulateSegment(context, connection, segment, bytes, &srtpResult);
    // Leaves before any counter or TCP state changes, and does not touch the connection again once
    // its removal was asked for.
    if (!packet) {
        if (connection && context.removeConnection)
            context.removeConnection(
                *connection, kUTunRemoveCodeEncryptionFailure,
                platform::format("Encryption failure: %u", static_cast<unsigned>(srtpResult)));
        return kUTunSendResultNotSent;
    }
    const double now = context.now ? context.now() : 0;
    // Noted before the link has answered. Sending a refused segment again does no harm, because
    // its difference is then 0.
    if (segment.protocol == 6) {
        if (connection)
            UTunNoteOutgoingTCPSegment(*connection, segment);
        if (context.logPackets)
            SVX_LOG_DEFAULT(kLogCategory, "%s: Sending TCP %uB (flags[%02X] [%s%s%s%s])) noseq:%08x",
                            context.vifName, segment.length, segment.flags, segment.letterSYN(),
                            segment.letterRST(), segment.letterPSH(), segment.letterACK(),
                            connection ? connection->expectedNextOutgoingSequenceNumber() : 0u);
    }
    if (connection) {
        // Must come before the send, which gives the buffer away: its length cannot be read
        // afterwards. The bytes include header and prefix.
        connection->setPacketsSent(connection->packetsSent() + 1);
        connection->setBytesSent(connection->bytesSent() + static_cast<std::uint64_t>(packet->length));
    }
    const SVXLinkSendResult result = context.send ? context.send(packet) : kSVXLinkSendResultBufferFull;
    // Nobody has taken the buffer in this case, so it is released here; the caller sees a full
    // link.
    if (!context.send)
        platform::SVXLinkPacketBufferRelease(packet);
    if (result == kSVXLinkSendResultSuccess && connection)
        connection->setLastSuccessfulSentTime(now);
    return static_cast<std::int32_t>(result);
}

}  // namespace svx
