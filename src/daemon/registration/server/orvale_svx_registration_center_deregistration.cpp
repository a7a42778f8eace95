// The registration center's remaining requests: the deregistration (coalesced, then built like a
// registration), the hard deregistration that drops everything queued and deregisters the
// device at once, the one-off credential validation and the signature recovery, which the
// server does not offer.
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/authentication_parameters.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/registration_request_body.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/push_identity.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kAlertTitle = "Registration";
constexpr const char* kHardDeregisterDescription = "hard deregister";
constexpr const char* kDeregisterAction = "deregister";

using Registration = SVXOrvaleSVXRegistrationCenter::Registration;

}  // namespace

// ----- deregistration ----------------------------------------------------------------------

bool SVXOrvaleSVXRegistrationCenter::sendDeregistration(const Registration& registration) {
    if (registration && !registration->authenticationCert()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not deregistering, we have no cert for: %@", registration);
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Adding deregistration to the queue: %@", registration);
    if (!registration)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, " => Really adding");
    sendDeregistrationAfterDelay(registration);
    return true;
}

// Which records the request covers is the request builder's choice: the record is not kept.
void SVXOrvaleSVXRegistrationCenter::sendDeregistrationAfterDelay(const Registration& registration) {
    SVXPostRegistrationAlert(false, kAlertTitle, "Sending SVX deregistration", 0,
                             m_collaborators.alertPreferences, m_collaborators.alertNotifications);
    SVX_LOG_DEFAULT(kLogCategory, "Deferring deregistration for %@", registration);
    if (m_pendingSendDeregistration)
        *m_pendingSendDeregistration = true;
    m_pendingSendDeregistration =
        scheduleDelayedCall(kDeregistrationDelay, &SVXOrvaleSVXRegistrationCenter::reallySendDeregistration);
}

// ----- push identity -----------------------------------------------------------------------

void SVXOrvaleSVXRegistrationCenter::attachPushIdentity(platform::SVXBaseMessage& message) {
    platform::PushIdentitySource& source =
        m_collaborators.pushIdentity ? *m_collaborators.pushIdentity : platform::PushIdentitySource::shared();
    const std::optional<platform::PushIdentity> identity = source.copyIdentity();
    if (!identity) {
        SVX_LOG_DEFAULT(kLogCategory, "  Missing push identity");
        return;
    }
    // The source reports no status of its own: -1 stands for "not there".
    if (identity->privateKey)
        message.setPushPrivateKey(identity->privateKey);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Failed to copy private key: %d", -1);
    if (identity->certificate && !identity->certificate->empty())
        message.setPushCertificate(identity->certificate);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Failed to copy certificate: %d", -1);
}

// ----- hard deregistration -----------------------------------------------------------------

void SVXOrvaleSVXRegistrationCenter::sendHardDeregisterCompletionBlock(std::function<void()> completion) {
    SVX_LOG_DEFAULT(kLogCategory, "Sending hard deregistration now...");
    // What the delivery holds is abandoned; the delivery itself still carries this request.
    m_httpMessageDelivery->invalidate();
    m_messagesOut.clear();
    for (auto& token : m_pendingSendAuthentications)
        *token = true;
    m_pendingSendAuthentications.clear();
    cancelDelayedRegistrationSends();
    // Requests in flight stay in their lists until a reply, cancel or result removes them.
    m_queuedAuthentications.reset();
    m_queuedRegistrations.reset();

    const std::string actionID = platform::UUID::random().string();
    auto message = std::make_shared<SVXRegistrationMessage>();
    SVXPostRegistrationAlert(false, kAlertTitle,
                             platform::format("Sending SVX %@", kHardDeregisterDescription), 0,
                             m_collaborators.alertPreferences, m_collaborators.alertNotifications);

    platform::DeviceSupport& support = device();
    attachPushIdentity(*message);
    message->setServices(platform::Value::Array{});
    message->setDeviceName(support.deviceName());
    message->setProtocolVersion(SVXIDProtocolVersionString());
    const auto token = pushToken();
    message->setPushToken(token);
    SVX_LOG_DEFAULT(kLogCategory, "Push handler returned push token: %@", token ? "present" : "(null)");
    message->setHardwareVersion(support.model());
    const std::string build = support.productBuildVersion();
    message->setOsVersion(
        platform::format("%@,%@,%@", support.productName(), support.productVersion(), build));
    message->setSoftwareVersion(build);
    message->setCompletionBlock([weak = weak_from_this(), actionID, completion = std::move(completion)](
                                    const std::shared_ptr<platform::SVXBaseMessage>& done,
                                    const std::optional<platform::Error>& error, std::int64_t resultCode) {
        if (auto self = weak.lock())
            self->m_replyProcessing.processRegistrationMessage(
                *self, {.message = std::dynamic_pointer_cast<SVXRegistrationMessage>(done),
                        .sentRegistrations = std::nullopt,
                        .descriptionString = kHardDeregisterDescription,
                        .actionID = actionID,
                        .deliveredWithError = error,
                        .resultCode = static_cast<std::int32_t>(resultCode),
                        .resultDictionary = done ? done->responseDictionary() : std::nullopt});
        if (completion)
            completion();
    });
    message->setTimeout(kHardDeregistrationTimeout);

    SVX_LOG_DEFAULT(kLogCategory, "Sending %@   (ID: %@ Environment: %@)", kHardDeregisterDescription,
                    actionID, support.deviceInformationString());
    sendMessage(message);

    const auto& powerEvent = m_collaborators.powerEvent ? m_collaborators.powerEvent
                                                        : platform::PowerLog::processLogRegisteredEvent();
    if (powerEvent)
        powerEvent(kSVXRegistrationPowerLogAgent, kSVXRegistrationPowerLogEvent,
                   platform::Value(platform::Value::Dict{{"action", platform::Value(kDeregisterAction)}}), 0);
}

// ----- credential validation and signature recovery ----------------------------------------

void SVXOrvaleSVXRegistrationCenter::sendValidateCredential(
    const Registration& registration, platform::SVXBaseMessage::CompletionBlock completion) {
    if (!registration)
        return;
    auto message = std::make_shared<SVXValidateCredentialsMessage>();
    const platform::Value::Data& pushToken = registration->pushToken();
    message->setPushToken(pushToken.empty() ? std::nullopt : std::optional<platform::Value::Data>(pushToken));
    attachPushIdentity(*message);
    SVXOrvaleRegistrationKeyManager& keys = keyManager();
    message->addAuthUserID(registration->svxUserID().value_or(""),
                           registration->authenticationCert().value_or(platform::Value::Data{}),
                           keys.identityPrivateKey().value_or(platform::Value::Data{}),
                           keys.identityPublicKey().value_or(platform::Value::Data{}));
    message->setVqdAuthID(SVXVqdAuthID(*registration));
    const std::optional<std::string> token = registration->authenticationToken();
    if (registration->registrationType() != kSVXOrvaleRegistrationTypePhoneNumber) {
        message->setAuthenticationDataUserID(registration->profileID());
        message->setAuthenticationDataAuthToken(token);
    } else {
        // A phone record's token is its SMS signature in Base64.
        message->setAuthenticationDataUserID(registration->userID());
        message->setAuthenticationDataSig(token ? platform::VroDataFromBase64String(*token) : std::nullopt);
    }
    // The reply is the caller's: it does not pass through the center's lists.
    message->setCompletionBlock(std::move(completion));
    sendMessage(message);
}

bool SVXOrvaleSVXRegistrationCenter::sendSignatureRecovery(const Registration&) {
    return false;
}

}  // namespace svx
