// The SMS registration center: proves the device's phone number for phone-number registration
// records, through the telephony service.
//
// This form keeps the center's records and listeners; the identification itself needs telephony,
// which a device without SMS identification (every Linux host) lacks: there a record handed in
// fails at once with "not supported", so that no caller waits for an SMS that never goes out.
// Main queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/registration/control/orvale_sms_registration_center_listener.h"
#include "daemon/registration/control/registration_listener_list.h"

namespace svx {

namespace platform {
class DeviceSupport;
class Preferences;
class PushHandler;
}  // namespace platform

class SVXOrvaleSMSRegistrationCenter {
  public:
    // Each none: the process's own, looked up at every call.
    struct Collaborators {
        platform::DeviceSupport* deviceSupport = nullptr;
        platform::Preferences* preferences = nullptr;
        platform::PushHandler* pushHandler = nullptr;
    };

    explicit SVXOrvaleSMSRegistrationCenter(Collaborators collaborators);
    // The requests are virtual so that a test can stand in for the telephony side.
    virtual ~SVXOrvaleSMSRegistrationCenter() = default;
    SVXOrvaleSMSRegistrationCenter(const SVXOrvaleSMSRegistrationCenter&) = delete;
    SVXOrvaleSMSRegistrationCenter& operator=(const SVXOrvaleSMSRegistrationCenter&) = delete;

    static SVXOrvaleSMSRegistrationCenter& sharedInstance();

    void addListener(const std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener>& listener);
    void removeListener(const SVXOrvaleSMSRegistrationCenterListener* listener);
    std::vector<std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener>> listeners() const {
        return m_listeners.snapshot();
    }

    // Starts the SMS identification of a phone-number record: waits it (once, by identity) with the
    // current push token, and tries to send. None does nothing.
    virtual void sendRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // A waiting record is withdrawn and reported failed with error 0.
    virtual void cancelActionsForRegistrationInfo(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Back to no SMS sent: kept as "TotalSMSAttempts" in the conference preferences.
    void resetSMSCounter();

    // The records waiting for identification, in order.
    const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& waitingRegistrations() const {
        return m_registrations;
    }
    std::uint32_t numberOfSMSSent() const { return m_numberOfSMSSent; }

  private:
    platform::DeviceSupport& deviceSupport() const;
    platform::Preferences& preferences() const;
    void failRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration,
                          SVXRegistrationError error);

    Collaborators m_collaborators;
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> m_registrations;
    SVXRegistrationListenerList<SVXOrvaleSMSRegistrationCenterListener> m_listeners;
    std::uint32_t m_numberOfSMSSent = 0;
};

}  // namespace svx
