// The registration flow: which step a record needs next, and how the answers of the SMS, profile
// and SVX centers lead on to the next step until the record is registered or has failed.
//
// Everything lives on the record; the controller keeps no flow state. Everything runs on the main
// queue, and a center may answer from within the request that started it, so each step reads the
// record afresh after calling out.
#include <memory>
#include <optional>
#include <string>

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";

// SVX authentication and profile login failures share the record's one counter; each limit
// resets it.
constexpr std::int64_t kSVXAuthenticationRetryLimit = 3;
constexpr std::int64_t kProfileLoginRetryLimit = 3;  // retried while the count is at most this

// How long after becoming authenticated the listeners hear of it, so that a registration that
// follows at once is announced instead.
constexpr double kAuthenticatedUpdateDelay = 1.0;

using Registration = std::shared_ptr<SVXOrvaleRegistration>;

bool isEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

bool isAccount(const SVXOrvaleRegistration& registration) {
    return registration.registrationType() == kSVXOrvaleRegistrationTypeVqdID;
}

bool isPhoneNumber(const SVXOrvaleRegistration& registration) {
    return registration.registrationType() == kSVXOrvaleRegistrationTypePhoneNumber;
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}
}  // namespace

bool SVXSendAuthenticationOrRegistrationIfReady(const Registration& registration) {
    return SVXOrvaleRegistrationController::sharedInstance().sendAuthenticationOrRegistrationIfReady(
        registration);
}

// --- requests ---

bool SVXOrvaleRegistrationController::registerInfo(const Registration& registration) {
    if (!registration)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "Registration request: %@  (Environment: %@)", registration,
                    device().deviceInformationString());
    if (!registrationSupportedForRegistration(registration)) {
        SVX_LOG_DEFAULT(kLogCategory, "Cannot register, unsupported");
        notifyRegistrationFailure(registration, kSVXRegistrationErrorNotSupported, std::nullopt);
        return false;
    }
    if (!registration->hasPushToken()) {
        // A push token never reaches a log line; here there is none to show.
        SVX_LOG_DEFAULT(kLogCategory, "Cannot register, invalid push token: %@", std::string("absent"));
        notifyRegistrationFailure(registration, kSVXRegistrationErrorNoPushToken, std::nullopt);
        return false;
    }
    if (!systemSupportsRegistrationInfo(*registration, device())) {
        SVX_LOG_DEFAULT(kLogCategory, "Unsupported registration on this system: %@", registration);
        notifyRegistrationFailure(registration, kSVXRegistrationErrorNotSupported, std::nullopt);
        return false;
    }
    registration->setRunningSimpleAuthentication(false);
    bool started = false;  // an identification or profile authentication was asked for
    bool sent = false;     // an SVX step was asked for

    if (isPhoneNumber(*registration)) {
        SVX_LOG_DEFAULT(kLogCategory, "Request to register sms identified info: %@", registration);
        if (!registration->authenticationToken() && registration->migrationContext()) {
            SVX_LOG_DEFAULT(kLogCategory, "We can try to migrate this guy: %@", registration);
            if (const platform::Value::Dict* context = registration->migrationContext()->asDict())
                if (const auto entry = context->find("signature"); entry != context->end())
                    if (const platform::Value::Data* signature = entry->second.asData())
                        registration->setAuthenticationToken(platform::VroStringFromBaseData(*signature));
        }
        const bool hasToken = registration->authenticationToken().has_value();
        if (isEmpty(registration->mainID()) || (!hasToken && !registration->authenticationCert())) {
            registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthenticationResponse);
            if (m_collaborators.smsCenter)
                m_collaborators.smsCenter->sendRegistration(registration);
            started = true;
        } else if (hasToken && registration->registrationStatus() < kSVXDRegistrationStatusAuthenticated) {
            registration->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
        }
    } else if (isAccount(*registration)) {
        SVX_LOG_DEFAULT(kLogCategory, "Request to register orvale ID based info: %@", registration);
        const bool hasToken = registration->authenticationToken().has_value();
        const bool hasCert = registration->authenticationCert().has_value();
        if (isEmpty(registration->profileID()) || (!hasToken && !hasCert)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Sending authentication for registration for new auth token and auth cert: %@",
                            registration);
            if (m_collaborators.idCenter)
                (void)m_collaborators.idCenter->authenticateRegistration(registration);
            started = true;
        } else if (hasToken && !hasCert) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Sending SVX authentication for registration with existing auth token: %@",
                            registration);
            sent = sendSVXAuthenticationForRegistration(registration);
        } else if (hasToken) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Sending SVX authentication for registration with existing auth token/cert: %@",
                            registration);
            if (sendSVXAuthenticationOrRegistrationIfNeeded(registration)) {
                sent = true;
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Ensuring validation checks for: %@", registration);
                (void)ensureProfileQueriesAreReadyForRegistratration(registration);
            }
        }
        // A certificate without a token: the readiness decision below registers it.
    } else {
        SVX_LOG_ERROR(kLogCategory, "Attempting to register unknown registration type (%d): %@",
                      registration->registrationType(), registration);
        notifyRegistrationFailure(registration, kSVXRegistrationErrorNotSupported, std::nullopt);
        return false;
    }

    const bool hasToken = registration->authenticationToken().has_value();
    const bool hasCert = registration->authenticationCert().has_value();
    // An authenticated account record that lost its region data takes it from another tracked
    // account record; every donor overwrites the one before.
    if (isAccount(*registration) && hasCert &&
        (isEmpty(registration->regionID()) || isEmpty(registration->regionBasePhoneNumber()))) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "This registration is missing region information, despite being already "
                        "authenticated, let's fix that: %@",
                        registration);
        if (m_tracked) {
            const RegistrationList tracked = *m_tracked;
            for (const auto& other : tracked) {
                if (other == registration || !isAccount(*other) || !other->regionID() ||
                    !other->regionBasePhoneNumber())
                    continue;
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "  => We found a good one we can pull from, let's fix ourselves using that: %@", other);
                registration->setRegionID(other->regionID());
                registration->setRegionBasePhoneNumber(other->regionBasePhoneNumber());
                (void)registration->saveToVelkor();
            }
        }
    }

    bool result = true;
    if (started || sent || (!hasToken && !hasCert)) {
        if (!started && !hasToken && !hasCert)
            SVX_LOG_DEFAULT(kLogCategory,
                            "...we didn't authenticate, and we can't svx authentcate or register. not good!");
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "...trying to SVX Auth or Register: %@", registration);
        result = sendAuthenticationOrRegistrationIfReady(registration);
    }
    if (result) {
        notifyRegistrationStarting(registration);
        startTrackingActiveRegistration(registration);
    }
    return result;
}

bool SVXOrvaleRegistrationController::unregisterInfo(const Registration& registration) {
    if (!registration)
        return false;
    // Linux has no system account store, so records never authenticate through it.
    SVX_LOG_DEFAULT(kLogCategory, "Request to unregister: %@  (Environment: %@  Use Accounts: %@)",
                    registration, registration->environment(), yesNo(false));
    SVX_LOG_DEFAULT(kLogCategory, "Removing registration info from velkor");
    (void)registration->removeFromVelkor();
    registration->setRegistrationStatus(kSVXDRegistrationStatusUnregistered);
    registration->setRunningSimpleAuthentication(false);
    if (!registration->authenticationCert() || !registration->hasRegistrationCert()) {
        SVX_LOG_DEFAULT(kLogCategory, "Cannot deregister, invalid cert: %@", registration);
        return false;
    }
    registration->setRegistrationCert(std::nullopt);
    stopTrackingActiveRegistration(registration);
    if (m_collaborators.svxCenter)
        (void)m_collaborators.svxCenter->sendDeregistration(registration);
    notifyDeregistrationStarting(registration);
    return true;
}

void SVXOrvaleRegistrationController::cancelActionsForRegistrationInfo(const Registration& registration) {
    if (!registration)
        return;
    if (m_collaborators.svxCenter)
        m_collaborators.svxCenter->cancelActionsForRegistrationInfo(registration);
    if (m_collaborators.idCenter)
        m_collaborators.idCenter->cancelActionsForRegistrationInfo(registration);
    if (m_collaborators.smsCenter)
        m_collaborators.smsCenter->cancelActionsForRegistrationInfo(registration);
    registration->setRunningSimpleAuthentication(false);
}

void SVXOrvaleRegistrationController::sendSignatureRecovery(const Registration& registration) {
    if (m_collaborators.svxCenter)
        (void)m_collaborators.svxCenter->sendSignatureRecovery(registration);
}

void SVXOrvaleRegistrationController::reportSpamWithMessages(const platform::Value::Array& messages,
                                                             const std::string& uri,
                                                             const Registration& registration) {
    if (m_collaborators.svxCenter)
        m_collaborators.svxCenter->reportSpamWithMessages(messages, uri, registration);
}

// --- steps ---

bool SVXOrvaleRegistrationController::sendAuthenticationOrRegistrationIfReady(
    const Registration& registration) {
    if (!registration)
        return false;
    if (!registration->mainID()) {
        SVX_LOG_DEFAULT(kLogCategory, "Missing MainID, Not sending SVX Authentication/Register for: %@",
                        registration);
        return false;
    }
    if (isAccount(*registration)) {
        if (isEmpty(registration->profileID())) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Missing ProfileID, Not sending SVX Authentication/Register for: %@",
                            registration);
            return false;
        }
        if (isEmpty(registration->regionID())) {
            SVX_LOG_DEFAULT(kLogCategory, "Missing regionID, Not sending SVX Authentication/Register for: %@",
                            registration);
            return false;
        }
        if (isEmpty(registration->regionBasePhoneNumber())) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Missing regionBasePhoneNumber, Not sending SVX Authentication/Register for: %@",
                            registration);
            return false;
        }
    }
    const bool hasCert = registration->authenticationCert().has_value();
    if (!hasCert && registration->authenticationToken()) {
        SVX_LOG_DEFAULT(kLogCategory, "Sending SVX Authentication for: %@", registration);
        return m_collaborators.svxCenter && m_collaborators.svxCenter->authenticateRegistration(registration);
    }
    if (hasCert) {
        SVX_LOG_DEFAULT(kLogCategory, "Sending SVX Registration for: %@", registration);
        return m_collaborators.svxCenter && m_collaborators.svxCenter->sendRegistration(registration);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Not sending SVX Registration or Authentication for: %@", registration);
    return false;
}

bool SVXOrvaleRegistrationController::sendSVXAuthenticationOrRegistrationIfNeeded(
    const Registration& registration) {
    if (!registration)
        return false;
    bool ready = true;
    if (!isPhoneNumber(*registration)) {
        if (!registration->vettedEmails()) {
            SVX_LOG_DEFAULT(kLogCategory, "We still have no vetted email response for: %@   waiting....",
                            registration);
            ready = false;
        }
        if (!registration->regionID()) {
            SVX_LOG_DEFAULT(kLogCategory, "We still have no default profile response for: %@   waiting....",
                            registration);
            ready = false;
        }
    }
    if (!ready)
        return false;
    if (registration->registrationStatus() < kSVXDRegistrationStatusAuthenticated) {
        registration->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
        platform::Queue::main().asyncAfter(
            kAuthenticatedUpdateDelay, [this, alive = std::weak_ptr<char>(m_lifetime), registration] {
                if (alive.lock() &&
                    registration->registrationStatus() <= kSVXDRegistrationStatusAuthenticated)
                    notifyRegistrationUpdated(registration);
            });
    }
    if (isPhoneNumber(*registration) && registration->runningSimpleAuthentication()) {
        SVX_LOG_DEFAULT(kLogCategory, "This was just a simple auth, we're done here");
        return true;
    }
    SVX_LOG_DEFAULT(kLogCategory, "We already have a region ID, skipping query");
    if (!registration->authenticationToken()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We were told that we're done authentication here, but we have no token... not doing "
                        "anything");
        return false;
    }
    return sendAuthenticationOrRegistrationIfReady(registration);
}

bool SVXOrvaleRegistrationController::ensureProfileQueriesAreReadyForRegistratration(
    const Registration& registration) {
    if (!registration || !isAccount(*registration))
        return false;
    bool asked = false;
    if (!registration->vettedEmails()) {
        if (registration->authenticationCert()) {
            SVX_LOG_DEFAULT(kLogCategory, " * Empty vetted emails, sending off handles gathering");
            if (m_collaborators.svxCenter)
                (void)m_collaborators.svxCenter->queryValidatedEmailsForRegistration(registration, true);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, " **** missing auth cert, can't send vetted email request");
            (void)sendSVXAuthenticationForRegistration(registration);
        }
        asked = true;
    }
    if (isEmpty(registration->regionID())) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty region ID, querying initial region");
        if (m_collaborators.idCenter)
            (void)m_collaborators.idCenter->queryInitialInvitationContextForRegistration(registration);
        asked = true;
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Non empty region ID: %@", registration->regionID());
    }
    return asked;
}

bool SVXOrvaleRegistrationController::sendSVXAuthenticationForRegistration(const Registration& registration) {
    if (!registration)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "Registration Controller - sending SVX authentication: %@", registration);
    return m_collaborators.svxCenter && m_collaborators.svxCenter->authenticateRegistration(registration);
}

// --- listening ---

void SVXOrvaleRegistrationController::listenToCenters() {
    // Aliases of the lifetime token: the centers' weak entries lapse when the controller goes.
    if (m_collaborators.idCenter)
        m_collaborators.idCenter->addListener(std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>(
            m_lifetime, static_cast<SVXOrvaleIDRegistrationCenterListener*>(this)));
    if (m_collaborators.svxCenter)
        m_collaborators.svxCenter->addListener(std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>(
            m_lifetime, static_cast<SVXOrvaleSVXRegistrationCenterListener*>(this)));
    if (m_collaborators.smsCenter)
        m_collaborators.smsCenter->addListener(std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener>(
            m_lifetime, static_cast<SVXOrvaleSMSRegistrationCenterListener*>(this)));
}

void SVXOrvaleRegistrationController::stopListeningToCenters() {
    if (m_collaborators.idCenter)
        m_collaborators.idCenter->removeListener(static_cast<SVXOrvaleIDRegistrationCenterListener*>(this));
    if (m_collaborators.svxCenter)
        m_collaborators.svxCenter->removeListener(static_cast<SVXOrvaleSVXRegistrationCenterListener*>(this));
    if (m_collaborators.smsCenter)
        m_collaborators.smsCenter->removeListener(static_cast<SVXOrvaleSMSRegistrationCenterListener*>(this));
}

// --- the SMS center ---

void SVXOrvaleRegistrationController::centerSucceededIdentification(SVXOrvaleSMSRegistrationCenter&,
                                                                    const Registration& registration,
                                                                    const std::string& phoneNumber,
                                                                    const std::string& /*token*/) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)",
                    "center:succeededIdentification:phoneNumber:token:", phoneNumber);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded identification, registration is disabled: %@",
                        registration);
        return;
    }
    (void)sendAuthenticationOrRegistrationIfReady(registration);
}

void SVXOrvaleRegistrationController::centerFailedIdentification(SVXOrvaleSMSRegistrationCenter&,
                                                                 const Registration& registration,
                                                                 SVXRegistrationError error) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:failedIdentification:error:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring failed identification, registration is disabled: %@",
                        registration);
        return;
    }
    notifyRegistrationFailure(registration, error, std::nullopt);
}

void SVXOrvaleRegistrationController::centerNeedsNewIdentification(SVXOrvaleSMSRegistrationCenter&) {
    SVX_LOG_DEFAULT(kLogCategory, "SMS agent requested new identification");
    notifyNeedsNewRegistration();
}

// --- the profile center ---

void SVXOrvaleRegistrationController::centerNoteRegistrationRequired(SVXOrvaleIDRegistrationCenter&,
                                                                     const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:noteRegistrationRequired:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring registration required, registration is disabled: %@",
                        registration);
        return;
    }
    (void)sendAuthenticationOrRegistrationIfReady(registration);
}

void SVXOrvaleRegistrationController::centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter&,
                                                                    const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Registration Controller - succeeded authentication: %@", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded authentication, registration is disabled: %@",
                        registration);
        return;
    }
    (void)sendSVXAuthenticationForRegistration(registration);
}

void SVXOrvaleRegistrationController::centerSucceededLinkHandlesConfirmation(
    SVXOrvaleIDRegistrationCenter&, const Registration& registration, const std::string& emailAddress) {
    SVX_LOG_DEFAULT(kLogCategory, "succeeded email confirmation: %@", emailAddress);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded email confirmation, registration is disabled: %@",
                        registration);
        return;
    }
    (void)sendAuthenticationOrRegistrationIfReady(registration);
}

void SVXOrvaleRegistrationController::centerSucceededInitialRegionQuery(SVXOrvaleIDRegistrationCenter&,
                                                                        const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:succeededInitialRegionQuery:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded initial region query, registration is disabled: %@",
                        registration);
        return;
    }
    // A query that found no region still counts as answered; so does an empty region kept from
    // before.
    if (isEmpty(registration->regionID()))
        registration->setRegionID(std::string("?"));
    if (registration->registrationStatus() < kSVXDRegistrationStatusRegistered)
        (void)sendSVXAuthenticationOrRegistrationIfNeeded(registration);
}

void SVXOrvaleRegistrationController::centerSucceededRegionValidation(
    SVXOrvaleIDRegistrationCenter&, const Registration& registration,
    const std::optional<std::string>& regionID, const std::optional<std::string>& phoneNumber,
    const std::optional<platform::Value::Dict>& extraContext, bool verified) {
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Succeeded region validation: %@  region ID: %@  phone number: %@  context: %@  verified: %@",
        registration, regionID, phoneNumber,
        extraContext ? platform::Value(*extraContext) : platform::Value(), yesNo(verified));
}

void SVXOrvaleRegistrationController::centerFailedAuthentication(
    SVXOrvaleIDRegistrationCenter&, const Registration& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>& info) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:failedAuthentication:error:info:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring failed authentication, registration is disabled: %@",
                        registration);
        return;
    }
    if (!systemMonitor().isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "System not setup, ignoring auth failure and not proceeding");
        return;
    }
    if (error == kSVXRegistrationErrorLoginFailed && isAccount(*registration) &&
        !registration->runningSimpleAuthentication()) {
        if (registration->retries() > kProfileLoginRetryLimit) {
            registration->setRetries(0);
        } else {
            registration->setRetries(registration->retries() + 1);
            registration->setRegistrationCert(std::nullopt);
            registration->setUris(std::nullopt);
            registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthentication);
            if (m_collaborators.idCenter)
                (void)m_collaborators.idCenter->authenticateRegistration(registration, true);
            return;
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Authentication failed. Notifying, and unregistering %@", registration);
    notifyRegistrationFailure(registration, error, info);
    const SVXDRegistrationStatus status = registration->registrationStatus();
    if (status == kSVXDRegistrationStatusHTTPRegistering || status == kSVXDRegistrationStatusRegistered)
        (void)unregisterInfo(registration);
}

// --- the SVX center ---

void SVXOrvaleRegistrationController::centerSucceededSVXAuthentication(SVXOrvaleSVXRegistrationCenter&,
                                                                       const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:succeededSVXAuthentication:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded SVX authentication, registration is disabled: %@",
                        registration);
        return;
    }
    (void)ensureProfileQueriesAreReadyForRegistratration(registration);
    (void)sendSVXAuthenticationOrRegistrationIfNeeded(registration);
    // Also after a simple authentication; the center replaces a copy already queued.
    if (isPhoneNumber(*registration) && m_collaborators.svxCenter)
        (void)m_collaborators.svxCenter->sendRegistration(registration);
}

void SVXOrvaleRegistrationController::centerFailedSVXAuthentication(
    SVXOrvaleSVXRegistrationCenter&, const Registration& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>&) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:failedSVXAuthentication:error:info:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring failed SVX authentication, registration is disabled: %@",
                        registration);
        return;
    }
    bool handled = false;
    const auto reauthenticateWithNewToken = [&] {
        registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthentication);
        if (m_collaborators.idCenter)
            (void)m_collaborators.idCenter->authenticateRegistration(registration, true);
    };
    if (error == kSVXRegistrationErrorNewSignatureRequired || error == kSVXRegistrationErrorBadSignature) {
        if (isPhoneNumber(*registration)) {
            if (m_collaborators.smsCenter)
                m_collaborators.smsCenter->sendRegistration(registration);
            handled = true;
        } else if (isAccount(*registration)) {
            SVX_LOG_DEFAULT(kLogCategory, "Failed, retry %d", registration->retries());
            if (registration->retries() >= kSVXAuthenticationRetryLimit) {
                registration->setRetries(0);
            } else {
                registration->setRetries(registration->retries() + 1);
                const auto confirmed = registration->confirmedEmails();
                registration->setUris(std::nullopt);
                if (error == kSVXRegistrationErrorNewSignatureRequired && confirmed)
                    for (const auto& email : *confirmed) {
                        registration->addCandidateEmail(email);
                        SVX_LOG_DEFAULT(kLogCategory, " => Added confirmed emails: %@", email);
                    }
                if (!registration->authenticationToken()) {
                    reauthenticateWithNewToken();
                    handled = true;
                } else if (registration->registrationStatus() >= kSVXDRegistrationStatusAuthenticated) {
                    (void)sendAuthenticationOrRegistrationIfReady(registration);
                    handled = true;
                }
            }
        }
    } else if (error == kSVXRegistrationErrorLoginFailed) {
        SVX_LOG_DEFAULT(kLogCategory, "SVX Authentication failed - Login failed");
        if (isPhoneNumber(*registration)) {
            SVX_LOG_DEFAULT(kLogCategory, "  This was an SMS reg");
            if (m_collaborators.smsCenter)
                m_collaborators.smsCenter->sendRegistration(registration);
            handled = true;
        } else if (isAccount(*registration)) {
            SVX_LOG_DEFAULT(kLogCategory, "This was an orvale ID reg");
            if (registration->retries() >= kSVXAuthenticationRetryLimit) {
                SVX_LOG_DEFAULT(kLogCategory, "Too many retries, failing");
                registration->setRetries(0);
            } else {
                registration->setAuthenticationToken(std::nullopt);
                // The password manager must forget the token too, or it would come back.
                SVXRemoveAuthTokenForRegistration(registration.get());
                registration->setRetries(registration->retries() + 1);
                SVX_LOG_DEFAULT(kLogCategory, "Let's re-auth, retry %d", registration->retries());
                reauthenticateWithNewToken();
                handled = true;
            }
        }
    }
    if (!handled)
        notifyRegistrationFailure(registration, error, std::nullopt);
}

void SVXOrvaleRegistrationController::centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter&,
                                                                  const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:succeededRegistration:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded registration, registration is disabled: %@",
                        registration);
        return;
    }
    if (isAccount(*registration) &&
        (!registration->vettedEmails() ||
         (registration->shouldRegisterUsingVqdHandle() && isEmpty(registration->vqdHandle())))) {
        SVX_LOG_DEFAULT(kLogCategory, "** Empty vetted emails, we should make sure to query them");
        if (m_collaborators.svxCenter)
            (void)m_collaborators.svxCenter->queryValidatedEmailsForRegistration(registration, false);
    }
    notifyRegistrationSuccess(registration);
}

void SVXOrvaleRegistrationController::centerFailedRegistration(
    SVXOrvaleSVXRegistrationCenter&, const Registration& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>& info) {
    SVX_LOG_DEFAULT(kLogCategory, "Failed HTTP registration with info: %@       error: %d", registration,
                    error);
    if (registration)
        notifyRegistrationFailure(registration, error, info);
}

void SVXOrvaleRegistrationController::centerAllSucceededRegistrations(
    SVXOrvaleSVXRegistrationCenter&, const std::vector<Registration>& registrations) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%zu records)",
                    "center:allSucceededRegistrations:", registrations.size());
    notifyAllRegistrationsSucceeded(registrations);
}

void SVXOrvaleRegistrationController::centerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter&,
                                                                          const Registration& registration,
                                                                          const platform::Value::Array&) {
    SVX_LOG_DEFAULT(kLogCategory, "%s (%@)", "center:succeededCurrentEmailsRequest:emailInfo:", registration);
    if (!registration)
        return;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded e-mail query, registration is disabled: %@",
                        registration);
        return;
    }
    // The center has stored the e-mails; an answer without any still counts as an answer.
    if (!registration->vettedEmails())
        registration->setVettedEmails(std::vector<std::string>{});
    if (!(registration->registrationStatus() > kSVXDRegistrationStatusHTTPRegistering &&
          registration->authenticationCert()))
        (void)sendSVXAuthenticationOrRegistrationIfNeeded(registration);
}

void SVXOrvaleRegistrationController::centerFailedCurrentEmailsRequest(
    SVXOrvaleSVXRegistrationCenter&, const Registration& registration, SVXRegistrationError,
    const std::optional<platform::Value::Dict>& info) {
    SVX_LOG_DEFAULT(kLogCategory, "Failed Validated Email Query info: %@  Info: %@", registration,
                    info ? platform::Value(*info) : platform::Value());
}

}  // namespace svx
