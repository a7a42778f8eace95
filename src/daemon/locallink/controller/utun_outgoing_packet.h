// The link encapsulation of one segment that a local socket sent through a device's virtual
// interface, and its hand-over to the link. The link packet, in order:
//   - the encryption prefix, 8 bytes, when the connection is encrypted: E0 00, the connection's
//     16-bit send sequence number and its 32-bit send SSRC, big-endian;
//   - the header, encrypted with what follows: uncompressed one byte, protocol << 5 (0x20 TCP,
//     0x00 UDP); compressed 0x80 | protocol << 5 | CID for CIDs up to 15, else three bytes,
//     0x90 | protocol << 5 and the CID big-endian;
//   - the segment as the local stack sent it, or its compressed form.
// No header byte has its top three bits set, so E0 always starts an encrypted packet, and none
// has 010 there, the link manager's own commands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "daemon/links/link.h"
#include "daemon/locallink/controller/utun_segment.h"
#include "platform/link_packet_buffer.h"

namespace svx {

class SVXGenericConnection;

// Every link packet is built with this much room in front, so that the prefix goes in front of
// header and segment without moving them.
inline constexpr std::uint32_t kUTunLinkPacketHeadRoom = 12;
inline constexpr std::uint32_t kUTunEncryptionPrefixLength = 8;
// A connection removed because its packet could not be encrypted.
inline constexpr std::int32_t kUTunRemoveCodeEncryptionFailure = 5301;
// Nothing was handed to the link (the packet could not be encrypted).
inline constexpr std::int32_t kUTunSendResultNotSent = -1;

// What sending needs of the controller and the device record.
struct UTunOutgoingPacketContext {
    std::string vifName;
    // The controller's data-channel encryption switch and packet logging.
    bool encryptionEnabled = true;
    bool logPackets = false;
    // Hands the packet to the link manager for the device; the buffer passes with the call.
    std::function<SVXLinkSendResult(platform::SVXLinkPacketBuffer* packet)> send;
    // Removes the connection with a code and a reason.
    std::function<void(SVXGenericConnection& connection, std::int32_t removeCode, const std::string& reason)>
        removeConnection;
    // Monotonic seconds.
    std::function<double()> now;
};

// The link packet of the segment: header and segment (compressed when the connection's sending
// direction is negotiated), encrypted with its prefix when the controller and the connection
// both encrypt. The segment's bytes are copied once, into the new buffer, and left as they are:
// a segment the link refuses can be encapsulated again. None when encryption failed (the
// connection's seqSend then unchanged); `srtpResult` receives the failure.
platform::SVXLinkPacketBuffer* UTunEncapsulateSegment(const UTunOutgoingPacketContext& context,
                                                      SVXGenericConnection* connection,
                                                      const UTunSegment& segment, const std::uint8_t* bytes,
                                                      int* srtpResult);

// The outgoing TCP bookkeeping: the first segment of a connection sets its expected next
// outgoing sequence number; later ones move it forward only (an older segment leaves it).
void UTunNoteOutgoingTCPSegment(SVXGenericConnection& connection, const UTunSegment& segment);

// Encapsulates and sends one segment for its connection (none only for a TCP reset, which then
// goes out uncompressed and unencrypted): the TCP bookkeeping, the connection's counters
// (whatever the result) and its last successful send time. A packet that cannot be encrypted
// removes the connection (5301) and nothing is sent. The link's result, or kUTunSendResultNotSent.
std::int32_t UTunEncapsulateAndSendSegment(const UTunOutgoingPacketContext& context,
                                           SVXGenericConnection* connection, const UTunSegment& segment,
                                           const std::uint8_t* bytes);

}  // namespace svx
