#include "platform/header_compressor.h"

#include <new>

namespace svx::platform {

SVXHCContext* SVXHC_CreateContext(int protocol, std::uint16_t cid, std::uint16_t sourcePort,
                                  std::uint16_t destinationPort, std::uint32_t sequenceNumber,
                                  std::uint32_t acknowledgementNumber) {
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

}  // namespace svx::platform
