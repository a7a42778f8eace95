// Repairs that follow successful registrations (the accounts that depend on them are kicked, and
// the device counts as re-registered), and the phone-number account repair.
#include <set>
#include <string>
#include <string_view>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kPhoneRepairLogCategory = "Registration:PhoneRepair";
constexpr const char* kReRegisteredForDevicesPrefix = "ReRegisteredForDevicesv";
constexpr int kForcedReRegisterVersion = 13;

// Failures a kick cannot cure: no error, cancelled, not supported, denied by the user,
// permanently or temporarily blocked, not authorized.
bool isUnkickablePhoneNumberError(std::int64_t error) {
    switch (error) {
        case -1:
        case 0:
        case 1:
        case 2:
        case 21:
        case 22:
        case 27:
            return true;
        default:
            return false;
    }
}

// The same, and also: registration unsupported by the server, no aliases set.
bool isUnkickableOrvaleIDError(std::int64_t error) {
    return isUnkickablePhoneNumberError(error) || error == 31 || error == 32;
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

void SVXDAccountController::registrationControllerAllRegistrationsSucceeded(
    const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& registrations) {
    if (isLoading()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on accounts to load, the account controller isn't ready yet");
        return;
    }
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    bool kickedPhoneNumberRepair = false;
    bool kickedNubraRepair = false;
    std::set<std::string> handledVqdIDs;
    for (const auto& registration : registrations) {
        if (!registration)
            continue;
        std::shared_ptr<SVXDService> service;
        for (const auto& candidate : services) {
            if (candidate && equalsIgnoringCase(candidate->identifier(), registration->serviceIdentifier())) {
                service = candidate;
                break;
            }
        }
        // The account that owns this very record (an equal record of another account is not it).
        std::shared_ptr<SVXDAccount> account;
        for (const auto& candidate : m_accounts) {
            if (candidate->registration() == registration) {
                account = candidate;
                break;
            }
        }
        SVX_LOG_DEFAULT(kLogCategory,
                        "Notified of registration success for service: %@   registration: %@   account: %@",
                        service, registration, account);

        // A record that belongs to no account counts as a phone-number success.
        const std::int64_t type = account ? account->accountType() : SVXAccountTypePhoneNumber;
        if (type == SVXAccountTypePhoneNumber) {
            if (!kickedPhoneNumberRepair) {
                SVX_LOG_DEFAULT(kLogCategory, "Kicking phone number accounts repair");
                repairAccountsWithSuccessfulPhoneNumberRegistration();
                kickedPhoneNumberRepair = true;
            }
        } else if (type == SVXAccountTypeOrvaleID) {
            if (account->service()->NubraBasedService()) {
                if (!kickedNubraRepair) {
                    SVX_LOG_DEFAULT(kLogCategory, "Kicking Orvale ID Nubra based accounts repair");
                    repairNubraBasedAccounts();
                    kickedNubraRepair = true;
                }
            } else {
                const std::string vqdID = account->vqdID().value_or("");
                if (handledVqdIDs.insert(vqdID).second) {
                    SVX_LOG_DEFAULT(kLogCategory,
                                    "Kicking Orvale ID non-Nubra based accounts matching vqdID: %@ repair",
                                    account->vqdID());
                    repairAccountsWithSuccessfullOrvaleIDRegistrationForVqdID(vqdID, account->service());
                }
            }
        }
    }

    if (m_collaborators.synchronizeAccounts)
        m_collaborators.synchronizeAccounts();
    updateDeviceProperties();

    if (!hasForcedReRegistered()) {
        setAppBoolForKey(platform::format("%@%d", kReRegisteredForDevicesPrefix, kForcedReRegisterVersion),
                         true);
        setAppBoolForKey(kSVXReRegisterForAliasRepairFlag, false);
        SVX_LOG_DEFAULT(kLogCategory, "Re-registered succesfully, setting force re-register version to %d",
                        kForcedReRegisterVersion);
    }
}

void SVXDAccountController::repairAccountsWithSuccessfulPhoneNumberRegistration() {
    if (isLoading()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on accounts to load, the account controller isn't ready yet");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "   => This was an SMS registration, let's see what we should repair");
    const AccountList snapshot = m_accounts;
    for (const auto& account : snapshot) {
        if (account->accountType() != SVXAccountTypePhoneNumber ||
            !account->service()->wantsPhoneNumberAccount())
            continue;
        bool kicked = false;
        if (!account->isRegistered()) {
            const std::int64_t error = account->registrationError();
            SVX_LOG_DEFAULT(kLogCategory,
                            " => Failed account, let's see if we should kick it (Registration Error: %d)",
                            static_cast<int>(error));
            if (!isUnkickablePhoneNumberError(error)) {
                SVX_LOG_DEFAULT(kLogCategory, " => Kicking SMS based account: %@", account);
                enableAndRegister(account);
                if (auto linked = account->linkedAccounts()) {
                    for (const auto& other : *linked) {
                        SVX_LOG_DEFAULT(kLogCategory, " => Kicking SMS based linked account: %@", other);
                        enableAndRegister(other);
                    }
                }
                kicked = true;
            }
        }
        if (!kicked && account->service()->NubraBasedService() && !isEnabledAccount(account->uniqueID())) {
            SVX_LOG_DEFAULT(kLogCategory, " => Kicking Nubra SMS based account: %@", account);
            enableAndRegister(account);
            if (auto linked = account->linkedAccounts()) {
                for (const auto& other : *linked) {
                    SVX_LOG_DEFAULT(kLogCategory, " => Kicking Nubra SMS based linked account: %@", other);
                    enableAndRegister(other);
                }
            }
            kicked = true;
        }
        if (kicked)
            SVX_LOG_DEFAULT(kLogCategory, " ** Tried to repair account: %@", account);
    }
    SVX_LOG_DEFAULT(kLogCategory, " => Done repair attempt");
}

void SVXDAccountController::repairAccountsWithSuccessfullOrvaleIDRegistrationForVqdID(
    std::string_view vqdID, const std::shared_ptr<SVXDService>& service) {
    if (isLoading()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on accounts to load, the account controller isn't ready yet");
        return;
    }
    const AccountList snapshot = m_accounts;
    for (const auto& account : snapshot) {
        if (account->accountType() != SVXAccountTypeOrvaleID || account->isAdHocAccount() ||
            account->service()->NubraBasedService() || account->service() == service)
            continue;
        // Accounts without a directory ID match nothing, not each other.
        const std::optional<std::string> accountVqdID = account->vqdID();
        if (vqdID.empty() || !accountVqdID || !equalsIgnoringCase(*accountVqdID, vqdID))
            continue;
        SVX_LOG_DEFAULT(kLogCategory, " => VqdIDs match to %@, kicking for repair %@", std::string(vqdID),
                        account);
        if (account->isRegistered())
            continue;
        const std::int64_t error = account->registrationError();
        SVX_LOG_DEFAULT(kLogCategory,
                        " => Failed account, let's see if we should kick it (Registration Error: %d)",
                        static_cast<int>(error));
        if (!isUnkickableOrvaleIDError(error)) {
            SVX_LOG_DEFAULT(kLogCategory, " => Kicking Orvale ID based account: %@", account);
            enableAndRegister(account);
            if (auto linked = account->linkedAccounts()) {
                for (const auto& other : *linked) {
                    SVX_LOG_DEFAULT(kLogCategory, " => Kicking Orvale ID based linked account: %@", other);
                    enableAndRegister(other);
                }
            }
        }
        SVX_LOG_DEFAULT(kLogCategory, " ** Tried to repair account: %@", account);
    }
    SVX_LOG_DEFAULT(kLogCategory, " => Done repair attempt");
}

void SVXDAccountController::repairPhoneNumberAccounts() {
    SVX_LOG_DEFAULT(kPhoneRepairLogCategory, "Repairing phone number accounts");
    const bool registrationSupported =
        !m_collaborators.registrationSupported || m_collaborators.registrationSupported();
    if (!registrationSupported || !m_collaborators.deviceEnvironment->supportsSMSIdentification())
        return;

    AccountList toRepair;
    for (const auto& service : repairableServices()) {
        for (const auto& account : accountsOnService(service)) {
            if (account->accountType() != SVXAccountTypePhoneNumber || account->isAdHocAccount())
                continue;
            const bool registered = account->isRegistered();
            const bool enabled = isEnabledAccount(account->uniqueID());
            const bool autoRegister = service->shouldAutoRegisterAllHandles();
            const bool userDisabled = account->isUserDisabled();
            const std::int64_t error = account->registrationError();
            const bool repairable = account->registrationStatus() == SVXRegistrationStatusFailed &&
                                    ((error >= 5 && error <= 11) || error == 30);
            const auto companion = accountOnServiceWithType(service, SVXAccountTypeOrvaleID);
            const bool companionRegistered = companion && companion->isRegistered();
            const bool good = (!autoRegister && !companionRegistered && userDisabled && !repairable) ||
                              (registered && enabled);
            if (good)
                SVX_LOG_DEFAULT(
                    kPhoneRepairLogCategory,
                    "GOOD   %@ (shouldAutoRegister: %@) (companionAccountRegistered: %@) (isUserDisabled: "
                    "%@) (registrationError: %d  -  shouldRepairFailedAccount: %@) (registered: %@) "
                    "(enabled: %@)",
                    account->smallDescription(), yesNo(autoRegister), yesNo(companionRegistered),
                    yesNo(userDisabled), static_cast<int>(error), yesNo(repairable), yesNo(registered),
                    yesNo(enabled));
            else
                SVX_LOG_DEFAULT(
                    kPhoneRepairLogCategory,
                    "REPAIR %@ (shouldAutoRegister: %@) (companionAccountRegistered: %@) (isUserDisabled: "
                    "%@) (registrationError: %d  -  shouldRepairFailedAccount: %@) (registered: %@) "
                    "(enabled: %@)",
                    account->smallDescription(), yesNo(autoRegister), yesNo(companionRegistered),
                    yesNo(userDisabled), static_cast<int>(error), yesNo(repairable), yesNo(registered),
                    yesNo(enabled));
            if (!good)
                toRepair.push_back(account);
        }
    }

    // After this pass has returned.
    std::weak_ptr<SVXDAccountController*> alive = m_alive;
    for (const auto& account : toRepair) {
        platform::Queue::main().async([alive, account] {
            if (auto self = alive.lock(); self && *self)
                (*self)->enableAndRegister(account);
        });
    }
}

}  // namespace svx
