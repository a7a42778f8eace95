#include "daemon/registration/control/orvale_registration_controller.h"

namespace svx {

SVXOrvaleRegistrationController& SVXOrvaleRegistrationController::sharedInstance() {
    static SVXOrvaleRegistrationController* instance = new SVXOrvaleRegistrationController();
    return *instance;
}

// --- repair ---
void SVXOrvaleRegistrationController::addListener(
    std::weak_ptr<SVXOrvaleRegistrationControllerListener> listener) {
    auto strong = listener.lock();
    if (!strong)
        return;
    std::lock_guard lock(m_listenersMutex);
    for (const auto& existing : m_listeners)
        if (existing.lock() == strong)
            return;
    m_listeners.push_back(std::move(listener));
}

void SVXOrvaleRegistrationController::removeListener(
    const SVXOrvaleRegistrationControllerListener* listener) {
    std::lock_guard lock(m_listenersMutex);
    std::erase_if(m_listeners, [listener](const auto& entry) {
        auto strong = entry.lock();
        return !strong || strong.get() == listener;
    });
}

std::vector<std::shared_ptr<SVXOrvaleRegistrationControllerListener>>
SVXOrvaleRegistrationController::listeners() const {
    std::vector<std::shared_ptr<SVXOrvaleRegistrationControllerListener>> out;
    std::lock_guard lock(m_listenersMutex);
    for (const auto& entry : m_listeners)
        if (auto strong = entry.lock())
            out.push_back(std::move(strong));
    return out;
}

void SVXOrvaleRegistrationController::notifyAllRegistrationsSucceeded(
    const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& registrations) {
    // A copy: a listener may add or remove listeners while it is told.
    for (const auto& listener : listeners())
        listener->registrationController(*this, registrations);
}
// --- end repair ---

}  // namespace svx
