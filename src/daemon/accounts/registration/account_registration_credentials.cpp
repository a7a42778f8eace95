// What the account does when something it registered with changes underneath it: the system's
// migration, backup and restore, the first unlock after boot (which replays the requests that
// waited for it), the user's new password or authorization credentials, a new push token and the
// servers' reload-bag push.
//
// All of it runs on the main queue. No line written here carries the auth token: lines about it
// name the account.
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/registration/account_registration_guard.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/redaction.h"
#include "platform/server_bag.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kWarningLogCategory = "Warning";
constexpr const char* kSpamLogCategory = "QuilloSpam";

void warn(const std::string& text) {
    SVX_LOG_ERROR(kLogCategory, "%s", text);
    SVX_LOG_ERROR(kWarningLogCategory, "%s", text);
}

void forceLoad(platform::ServerBagType type) {
    if (const std::shared_ptr<platform::ServerBag> bag = platform::ServerBag::sharedInstanceForBagType(type))
        bag->forceBagLoad();
}

}  // namespace

bool SVXDAccountPassesRegistrationGuard(const SVXDAccount& account, const char* operation) {
    if (!account.isRegistrationActive()) {
        warn(platform::format("Registration is not active on account %@, ignoring...", account.uniqueID()));
        return false;
    }
    if (account.isAdHocAccount()) {
        warn(
            platform::format("Ad hoc account %@, can't call %s, ignoring...", account.uniqueID(), operation));
        return false;
    }
    if (account.accountType() == SVXAccountTypeLocal) {
        warn(platform::format("Local account %@, can't call %s, ignoring...", account.uniqueID(), operation));
        return false;
    }
    return true;
}

// ----- the system monitor ---------------------------------------------------------------------

void SVXDAccount::systemDidFinishMigration() {
    SVX_LOG_DEFAULT(kLogCategory, "Migration is complete, checking to see if we should re-register now");
    // The setup assistant's account was registered on this system already.
    if (m_createdDuringSetup) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Account was created during setup assistant, no need to re-register: %@",
                        description());
        return;
    }
    rebuildRegistrationInfo(true);
    reregisterInternal();
}

void SVXDAccount::systemRestoreStateDidChange() {
    SVX_LOG_DEFAULT(kLogCategory, "System restore state changed: %@", description());
    if (m_createdDuringSetup) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Account was created during setup assistant, no need to re-register: %@",
                        description());
        return;
    }
    rebuildRegistrationInfo(true);
    reregisterInternal();
}

void SVXDAccount::systemDidStartBackup() {
    SVX_LOG_DEFAULT(kLogCategory, "System started backup: %@", description());
}

void SVXDAccount::systemDidLeaveFirstDataProtectionLock() {
    SVX_LOG_DEFAULT(kLogCategory, "System did leave first unlock, checking pending items");
    // Either deferred query brings both up to date: the handles and the devices answer together.
    if (m_pendingHandlesCheck || m_pendingDependantCheck) {
        if (m_pendingHandlesCheck) {
            SVX_LOG_DEFAULT(kLogCategory, "   We had a pending handle request, kicking off");
            m_pendingHandlesCheck = false;
        }
        if (m_pendingDependantCheck) {
            SVX_LOG_DEFAULT(kLogCategory, "   We had a dependent reg request, kicking off");
            m_pendingDependantCheck = false;
        }
        updateHandles(true);
        issueDependantCheck();
    }
    // A re-identification starts from the beginning, so it also does what a re-register would.
    if (m_pendingReIdentify) {
        SVX_LOG_DEFAULT(kLogCategory, "   We had a pending re-identify request, kicking off");
        m_pendingReIdentify = false;
        m_pendingReRegister = false;
        reregisterAndReidentify(true);
        return;
    }
    if (m_pendingReRegister) {
        SVX_LOG_DEFAULT(kLogCategory, "   We had a pending re-register request, kicking off");
        m_pendingReIdentify = false;
        m_pendingReRegister = false;
        reregisterAndReidentify(false);
    }
}

// ----- credentials from clients ---------------------------------------------------------------

void SVXDAccount::passwordUpdated() {
    if (!SVXDAccountPassesRegistrationGuard(*this, "-[SVXDAccount(Registration) passwordUpdated]"))
        return;
    // A phone number's registration has no password behind it.
    if (m_registration && m_registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Client password updated");
    if (!m_registration)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Clearing signature, and re-registering");
    const std::int64_t status = m_registration->registrationStatus();
    m_registration->setAuthenticationCert(std::nullopt);
    m_registration->setRegistrationStatus(kSVXDRegistrationStatusUnregistered);
    m_registration->setUris(std::nullopt);
    m_registration->setRegistrationCert(std::nullopt);
    // A record that had only authenticated logs in again; one further along registers again.
    if (status == kSVXDRegistrationStatusAuthenticated)
        authenticateAccountInternal();
    else
        reregisterInternal();
    updateRegistrationStatusWithError(-1, std::nullopt);
}

void SVXDAccount::updateAuthorizationCredentials(std::string_view authorizationID, std::string_view token) {
    if (!SVXDAccountPassesRegistrationGuard(
            *this, "-[SVXDAccount(Registration) updateAuthorizationCredentials:token:]"))
        return;
    // A phone number's record keeps its SMS signature where a profile token would go.
    if (m_registration && m_registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber)
        return;
    // Clients send an absent value as empty.
    const std::optional<std::string> id =
        authorizationID.empty() ? std::nullopt : std::optional<std::string>(authorizationID);
    const std::optional<std::string> secret =
        token.empty() ? std::nullopt : std::optional<std::string>(token);
    SVX_LOG_DEFAULT(kLogCategory, "Client updating auth ID: %@",
                    id ? platform::Value(*id) : platform::Value());
    if (m_registration) {
        m_registration->setProfileID(id);
        m_registration->setAuthenticationToken(secret);
        SVX_LOG_DEFAULT(kLogCategory, "... Saving");
        m_registration->saveToVelkor();
    }
    const std::string login = platform::YrxCanonicalFormForEmail(loginID().value_or(""));
    if (!login.empty()) {
        const platform::Result<void> kept =
            secret ? platform::YrxSetVelkorAuthToken(*secret, platform::SVXServiceKey, login)
                   : platform::YrxRemoveVelkorAuthToken(platform::SVXServiceKey, login);
        if (!kept)
            SVX_LOG_ERROR(kLogCategory, "Could not keep the auth token of account %@: %@", m_uniqueID,
                          kept.error());
    }
    writeAccountDefaults(
        id ? platform::Value::Dict{{kSVXServiceDefaultsAuthorizationIDKey, platform::Value(*id)}}
           : platform::Value::Dict{});
}

// ----- the push handler -----------------------------------------------------------------------

void SVXDAccount::handlerPushTokenChanged(SVXRegistrationPushHandler&,
                                          const std::optional<platform::Value::Data>& token) {
    if (!SVXDAccountPassesRegistrationGuard(*this, "-[SVXDAccount(Registration) handler:pushTokenChanged:]"))
        return;
    m_loggedWaitingForPushToken = false;
    m_loggedWaitingForPushTokenToAuthenticate = false;
    if (!token)
        return;
    // The servers reach the device by the token it registered with: a new one is registered.
    if (m_registration && m_registration->hasPushToken() && m_registration->pushToken() == *token)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Informed of push token change to: %@, reregistering (from: %@)",
                    platform::redactedTokenForLog(*token),
                    platform::redactedTokenForLog(m_registration && m_registration->hasPushToken()
                                                      ? std::optional(m_registration->pushToken())
                                                      : std::nullopt));
    refreshRegistration();
    if (m_registration) {
        m_registration->setAuthenticationCert(std::nullopt);
        m_registration->setPushToken(*token);
    }
    registerAccountInternal();
}

void SVXDAccount::handlerReloadBag(SVXRegistrationPushHandler&, const std::optional<std::string>& service) {
    if (!SVXDAccountPassesRegistrationGuard(*this, "-[SVXDAccount(Registration) handler:reloadBag:]"))
        return;
    const std::string name = service.value_or("");
    SVX_LOG_DEFAULT(kLogCategory, "Received reload bag push for: %@", name);
    // A push that names no service concerns every bag; the calling bag serves two services and
    // may be loaded twice.
    const std::string type = name.empty() ? std::string() : SVXRegistrationServiceTypeForString(name);
    struct Reload {
        const char* serviceType;
        const char* line;
        platform::ServerBagType bag;
    };
    for (const Reload& reload : {Reload{SVXRegistrationServiceTypeQuillo, " => Reloading Quillo bag",
                                        platform::ServerBagType::Messaging},
                                 Reload{SVXRegistrationServiceTypeVistro, " => Reloading Vistro bag",
                                        platform::ServerBagType::VideoCall},
                                 Reload{SVXRegistrationServiceTypeCalling, " => Reloading Vistro Audio bag",
                                        platform::ServerBagType::VideoCall}}) {
        if (!name.empty() && type != reload.serviceType)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "%s", reload.line);
        forceLoad(reload.bag);
    }
}

// ----- forwards -------------------------------------------------------------------------------
// These go on with the account's record as it is, whatever the registration state: the controller
// and the identity-server center decide what a record can ask for.

void SVXDAccount::recoverSMSSignature() {
    SVX_LOG_DEFAULT(kLogCategory, "Recovering the SMS signature of %@", m_uniqueID);
    if (SVXOrvaleRegistrationController* controller = m_environment->registrationController())
        controller->sendSignatureRecovery(m_registration);
}

void SVXDAccount::reportSpamWithMessages(const platform::Value::Array& messages, std::string_view toURI) {
    // The messages are the user's: only their count is written.
    SVX_LOG_DEFAULT(kSpamLogCategory, "Spam report of %zu message(s) to %@ for account %@", messages.size(),
                    std::string(toURI), m_uniqueID);
    if (SVXOrvaleRegistrationController* controller = m_environment->registrationController())
        controller->reportSpamWithMessages(messages, std::string(toURI), m_registration);
}

}  // namespace svx
