// What the local delivery controller asks of its delegate (the daemon).
#pragma once

// --- devices ---
#include <string>
// --- end devices ---

namespace svx {

class SVXUTunDeliveryControllerDelegate {
  public:
    virtual ~SVXUTunDeliveryControllerDelegate() = default;
};

// --- devices ---
class SVXUTunDeliveryController;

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
