// Account repair: the passes the registry's timers start, and what it hears from the system
// monitor and the registration controller for them.
//
// A pass never enables an account that is disabled; it disables accounts whose registration
// failed for a reason that retrying cannot cure and registers again those that failed for a
// transient reason or stopped half way.
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr double kFirstUnlockRepairDelay = 10.0;

// Services whose credential-store items earlier releases left behind.
constexpr const char* kRetiredCredentialServices[] = {
    "Quillo",        "com.orvale.private.zelkin.maps", "Vistro", "Vistro_temporary", "Quillo_temporary",
    "SVX_temporary",
};

const char* registrationStatusName(std::int64_t status) {
    switch (status) {
        case SVXRegistrationStatusFailed:
            return "Failed";
        case SVXRegistrationStatusUnknown:
            return "Unknown";
        case SVXRegistrationStatusUnregistered:
            return "Unregistered";
        case SVXRegistrationStatusAuthenticating:
            return "Authenticating";
        case SVXRegistrationStatusAuthenticated:
            return "Authenticated";
        case SVXRegistrationStatusRegistering:
            return "Registering";
        case SVXRegistrationStatusRegistered:
            return "Registered";
        default:
            return "Unknown status";
    }
}

}  // namespace

// The registry is not shared-owned, so the monitor and the controller (which hold listeners
// weakly) hear it through this object, which forgets the registry as it goes away.
class SVXDAccountController::RepairListener final : public platform::SystemMonitorListener,
                                                    public SVXOrvaleRegistrationControllerListener {
  public:
    explicit RepairListener(SVXDAccountController* registry) : m_registry(registry) {}
    void registryGone() { m_registry = nullptr; }

    void systemDidLeaveFirstDataProtectionLock() override {
        if (m_registry)
            m_registry->systemDidLeaveFirstDataProtectionLock();
    }
    void registrationControllerAllRegistrationsSucceeded(
        SVXOrvaleRegistrationController&,
        const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& allRegistrationsSucceeded) override {
        if (m_registry)
            m_registry->registrationControllerAllRegistrationsSucceeded(allRegistrationsSucceeded);
    }

  private:
    SVXDAccountController* m_registry;
};

namespace {
SVXOrvaleRegistrationController& registrationControllerOf(SVXOrvaleRegistrationController* given) {
    return given ? *given : SVXOrvaleRegistrationController::sharedInstance();
}
}  // namespace

void SVXDAccountController::registerAsListeners() {
    m_repairListener = std::make_shared<RepairListener>(this);
    if (m_collaborators.systemMonitor)
        m_collaborators.systemMonitor->addListener(
            std::static_pointer_cast<platform::SystemMonitorListener>(m_repairListener));
    registrationControllerOf(m_collaborators.registrationController)
        .addListener(std::static_pointer_cast<SVXOrvaleRegistrationControllerListener>(m_repairListener));
}

void SVXDAccountController::unregisterAsListeners() {
    if (!m_repairListener)
        return;
    registrationControllerOf(m_collaborators.registrationController)
        .removeListener(static_cast<const SVXOrvaleRegistrationControllerListener*>(m_repairListener.get()));
    if (m_collaborators.systemMonitor)
        m_collaborators.systemMonitor->removeListener(
            static_cast<const platform::SystemMonitorListener*>(m_repairListener.get()));
    m_repairListener->registryGone();
    m_repairListener.reset();
}

void SVXDAccountController::systemDidLeaveFirstDataProtectionLock() {
    SVX_LOG_DEFAULT(kLogCategory, "First unlock, kick accounts check");
    std::weak_ptr<SVXDAccountController*> alive = m_alive;
    platform::Queue::main().asyncAfter(kFirstUnlockRepairDelay, [alive] {
        if (auto self = alive.lock(); self && *self) {
            (*self)->repairTimerHit();
            (*self)->setupPhoneNumberRepairTimer();
        }
    });
}

void SVXDAccountController::repairTimerHit() {
    ++m_repairTimerHits;
    if (m_waitingForMigration) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting for migration, not firing timer");
        return;
    }
    // Without a monitor the registry cannot tell, and counts the device as still locked.
    if (!m_collaborators.systemMonitor || m_collaborators.systemMonitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Under first lock, not firing timer");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Repair timer fired: %@", std::optional<std::string>());
    recertifyDevice();
    checkAccounts();
}

void SVXDAccountController::checkAccounts() {
    if (isLoading()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on accounts to load, the account controller isn't ready yet");
        return;
    }
    if (!m_collaborators.systemMonitor || m_collaborators.systemMonitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Under first lock, not firing timer");
        return;
    }

    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up dead velkor items");
    for (const char* service : kRetiredCredentialServices) {
        SVX_LOG_DEFAULT(kLogCategory, "Cleaning up velkor items for service: %@", service);
        if (m_collaborators.deleteCredentialItemsForService)
            m_collaborators.deleteCredentialItemsForService(service);
    }
    SVX_LOG_DEFAULT(kLogCategory, " => Done");

    SVX_LOG_DEFAULT(kLogCategory, "Account repair timer fired");
    // Enabling and disabling change the live list.
    const AccountList snapshot = m_accounts;
    for (const auto& account : snapshot) {
        SVX_LOG_DEFAULT(kLogCategory, "  Checking account: %@", account);
        // The cloud-based repair below looks after those.
        if (account->service()->NubraBasedService())
            continue;
        if (isEnabledAccount(account->uniqueID())) {
            SVX_LOG_DEFAULT(kLogCategory, " => Enabled");
            repairEnabledAccount(account);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, " => Disabled, skipping");
        }
    }
    repairNubraBasedAccounts();
    SVX_LOG_DEFAULT(kLogCategory, " *** Done");
}

void SVXDAccountController::enableAndRegister(const std::shared_ptr<SVXDAccount>& account) {
    enableAccountWithUniqueID(account->uniqueID());
    account->registerAccount();
}

void SVXDAccountController::repairEnabledAccount(const std::shared_ptr<SVXDAccount>& account) {
    if (account->accountType() == SVXAccountTypeLocal)
        return;
    const std::string& uniqueID = account->uniqueID();
    const std::int64_t status = account->registrationStatus();
    switch (status) {
        case SVXRegistrationStatusFailed: {
            const std::int64_t error = account->registrationError();
            SVX_LOG_DEFAULT(kLogCategory,
                            " => Failed account, let's see if we should kick it (Registration Error: %d)",
                            static_cast<int>(error));
            // Compared unsigned, so "no error" (-1) and "unknown" (-2) fall to the last case.
            const auto code = static_cast<std::uint32_t>(error);
            switch (code) {
                case 3:
                case 4:
                    SVX_LOG_DEFAULT(kLogCategory,
                                    " => We sent too many SMS, not retrying, disabling account");
                    disableAccountWithUniqueID(uniqueID);
                    break;
                case 5:
                case 6:
                    SVX_LOG_DEFAULT(kLogCategory, " => Garbage signature, disabling");
                    disablePrimaryAccountWithUniqueID(uniqueID);
                    break;
                case 7:
                case 8:
                case 9:
                    SVX_LOG_DEFAULT(kLogCategory,
                                    " => This appeared to be a server or connectivity error, re-registering");
                    enableAndRegister(account);
                    break;
                case 10:
                    SVX_LOG_DEFAULT(kLogCategory, " => We need a new signature, re-registering");
                    enableAndRegister(account);
                    break;
                case 11:
                    SVX_LOG_DEFAULT(kLogCategory, " => This is a bad signature, re-registering");
                    enableAndRegister(account);
                    break;
                case 30:
                    SVX_LOG_DEFAULT(kLogCategory,
                                    " => This appeared to be a rate limit error, re-registering");
                    enableAndRegister(account);
                    break;
                default:
                    if (code <= 32)
                        SVX_LOG_DEFAULT(kLogCategory, " => Not retrying for error: %d, disabling account",
                                        static_cast<int>(error));
                    else
                        SVX_LOG_DEFAULT(kLogCategory, " => Default error: %d   disabling",
                                        static_cast<int>(error));
                    disableAccountWithUniqueID(uniqueID);
                    break;
            }
            break;
        }
        case SVXRegistrationStatusUnknown:
            SVX_LOG_DEFAULT(kLogCategory, " => Unknown account status, let's disable it");
            disableAccountWithUniqueID(uniqueID);
            break;
        case SVXRegistrationStatusUnregistered:
            SVX_LOG_DEFAULT(kLogCategory, " => Unregistered account, let's see if we can register it");
            if (!account->vettedAliases().empty() || account->hasEverRegistered())
                enableAndRegister(account);
            else
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " => account has no vetted aliases, and it's never registered, let's ignore it");
            break;
        case SVXRegistrationStatusAuthenticating:
        case SVXRegistrationStatusRegistered:
            SVX_LOG_DEFAULT(kLogCategory, " => %@", registrationStatusName(status));
            break;
        case SVXRegistrationStatusAuthenticated:
            SVX_LOG_DEFAULT(kLogCategory, " => Authenticated, kicking a register");
            enableAndRegister(account);
            break;
        default:
            SVX_LOG_DEFAULT(kLogCategory, " => *** Other status: %d", static_cast<int>(status));
            break;
    }
}

}  // namespace svx
