// The profile center's request side: the order in which a record gets its credentials (stored
// token, new token, stored or typed password and a profile login) and the five request senders.
#include <algorithm>
#include <cctype>

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_get_default_invitation_context.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_unlink_handle_message.h"
#include "daemon/registration/server/profile_validate_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "platform/address_format.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/password_manager.h"
#include "platform/user_notification.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";

using platform::Value;

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool nonEmpty(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// The kind of a handle as the profile server sees it: 0 a phone number, 1 an e-mail address.
int bestGuessIDType(std::string_view handle) {
    if (handle.starts_with("tel:"))
        return 0;
    if (handle.starts_with("mailto:") || handle.find('@') != std::string_view::npos)
        return 1;
    return platform::isPhoneNumberAddress(handle) ? 0 : 1;
}

// The handle as a URI: "mailto:" for an address, "tel:" for a phone number; one that already has
// a prefix, or looks like neither, as given.
std::string bestGuessURI(std::string_view handle) {
    if (handle.starts_with("mailto:") || handle.starts_with("tel:"))
        return std::string(handle);
    if (handle.find('@') != std::string_view::npos)
        return "mailto:" + std::string(handle);
    if (platform::isPhoneNumberAddress(handle))
        return "tel:" + std::string(handle);
    return std::string(handle);
}

// A completion that hands the reply to `process` with the record, while the center lives.
template <class Message, class Process>
platform::SVXBaseMessage::CompletionBlock replyTo(SVXOrvaleIDRegistrationCenter* center,
                                                  std::weak_ptr<int> lifetime,
                                                  SVXOrvaleIDRegistrationCenter::Registration registration,
                                                  Process process) {
    return [center, lifetime = std::move(lifetime), registration = std::move(registration), process](
               const std::shared_ptr<platform::SVXBaseMessage>& message,
               const std::optional<platform::Error>& error, std::int64_t resultCode) {
        if (lifetime.expired())
            return;
        // The delivery completes the request it was given (or its copy, of the same class).
        (center->*process)(registration, std::static_pointer_cast<Message>(message), error, resultCode,
                           message ? message->responseDictionary() : std::nullopt);
    };
}
}  // namespace

template <class Message>
std::shared_ptr<Message> SVXOrvaleIDRegistrationCenter::makeRequest(const char* className) const {
    std::shared_ptr<platform::SVXBaseMessage> made =
        m_collaborators.makeRequest ? m_collaborators.makeRequest(className) : nullptr;
    if (!made || made->className() != className) {
        SVX_LOG_ERROR(kLogCategory, "Cannot make a %@ request", className);
        return nullptr;
    }
    return std::static_pointer_cast<Message>(made);
}

// ----- public operations -------------------------------------------------------------------

bool SVXOrvaleIDRegistrationCenter::authenticateRegistration(const Registration& registration,
                                                             bool forceNewToken) {
    SVX_LOG_DEFAULT(kLogCategory, "Kicking off authentication request for: %@", registration);
    return sendAuthenticationRequest(registration, forceNewToken);
}

bool SVXOrvaleIDRegistrationCenter::queryInitialInvitationContextForRegistration(
    const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Requesting initial context for: %@", registration);
    return queryInitialInvitationContextForRegistrationInternal(registration);
}

bool SVXOrvaleIDRegistrationCenter::validateRegion(const std::string& regionID,
                                                   const std::string& phoneNumber,
                                                   const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Requesting region validation for: %@  number: %@, %@", regionID,
                    phoneNumber, registration);
    return validateRegionID(regionID, phoneNumber, registration);
}

bool SVXOrvaleIDRegistrationCenter::validateEmail(const std::string& email,
                                                  const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Requesting email validation for: %@, %@", email, registration);
    if (lowercased(email) != lowercased(kSVXServiceDefaultsSentinelAlias))
        return sendValidationForEmail(email, registration);
    // The sentinel stands for the account itself: nothing for the server to vet.
    if (registration)
        registration->addCandidateEmail(email);
    notifyListeners("center:succeededLinkHandlesConfirmation:emailAddress:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerSucceededLinkHandlesConfirmation(*this, registration, email);
                    });
    return true;
}

bool SVXOrvaleIDRegistrationCenter::linkHandle(const std::string& email,
                                               const std::optional<std::string>& vettingToken,
                                               const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Sending confirmation for: %@   (%@)", email, registration);
    return sendConfirmationForEmail(email, vettingToken, registration);
}

bool SVXOrvaleIDRegistrationCenter::unlinkHandle(const std::string& handle,
                                                 const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Sending unlink for: %@   (%@)", handle, registration);
    return sendUnlinkForHandle(handle, registration);
}

bool SVXOrvaleIDRegistrationCenter::removeEmail(const std::string& email, const Registration& registration) {
    if (!registration)
        return true;
    std::vector<std::string> uris = registration->uris();
    std::erase(uris, email);
    registration->setUris(std::move(uris));
    registration->removeCandidateEmail(lowercased(email));
    SVX_LOG_DEFAULT(kLogCategory, " => Resulting registration post remove: %@", registration);
    if (nonEmpty(registration->authenticationToken())) {
        SVX_LOG_DEFAULT(kLogCategory, " => Notifying that registration is required: %@", registration);
        notifyRegistrationRequired(registration);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, " => Authenticating registration: %@", registration);
        authenticateRegistration(registration);
    }
    return true;
}

void SVXOrvaleIDRegistrationCenter::cancelActionsForRegistrationInfo(const Registration& registration) {
    if (!registration)
        return;
    for (const char* key : kSVXProfileMessageQueues)
        removeMessageForRegistration(registration, key);
    removeRegistrationFromAuthenticationQueue(registration);
}

void SVXOrvaleIDRegistrationCenter::centerFoundEmail(SVXOrvaleEmailInterface&, const std::string& email,
                                                     const std::optional<std::string>& vettingToken,
                                                     const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Found vetting token (%@) for: %@", vettingToken ? "present" : "absent",
                    email);
    linkHandle(email, vettingToken, registration);
}

// ----- authentication ----------------------------------------------------------------------

bool SVXOrvaleIDRegistrationCenter::sendAuthenticationRequest(const Registration& registration,
                                                              bool forceNew) {
    if (!registration)
        return false;
    if (registration->registrationStatus() < kSVXDRegistrationStatusWaitingForAuthenticationResponse)
        registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthenticationResponse);
    if (!nonEmpty(registration->email())) {
        SVX_LOG_DEFAULT(kLogCategory, "No email present for registration: %@", registration);
        notifyAuthenticationFailure(registration, 1, kSVXRegistrationErrorInvalidLogin, std::nullopt,
                                    std::nullopt);
        return false;
    }
    // The authentication under way serves this caller too.
    if (!enterAuthenticatingSet(registration))
        return true;
    SVX_LOG_DEFAULT(kLogCategory, "Fetching password for: %@  (Environment: %@)", registration,
                    deviceSupport().deviceInformationString());
    if (passwords().supportsAuthTokenRequests()) {
        if (forceNew)
            renewTokenForRegistrationInfo(registration);
        else
            fetchTokenForRegistrationInfo(registration, nullptr);
    } else {
        std::weak_ptr<int> lifetime = m_lifetime;
        fetchTokenForRegistrationInfo(registration, [this, lifetime, registration] {
            if (lifetime.expired())
                return;
            SVX_LOG_DEFAULT(kLogCategory, " => No token found, starting password fetch: %@", registration);
            fetchPasswordForRegistrationInfo(registration);
        });
    }
    return true;
}

void SVXOrvaleIDRegistrationCenter::fetchTokenForRegistrationInfo(const Registration& registration,
                                                                  std::function<void()> failureBlock) {
    if (!registration) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty registration info supplied for password fetch, bailing");
        if (failureBlock)
            failureBlock();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Starting token fetch for %@", registration);
    std::weak_ptr<int> lifetime = m_lifetime;
    passwords().fetchAuthTokenForUsername(
        lowercased(registration->email().value_or("")), registration->serviceType(),
        registration->profileID(),
        [this, lifetime, registration,
         failureBlock = std::move(failureBlock)](const platform::PasswordManager::TokenReply& reply) {
            if (lifetime.expired())
                return;
            SVX_LOG_DEFAULT(kLogCategory, "Token fetcher finished for registration info: %@", registration);
            std::optional<std::string> profileID = reply.profileID;
            if (!profileID && registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID)
                profileID = registration->profileID();
            if (nonEmpty(profileID) && nonEmpty(reply.authToken)) {
                SVX_LOG_DEFAULT(kLogCategory, " We have a token, just sending auth");
                noteSuccessfulToken(reply.authToken, profileID, reply.selfHandle, registration, true);
                return;
            }
            if (nonEmpty(reply.username)) {
                if (failureBlock)
                    failureBlock();
                if (!reply.resultCode) {
                    SVX_LOG_DEFAULT(kLogCategory, " ** No token found, requesting it!");
                    renewTokenForRegistrationInfo(registration);
                } else if (*reply.resultCode == kSVXPasswordManagerResultCode5100) {
                    notifyAuthenticationFailure(registration, kSVXPasswordManagerResultCode5100,
                                                kSVXRegistrationErrorPasswordManager5100, std::nullopt,
                                                reply.info);
                } else if (*reply.resultCode == kSVXPasswordManagerResultCode5103) {
                    notifyAuthenticationFailure(registration, kSVXPasswordManagerResultCode5103,
                                                kSVXRegistrationErrorPasswordManager5103, std::nullopt,
                                                reply.info);
                }
                return;
            }
            SVX_LOG_ERROR(kLogCategory,
                          "Empty user name returned for token fetch (token: %@), registration: %@",
                          reply.authToken ? "present" : "absent", registration);
            if (failureBlock)
                failureBlock();
        });
}

void SVXOrvaleIDRegistrationCenter::renewTokenForRegistrationInfo(const Registration& registration) {
    if (!passwords().supportsAuthTokenRequests()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not renewing, we don't support auth token requests");
        return;
    }
    if (!registration) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty registration info supplied for password fetch, bailing");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Starting renew for %@", registration);
    std::weak_ptr<int> lifetime = m_lifetime;
    passwords().requestAuthTokenForUsername(
        lowercased(platform::YrxStripLoginID(registration->email().value_or(""))),
        registration->serviceType(), false, false,
        [this, lifetime, registration](const platform::PasswordManager::TokenReply& reply) {
            if (lifetime.expired())
                return;
            SVX_LOG_DEFAULT(kLogCategory, "Received auth token response for reg: %@", registration);
            if (!reply.cancelled && nonEmpty(reply.authToken)) {
                SVX_LOG_DEFAULT(kLogCategory, " We have a token, great!");
                noteSuccessfulToken(reply.authToken, reply.profileID, reply.selfHandle, registration, false);
            } else if (reply.cancelled) {
                SVX_LOG_DEFAULT(kLogCategory, " ** user cancelled, bailing");
                notifyAuthenticationFailure(registration, 1, kSVXRegistrationErrorCancelled, std::nullopt,
                                            std::nullopt);
            } else if (reply.resultCode == kSVXPasswordManagerResultCode5100) {
                notifyAuthenticationFailure(registration, kSVXPasswordManagerResultCode5100,
                                            kSVXRegistrationErrorPasswordManager5100, std::nullopt,
                                            reply.info);
            } else if (reply.resultCode == kSVXPasswordManagerResultCode5103) {
                notifyAuthenticationFailure(registration, kSVXPasswordManagerResultCode5103,
                                            kSVXRegistrationErrorPasswordManager5103, std::nullopt,
                                            reply.info);
            } else {
                SVX_LOG_ERROR(kLogCategory, " ** empty token, bailing");
                notifyAuthenticationFailure(registration, 1, kSVXRegistrationErrorInvalidPassword,
                                            std::nullopt, reply.info);
            }
        });
}

void SVXOrvaleIDRegistrationCenter::fetchPasswordForRegistrationInfo(const Registration& registration) {
    if (!registration) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty registration info supplied for password fetch, bailing");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Starting password fetch for %@", registration);
    std::weak_ptr<int> lifetime = m_lifetime;
    passwords().fetchPasswordForUsername(
        lowercased(registration->email().value_or("")), registration->serviceType(),
        [this, lifetime, registration](const platform::PasswordManager::PasswordReply& reply) {
            if (lifetime.expired())
                return;
            SVX_LOG_DEFAULT(kLogCategory, "Password fetcher finished for registration info: %@",
                            registration);
            if (nonEmpty(reply.password)) {
                SVX_LOG_DEFAULT(kLogCategory, " We have a password, just sending auth");
                reallySendAuthentication(registration, reply.password);
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory, " ** No password, requesting it!");
            passwords().requestPasswordForUsername(
                lowercased(platform::YrxStripLoginID(reply.username.value_or(""))),
                displayStringForSVXRegistrationServiceType(registration->serviceType()), false, false, true,
                [this, lifetime, registration](const platform::PasswordManager::PasswordReply& typed) {
                    if (lifetime.expired())
                        return;
                    if (!typed.cancelled && nonEmpty(typed.password)) {
                        SVX_LOG_DEFAULT(kLogCategory, " We have a password, authenticating");
                        const std::string username = lowercased(registration->email().value_or(""));
                        if (m_collaborators.setTemporaryPassword)
                            m_collaborators.setTemporaryPassword(*typed.password, registration->serviceType(),
                                                                 username);
                        else
                            (void)platform::YrxSetTemporaryVelkorPassword(
                                *typed.password, registration->serviceType(), username);
                        reallySendAuthentication(registration, typed.password);
                    } else if (typed.cancelled) {
                        SVX_LOG_DEFAULT(kLogCategory, " ** user cancelled, bailing");
                        notifyAuthenticationFailure(registration, 1, kSVXRegistrationErrorCancelled,
                                                    std::nullopt, std::nullopt);
                    } else {
                        SVX_LOG_ERROR(kLogCategory, " ** empty result password, bailing");
                        notifyAuthenticationFailure(registration, 1, kSVXRegistrationErrorInvalidPassword,
                                                    std::nullopt, typed.info);
                    }
                });
        });
}

std::string SVXOrvaleIDRegistrationCenter::displayStringForSVXRegistrationServiceType(
    const std::string& serviceType) const {
    std::string title;
    if (SVXIsVistroRegistrationServiceType(serviceType) || SVXIsCallingRegistrationServiceType(serviceType))
        title = platform::localizedString("Vistro", "SVXLocalizable", "Password alert title: Vistro");
    else if (SVXIsQuilloRegistrationServiceType(serviceType))
        title = platform::localizedString("Quillo", "SVXLocalizable", "Password alert title: Quillo");
    if (title.empty())
        title = platform::localizedString("Nubra", "SVXLocalizable", "Password alert title: Nubra");
    return title;
}

bool SVXOrvaleIDRegistrationCenter::reallySendAuthentication(const Registration& registration,
                                                             const std::optional<std::string>& password) {
    if (!registration)
        SVXPostRegistrationAlert(false, "Registration", "Missing registration info", 1073);
    if (registration && nonEmpty(password)) {
        auto message = makeRequest<SVXProfileAuthenticationMessage>("SVXProfileAuthenticationMessage");
        if (!message) {
            // Nothing could go out: end the authentication rather than leave it waiting.
            notifyAuthenticationFailure(registration, 1, kSVXRegistrationErrorLoginFailed, std::nullopt,
                                        std::nullopt);
            return true;
        }
        message->setVqdAuthID(SVXVqdAuthID(*registration));
        if (registration->hasPushToken())
            message->setPushToken(registration->pushToken());
        message->setUsername(registration->email());
        message->setPassword(password);
        message->setUserInfo(Value::Dict{{"info", registration->guid()}});
        SVX_LOG_DEFAULT(kLogCategory, "Sending authorization request: %@", registration);
        message->setCompletionBlock(replyTo<SVXProfileAuthenticationMessage>(
            this, m_lifetime, registration, &SVXOrvaleIDRegistrationCenter::processAuthenticationMessage));
        send(message);
        return true;
    }
    SVX_LOG_DEFAULT(kLogCategory, "No password present for registration: %@", registration);
    notifyAuthenticationFailure(registration, 1, kSVXRegistrationErrorInvalidPassword, std::nullopt,
                                std::nullopt);
    return true;
}

void SVXOrvaleIDRegistrationCenter::noteSuccessfulToken(const std::optional<std::string>& token,
                                                        const std::optional<std::string>& profileID,
                                                        const std::optional<std::string>& selfID,
                                                        const Registration& registration, bool wasFetched) {
    // The token shows only as an address, never as text.
    SVX_LOG_DEFAULT(kLogCategory,
                    "Noting successful token: %p   for profile ID: %@   self handle: %@  wasFetched: %@  "
                    "registration: %@",
                    token ? static_cast<const void*>(&*token) : nullptr, profileID, selfID,
                    wasFetched ? "YES" : "NO", registration);
    if (!registration)
        return;
    if (profileID && profileID->find('@') == std::string::npos) {
        if (registration->profileID() != profileID)
            registration->setProfileID(profileID);
    } else {
        SVX_LOG_ERROR(kLogCategory, "About to insert bogus profile ID: %@  ignoring", profileID);
        platform::Log::backtrace(kLogCategory);
    }
    if (nonEmpty(selfID))
        registration->setVqdHandle(selfID);
    if (!wasFetched && registration->authenticationToken() != token)
        registration->setAuthenticationToken(token);
    notifyAuthenticationSuccess(registration);
    for (const char* key : kSVXProfileMessageQueues)
        serviceQueueForKey(key);
}

// ----- the five requests -------------------------------------------------------------------

bool SVXOrvaleIDRegistrationCenter::queryInitialInvitationContextForRegistrationInternal(
    const Registration& registration) {
    if (!registration)
        return true;
    auto message =
        makeRequest<SVXProfileGetDefaultInvitationContext>("SVXProfileGetDefaultInvitationContext");
    if (!message)
        return true;
    prepareRequest(*message, registration);
    message->setCompletionBlock(replyTo<SVXProfileGetDefaultInvitationContext>(
        this, m_lifetime, registration,
        &SVXOrvaleIDRegistrationCenter::processDefaultInvitationContextMessage));
    sendOrQueue(message, registration, kSVXInitialContextQueue, [&] {
        SVX_LOG_DEFAULT(kLogCategory, "Sending initial context request for: %@", registration);
    });
    return true;
}

bool SVXOrvaleIDRegistrationCenter::validateRegionID(const std::string& regionID,
                                                     const std::string& phoneNumber,
                                                     const Registration& registration) {
    if (!registration)
        return true;
    auto message = makeRequest<SVXProfileValidateInvitationContext>("SVXProfileValidateInvitationContext");
    if (!message)
        return true;
    prepareRequest(*message, registration);
    message->setRegionID(regionID);
    message->setBasePhoneNumber(phoneNumber);
    message->setCompletionBlock(replyTo<SVXProfileValidateInvitationContext>(
        this, m_lifetime, registration, &SVXOrvaleIDRegistrationCenter::processRegionValidationMessage));
    sendOrQueue(message, registration, kSVXProfileValidationQueue, [&] {
        SVX_LOG_DEFAULT(kLogCategory, "Sending region validation request: %@ number: %@ (%@)", regionID,
                        phoneNumber, registration);
    });
    return true;
}

bool SVXOrvaleIDRegistrationCenter::sendValidationForEmail(const std::string& email,
                                                           const Registration& registration) {
    if (!registration)
        return true;
    auto message = makeRequest<SVXProfileValidateHandleMessage>("SVXProfileValidateHandleMessage");
    if (!message)
        return true;
    prepareRequest(*message, registration);
    message->setDeviceName(deviceSupport().deviceName());
    message->setURI(bestGuessURI(email));
    message->setCompletionBlock(replyTo<SVXProfileValidateHandleMessage>(
        this, m_lifetime, registration, &SVXOrvaleIDRegistrationCenter::processValidateHandleRequestMessage));
    sendOrQueue(message, registration, kSVXValidationQueue, [&] {
        SVX_LOG_DEFAULT(kLogCategory, "Sending email validation request: %@ (%@)", email, registration);
    });
    return true;
}

bool SVXOrvaleIDRegistrationCenter::sendConfirmationForEmail(const std::string& email,
                                                             const std::optional<std::string>& vettingToken,
                                                             const Registration& registration) {
    if (!registration)
        return true;
    auto message = makeRequest<SVXProfileLinkHandleMessage>("SVXProfileLinkHandleMessage");
    if (!message)
        return true;
    prepareRequest(*message, registration);
    message->setURI(bestGuessURI(email));
    attachPushIdentity(*message);

    Value::Dict authenticationData;
    if (bestGuessIDType(email) != 0) {
        if (vettingToken)
            authenticationData["vetting-token"] = Value(*vettingToken);
        else
            SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", "vetting-token", "authentication data");
    } else {
        SVX_LOG_ERROR(kLogCategory, "Trying to link phone number based ID: %@", email);
        std::optional<Value::Data> signature;
        if (vettingToken)
            signature = platform::VroDataFromBase64String(*vettingToken);
        if (signature)
            authenticationData["sig"] = Value(std::move(*signature));
        else
            SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", "sig", "authentication data");
        authenticationData["validation-data"] = Value(Value::Data{});
    }
    message->setAuthenticationData(std::move(authenticationData));
    message->setCompletionBlock(replyTo<SVXProfileLinkHandleMessage>(
        this, m_lifetime, registration, &SVXOrvaleIDRegistrationCenter::processLinkHandleMessage));
    sendOrQueue(message, registration, kSVXConfirmQueue, [&] {
        SVX_LOG_DEFAULT(kLogCategory, "Sending link handle request: %@ (%@)", email, registration);
    });
    return true;
}

bool SVXOrvaleIDRegistrationCenter::sendUnlinkForHandle(const std::string& handle,
                                                        const Registration& registration) {
    if (!registration)
        return true;
    auto message = makeRequest<SVXProfileUnlinkHandleMessage>("SVXProfileUnlinkHandleMessage");
    if (!message)
        return true;
    prepareRequest(*message, registration);
    message->setURI(bestGuessURI(handle));
    attachPushIdentity(*message);
    message->setCompletionBlock(replyTo<SVXProfileUnlinkHandleMessage>(
        this, m_lifetime, registration, &SVXOrvaleIDRegistrationCenter::processUnlinkHandleMessage));
    sendOrQueue(message, registration, kSVXUnlinkQueue, [&] {
        SVX_LOG_DEFAULT(kLogCategory, "Sending unlink handle request request: %@  (%@)", handle,
                        registration);
    });
    return true;
}

}  // namespace svx
