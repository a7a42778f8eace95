// The registration center's authentication request: one record at a time asks for the SVX
// certificate of its user, and a successful reply writes the certificate and the server's user
// ID into every active record of that user.
#include <algorithm>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_debug_switches.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/authenticate_message.h"
#include "daemon/registration/server/authentication_parameters.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/reply_for_log.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kAlertTitle = "Registration";

// The tester's override of authentication result codes, in kSVXRegistrationDebugDomain.
constexpr const char* kOverrideProvisionResponseCodeKey = "overrideProvisionResponseCode";
constexpr const char* kProvisionCodeOverrideKey = "provisionCodeOverride";

constexpr std::int64_t kResultSuccess = 0;
constexpr std::int64_t kResultUnauthenticated = 5000;
constexpr std::int64_t kResultBadRequest = 5003;
constexpr std::int64_t kResultRateLimit = 5068;

using Registration = SVXOrvaleSVXRegistrationCenter::Registration;
using RegistrationList = SVXOrvaleSVXRegistrationCenter::RegistrationList;

std::string listForLog(const RegistrationList& list) {
    std::string out = "(";
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i == 0 ? " " : ", ") + (list[i] ? list[i]->description() : std::string("(null)"));
    return out + (list.empty() ? ")" : " )");
}

bool holds(const RegistrationList& list, const Registration& record) {
    return std::find(list.begin(), list.end(), record) != list.end();
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

SVXOrvaleRegistrationController& SVXOrvaleSVXRegistrationCenter::controller() const {
    return m_collaborators.controller ? *m_collaborators.controller
                                      : SVXOrvaleRegistrationController::sharedInstance();
}

SVXOrvaleRegistrationKeyManager& SVXOrvaleSVXRegistrationCenter::keyManager() const {
    return m_collaborators.keyManager ? *m_collaborators.keyManager
                                      : SVXOrvaleRegistrationKeyManager::sharedInstance();
}

SVXOrvaleRegistrationVelkorStore& SVXOrvaleSVXRegistrationCenter::velkor() const {
    return m_collaborators.velkor ? *m_collaborators.velkor
                                  : SVXOrvaleRegistrationVelkorManager::sharedInstance();
}

platform::DeviceSupport& SVXOrvaleSVXRegistrationCenter::device() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}

void SVXOrvaleSVXRegistrationCenter::sendAuthenticateRegistration(const Registration& registration) {
    if (!m_currentAuthentications.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "*** We have current SVX Authentications, deferring (%@)",
                        listForLog(m_currentAuthentications));
        dequeuePendingRequestsIfNecessary();
        return;
    }
    const auto token = pushToken();
    if (!token || token->empty()) {
        // Every dequeue pass comes back here until the push service gives a token: logged once.
        if (!m_loggedDeferringForPushToken)
            SVX_LOG_DEFAULT(kLogCategory, "Push handler returned push token: %@, deferring (%@)", "(null)",
                            listForLog(m_currentAuthentications));
        m_loggedDeferringForPushToken = true;
        dequeuePendingRequestsIfNecessary();
        return;
    }
    m_loggedDeferringForPushToken = false;
    if (!registration)
        return;

    const std::int64_t type = registration->registrationType();
    const bool isAccount = type == kSVXOrvaleRegistrationTypeVqdID;
    const std::string service = SVXServiceIdentifierForServiceType(registration->serviceType());
    const std::optional<std::string> realm = SVXAuthenticationRealmForRegistrationType(type);
    const std::optional<platform::Value::Data> csr =
        keyManager().generateCSRForUserID(registration->mainID());
    const std::optional<std::string> userID =
        type == kSVXOrvaleRegistrationTypePhoneNumber
            ? SVXIDFromJqzIDType(registration->phoneNumber(), kSVXTypedIDKindPhoneNumber)
        : isAccount ? SVXIDFromJqzIDType(registration->profileID(), kSVXTypedIDKindProfile)
                    : std::nullopt;
    platform::Value::Dict authenticationInfo =
        SVXAuthenticationDictionaryFromParameters(isAccount, registration->authenticationToken(), token);
    const auto& environmentName = m_collaborators.reply.pushEnvironmentName;
    const std::optional<std::string> environment =
        environmentName ? environmentName() : std::optional<std::string>(kSVXDefaultPushEnvironmentName);

    // The authentication info holds the token: it stays out of the log.
    SVX_LOG_DEFAULT(kLogCategory, "SVX authenticating registration info: %@", registration);
    SVX_LOG_DEFAULT(kLogCategory, "    Push handler returned push token: %@", "present");
    SVX_LOG_DEFAULT(kLogCategory, "      User ID: %@", userID);
    SVX_LOG_DEFAULT(kLogCategory, "      Service: %@", service);
    SVX_LOG_DEFAULT(kLogCategory, "        Realm: %@", realm);
    SVX_LOG_DEFAULT(kLogCategory, "  Environment: %@", environment);
    SVX_LOG_DEFAULT(kLogCategory, " Use accounts: %@", yesNo(SVXShouldUseSystemAuthentication()));

    m_currentAuthentications.push_back(registration);

    auto message = std::make_shared<SVXAuthenticateMessage>();
    message->setUserID(userID);
    message->setRealm(realm);
    message->setCsr(csr);
    message->setAuthenticationInfo(std::move(authenticationInfo));
    message->setProtocolVersion(SVXIDProtocolVersionString());
    message->setVqdAuthID(SVXVqdAuthID(*registration));
    message->setPushToken(token);
    // The handler holds the record itself: a record is no property-list value.
    message->setCompletionBlock([weak = weak_from_this(), registration](
                                    const std::shared_ptr<platform::SVXBaseMessage>& done,
                                    const std::optional<platform::Error>& error, std::int64_t resultCode) {
        if (auto self = weak.lock())
            self->handleAuthenticationReply(
                registration, std::dynamic_pointer_cast<SVXAuthenticateMessage>(done), error, resultCode);
    });
    message->setTimeout(kAuthenticationTimeout);

    SVXPostRegistrationAlert(false, kAlertTitle, "Sending SVX Authentication request", 0,
                             m_collaborators.alertPreferences, m_collaborators.alertNotifications);
    SVX_LOG_DEFAULT(kLogCategory, "Sending SVX Authentication request: %@   (Environment: %@)", registration,
                    device().deviceInformationString());
    sendMessage(message);
    // A registration follows the authentication anyway.
    cancelRegisterActionsForRegistrationInfo(registration);
}

std::int64_t SVXOrvaleSVXRegistrationCenter::overriddenAuthenticationResultCode(std::int64_t resultCode) {
    platform::Preferences* preferences = m_collaborators.reply.preferences;
    platform::Preferences& settings = preferences ? *preferences : platform::Preferences::shared();
    if (!m_overrideProvisionResponseCode)
        m_overrideProvisionResponseCode =
            settings.copyValue(kOverrideProvisionResponseCodeKey, kSVXRegistrationDebugDomain)
                .asBool()
                .value_or(false);
    if (!*m_overrideProvisionResponseCode)
        return resultCode;
    const platform::Value stored = settings.copyValue(kProvisionCodeOverrideKey, kSVXRegistrationDebugDomain);
    const std::int64_t code = stored.asInt().value_or(0);
    SVX_LOG_ERROR(kLogCategory,
                  "Overriding response code for registration with: %d   remove %@: %@    to stop this", code,
                  kSVXRegistrationDebugDomain, kOverrideProvisionResponseCodeKey);
    return code;
}

void SVXOrvaleSVXRegistrationCenter::handleAuthenticationReply(
    const Registration& registration, const std::shared_ptr<SVXAuthenticateMessage>& message,
    const std::optional<platform::Error>& error, std::int64_t deliveredCode) {
    std::erase(m_currentAuthentications, registration);
    if (m_queuedAuthentications)
        std::erase(*m_queuedAuthentications, registration);

    // The reply carries the certificate: it is logged with its secrets withheld.
    const std::optional<platform::Value::Dict> replyDictionary =
        message ? message->responseDictionary() : std::nullopt;
    const platform::Value reply = replyDictionary ? SVXReplyForLog(*replyDictionary) : platform::Value();
    SVX_LOG_DEFAULT(kLogCategory, "Message class: %@  delivered with error: %@  code: %d result: %@",
                    message ? message->className() : std::string("(null)"), error, deliveredCode, reply);
    const Registration& info = registration;
    const std::optional<platform::Value::Data> certificate =
        message ? message->responseCertificate() : std::nullopt;
    std::optional<std::string> responseUserID = message ? message->responseUserID() : std::nullopt;
    SVX_LOG_DEFAULT(kLogCategory, "   Response user ID: %@", responseUserID);
    SVX_LOG_DEFAULT(kLogCategory, "      Response cert: %@", certificate ? "present" : "(null)");

    const std::int64_t resultCode = overriddenAuthenticationResultCode(deliveredCode);
    const bool isAccount = info && info->registrationType() == kSVXOrvaleRegistrationTypeVqdID;
    SVXRegistrationError registrationError = kSVXRegistrationErrorNewSignatureRequired;
    bool needsNewToken = false;
    const auto forgetAccountToken = [&] {
        if (isAccount) {
            SVXRemoveAuthTokenForRegistration(info.get(), m_collaborators.passwords);
            info->setAuthenticationToken(std::nullopt);
        }
    };
    switch (resultCode) {
        case kResultBadRequest:
            SVX_LOG_ERROR(kLogCategory, " *** Bad Request From Server ***");
            registrationError = kSVXRegistrationErrorServerError;
            break;
        case kResultRateLimit:
            SVX_LOG_ERROR(kLogCategory, " *** Rate limit Error from Server ***");
            break;
        case kResultUnauthenticated:
            SVX_LOG_DEFAULT(kLogCategory, "Server wants a new auth token for: %@", info);
            forgetAccountToken();
            needsNewToken = true;
            break;
        default:
            break;
    }

    SVX_LOG_DEFAULT(kLogCategory, " received SVX authentication response for message: %@", message);
    SVX_LOG_DEFAULT(kLogCategory, "       response dict: %@", reply);
    SVX_LOG_DEFAULT(kLogCategory, "     response userID: %@", responseUserID);
    SVX_LOG_DEFAULT(kLogCategory, "        reponse cert: %@", certificate ? "present" : "(null)");
    if (responseUserID && responseUserID->ends_with("-1")) {
        responseUserID->resize(responseUserID->size() - 2);
        SVX_LOG_DEFAULT(kLogCategory, "     ** fixed response userID: %@", responseUserID);
    }

    if (resultCode == kResultSuccess && !needsNewToken) {
        const bool isC2K = m_collaborators.reply.isC2KEquipment && m_collaborators.reply.isC2KEquipment();
        SVX_LOG_DEFAULT(kLogCategory, " Marking as C2K: %@", yesNo(isC2K));
        std::optional<RegistrationList> records =
            isAccount && info && info->mainID()
                ? controller().activeRegistrationsMatchingUserID(*info->mainID())
            : isAccount ? std::nullopt
                        : controller().activeRegistrationsOfType(kSVXOrvaleRegistrationTypePhoneNumber);
        SVX_LOG_DEFAULT(kLogCategory, "Setting auth cert for user ID: %@", responseUserID);
        if (responseUserID)
            velkor().setAuthenticationCert(certificate, *responseUserID);
        SVX_LOG_DEFAULT(kLogCategory, "Found existing registrations to authenticate: %@",
                        records ? listForLog(*records) : std::string("(null)"));
        if (!records)
            records.emplace();
        if (info && !holds(*records, info))
            records->push_back(info);
        const std::optional<std::string> signature = keyManager().keyPairSignature();
        for (const Registration& record : *records) {
            if (!record)
                continue;
            record->setSvxUserID(responseUserID);
            record->setIsCDMA(platform::Value(isC2K));
            record->setKeyPairSignature(signature);
            record->saveToVelkor();
            // The user's other active records are brought up to date without being reported.
            if (record == info || holds(m_currentAuthentications, record) ||
                (m_queuedAuthentications && holds(*m_queuedAuthentications, record))) {
                SVX_LOG_DEFAULT(kLogCategory, "Notifying of authentication success: %@", record);
                notifySVXAuthenticationSuccess(record);
            }
        }
    } else {
        SVXPostRegistrationAlert(false, kAlertTitle,
                                 platform::format("SVX Authentication failed: %d", resultCode), 1073,
                                 m_collaborators.alertPreferences, m_collaborators.alertNotifications);
        if (info)
            info->saveToVelkor();
        const auto code = static_cast<std::int32_t>(resultCode);
        if (resultCode == kResultUnauthenticated) {
            forgetAccountToken();
            notifyProvisionFailure(info, code, kSVXRegistrationErrorLoginFailed, error, false, std::nullopt);
        } else {
            // A phone record's token is its SMS signature: it goes too.
            if (info) {
                SVXRemoveAuthTokenForRegistration(info.get(), m_collaborators.passwords);
                info->setAuthenticationToken(std::nullopt);
            }
            notifyProvisionFailure(info, code, registrationError, error, true, std::nullopt);
        }
    }
    dequeuePendingRequestsIfNecessary();
}

}  // namespace svx
