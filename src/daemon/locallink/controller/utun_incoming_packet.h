// A link packet from a paired device, read back into the TCP or UDP segment it carries: the
// encryption prefix (decrypted with the connection its SSRC names), the header byte, the
// compressed header (rebuilt with the connection its CID names), the connection's TCP
// bookkeeping and the transport checksum for this side's addresses. The caller writes the
// segment into the device's interface and acts on the other outcomes.
//
// A packet too short for the fields its kind needs (an 8-byte prefix and a header byte after
// it, the two CID bytes of the long header, the ports, a 20-byte TCP header whose data offset
// stays inside the segment, an 8-byte UDP header) is refused; nothing is read or written beyond
// the packet, and the rebuilt header uses only the packet buffer's own head room.
#pragma once

#include <cstdint>

#include "platform/link_packet_buffer.h"

namespace svx {

class SVXDeviceConnectionInfo;
class SVXGenericConnection;

enum class UTunIncomingAction {
    // Write the segment into the interface (the connection's counters already count it).
    Write,
    // Consumed without a write: a reason of state, logged. The link is answered YES.
    Drop,
    // The packet did not decode, logged. The link is answered NO.
    Refuse,
    // The connection's decryption failed: remove it (5301, "Decryption failure: %u"); YES.
    RemoveConnection,
    // The peer opened a new control channel: reset the channel's connection; the SYN is kept as
    // the record's cached SYN. YES.
    ResetControlChannel,
};

struct UTunIncomingPacket {
    UTunIncomingAction action = UTunIncomingAction::Drop;
    SVXGenericConnection* connection = nullptr;
    std::uint8_t protocol = 0;
    // Write: the segment, in the packet's buffer.
    std::uint8_t* segment = nullptr;
    std::uint32_t length = 0;
    // RemoveConnection: the decryption's result.
    int srtpResult = 0;
    // The sequence number the peer's TCP segment brings the connection to (the packet log's).
    std::uint32_t nextSequenceNumber = 0;
};

// Decodes the packet in place (decryption, decompression and checksum rewrite its bytes; the
// buffer's fields stay as they are). `encryptionEnabled` is the controller's data-channel switch.
UTunIncomingPacket UTunDecodeIncomingPacket(SVXDeviceConnectionInfo& record, bool encryptionEnabled,
                                            platform::SVXLinkPacketBuffer& packet);

}  // namespace svx
