// The profile center's reply side: the six reply processors, the notifications through which
// listeners learn every outcome, and the account notices of two login results.
//
// A reply is outside input: its codes are compared whole and its fields are read only through
// the request's typed accessors. Tokens (auth and vetting) and passwords never reach a log line;
// the re-authorization address, which carries the auth token, is built only in the notice's
// handler and handed straight to the workspace.

#include <algorithm>
#include <array>
#include <utility>

#include "daemon/registration/control/orvale_email_interface.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_debug_switches.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_get_default_invitation_context.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_unlink_handle_message.h"
#include "daemon/registration/server/profile_validate_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "platform/address_format.h"
#include "platform/application_workspace.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/mobile_network_manager.h"
#include "platform/password_manager.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/user_notification.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Registration";
constexpr const char* kAlertTitle = "Registration";

// Server result codes and vetting statuses the replies tell apart.
constexpr std::int64_t kReauthenticate = 5000;
constexpr std::int64_t kInvalidNameOrPassword = 5012;
constexpr std::int64_t kNotAuthorized = 5029;
constexpr std::int64_t kAccountDisabled = 5046;
constexpr std::int64_t kPasswordChangeRequired = 5047;
constexpr std::int64_t kProfileBlacklisted = 5048;
constexpr std::int64_t kInvalidEmail = 5036;
constexpr std::int64_t kEmailInUse = 5038;
constexpr std::int64_t kEmailConfirmed = 5051;
constexpr std::int64_t kEmailNotVetted = 5052;
constexpr std::int64_t kEmailInUseElsewhere = 5055;
constexpr std::int64_t kEmailLegacyOrInactive = 5088;
constexpr std::int64_t kPhoneNumberTooShort = 5059;
constexpr std::int64_t kPhoneNumberTooLong = 5060;
constexpr std::int64_t kPhoneNumberBadCountryCode = 5061;
constexpr std::int64_t kPhoneNumberMalformed = 5062;

// A URI's handle-type prefix and the handle type it stands for (1: an e-mail address).
struct HandlePrefix {
    std::string_view prefix;
    int type;
};
constexpr std::array<HandlePrefix, 3> kHandlePrefixes{{{"mailto:", 1}, {"tel:", 0}, {"device:", 2}}};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// The handle of a handle request: its URI without the handle-type prefix.
std::string handleOfURI(const std::optional<std::string>& uri) {
    if (!uri)
        return {};
    for (const auto& entry : kHandlePrefixes)
        if (startsWithIgnoringCase(*uri, entry.prefix))
            return uri->substr(entry.prefix.size());
    return *uri;
}

// The URI's handle type; -1 when it has no known prefix.
int handleTypeOfURI(const std::optional<std::string>& uri) {
    if (uri)
        for (const auto& entry : kHandlePrefixes)
            if (startsWithIgnoringCase(*uri, entry.prefix))
                return entry.type;
    return -1;
}

// The region a reply names; "?" when it names none, an empty ID included: a record holding an
// empty one would ask for its region again at every registration and never register.
std::string regionOrUnknown(const std::optional<std::string>& regionID) {
    return regionID && !regionID->empty() ? *regionID : std::string("?");
}

// A vetting status or other reply number as an integer: 0 when absent or not a number.
std::int64_t integerOf(const std::optional<Value>& value) {
    if (!value)
        return 0;
    if (const auto i = value->asInt())
        return *i;
    if (const auto r = value->asReal(); r && *r >= -9.0e18 && *r <= 9.0e18)
        return static_cast<std::int64_t>(*r);
    return 0;
}

// Percent-escapes everything but the unreserved characters, so that a value cannot change the
// shape of the address it is put into.
std::string urlEscaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// The address format with each "%@" filled in turn; none when the format is not one that these
// values fill.
std::optional<std::string> fillAddress(std::string_view format, std::initializer_list<std::string> values) {
    std::vector<Value> arguments;
    for (const auto& value : values)
        arguments.emplace_back(value);
    auto filled = platform::formatRuntime(format, arguments);
    if (!filled)
        return std::nullopt;
    return std::move(*filled);
}

std::string yesNo(bool value) {
    return value ? "YES" : "NO";
}

std::string serviceSectionWord(const SVXOrvaleRegistration& registration) {
    return SVXIsVistroRegistrationServiceType(registration.serviceType()) ? "VISTRO" : "MESSAGES";
}

template <class T>
bool differs(const std::optional<T>& current, const std::optional<T>& incoming) {
    return !current || current != incoming;
}

}  // namespace

// ----- collaborators -----------------------------------------------------------------------

platform::PasswordManager& SVXOrvaleIDRegistrationCenter::replyPasswordManager() const {
    return m_replyCollaborators.passwordManager ? *m_replyCollaborators.passwordManager
                                                : platform::PasswordManager::shared();
}

platform::Preferences& SVXOrvaleIDRegistrationCenter::replyPreferences() const {
    return m_replyCollaborators.preferences ? *m_replyCollaborators.preferences
                                            : platform::Preferences::shared();
}

platform::RegistrationMetricsLogger& SVXOrvaleIDRegistrationCenter::replyMetrics() const {
    return m_replyCollaborators.metrics ? *m_replyCollaborators.metrics
                                        : platform::RegistrationMetricsLogger::shared();
}

std::int64_t SVXOrvaleIDRegistrationCenter::replyConnectionType() const {
    platform::MobileNetworkManager& network = m_replyCollaborators.network
                                                  ? *m_replyCollaborators.network
                                                  : platform::MobileNetworkManager::shared();
    return network.isWiFiUsable() ? 2 : 1;
}

void SVXOrvaleIDRegistrationCenter::postReplyAlert(std::string_view text, std::int64_t soundID) const {
    SVXPostRegistrationAlert(false, kAlertTitle, text, soundID, &replyPreferences(),
                             m_replyCollaborators.notifications, m_replyCollaborators.deviceSupport);
}

namespace {

using Kind = platform::RegistrationMetricEvent::Kind;

platform::RegistrationMetricEvent successEvent(Kind kind, std::int64_t connectionType) {
    return {.kind = kind,
            .success = true,
            .connectionType = connectionType,
            .responseCode = SVXQldResponseCodeFromVroResponseCode(0),
            .registrationError = SVXQldRegistrationErrorFromRegistrationError(kSVXRegistrationErrorNone)};
}

// A failure's event: the delivery error's code goes to the one slot its domain names; without an
// error the general slot carries 0.
platform::RegistrationMetricEvent failureEvent(Kind kind, std::int64_t connectionType,
                                               std::int64_t responseCode,
                                               SVXRegistrationError registrationError,
                                               const std::optional<platform::Error>& error) {
    platform::RegistrationMetricEvent event{
        .kind = kind,
        .success = false,
        .connectionType = connectionType,
        .responseCode = SVXQldResponseCodeFromVroResponseCode(responseCode),
        .registrationError = SVXQldRegistrationErrorFromRegistrationError(registrationError)};
    if (!error)
        event.genericErrorCode = 0;
    else if (error->domain() == platform::kVroPOSIXErrorDomain)
        event.posixErrorCode = error->code();
    else if (error->domain() == platform::kVroURLErrorDomain ||
             error->domain() == platform::kVroNetworkStackErrorDomain)
        event.urlErrorCode = error->code();
    else
        event.genericErrorCode = error->code();
    return event;
}

}  // namespace

// ----- notifications -----------------------------------------------------------------------

namespace {

// A result is told about a present record that is not disabled; a disabled one only logs.
bool reflectsBack(const SVXOrvaleIDRegistrationCenter::Registration& registration, const char* what) {
    if (!registration)
        return false;
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not reflecting back %s, registration is disabled: %@", what,
                        registration);
        return false;
    }
    return true;
}

}  // namespace

void SVXOrvaleIDRegistrationCenter::notifyInitialRegionQuerySuccess(const Registration& registration) {
    if (!reflectsBack(registration, "initial region query success"))
        return;
    notifyListeners("center:succeededInitialRegionQuery:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerSucceededInitialRegionQuery(*this, registration);
                    });
}

void SVXOrvaleIDRegistrationCenter::notifyRegionValidationSuccess(
    const Registration& registration, const std::optional<std::string>& regionID,
    const std::optional<std::string>& phoneNumber, const std::optional<Value::Dict>& context, bool verified) {
    if (!reflectsBack(registration, "region validation success"))
        return;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Notifying of region validation success for registration: %@    region: %@   phone number: %@   "
        "context: %@  verified: %@",
        registration, regionID, phoneNumber, context, yesNo(verified));
    registration->setRegionID(regionID);
    registration->setRegionBasePhoneNumber(phoneNumber);
    registration->setRegionServerContext(context);
    notifyListeners("center:succeededRegionValidation:regionID:phoneNumber:extraContext:verified:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerSucceededRegionValidation(*this, registration, regionID, phoneNumber,
                                                                 context, verified);
                    });
    replyMetrics().log(successEvent(Kind::ProfileValidateInvitationContext, replyConnectionType()));
}

void SVXOrvaleIDRegistrationCenter::notifyRegionValidationFailure(const Registration& registration,
                                                                  std::int64_t responseCode,
                                                                  SVXRegistrationError registrationError,
                                                                  const std::optional<platform::Error>& error,
                                                                  const std::optional<Value::Dict>& info) {
    // A disabled record's failure is not even logged.
    if (!registration || registration->isDisabled())
        return;
    postReplyAlert("Region Validation failed");
    notifyListeners("center:failedRegionValidation:error:info:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerFailedRegionValidation(*this, registration, registrationError, info);
                    });
    replyMetrics().log(failureEvent(Kind::ProfileValidateInvitationContext, replyConnectionType(),
                                    responseCode, registrationError, error));
}

void SVXOrvaleIDRegistrationCenter::notifyRegistrationRequired(const Registration& registration) {
    if (!reflectsBack(registration, "registration required"))
        return;
    notifyListeners("center:noteRegistrationRequired:", [&](SVXOrvaleIDRegistrationCenterListener& listener) {
        listener.centerNoteRegistrationRequired(*this, registration);
    });
}

void SVXOrvaleIDRegistrationCenter::notifyAuthenticationFailure(const Registration& registration,
                                                                std::int64_t responseCode,
                                                                SVXRegistrationError registrationError,
                                                                const std::optional<platform::Error>& error,
                                                                const std::optional<Value::Dict>& info) {
    if (!reflectsBack(registration, "authentication failure"))
        return;
    removeRegistrationFromAuthenticationQueue(registration);
    // A record already registering or registered keeps its status: the login failed, not the
    // registration it holds.
    if (registration->registrationStatus() <= kSVXDRegistrationStatusAuthenticated)
        registration->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    postReplyAlert("Authentication failure");
    notifyListeners("center:failedAuthentication:error:info:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerFailedAuthentication(*this, registration, registrationError, info);
                    });
    replyMetrics().log(failureEvent(Kind::ProfileAuthenticate, replyConnectionType(), responseCode,
                                    registrationError, error));
}

void SVXOrvaleIDRegistrationCenter::notifyAuthenticationSuccess(const Registration& registration) {
    if (!reflectsBack(registration, "authentication success"))
        return;
    removeRegistrationFromAuthenticationQueue(registration);
    notifyListeners("center:succeededAuthentication:", [&](SVXOrvaleIDRegistrationCenterListener& listener) {
        listener.centerSucceededAuthentication(*this, registration);
    });
    replyMetrics().log(successEvent(Kind::ProfileAuthenticate, replyConnectionType()));
}

void SVXOrvaleIDRegistrationCenter::notifyHandleUnlinkFailure(const Registration& registration,
                                                              const std::string& handle,
                                                              std::int64_t responseCode,
                                                              SVXRegistrationError registrationError,
                                                              const std::optional<platform::Error>& error,
                                                              const std::optional<Value::Dict>& info) {
    if (!reflectsBack(registration, "handle unlink failure"))
        return;
    postReplyAlert("Handle unlink failure");
    registration->removeCandidateEmail(handle);
    registration->saveToVelkor();
    notifyListeners("center:failedUnlinkHandleRequest:handle:error:info:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerFailedUnlinkHandleRequest(*this, registration, handle,
                                                                 registrationError, info);
                    });
    replyMetrics().log(failureEvent(Kind::ProfileUnLinkHandles, replyConnectionType(), responseCode,
                                    registrationError, error));
}

void SVXOrvaleIDRegistrationCenter::notifyHandleUnlinkSuccess(const Registration& registration,
                                                              const std::string& handle) {
    if (!reflectsBack(registration, "handle unlink success"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Handle unlink success: %@", handle);
    registration->removeBinding(handle);
    registration->removeCandidateEmail(handle);
    registration->saveToVelkor();
    notifyListeners("center:succeededUnlinkHandleRequest:handle:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerSucceededUnlinkHandleRequest(*this, registration, handle);
                    });
    replyMetrics().log(successEvent(Kind::ProfileUnLinkHandles, replyConnectionType()));
}

void SVXOrvaleIDRegistrationCenter::notifyEmailConfirmationFailure(
    const Registration& registration, const std::string& emailAddress, std::int64_t responseCode,
    SVXRegistrationError registrationError, const std::optional<platform::Error>& error,
    const std::optional<Value::Dict>& info) {
    if (!reflectsBack(registration, "email confirmation failure"))
        return;
    registration->removeCandidateEmail(emailAddress);
    registration->saveToVelkor();
    notifyListeners("center:failedLinkHandlesConfirmation:emailAddress:error:info:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerFailedLinkHandlesConfirmation(*this, registration, emailAddress,
                                                                     registrationError, info);
                    });
    replyMetrics().log(failureEvent(Kind::ProfileLinkHandles, replyConnectionType(), responseCode,
                                    registrationError, error));
}

void SVXOrvaleIDRegistrationCenter::notifyEmailConfirmationSuccess(const Registration& registration,
                                                                   const std::string& emailAddress) {
    if (!reflectsBack(registration, "email confirmation success"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Email confirmation success: %@", emailAddress);
    registration->addCandidateEmail(emailAddress);
    std::vector<std::string> vetted = registration->vettedEmails().value_or(std::vector<std::string>{});
    if (std::find(vetted.begin(), vetted.end(), emailAddress) == vetted.end()) {
        vetted.push_back(emailAddress);
        registration->setVettedEmails(std::move(vetted));
    }
    registration->saveToVelkor();
    notifyListeners("center:succeededLinkHandlesConfirmation:emailAddress:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerSucceededLinkHandlesConfirmation(*this, registration, emailAddress);
                    });
    replyMetrics().log(successEvent(Kind::ProfileLinkHandles, replyConnectionType()));
}

void SVXOrvaleIDRegistrationCenter::notifyEmailValidationRequestFailure(
    const Registration& registration, const std::string& emailAddress, std::int64_t responseCode,
    SVXRegistrationError registrationError, const std::optional<platform::Error>& error,
    const std::optional<Value::Dict>& info) {
    if (!reflectsBack(registration, "email validation request failure"))
        return;
    postReplyAlert("Email validation request failure");
    notifyListeners("center:failedEmailValidationRequest:emailAddress:error:info:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerFailedEmailValidationRequest(*this, registration, emailAddress,
                                                                    registrationError, info);
                    });
    replyMetrics().log(failureEvent(Kind::ProfileValidateHandle, replyConnectionType(), responseCode,
                                    registrationError, error));
}

void SVXOrvaleIDRegistrationCenter::notifyEmailValidationRequestSuccess(const Registration& registration,
                                                                        const std::string& emailAddress) {
    if (!reflectsBack(registration, "email validation request success"))
        return;
    notifyListeners("center:succeededEmailValidationRequest:emailAddress:",
                    [&](SVXOrvaleIDRegistrationCenterListener& listener) {
                        listener.centerSucceededEmailValidationRequest(*this, registration, emailAddress);
                    });
    replyMetrics().log(successEvent(Kind::ProfileValidateHandle, replyConnectionType()));
}

// ----- user notifications ------------------------------------------------------------------

void SVXOrvaleIDRegistrationCenter::postUserNotificationWithTitle(const std::string& title,
                                                                  const std::string& message,
                                                                  const std::string& identifier,
                                                                  UserNotificationHandler completionHandler) {
    platform::UserNotice notice{
        .identifier = identifier,
        .title = title,
        .message = message,
        .defaultButton = platform::localizedString("OK", "SVXLocalizable", "OK Button Title"),
        .alternateButton = platform::localizedString("Cancel", "VistroLocalizable", "Cancel Button Title")};
    platform::UserNotificationCenter& center = m_replyCollaborators.notifications
                                                   ? *m_replyCollaborators.notifications
                                                   : platform::UserNotificationCenter::shared();
    center.post(notice,
                [notice, handler = std::move(completionHandler)](platform::UserNoticeResponse response) {
                    if (handler)
                        handler(notice, response);
                });
}

void SVXOrvaleIDRegistrationCenter::handleServerResponse(std::int64_t responseCode,
                                                         const Registration& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Handling server response: %d for %@", responseCode, registration);
    if (!registration || (responseCode != kNotAuthorized && responseCode != kPasswordChangeRequired))
        return;

    const std::string accountName = urlEscaped(registration->email().value_or(""));
    const std::string profileID = urlEscaped(registration->profileID().value_or(""));
    SVX_LOG_DEFAULT(kLogCategory, "  Account name: %@  auth ID: %@", accountName, profileID);

    const bool vistro = SVXIsVistroRegistrationServiceType(registration->serviceType());
    const std::string title =
        vistro ? platform::localizedString("Vistro Activation", "SVXLocalizable",
                                           "Vistro Orvale ID alert title: Vistro Activation")
               : platform::localizedString("Quillo Activation", "SVXLocalizable",
                                           "Quillo Orvale ID alert title: Quillo Activation");
    const std::string message = platform::localizedString(
        "The password for this Orvale ID needs to be updated.", "SVXLocalizable",
        "Vistro/Quillo Orvale ID alert body: The password for this Orvale ID needs to be updated.");
    const std::string section = serviceSectionWord(*registration);

    std::string identifier;
    std::optional<std::string> address;
    if (responseCode == kNotAuthorized) {
        SVX_LOG_DEFAULT(kLogCategory, " => Authenticated, not authorized");
        identifier = kSVXAccountNotAuthorizedNotificationIdentifier;
        // The token goes into the address alone: never into a log line.
        address =
            fillAddress(m_replyCollaborators.reauthorizePageAddressFormat,
                        {section, profileID, urlEscaped(registration->authenticationToken().value_or(""))});
    } else {
        SVX_LOG_DEFAULT(kLogCategory, " => Forced password change");
        identifier = kSVXNewPasswordNeededNotificationIdentifier;
        address = fillAddress(m_replyCollaborators.changePasswordPageAddressFormat, {section, accountName});
    }

    // The handler keeps what it needs from the moment of posting; the workspace is looked up when
    // the user answers.
    postUserNotificationWithTitle(title, message, identifier,
                                  [address = std::move(address), workspace = m_replyCollaborators.workspace,
                                   carriesToken = responseCode == kNotAuthorized](
                                      const platform::UserNotice&, platform::UserNoticeResponse response) {
                                      if (response != platform::UserNoticeResponse::Default || !address)
                                          return;
                                      const auto open = [&](platform::ApplicationWorkspace& target) {
                                          // The re-authorization page carries the auth token.
                                          if (carriesToken)
                                              target.openURLCarryingCredential(*address);
                                          else
                                              target.openURL(*address);
                                      };
                                      if (!workspace)
                                          open(platform::ApplicationWorkspace::defaultWorkspace());
                                      else if (const auto target = workspace())
                                          open(*target);
                                  });
}

// ----- reply processors: shared steps ------------------------------------------------------

void SVXOrvaleIDRegistrationCenter::reauthenticate(const Registration& registration,
                                                   std::int64_t alertSoundID) {
    postReplyAlert("Need to re-authenticate", alertSoundID);
    registration->setAuthenticationToken(std::nullopt);
    SVXRemoveAuthTokenForRegistration(registration.get(), &replyPasswordManager());
    // The new token is asked for as the record's one authentication: the request sent again then
    // waits for it rather than starting another, and one already under way serves both.
    if (!enterAuthenticatingSet(registration))
        return;
    const bool canIssueTokens =
        m_replyCollaborators.supportsAuthTokenRequests && m_replyCollaborators.supportsAuthTokenRequests();
    if (canIssueTokens)
        renewTokenForRegistrationInfo(registration);
    else
        fetchPasswordForRegistrationInfo(registration);
}

namespace {

void forgetIdentity(SVXOrvaleRegistration& registration) {
    registration.setProfileID(std::nullopt);
    registration.setVqdHandle(std::nullopt);
    registration.setAuthenticationToken(std::nullopt);
}

}  // namespace

// ----- reply processors --------------------------------------------------------------------

void SVXOrvaleIDRegistrationCenter::processAuthenticationMessage(
    const Registration& registration, const std::shared_ptr<SVXProfileAuthenticationMessage>& message,
    const std::optional<platform::Error>& deliveredWithError, std::int64_t resultCode,
    const std::optional<Value::Dict>& /*resultDictionary*/) {
    platform::DeviceSupport& device = m_replyCollaborators.deviceSupport ? *m_replyCollaborators.deviceSupport
                                                                         : platform::DeviceSupport::shared();
    SVX_LOG_DEFAULT(kLogCategory, "  Received auth response with result: %d   error: %@  Environment: %@)",
                    resultCode, deliveredWithError, device.deviceInformationString());
    if (!registration || !message)
        return;
    const std::optional<std::string> tokenBefore = registration->authenticationToken();
    const std::optional<Value::Dict> info = message->responseAlertInfo();
    const std::optional<std::string> profileID = message->responseProfileID();
    const std::optional<std::string> selfHandle = message->responseSelfHandle();
    const std::optional<std::string> token = message->responseAuthorizationToken();

    const auto adoptProfileAndHandle = [&] {
        if (differs(registration->profileID(), profileID))
            registration->setProfileID(profileID);
        if (differs(registration->vqdHandle(), selfHandle))
            registration->setVqdHandle(selfHandle);
    };
    const auto adoptToken = [&] {
        if (differs(tokenBefore, token))
            registration->setAuthenticationToken(token);
    };

    if (resultCode == 0) {
        adoptProfileAndHandle();
        std::string username = platform::YrxStripLoginID(registration->email().value_or(""));
        std::transform(username.begin(), username.end(), username.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Nothing waits for the store: its outcome is only logged, and never the token.
        replyPasswordManager().setAuthTokenForUsername(
            username, registration->serviceType(), token, profileID, selfHandle, 0,
            [](const std::string& account, const std::string& service, bool success) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Set account auth token for account: %@  service: %@  success: %@", account,
                                service, yesNo(success));
            });
        adoptToken();
        notifyAuthenticationSuccess(registration);
        for (const char* queue : {"InitialContextQueue", "ValidationQueue", "ConfirmQueue", "UnlinkQueue",
                                  "ProfileValidationQueue"})
            serviceQueueForKey(queue);
        return;
    }

    SVXRegistrationError error = kSVXRegistrationErrorServerError;
    bool notice = false;
    switch (resultCode) {
        case kReauthenticate:
            postReplyAlert("Unauthenticated");
            error = kSVXRegistrationErrorLoginFailed;
            break;
        case kInvalidNameOrPassword:
            postReplyAlert("Invalid name or password");
            error = kSVXRegistrationErrorLoginFailed;
            break;
        case kNotAuthorized:
            postReplyAlert("Not authorized");
            error = kSVXRegistrationErrorNotAuthorized;
            notice = true;
            break;
        case kAccountDisabled:
            postReplyAlert("Account disabled for security reasons");
            error = kSVXRegistrationErrorPermanentlyBlocked;
            break;
        case kPasswordChangeRequired:
            postReplyAlert("Password change required");
            error = kSVXRegistrationErrorNewPasswordNeeded;
            notice = true;
            break;
        case kProfileBlacklisted:
            postReplyAlert("Profile Blacklsited");
            error = kSVXRegistrationErrorPermanentlyBlocked;
            break;
        default:
            postReplyAlert(platform::format("Auth failed: %d", resultCode));
            break;
    }
    if (resultCode == kNotAuthorized) {
        // Authenticated but not authorized: the re-authorization page needs the new identity.
        adoptProfileAndHandle();
        adoptToken();
    } else {
        forgetIdentity(*registration);
        SVXRemoveAuthTokenForRegistration(registration.get(), &replyPasswordManager());
    }
    if (notice)
        handleServerResponse(resultCode, registration);
    notifyAuthenticationFailure(registration, resultCode, error, deliveredWithError, info);
}

std::int64_t SVXOrvaleIDRegistrationCenter::overriddenEmailValidationCode(
    SVXProfileValidateHandleMessage& message, std::int64_t resultCode) {
    platform::Preferences& preferences = replyPreferences();
    if (!m_overrideEmailValidationResponseCode) {
        const Value stored =
            preferences.copyValue(kSVXOverrideEmailValidationResponseCodeKey, kSVXRegistrationDebugDomain);
        m_overrideEmailValidationResponseCode = stored.asBool().value_or(stored.asInt().value_or(0) != 0);
    }
    if (!*m_overrideEmailValidationResponseCode)
        return resultCode;
    const std::int64_t code =
        preferences.copyValue(kSVXEmailValidationCodeOverrideKey, kSVXRegistrationDebugDomain)
            .asInt()
            .value_or(0);
    SVX_LOG_ERROR(kLogCategory, "Overriding response code with: %d   remove %@: %@    to stop this", code,
                  std::string(kSVXRegistrationDebugDomain),
                  std::string(kSVXOverrideEmailValidationResponseCodeKey));
    if (code == kInvalidNameOrPassword) {
        const std::string& page = m_replyCollaborators.accountWebPageAddress;
        message.setResponseAlertInfo(Value::Dict{
            {"title", Value("Two factor Authentication Failure")},
            {"body", Value("You have Qhv enabled for your account. Please use secondary password for "
                           "authentication. For more info goto " +
                           page)},
            {"button", Value("Close")},
            {"action",
             Value(Value::Dict{{"button", Value("More Info")}, {"type", Value(1)}, {"url", Value(page)}})},
        });
    }
    return code;
}

void SVXOrvaleIDRegistrationCenter::processValidateHandleRequestMessage(
    const Registration& registration, const std::shared_ptr<SVXProfileValidateHandleMessage>& message,
    const std::optional<platform::Error>& deliveredWithError, std::int64_t resultCode,
    const std::optional<Value::Dict>& /*resultDictionary*/) {
    if (!message)
        return;
    const std::int64_t vettingStatus = integerOf(message->responseVettingStatus());
    const std::optional<std::string> uri = message->URI();
    const std::string handle = handleOfURI(uri);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "  Received validate handle response (URI: %@  ID: %@) with result: %d  (vetting status: %d) "
        "(error: %@) (response info: %@)",
        uri, handle, resultCode, vettingStatus, deliveredWithError, message->responseAlertInfo());
    resultCode = overriddenEmailValidationCode(*message, resultCode);
    if (!registration)
        return;
    const auto fail = [&](std::string_view alert, SVXRegistrationError error) {
        postReplyAlert(alert);
        notifyEmailValidationRequestFailure(registration, handle, resultCode, error, deliveredWithError,
                                            message->responseAlertInfo());
    };

    if (vettingStatus == kEmailNotVetted) {
        notifyEmailValidationRequestSuccess(registration, handle);
        if (handleTypeOfURI(uri) == 1) {
            SVXOrvaleEmailInterface& watcher = m_replyCollaborators.emailInterface
                                                   ? *m_replyCollaborators.emailInterface
                                                   : SVXOrvaleEmailInterface::sharedInstance();
            watcher.startMonitoringForEmail(handle, registration);
        }
    } else if (resultCode == kReauthenticate) {
        // The one alert of the replies that plays no sound.
        reauthenticate(registration, 0);
        validateEmail(handle, registration);
    } else if (vettingStatus == kEmailInUse || vettingStatus == kEmailInUseElsewhere) {
        fail("Email in use", kSVXRegistrationErrorAliasInUse);
    } else if (vettingStatus == kInvalidEmail) {
        fail("Invalid Email", kSVXRegistrationErrorAliasNotAvailable);
    } else if (vettingStatus == kEmailLegacyOrInactive) {
        fail("Email Legacy Or Inactive Email", kSVXRegistrationErrorAliasLegacyOrNotActive);
    } else if (resultCode != 0 && resultCode != kEmailConfirmed) {
        fail("Validation request failed", kSVXRegistrationErrorServerError);
    } else {
        // The server already counts the address as confirmed.
        notifyEmailConfirmationSuccess(registration, handle);
    }
}

void SVXOrvaleIDRegistrationCenter::processUnlinkHandleMessage(
    const Registration& registration, const std::shared_ptr<SVXProfileUnlinkHandleMessage>& message,
    const std::optional<platform::Error>& deliveredWithError, std::int64_t resultCode,
    const std::optional<Value::Dict>& /*resultDictionary*/) {
    SVX_LOG_DEFAULT(kLogCategory, "  Received unlink handle response with result: %d  (Error: %@)",
                    resultCode, deliveredWithError);
    if (!registration || !message)
        return;
    const std::string handle = handleOfURI(message->URI());
    if (resultCode != 0) {
        postReplyAlert(platform::format("Handle unlink failed: %d", resultCode));
        notifyHandleUnlinkFailure(registration, handle, resultCode, kSVXRegistrationErrorServerError,
                                  deliveredWithError, message->responseAlertInfo());
        return;
    }
    notifyHandleUnlinkSuccess(registration, handle);
}

void SVXOrvaleIDRegistrationCenter::processLinkHandleMessage(
    const Registration& registration, const std::shared_ptr<SVXProfileLinkHandleMessage>& message,
    const std::optional<platform::Error>& deliveredWithError, std::int64_t resultCode,
    const std::optional<Value::Dict>& /*resultDictionary*/) {
    SVX_LOG_DEFAULT(kLogCategory, "  Received link handle response with result: %d  (error: %@)", resultCode,
                    deliveredWithError);
    if (!registration || !message)
        return;
    const std::int64_t vettingStatus = integerOf(message->responseVettingStatus());
    const std::string handle = handleOfURI(message->URI());
    const auto fail = [&](const std::string& alert, SVXRegistrationError error) {
        postReplyAlert(alert);
        notifyEmailConfirmationFailure(registration, handle, resultCode, error, deliveredWithError,
                                       message->responseAlertInfo());
    };

    if (vettingStatus == kEmailConfirmed) {
        notifyEmailConfirmationSuccess(registration, handle);
    } else if (resultCode == kReauthenticate) {
        reauthenticate(registration);
        std::optional<std::string> vettingToken;
        if (const auto data = message->authenticationData())
            if (const auto found = data->find("vetting-token"); found != data->end())
                if (const std::string* text = found->second.asString())
                    vettingToken = *text;
        linkHandle(handle, vettingToken, registration);
    } else if (vettingStatus == kEmailInUse || vettingStatus == kEmailInUseElsewhere) {
        fail("Email in use", kSVXRegistrationErrorAliasInUse);
    } else if (vettingStatus == kInvalidEmail) {
        fail("Invalid Email", kSVXRegistrationErrorUnconfirmedAlias);
    } else if (vettingStatus == kEmailNotVetted) {
        fail("Email not vetted", kSVXRegistrationErrorUnconfirmedAlias);
    } else {
        fail(platform::format("Email confirmation failed: %d", resultCode), kSVXRegistrationErrorServerError);
    }
}

void SVXOrvaleIDRegistrationCenter::processDefaultInvitationContextMessage(
    const Registration& registration, const std::shared_ptr<SVXProfileGetDefaultInvitationContext>& message,
    const std::optional<platform::Error>& deliveredWithError, std::int64_t resultCode,
    const std::optional<Value::Dict>& resultDictionary) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "  Received default invitation context with result: %d  error: %@  result dictionary: %@",
                    resultCode, deliveredWithError, resultDictionary);
    if (!registration || !message)
        return;
    if (resultCode == 0) {
        notifyRegionValidationSuccess(registration, regionOrUnknown(message->responseRegionID()),
                                      message->responseBasePhoneNumber(), message->responseExtraInfo(),
                                      message->responseValidated());
    } else if (resultCode == kReauthenticate) {
        // Only the token is dropped: the next request that needs one asks for it.
        postReplyAlert("Need to re-authenticate");
        registration->setAuthenticationToken(std::nullopt);
        SVXRemoveAuthTokenForRegistration(registration.get(), &replyPasswordManager());
    } else {
        postReplyAlert("Default context query failed");
    }
    // The initial query has no failure notification: whatever the code, its one notification ends it.
    notifyInitialRegionQuerySuccess(registration);
}

void SVXOrvaleIDRegistrationCenter::processRegionValidationMessage(
    const Registration& registration, const std::shared_ptr<SVXProfileValidateInvitationContext>& message,
    const std::optional<platform::Error>& deliveredWithError, std::int64_t resultCode,
    const std::optional<Value::Dict>& /*resultDictionary*/) {
    SVX_LOG_DEFAULT(kLogCategory, "  Received region validation response with result: %d  error: %@",
                    resultCode, deliveredWithError);
    if (!registration || !message)
        return;
    const auto fail = [&](const char* alert, SVXRegistrationError error) {
        postReplyAlert(alert);
        notifyRegionValidationFailure(registration, resultCode, error, deliveredWithError,
                                      message->responseAlertInfo());
    };
    // The user info names the record by GUID: nothing secret.
    const std::optional<Value::Dict> userInfo = message->userInfo();
    switch (resultCode) {
        case 0:
            notifyRegionValidationSuccess(registration, regionOrUnknown(message->responseRegionID()),
                                          message->responseBasePhoneNumber(), message->responseExtraInfo(),
                                          true);
            break;
        case kReauthenticate:
            reauthenticate(registration);
            break;
        case kPhoneNumberTooShort:
            SVX_LOG_DEFAULT(kLogCategory, "  Phone number is too short: %@", userInfo);
            fail("Phone number too short", kSVXRegistrationErrorBadInvitationContext);
            break;
        case kPhoneNumberTooLong:
            SVX_LOG_DEFAULT(kLogCategory, "  Phone number is too long: %@", userInfo);
            fail("Phone number too long", kSVXRegistrationErrorBadInvitationContext);
            break;
        case kPhoneNumberBadCountryCode:
            SVX_LOG_DEFAULT(kLogCategory, "  Phone number has bad country code: %@", userInfo);
            fail("Phone number has bad country code", kSVXRegistrationErrorBadInvitationContext);
            break;
        case kPhoneNumberMalformed:
            SVX_LOG_DEFAULT(kLogCategory, "  Phone number is malformed: %@", userInfo);
            fail("Phone number context malformed", kSVXRegistrationErrorBadInvitationContext);
            break;
        default:
            fail("Region validation failed", kSVXRegistrationErrorServerError);
            break;
    }
}

}  // namespace svx
