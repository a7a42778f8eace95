// The registration controller: drives the device's registration records.
#pragma once

#include <cstdint>
#include <string_view>
// --- repair ---
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/registration/control/orvale_registration_controller_listener.h"
// --- end repair ---
#include "platform/device_support.h"

namespace svx {

class SVXOrvaleRegistrationController {
  public:
    SVXOrvaleRegistrationController() = default;
    SVXOrvaleRegistrationController(const SVXOrvaleRegistrationController&) = delete;
    SVXOrvaleRegistrationController& operator=(const SVXOrvaleRegistrationController&) = delete;

    static SVXOrvaleRegistrationController& sharedInstance();

    // Whether the device can register the registration service type with the registration type
    // (0 phone number, 1 Orvale ID); a refusal logs why.
    static bool systemSupportsService(std::string_view serviceType, std::int64_t type,
                                      platform::DeviceSupport& device = platform::DeviceSupport::shared());

    // The records the controller drives, in tracking order. None is tracked yet.
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> trackedRegistrations() const { return {}; }

    // --- repair ---
    // Listeners are held weakly; adding one twice keeps one entry.
    void addListener(std::weak_ptr<SVXOrvaleRegistrationControllerListener> listener);
    void removeListener(const SVXOrvaleRegistrationControllerListener* listener);
    // The listeners still alive, in the order they were added.
    std::vector<std::shared_ptr<SVXOrvaleRegistrationControllerListener>> listeners() const;
    // Tells every listener that the registrations of the list succeeded. Main queue.
    void notifyAllRegistrationsSucceeded(
        const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& registrations);

  private:
    mutable std::mutex m_listenersMutex;
    std::vector<std::weak_ptr<SVXOrvaleRegistrationControllerListener>> m_listeners;
    // --- end repair ---
};

}  // namespace svx
