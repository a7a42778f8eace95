// The SVX registration center as the registration controller reaches it: forwards each request
// and the listener list to one center (by default the shared one, looked up at each call, so that
// making the adapter makes no center).
#pragma once

#include "daemon/registration/control/orvale_svx_registration_center_requests.h"

namespace svx {

class SVXOrvaleSVXRegistrationCenter;

class SVXOrvaleSVXRegistrationCenterRequestsAdapter : public SVXOrvaleSVXRegistrationCenterRequests {
  public:
    // None: the shared center.
    explicit SVXOrvaleSVXRegistrationCenterRequestsAdapter(SVXOrvaleSVXRegistrationCenter* center = nullptr)
        : m_center(center) {}

    // Over the shared center; never destroyed.
    static SVXOrvaleSVXRegistrationCenterRequestsAdapter& shared();

    bool authenticateRegistration(const Registration& registration) override;
    bool sendRegistration(const Registration& registration) override;
    bool sendDeregistration(const Registration& registration) override;
    bool sendSignatureRecovery(const Registration& registration) override;
    bool queryValidatedEmailsForRegistration(const Registration& registration,
                                             bool allowPasswordPrompt) override;
    void reportSpamWithMessages(const platform::Value::Array& messages, const std::string& selfURI,
                                const Registration& registration) override;
    void cancelActionsForRegistrationInfo(const Registration& registration) override;
    void addListener(const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>& listener) override;
    void removeListener(const SVXOrvaleSVXRegistrationCenterListener* listener) override;

  private:
    SVXOrvaleSVXRegistrationCenter& center() const;

    SVXOrvaleSVXRegistrationCenter* m_center;
};

}  // namespace svx
