// What clients see of the account's registration: the registration information it publishes.
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/registration/account_registration_status.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_error.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
// A registered account that lost its identity keys registers again this long after it was
// published, once the status write has settled.
constexpr double kMissingIdentityReregisterDelay = 1.0;
// The service whose unregistered account no longer has devices to describe.
constexpr const char* kNubraPairingServiceIdentifier = "com.orvale.private.zelkin.nubrapairing";

}  // namespace

void SVXDAccount::setRegistrationStatus(std::int64_t status, std::int64_t error,
                                        const platform::Value::Dict& alertInfo) {
    platform::Value::Dict info{
        {kSVXServiceDefaultsRegistrationInfoStatusKey, platform::Value(static_cast<long long>(status))},
        {kSVXServiceDefaultsRegistrationInfoErrorCodeKey,
         platform::Value(static_cast<long long>(SVXRegistrationErrorReasonFromRegistrationError(error)))},
        {kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey,
         platform::Value(static_cast<long long>(error))},
    };
    if (!alertInfo.empty())
        info[kSVXServiceDefaultsRegistrationInfoAlertInfoKey] = platform::Value(alertInfo);
    platform::Value::Dict changes{{kSVXServiceDefaultsRegistrationInfoKey, platform::Value(std::move(info))}};
    if (status == SVXRegistrationStatusRegistered)
        changes[kSVXServiceDefaultsHasEverRegistered] = platform::Value(true);
    writeAccountDefaults(changes, true);
    if (status == SVXRegistrationStatusRegistered || status == SVXRegistrationStatusFailed) {
        // Taken first: a handler may set the account up again and store a new one.
        std::vector<SetupHandler> handlers = std::move(m_setupHandlers);
        m_setupHandlers.clear();
        // Newest first: a later set-up builds on what the earlier ones expect to find.
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
            SVX_LOG_DEFAULT(kLogCategory, "Calling account setup handler %p", static_cast<const void*>(&*it));
            (*it)(shared_from_this());
        }
    }
}

void SVXDAccount::updateRegistrationStatusWithError(std::int64_t error,
                                                    const std::optional<platform::Value::Dict>& info) {
    const std::shared_ptr<SVXOrvaleRegistration> record = m_registration;
    if (record)
        publishRecordStatus(record, error, info.value_or(platform::Value::Dict{}));
    refreshRegistration();
    if (record)
        m_environment->selvaneAccountUpdate(*record);
}

void SVXDAccount::publishRecordStatus(const std::shared_ptr<SVXOrvaleRegistration>& record,
                                      std::int64_t error, const platform::Value::Dict& alertInfo) {
    SVXOrvaleRegistrationKeyManager* keys = m_environment->registrationKeyManager();
    if (record->registrationStatus() == kSVXDRegistrationStatusRegistered) {
        if (record->registrationType() == kSVXOrvaleRegistrationTypeVqdID) {
            const std::optional<std::string> handle = vqdHandle();
            const std::vector<std::string> aliases = aliasStringsInternal();
            const bool nothingToRegister =
                (aliases.empty() && !shouldAutoRegisterAllHandles() && !shouldRegisterUsingVqdHandle()) ||
                (shouldRegisterUsingVqdHandle() && (!handle || handle->empty()));
            if (nothingToRegister) {
                SVX_LOG_DEFAULT(kLogCategory, "We were registered but we have no aliases %@ or vqdHandle %@",
                                platform::Value(platform::Value::Array(aliases.begin(), aliases.end())),
                                handle ? platform::Value(*handle) : platform::Value());
                // Clients never see registered for a record that registers nothing.
                record->setRegistrationStatus(record->authenticationToken()
                                                  ? kSVXDRegistrationStatusAuthenticated
                                                  : kSVXDRegistrationStatusUnregistered);
            }
        } else if (record->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber &&
                   record->phoneNumber() && !record->phoneNumber()->empty()) {
            // A record without its number has nothing to vet: the aliases stay as they are.
            updateVettedAliases(std::vector<std::string>{*record->phoneNumber()}, platform::Value(), true);
        }
        if (keys && !keys->requiresVelkorMigration() &&
            (!keys->identityPrivateKey() || !keys->identityPublicKey())) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "We were registered, but we're missing our private/public identity keys... will "
                            "reregister: %@",
                            m_uniqueID);
            std::weak_ptr<SVXDAccount> weak = weak_from_this();
            platform::Queue::main().asyncAfter(kMissingIdentityReregisterDelay, [weak] {
                if (auto account = weak.lock())
                    account->reregisterInternal();
            });
        }
    }

    const SVXDRegistrationStatus status = record->registrationStatus();
    const std::optional<std::int64_t> accountStatus = SVXDAccountStatusForRegistrationStatus(status);
    if (!accountStatus)
        return;
    SVXDLogAccountStatusChange(m_uniqueID, status);
    SVXOrvaleRegistrationController* controller = m_environment->registrationController();
    SVXOrvaleHeartbeatCenter* heartbeat = m_environment->registrationHeartbeatCenter();
    const bool registered = status == kSVXDRegistrationStatusRegistered;

    if (status == kSVXDRegistrationStatusFailed) {
        // The failure is kept before clients hear of it.
        record->setDependantRegistrations(std::nullopt);
        record->saveToVelkor();
        m_environment->updateDeviceIDMap();
    }
    // Only a failed record shows its error: a later success clears the reason clients saw.
    setRegistrationStatus(*accountStatus, status == kSVXDRegistrationStatusFailed ? error : -1, alertInfo);
    if (registered)
        updatePhoneNumberCallerID();

    // Only a registered record beats and is tracked; only an authenticated one waits in the
    // authenticated list.
    if (heartbeat) {
        if (registered)
            heartbeat->addRegistrationInfo(record);
        else
            heartbeat->removeRegistrationInfo(record);
    }
    if (controller) {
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
    m_environment->registrationAccountsChanged();

    if (status == kSVXDRegistrationStatusUnregistered) {
        updatePhoneNumberCallerID();
        record->setRegistrationCert(std::nullopt);
        record->setDependantRegistrations(std::nullopt);
        record->saveToVelkor();
        m_environment->updateDeviceIDMap();
        if (SVXDServiceEqualsIgnoringCase(m_service->identifier(), kNubraPairingServiceIdentifier))
            m_environment->updateDevicePropertiesWithDevices(std::nullopt);
    } else if (status == kSVXDRegistrationStatusHTTPRegistering) {
        updatePhoneNumberCallerID();
    }
}

}  // namespace svx
