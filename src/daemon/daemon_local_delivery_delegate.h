// Stands in for the daemon object as the local delivery controller's delegate: the daemon core
// cannot implement the local-link peers' delegate itself (that library builds on the core), so
// this forwards to it, holding it weakly.
#pragma once

#include <memory>

#include "daemon/locallink/peers/utun_delivery_controller_delegate.h"

namespace svx {

class SVXDaemon;

class SVXDaemonLocalDeliveryDelegate final : public SVXUTunDeliveryControllerDelegate {
  public:
    explicit SVXDaemonLocalDeliveryDelegate(std::weak_ptr<SVXDaemon> daemon) : m_daemon(std::move(daemon)) {}

    // The daemon, while it lives.
    std::shared_ptr<SVXDaemon> daemon() const { return m_daemon.lock(); }

    std::optional<platform::Value::Dict> deliveryControllerQueuedIncomingMessageDictionary(
        SVXUTunDeliveryController& controller) override;
    // Room in the local queues again: the daemon's message handling resumes its held local sends.
    void deliveryControllerHasSpaceforUrgentMessages(SVXUTunDeliveryController& controller,
                                                     std::uint32_t dataProtectionClass) override;
    void deliveryControllerHasSpaceforNonUrgentMessages(SVXUTunDeliveryController& controller,
                                                        std::int64_t priority,
                                                        std::uint32_t dataProtectionClass) override;
    // Messages from the paired device: the daemon's local incoming road.
    void deliveryControllerProtobufReceived(SVXUTunDeliveryController& controller,
                                            const platform::SVXProtobuf& protobuf,
                                            const IncomingMessage& message) override;
    void deliveryControllerDataReceived(SVXUTunDeliveryController& controller,
                                        const platform::Value::Data& data,
                                        const IncomingMessage& message) override;
    void deliveryControllerMessageReceived(SVXUTunDeliveryController& controller,
                                           const platform::Value::Data& encoded,
                                           const IncomingMessage& message) override;
    void deliveryControllerReceivedAppLevelAck(SVXUTunDeliveryController& controller,
                                               const IncomingMessage& message) override;

  private:
    const std::weak_ptr<SVXDaemon> m_daemon;
};

}  // namespace svx
