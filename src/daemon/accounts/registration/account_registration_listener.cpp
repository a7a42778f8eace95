#include "daemon/accounts/registration/account_registration_listener.h"

#include "daemon/accounts/registration/account_registration_status.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}

void SVXDAccountRegistrationListener::updateRegistrationStatus(
    SVXDAccountRegistrationOwner& owner, std::int64_t error,
    const std::optional<platform::Value::Dict>& info) {
    const auto record = owner.ownRegistration();
    if (!record)
        return;
    const SVXDRegistrationStatus status = record->registrationStatus();
    const auto accountStatus = SVXDAccountStatusForRegistrationStatus(status);
    if (!accountStatus)
        return;
    SVXDLogAccountStatusChange(owner.registrationOwnerID(), status);
    // A later success clears the error clients were shown.
    owner.publishRegistrationStatus(*accountStatus, status == kSVXDRegistrationStatusFailed ? error : -1,
                                    info.value_or(platform::Value::Dict{}));
    keepRecordPlaces(owner, record);
}

void SVXDAccountRegistrationListener::keepRecordPlaces(SVXDAccountRegistrationOwner& owner,
                                                       const Registration& record) {
    const SVXDRegistrationStatus status = record->registrationStatus();
    if (!SVXDAccountStatusForRegistrationStatus(status))
        return;
    // Only a registered record beats and is tracked; only an authenticated one waits in the
    // authenticated list.
    const bool registered = status == kSVXDRegistrationStatusRegistered;
    if (SVXOrvaleHeartbeatCenter* heartbeat = owner.statusHeartbeatCenter()) {
        if (registered)
            heartbeat->addRegistrationInfo(record);
        else
            heartbeat->removeRegistrationInfo(record);
    }
    if (SVXOrvaleRegistrationController* controller = owner.statusRegistrationController()) {
        if (status == kSVXDRegistrationStatusFailed)
            controller->cancelActionsForRegistrationInfo(record);
        if (registered)
            controller->startTrackingRegistration(record);
        else
            controller->stopTrackingRegistration(record);
        if (status == kSVXDRegistrationStatusAuthenticated)
            controller->addAuthenticatedRegistration(record);
        else
            controller->removeAuthenticatedRegistration(record);
    }
    owner.registrationAccountsChanged();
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
        updateRegistrationStatus(*owner, -1, std::nullopt);
}

void SVXDAccountRegistrationListener::centerFailedSVXAuthentication(
    SVXOrvaleSVXRegistrationCenter&, const Registration& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>& info) {
    if (auto owner = ownerFor(registration, "center:failedSVXAuthentication:error:info:"))
        updateRegistrationStatus(*owner, error, info);
}

void SVXDAccountRegistrationListener::centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter&,
                                                                  const Registration& registration) {
    if (auto owner = ownerFor(registration, "center:succeededRegistration:"))
        updateRegistrationStatus(*owner, -1, std::nullopt);
}

void SVXDAccountRegistrationListener::centerFailedRegistration(
    SVXOrvaleSVXRegistrationCenter&, const Registration& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>& info) {
    auto owner = ownerFor(registration, "center:failedRegistration:error:info:");
    if (!owner)
        return;
    // A failed registration ends the account's attempt: it is published failed with the error.
    registration->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    updateRegistrationStatus(*owner, error, info);
}

void SVXDAccountRegistrationListener::centerSucceededCurrentEmailsRequest(
    SVXOrvaleSVXRegistrationCenter& center, const Registration& registration,
    const platform::Value::Array& emailInfo) {
    // The account's own answer checks whose record it is and its registration guard.
    if (auto owner = m_owner.lock())
        owner->ownerSucceededCurrentEmailsRequest(center, registration, emailInfo);
}

}  // namespace svx
