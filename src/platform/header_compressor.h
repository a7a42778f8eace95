// The header compressor of the local link: one context per connection and direction, named on the
// link by a 16-bit connection identifier (CID). A context starts from the connection's ports and
// its starting TCP sequence and acknowledgement numbers. The compressed form is our own; both ends
// run this code. Its layout is in header_compressor/README.md.
//
// Compression is stateless per segment: a context only supplies the ports (and says whether the
// segment is TCP or UDP), so a lost, repeated or reordered packet on the link never desynchronises
// the two ends, and every segment decompresses to exactly the bytes that were compressed.
#pragma once

#include <cstdint>
#include <memory>

namespace svx::platform {

struct SVXHCContext {
    std::uint8_t protocol = 0;  // 6 TCP, 17 UDP
    std::uint16_t cid = 0;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t acknowledgementNumber = 0;
};

// A new context, owned by the caller until SVXHC_RemoveContext; none for a protocol other than TCP
// or UDP, or when memory is short.
SVXHCContext* SVXHC_CreateContext(int protocol, std::uint16_t cid, std::uint16_t sourcePort,
                                  std::uint16_t destinationPort, std::uint32_t sequenceNumber,
                                  std::uint32_t acknowledgementNumber);
// Frees a context; none is ignored.
void SVXHC_RemoveContext(SVXHCContext* context);

struct SVXHCContextDeleter {
    void operator()(SVXHCContext* context) const { SVXHC_RemoveContext(context); }
};
using SVXHCContextRef = std::unique_ptr<SVXHCContext, SVXHCContextDeleter>;

// Results of SVXHC_Compress and SVXHC_DecompressSimple; 0 is success.
inline constexpr int kSVXHCErrorNoContext = 1;
// The segment is shorter than its header says, or its header is not a valid TCP or UDP header.
inline constexpr int kSVXHCErrorMalformed = 2;
// The segment's ports are not the context's.
inline constexpr int kSVXHCErrorPortMismatch = 3;
// Decompressing would need more bytes in front of the segment than the caller has.
inline constexpr int kSVXHCErrorNoRoom = 4;

// Every compressed segment is at least this many bytes shorter than the segment it came from, so
// the link's header (1 or 3 bytes) always fits in front of it.
inline constexpr std::uint32_t kSVXHCMinimumSaving = 3;
// The most a decompressed segment is longer than its compressed form.
inline constexpr std::uint32_t kSVXHCMaximumGrowth = 10;

// Compresses the segment at *start (length *length) against the context, in place: the payload
// stays where it is and the compressed header is written just before it, so *start moves forward
// by at least kSVXHCMinimumSaving bytes inside the same memory and *length shrinks by as much.
// On failure nothing is written and *start and *length are unchanged: the segment goes out whole.
int SVXHC_Compress(const SVXHCContext* context, std::uint8_t** start, std::uint32_t* length);

// Rebuilds the whole segment from its compressed form at *start in place: the header grows
// backwards into the `headRoom` bytes in front of *start, which the caller owns and which may be
// overwritten; the payload does not move. On success *start and *length describe the segment;
// on failure nothing is written and both are unchanged. Nothing before *start - headRoom nor at
// or after *start + *length is read or written.
int SVXHC_DecompressSimple(std::uint8_t** start, std::uint32_t* length, std::uint32_t headRoom,
                           const SVXHCContext* context);

}  // namespace svx::platform
