// How the pairing manager's reports reach the default paired device's control channel.
#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/controller/utun_controller_pairing_delegate.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "UTunController";

}  // namespace

void SVXUTunControllerPairingDelegate::didAddPairedDevice(const platform::Value&) {
    m_controller.pairedDeviceDidUpdate();
}

void SVXUTunControllerPairingDelegate::didUpdatePairedDevice(const platform::Value&) {
    m_controller.pairedDeviceDidUpdate();
}

void SVXUTunController::listenForPairingUpdates() {
    std::weak_ptr<bool> alive = m_alive;
    platform::Queue::main().async([this, alive] {
        SVXPairingManager* manager = m_pairingManager.load();
        if (!alive.lock() || !manager)
            return;
        if (!m_pairingUpdates)
            m_pairingUpdates = std::make_shared<SVXUTunControllerPairingDelegate>(*this);
        manager->addDelegate(m_pairingUpdates);
    });
}

void SVXUTunController::pairedDeviceDidUpdate() {
    std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions> options = defaultPairdDeviceOptions();
    // The identities themselves never reach the log.
    SVX_LOG_DEFAULT(kLogCategory, "localdevicecontroller callback [%s]", options ? "identities" : "none");
    std::weak_ptr<bool> alive = m_alive;
    m_transportThread->addBlock([this, alive, options = std::move(options)](bool cancelled) {
        if (cancelled || !alive.lock())
            return;
        SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(platform::kSVXDefaultPairedDeviceID);
        const std::shared_ptr<SVXUTunControlChannel> channel = record ? record->controlChannel() : nullptr;
        if (channel && channel->isDefaultPairedDevicePairedLocally()) {
            SVX_LOG_DEFAULT(kLogCategory, "control channel already paired");
            platform::Queue::main().async([this, alive] {
                SVXPairingManager* manager = m_pairingManager.load();
                if (alive.lock() && manager && m_pairingUpdates)
                    manager->removeDelegate(m_pairingUpdates.get());
            });
            return;
        }
        if (!options || !channel)
            return;
        channel->setDefaultPairedDeviceOptions(options);
        channel->setIsDefaultPairedDevicePairedLocally(true);
        channel->sendPriorityMessage(
            createEncryptControlChannelMessage(true, channel->isDefaultPairedDevicePairedRemotely()));
    });
}

}  // namespace svx
