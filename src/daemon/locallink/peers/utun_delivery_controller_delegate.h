// What the local delivery controller asks of its delegate (the daemon).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/protobuf.h"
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

    // --- incoming ---
    // A message from a paired device, on the controller's thread: its payload, the service's push
    // topic, the command, the sender's device ID and Bluetooth UUID, the message ID (its sequence
    // number on the connection), the flags, the peer response identifier, the message UUID and
    // the priority.
    struct IncomingMessage {
        std::string topic;
        std::int64_t command = 0;
        std::string deviceID;
        std::string btUUID;
        std::optional<std::int64_t> messageID;
        bool wantsAppAck = false;
        bool expectsPeerResponse = false;
        std::optional<std::string> peerResponseIdentifier;
        std::optional<std::string> messageUUID;
        std::int32_t priority = 200;
        bool isCompressed = false;
    };
    virtual void deliveryControllerProtobufReceived(SVXUTunDeliveryController& /*controller*/,
                                                    const platform::SVXProtobuf& /*protobuf*/,
                                                    const IncomingMessage& /*message*/) {}
    virtual void deliveryControllerDataReceived(SVXUTunDeliveryController& /*controller*/,
                                                const platform::Value::Data& /*data*/,
                                                const IncomingMessage& /*message*/) {}
    // `encoded` holds a map in the dictionary encoding.
    virtual void deliveryControllerMessageReceived(SVXUTunDeliveryController& /*controller*/,
                                                   const platform::Value::Data& /*encoded*/,
                                                   const IncomingMessage& /*message*/) {}
    // The acknowledged message is named by the peer response identifier; no payload, command or
    // message UUID.
    virtual void deliveryControllerReceivedAppLevelAck(SVXUTunDeliveryController& /*controller*/,
                                                       const IncomingMessage& /*message*/) {}
    // --- end incoming ---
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
