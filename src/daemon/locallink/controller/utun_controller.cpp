#include "daemon/locallink/controller/utun_controller.h"

#include <utility>

#include "platform/log.h"

namespace svx {

SVXUTunController::SVXUTunController(std::shared_ptr<platform::Queue> transportQueue)
    : m_transportQueue(std::move(transportQueue)) {}

SVXUTunController& SVXUTunController::sharedInstance() {
    static SVXUTunController* instance = new SVXUTunController(
        platform::Queue::createSerial("SVXUTunController", platform::QoS::UserInitiated));
    return *instance;
}

void SVXUTunController::reloadSettings() {
    // The settings belong to the transport queue; nothing is read on the caller's thread.
    m_transportQueue->async([] { SVX_LOG_DEFAULT("UTun", "Reloading settings"); });
}

void SVXUTunController::cleanupSocketsForClient(const std::string&) {
    // No client socket is opened over the link yet, so there is nothing to close.
}

}  // namespace svx
