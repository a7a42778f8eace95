// What the local delivery controller asks of its delegate (the daemon).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/value.h"

// --- devices ---
#include <string>
// --- end devices ---

namespace svx {

class SVXUTunDeliveryController;

class SVXUTunDeliveryControllerDelegate {
  public:
    virtual ~SVXUTunDeliveryControllerDelegate() = default;
    // The incoming messages the delegate still holds for its clients, by queue; none when it has
    // no such queues.
    virtual std::optional<platform::Value::Dict> deliveryControllerQueuedIncomingMessageDictionary(
        SVXUTunDeliveryController& /*controller*/) {
        return std::nullopt;
    }
    // On the main queue, when the local queue of a priority has room again for messages of the
    // class: urgent (300) and the other priorities apart.
    virtual void deliveryControllerHasSpaceforUrgentMessages(SVXUTunDeliveryController& /*controller*/,
                                                             std::uint32_t /*dataProtectionClass*/) {}
    virtual void deliveryControllerHasSpaceforNonUrgentMessages(SVXUTunDeliveryController& /*controller*/,
                                                                std::int64_t /*priority*/,
                                                                std::uint32_t /*dataProtectionClass*/) {}
};

// --- devices ---

// Told when a paired device's link connects or disconnects and when it comes near or goes away;
// both callbacks are optional (the bodies here ignore the change). Called on the main queue.
class SVXUTunDeliveryControllerConnectivityDelegate {
  public:
    virtual ~SVXUTunDeliveryControllerConnectivityDelegate() = default;
    virtual void deliveryControllerUniqueIDIsConnected(SVXUTunDeliveryController& /*controller*/,
                                                       const std::string& /*uniqueID*/,
                                                       bool /*isConnected*/) {}
    virtual void deliveryControllerUniqueIDIsNearby(SVXUTunDeliveryController& /*controller*/,
                                                    const std::string& /*uniqueID*/, bool /*isNearby*/) {}
};
// --- end devices ---

}  // namespace svx
