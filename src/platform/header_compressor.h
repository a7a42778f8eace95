// The header compressor of the local link: one context per connection and direction, named on the
// link by a 16-bit connection identifier (CID). A context starts from the connection's ports and
// its starting TCP sequence and acknowledgement numbers. This layer makes and removes contexts;
// compressing and decompressing with them come later.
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

}  // namespace svx::platform
