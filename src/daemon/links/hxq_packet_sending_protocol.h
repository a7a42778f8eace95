// What a Bluetooth LE link sends through: the proximity link manager, which hands each item to the
// proximity service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/links/link.h"
#include "platform/value.h"

namespace svx {

class SVXHxqPacketSendingProtocol {
  public:
    virtual ~SVXHxqPacketSendingProtocol() = default;
    // Any thread. The bytes are the link's packet memory, valid during the call only. 0 (Success)
    // once the service has the item, 6 (NotConnected) when it is not powered on.
    virtual SVXLinkSendResult sendData(const std::uint8_t* bytes, std::size_t length,
                                       const platform::UUID& peerID) = 0;
};

}  // namespace svx
