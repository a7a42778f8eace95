#include "daemon/accounts/registration/account_registration_listener.h"

#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}

std::shared_ptr<SVXDAccountRegistrationOwner> SVXDAccountRegistrationListener::ownerFor(
    const Registration& registration, const char* operation) const {
    auto owner = m_owner.lock();
    if (!owner || !registration || owner->ownRegistration() != registration)
        return nullptr;
    if (!owner->ownerRegistrationActive()) {
        SVX_LOG_DEFAULT(kLogCategory, "Registration is not active on account %@, ignoring %s",
                        owner->registrationOwnerID(), operation);
        return nullptr;
    }
    return owner;
}

void SVXDAccountRegistrationListener::centerSucceededSVXAuthentication(SVXOrvaleSVXRegistrationCenter&,
                                                                       const Registration& registration) {
    if (auto owner = ownerFor(registration, "center:succeededSVXAuthentication:"))
        owner->updateRegistrationStatusWithError(-1, std::nullopt);
}

void SVXDAccountRegistrationListener::centerFailedSVXAuthentication(
    SVXOrvaleSVXRegistrationCenter&, const Registration& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>& info) {
    if (auto owner = ownerFor(registration, "center:failedSVXAuthentication:error:info:"))
        owner->updateRegistrationStatusWithError(error, info);
}

void SVXDAccountRegistrationListener::centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter&,
                                                                  const Registration& registration) {
    if (auto owner = ownerFor(registration, "center:succeededRegistration:"))
        owner->updateRegistrationStatusWithError(-1, std::nullopt);
}

void SVXDAccountRegistrationListener::centerFailedRegistration(
    SVXOrvaleSVXRegistrationCenter&, const Registration& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>& info) {
    auto owner = ownerFor(registration, "center:failedRegistration:error:info:");
    if (!owner)
        return;
    // A failed registration ends the account's attempt: it is published failed with the error.
    registration->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    owner->updateRegistrationStatusWithError(error, info);
}

void SVXDAccountRegistrationListener::centerSucceededCurrentEmailsRequest(
    SVXOrvaleSVXRegistrationCenter& center, const Registration& registration,
    const platform::Value::Array& emailInfo) {
    // The account's own answer checks whose record it is and its registration guard.
    if (auto owner = m_owner.lock())
        owner->ownerSucceededCurrentEmailsRequest(center, registration, emailInfo);
}

}  // namespace svx
