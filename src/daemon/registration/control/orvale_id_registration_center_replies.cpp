// The profile center's reply side: what each request's reply does to its record and whom it tells.
//
// This form only closes what the request side opens: a successful login notes its token (which
// sends the waiting requests), and an authentication's outcome takes the record out of the
// authenticating set and tells the listeners. The other replies are not read yet.
#include "daemon/registration/control/orvale_id_registration_center.h"

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/profile_authentication_message.h"

namespace svx {

void SVXOrvaleIDRegistrationCenter::processAuthenticationMessage(
    const std::shared_ptr<SVXProfileAuthenticationMessage>& message, const Registration& registration,
    const std::optional<platform::Error>& error, std::int32_t resultCode,
    const std::optional<platform::Value::Dict>& /*resultDictionary*/) {
    if (!message || !registration)
        return;
    if (!error && resultCode == 0 && message->responseAuthorizationToken()) {
        noteSuccessfulToken(message->responseAuthorizationToken(), message->responseProfileID(),
                            message->responseSelfHandle(), registration, false);
        return;
    }
    notifyAuthenticationFailure(registration, resultCode, kSVXRegistrationErrorLoginFailed, error,
                                message->responseAlertInfo());
}

void SVXOrvaleIDRegistrationCenter::processValidateHandleRequestMessage(
    const std::shared_ptr<SVXProfileValidateHandleMessage>&, const Registration&,
    const std::optional<platform::Error>&, std::int32_t, const std::optional<platform::Value::Dict>&) {}

void SVXOrvaleIDRegistrationCenter::processUnlinkHandleMessage(
    const std::shared_ptr<SVXProfileUnlinkHandleMessage>&, const Registration&,
    const std::optional<platform::Error>&, std::int32_t, const std::optional<platform::Value::Dict>&) {}

void SVXOrvaleIDRegistrationCenter::processLinkHandleMessage(
    const std::shared_ptr<SVXProfileLinkHandleMessage>&, const Registration&,
    const std::optional<platform::Error>&, std::int32_t, const std::optional<platform::Value::Dict>&) {}

void SVXOrvaleIDRegistrationCenter::processDefaultInvitationContextMessage(
    const std::shared_ptr<SVXProfileGetDefaultInvitationContext>&, const Registration&,
    const std::optional<platform::Error>&, std::int32_t, const std::optional<platform::Value::Dict>&) {}

void SVXOrvaleIDRegistrationCenter::processRegionValidationMessage(
    const std::shared_ptr<SVXProfileValidateInvitationContext>&, const Registration&,
    const std::optional<platform::Error>&, std::int32_t, const std::optional<platform::Value::Dict>&) {}

void SVXOrvaleIDRegistrationCenter::notifyAuthenticationSuccess(const Registration& registration) {
    if (!registration)
        return;
    if (!registration->isDisabled())
        removeAuthenticatingRegistration(registration);
    notifyListeners("center:succeededAuthentication:", [&](SVXOrvaleIDRegistrationCenterListener& listener) {
        listener.centerSucceededAuthentication(*this, registration);
    });
}

void SVXOrvaleIDRegistrationCenter::notifyAuthenticationFailure(
    const Registration& registration, std::int64_t /*responseCode*/, SVXRegistrationError registrationError,
    const std::optional<platform::Error>& /*error*/, const std::optional<platform::Value::Dict>& info) {
    if (!registration)
        return;
    if (!registration->isDisabled())
        removeAuthenticatingRegistration(registration);
    notifyListeners("center:failedAuthentication:error:info:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerFailedAuthentication(*this, registration, registrationError, info);
                    });
}

void SVXOrvaleIDRegistrationCenter::notifyRegistrationRequired(const Registration& registration) {
    notifyListeners("center:noteRegistrationRequired:", [&](SVXOrvaleIDRegistrationCenterListener& listener) {
        listener.centerNoteRegistrationRequired(*this, registration);
    });
}

}  // namespace svx
