// The transport checksums of the segments the local link writes into a virtual interface: the
// Internet checksum (RFC 1071) over the IPv6 pseudo-header and the segment. The peer's stack
// computed them for its own addresses, so every segment written here gets them again for ours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx {

// The one's-complement sum of `length` bytes, folded to 16 bits and not yet complemented, added
// to `sum`; an odd last byte counts as the high byte of a word.
std::uint32_t UTunOnesComplementSum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum = 0);

// Writes the TCP checksum into bytes 16-17 of the segment (which must hold at least 20 bytes),
// over the pseudo-header (source, destination, upper-layer length, next header 6) and the
// segment with those bytes taken as zero. Either 16-byte address may be none: the
// pseudo-header's addresses are then left out.
void UTunTCPChecksum(const std::uint8_t* source16, const std::uint8_t* destination16, std::uint8_t* segment,
                     std::uint32_t length);

// The same for UDP into bytes 6-7 (the segment holds at least 8 bytes), next header 17; a sum of
// 0 is written as 0xFFFF, since 0 says "no checksum", which IPv6 does not allow.
void UTunUDPChecksum(const std::uint8_t* source16, const std::uint8_t* destination16, std::uint8_t* segment,
                     std::uint32_t length);

}  // namespace svx
