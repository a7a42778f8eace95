#include "daemon/registration/control/orvale_id_registration_center.h"

#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}  // namespace

SVXOrvaleIDRegistrationCenter& SVXOrvaleIDRegistrationCenter::sharedInstance() {
    static SVXOrvaleIDRegistrationCenter* const instance = new SVXOrvaleIDRegistrationCenter();
    return *instance;
}

void SVXOrvaleIDRegistrationCenter::addListener(
    const std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>& listener) {
    m_listeners.add(listener);
}

void SVXOrvaleIDRegistrationCenter::removeListener(const SVXOrvaleIDRegistrationCenterListener* listener) {
    m_listeners.remove(listener);
}

bool SVXOrvaleIDRegistrationCenter::authenticateRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration, bool forceNewToken) {
    SVX_LOG_DEFAULT(kLogCategory, "No profile authentication to queue for: %@ (new token: %@)",
                    registration ? registration->guid() : std::string("(null)"),
                    forceNewToken ? "YES" : "NO");
    return false;
}

bool SVXOrvaleIDRegistrationCenter::queryInitialInvitationContextForRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "No initial region query to queue for: %@",
                    registration ? registration->guid() : std::string("(null)"));
    return false;
}

void SVXOrvaleIDRegistrationCenter::cancelActionsForRegistrationInfo(
    const std::shared_ptr<SVXOrvaleRegistration>&) {
    // Nothing is ever queued yet.
}

}  // namespace svx
