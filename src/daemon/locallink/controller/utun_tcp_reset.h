// The TCP resets the local link writes into a virtual interface as if the peer had sent them, so
// that the local stack drops a connection or a connection attempt.
#pragma once

#include <cstdint>

#include "daemon/locallink/controller/utun_segment.h"

namespace svx {

inline constexpr std::uint32_t kUTunTCPResetLength = 20;

// Writes a 20-byte reset (no options, window 0, RST, with ACK when `acknowledgementFlag`) without
// its checksum, and logs it.
void UTunMakeTCPReset(std::uint8_t* area20, std::uint16_t sourcePort, std::uint16_t destinationPort,
                      std::uint32_t sequenceNumber, bool acknowledgementFlag,
                      std::uint32_t acknowledgementNumber);

// The reset that answers a segment of this side's stack for which no connection exists: from the
// segment's destination to its source, sequence number the segment's acknowledgement number, and
// acknowledging everything the segment carried (its payload, plus one for SYN or for FIN). The
// local stack accepts it both for a connection attempt (it acknowledges the SYN) and for a
// connection (its sequence number is what the stack expects next). Checksummed for the addresses
// the interface writes it with: from `remote16` (the peer's) to `local16` (ours).
void UTunMakeResetForSegment(std::uint8_t* area20, const UTunSegment& segment, const std::uint8_t* remote16,
                             const std::uint8_t* local16);

}  // namespace svx
