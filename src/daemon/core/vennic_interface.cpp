#include "daemon/core/vennic_interface.h"

#include "platform/log.h"

namespace svx {

SVXVennicInterface& SVXVennicInterface::sharedInstance() {
    static SVXVennicInterface* interface = new SVXVennicInterface();
    return *interface;
}

void SVXVennicInterface::setDelegate(std::weak_ptr<SVXVennicInterfaceDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXVennicInterfaceDelegate> SVXVennicInterface::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void SVXVennicInterface::clearAdmissionCheckCache() {
    // The admission cache comes with the admission checks; there is nothing cached yet.
    SVX_LOG_DEFAULT("Vennic", "%s clearing admission check cache", __func__);
}

}  // namespace svx
