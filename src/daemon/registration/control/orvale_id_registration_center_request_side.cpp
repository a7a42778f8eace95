// The request side that the replies re-enter, in its least form: no profile request is built
// yet, so a re-sent handle request and a token or password request only say so, no queue holds
// anything to send and no record is being authenticated.

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}  // namespace

bool SVXOrvaleIDRegistrationCenter::validateEmail(const std::string& emailAddress,
                                                  const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "No email validation request to send for: %@, %@", emailAddress,
                    registration);
    return false;
}

bool SVXOrvaleIDRegistrationCenter::linkHandle(const std::string& handle, const std::optional<std::string>&,
                                               const Registration& registration) {
    // The vetting token is never logged.
    SVX_LOG_DEFAULT(kLogCategory, "No confirmation to send for: %@, %@", handle, registration);
    return false;
}

void SVXOrvaleIDRegistrationCenter::renewTokenForRegistrationInfo(const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "No token request to make for: %@", registration);
}

void SVXOrvaleIDRegistrationCenter::fetchPasswordForRegistrationInfo(const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "No password request to make for: %@", registration);
}

void SVXOrvaleIDRegistrationCenter::serviceQueueForKey(std::string_view) {}

void SVXOrvaleIDRegistrationCenter::removeRegistrationFromAuthenticationQueue(const Registration&) {}

}  // namespace svx
