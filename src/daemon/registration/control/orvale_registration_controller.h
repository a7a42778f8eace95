// The registration controller: drives the device's registration records.
#pragma once

// --- repair ---
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/registration/control/orvale_registration_controller_listener.h"
// --- end repair ---

namespace svx {

class SVXOrvaleRegistrationController {
  public:
    SVXOrvaleRegistrationController() = default;
    SVXOrvaleRegistrationController(const SVXOrvaleRegistrationController&) = delete;
    SVXOrvaleRegistrationController& operator=(const SVXOrvaleRegistrationController&) = delete;

    static SVXOrvaleRegistrationController& sharedInstance();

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
