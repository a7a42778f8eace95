// The account-profile registration center: authenticates account records with the profile server
// and runs their region and handle queries.
//
// This form keeps the center's listeners; its requests are not built yet, so it queues nothing and
// answers that nothing was queued, which its callers treat as a request that did not start.
// Main queue only.
#pragma once

#include <memory>
#include <vector>

#include "daemon/registration/control/orvale_id_registration_center_listener.h"
#include "daemon/registration/control/registration_listener_list.h"

namespace svx {

class SVXOrvaleIDRegistrationCenter {
  public:
    SVXOrvaleIDRegistrationCenter() = default;
    // The requests are virtual so that a test can stand in for the profile server.
    virtual ~SVXOrvaleIDRegistrationCenter() = default;
    SVXOrvaleIDRegistrationCenter(const SVXOrvaleIDRegistrationCenter&) = delete;
    SVXOrvaleIDRegistrationCenter& operator=(const SVXOrvaleIDRegistrationCenter&) = delete;

    static SVXOrvaleIDRegistrationCenter& sharedInstance();

    void addListener(const std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>& listener);
    void removeListener(const SVXOrvaleIDRegistrationCenterListener* listener);
    std::vector<std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>> listeners() const {
        return m_listeners.snapshot();
    }

    // Whether a profile-server authentication of the record was queued (with the stored token, or
    // asking for a new one when forced).
    virtual bool authenticateRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                          bool forceNewToken = false);
    // Whether the initial region query of the record was queued.
    virtual bool queryInitialInvitationContextForRegistration(
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Drops the record's queued requests; reports nothing.
    virtual void cancelActionsForRegistrationInfo(const std::shared_ptr<SVXOrvaleRegistration>& registration);

  protected:
    // For the requests to come: every listener, over a snapshot, exceptions logged.
    template <class Call>
    void notifyListeners(std::string_view operation, Call&& call) {
        m_listeners.notify(operation, std::forward<Call>(call));
    }

  private:
    SVXRegistrationListenerList<SVXOrvaleIDRegistrationCenterListener> m_listeners;
};

}  // namespace svx
