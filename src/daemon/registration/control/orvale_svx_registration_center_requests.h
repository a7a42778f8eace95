// What the registration controller asks of the SVX registration center: the identity-server
// requests it starts for a record and the center's listener list it joins. The center lives in the
// library above this one, so the controller reaches it through this interface; the daemon hands
// in the one over the shared center, tests a fake. Main queue only.
#pragma once

#include <memory>
#include <string>

#include "daemon/registration/server/orvale_svx_registration_center_listener.h"
#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;

class SVXOrvaleSVXRegistrationCenterRequests {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;

    virtual ~SVXOrvaleSVXRegistrationCenterRequests() = default;

    // Each true when the request was queued.
    virtual bool authenticateRegistration(const Registration& registration) = 0;
    virtual bool sendRegistration(const Registration& registration) = 0;
    virtual bool sendDeregistration(const Registration& registration) = 0;
    virtual bool sendSignatureRecovery(const Registration& registration) = 0;
    // The validated e-mails of the account; the answer comes back to the listeners.
    virtual bool queryValidatedEmailsForRegistration(const Registration& registration,
                                                     bool allowPasswordPrompt) = 0;
    virtual void reportSpamWithMessages(const platform::Value::Array& messages, const std::string& selfURI,
                                        const Registration& registration) = 0;
    // Drops every queued or current request of the record.
    virtual void cancelActionsForRegistrationInfo(const Registration& registration) = 0;

    virtual void addListener(const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>& listener) = 0;
    virtual void removeListener(const SVXOrvaleSVXRegistrationCenterListener* listener) = 0;
};

}  // namespace svx
