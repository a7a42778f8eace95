#include "daemon/registration/server/orvale_svx_registration_center_requests_adapter.h"

#include "daemon/registration/server/orvale_svx_registration_center.h"

namespace svx {

SVXOrvaleSVXRegistrationCenterRequestsAdapter& SVXOrvaleSVXRegistrationCenterRequestsAdapter::shared() {
    static auto* const adapter = new SVXOrvaleSVXRegistrationCenterRequestsAdapter();
    return *adapter;
}

SVXOrvaleSVXRegistrationCenter& SVXOrvaleSVXRegistrationCenterRequestsAdapter::center() const {
    return m_center ? *m_center : SVXOrvaleSVXRegistrationCenter::sharedInstance();
}

bool SVXOrvaleSVXRegistrationCenterRequestsAdapter::authenticateRegistration(
    const Registration& registration) {
    return center().authenticateRegistration(registration);
}

bool SVXOrvaleSVXRegistrationCenterRequestsAdapter::sendRegistration(const Registration& registration) {
    return center().sendRegistration(registration);
}

bool SVXOrvaleSVXRegistrationCenterRequestsAdapter::sendDeregistration(const Registration& registration) {
    return center().sendDeregistration(registration);
}

bool SVXOrvaleSVXRegistrationCenterRequestsAdapter::sendSignatureRecovery(const Registration& registration) {
    return center().sendSignatureRecovery(registration);
}

bool SVXOrvaleSVXRegistrationCenterRequestsAdapter::queryValidatedEmailsForRegistration(
    const Registration& registration, bool allowPasswordPrompt) {
    return center().queryValidatedEmailsForRegistration(registration, allowPasswordPrompt, {});
}

void SVXOrvaleSVXRegistrationCenterRequestsAdapter::reportSpamWithMessages(
    const platform::Value::Array& messages, const std::string& selfURI, const Registration& registration) {
    center().reportSpamWithMessages(messages, selfURI, registration);
}

void SVXOrvaleSVXRegistrationCenterRequestsAdapter::cancelActionsForRegistrationInfo(
    const Registration& registration) {
    center().cancelActionsForRegistrationInfo(registration);
}

void SVXOrvaleSVXRegistrationCenterRequestsAdapter::addListener(
    const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>& listener) {
    center().addListener(listener);
}

void SVXOrvaleSVXRegistrationCenterRequestsAdapter::removeListener(
    const SVXOrvaleSVXRegistrationCenterListener* listener) {
    center().removeListener(listener);
}

}  // namespace svx
