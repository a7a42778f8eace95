#include "daemon/registration/control/orvale_registration_controller.h"

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}  // namespace

SVXOrvaleRegistrationController& SVXOrvaleRegistrationController::sharedInstance() {
    static SVXOrvaleRegistrationController* instance = new SVXOrvaleRegistrationController();
    return *instance;
}

bool SVXOrvaleRegistrationController::systemSupportsService(std::string_view /*serviceType*/,
                                                            std::int64_t type,
                                                            platform::DeviceSupport& device) {
    switch (type) {
        case 0:
            if (!device.supportsSMSIdentification()) {
                SVX_LOG_DEFAULT(kLogCategory, "System does not support SMS identification");
                return false;
            }
            return true;
        case 1:
            if (!device.supportsOrvaleIDIdentification()) {
                SVX_LOG_DEFAULT(kLogCategory, "System does not support Orvale ID identification");
                return false;
            }
            return true;
        default:
            SVX_LOG_ERROR(kLogCategory, "We don't support this unknown registration type (%d)",
                          static_cast<int>(type));
            return false;
    }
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
