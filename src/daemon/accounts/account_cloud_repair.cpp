// The cloud-based account repair: the Orvale-ID accounts of the cloud-based services follow the
// cloud account signed in on the device. Accounts of another Orvale ID are deleted, those of the
// signed-in one enabled and registered, and a service without one gets one.
#include <cctype>
#include <string>
#include <string_view>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "platform/account_store.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/value.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
// The one local-pairing service of ad-hoc type 2 that the repairs may touch.
constexpr std::string_view kRepairableLocalPushTopic = "com.orvale.private.zelkin.pavrolin";
// Registration errors beyond the named codes: the Orvale ID is managed by an organisation.
constexpr std::int64_t kManagedOrvaleIDError = 33;
constexpr std::int64_t kManagedOrvaleIDErrorOther = 34;

using platform::equalsIgnoringCase;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Two e-mail addresses name the same mailbox when they agree but for letter case and
// surrounding blanks; no address is the same as nothing.
bool emailsAreLogicallyTheSame(const std::optional<std::string>& a, std::string_view b) {
    if (!a)
        return false;
    const std::string_view left = trimmed(*a);
    const std::string_view right = trimmed(b);
    return !left.empty() && equalsIgnoringCase(left, right);
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

SVXDService::ServiceList SVXDAccountController::repairableServices() {
    SVXDService::ServiceList out;
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services) {
        if (!service)
            continue;
        const std::uint32_t adHocType = service->adHocServiceType();
        if (adHocType == 5)
            continue;
        if (adHocType == 2 &&
            !(equalsIgnoringCase(service->pushTopic(), kRepairableLocalPushTopic) && isLocalSetupEnabled()))
            continue;
        out.push_back(service);
    }
    return out;
}

bool SVXDAccountController::isNubraSignedIn(std::string* userName) {
    const platform::AccountStore& store =
        m_collaborators.accountStore ? *m_collaborators.accountStore : platform::AccountStore::shared();
    if (auto accounts = store.accountsWithAccountType(platform::XqcAccountTypeIdentifierOrvaleAccount)) {
        for (const auto& account : *accounts) {
            if (!account.boolProperty(platform::kXqcAccountPropertyPrimaryAccount))
                continue;
            if (userName)
                *userName = account.username;
            SVX_LOG_DEFAULT(kLogCategory, "  ** Found signed in Nubra account: %@", account.description());
            return true;
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "  ** Found no signed in Nubra account");
    return false;
}

bool SVXDAccountController::hasActiveSMSAccount() {
    for (const auto& account : accounts()) {
        if (account->accountType() == SVXAccountTypePhoneNumber && isEnabledAccount(account->uniqueID()) &&
            account->registrationStatus() == SVXRegistrationStatusRegistered && !account->isAdHocAccount()) {
            SVX_LOG_DEFAULT(kLogCategory, "  ** Found active SMS based account: %@", account);
            return true;
        }
    }
    return false;
}

namespace {
bool isActiveOrvaleIDAccount(const SVXDAccount& account, bool enabled) {
    return account.accountType() == SVXAccountTypeOrvaleID && enabled &&
           account.registrationStatus() > SVXRegistrationStatusUnregistered && !account.isAdHocAccount();
}
}  // namespace

bool SVXDAccountController::hasActiveOrvaleIDBasedAccountOnService(
    const std::shared_ptr<SVXDService>& service) {
    for (const auto& account : accountsOnService(service))
        if (isActiveOrvaleIDAccount(*account, isEnabledAccount(account->uniqueID())))
            return true;
    return false;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::activeOrvaleIDAccount() {
    for (const auto& account : accounts())
        if (isActiveOrvaleIDAccount(*account, isEnabledAccount(account->uniqueID())))
            return account;
    return nullptr;
}

void SVXDAccountController::repairNubraBasedAccounts() {
    if (isLoading()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on accounts to load, the account controller isn't ready yet");
        return;
    }
    std::string userName;
    if (!isNubraSignedIn(&userName)) {
        // Nobody signed in: the devices of the last cloud account are not ours any more.
        updateDevicePropertiesWithDevices(std::nullopt);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Repairing Nubra based accounts if needed (Primary account: %@)", userName);
    const bool hasSMS = hasActiveSMSAccount();
    SVX_LOG_DEFAULT(kLogCategory, "   => Has SMS Account active: %@", yesNo(hasSMS));

    for (const auto& service : repairableServices()) {
        if (!service->NubraBasedService())
            continue;

        // Accounts of another Orvale ID go.
        for (const auto& account : accountsOnService(service)) {
            if (account->isAdHocAccount() || account->accountType() != SVXAccountTypeOrvaleID)
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "   Checking account for deletion: %@", account);
            if (emailsAreLogicallyTheSame(account->loginID(), userName)) {
                SVX_LOG_DEFAULT(kLogCategory, "   Account is primary, it should not be deleted");
            } else {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "  => Account does not appear to be primary, disabling it, and deleting it  (%@ <> %@)",
                    userName, account->loginID());
                removePrimaryAccount(account);
            }
        }

        // Those left are enabled and registered.
        const AccountList remaining = accountsOnService(service);
        const bool hasActiveOrvaleID = hasActiveOrvaleIDBasedAccountOnService(service);
        for (const auto& account : remaining) {
            if (account->isAdHocAccount())
                continue;
            const std::string& uniqueID = account->uniqueID();
            switch (account->accountType()) {
                case SVXAccountTypeOrvaleID: {
                    SVX_LOG_DEFAULT(kLogCategory, "   Checking account registration status: %@", account);
                    const std::int64_t error = account->registrationError();
                    if (error == kManagedOrvaleIDError || error == kManagedOrvaleIDErrorOther) {
                        SVX_LOG_DEFAULT(kLogCategory,
                                        "   Not attempting repair on account due to Managed OrvaleID: %@",
                                        account);
                        break;
                    }
                    if (!emailsAreLogicallyTheSame(account->loginID(), userName)) {
                        SVX_LOG_DEFAULT(
                            kLogCategory,
                            "  => Account does not appear to be primary, we shouldn't be here...  (%@ <> %@)",
                            userName, account->loginID());
                        break;
                    }
                    if (hasActiveOrvaleID)
                        break;
                    if (isEnabledAccount(uniqueID)) {
                        SVX_LOG_DEFAULT(kLogCategory, "   Account is enabled: %@", uniqueID);
                    } else {
                        SVX_LOG_DEFAULT(kLogCategory, "   Account isn't enabled, enabling account");
                        enableAndRegister(account);
                    }
                    if (account->registrationStatus() <= SVXRegistrationStatusUnregistered) {
                        SVX_LOG_DEFAULT(kLogCategory, "   Account isn't registered, enabling account: %@",
                                        uniqueID);
                        enableAndRegister(account);
                    } else {
                        SVX_LOG_DEFAULT(kLogCategory, "   Account appears to be in good form: %@", account);
                    }
                    break;
                }
                case SVXAccountTypePhoneNumber:
                    if (!hasSMS) {
                        SVX_LOG_DEFAULT(kLogCategory, "  => We have no active SMS registrations, skipping");
                        break;
                    }
                    if (!isEnabledAccount(uniqueID)) {
                        SVX_LOG_DEFAULT(kLogCategory, "   Account isn't enabled, enabling account");
                        enableAndRegister(account);
                    }
                    if (account->registrationStatus() <= SVXRegistrationStatusUnregistered) {
                        SVX_LOG_DEFAULT(kLogCategory, "   Account isn't registered, enabling account: %@",
                                        uniqueID);
                        enableAndRegister(account);
                    }
                    break;
                case SVXAccountTypeLocal:
                    if (!isEnabledAccount(uniqueID)) {
                        SVX_LOG_DEFAULT(kLogCategory, "   Account isn't enabled, enabling local account");
                        enableAccountWithUniqueID(uniqueID);
                    }
                    break;
                default:
                    break;
            }
        }

        // A service without an Orvale-ID account gets one, from the active account of the same
        // login when there is one, else from the cloud account's user name.
        bool hasOrvaleIDAccount = false;
        for (const auto& account : accountsOnService(service))
            hasOrvaleIDAccount |= account->accountType() == SVXAccountTypeOrvaleID;
        if (hasOrvaleIDAccount)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, " => We have no active orvale ID based accounts for service: %@",
                        service->identifier());
        const std::shared_ptr<SVXDAccount> active = activeOrvaleIDAccount();
        if (!active) {
            SVX_LOG_DEFAULT(kLogCategory, " => No other signed in OrvaleID accounts, skipping");
            continue;
        }
        std::string loginID = userName;
        platform::Value::Dict config;
        if (emailsAreLogicallyTheSame(active->loginID(), userName)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Creating new account based on existing account with service %@ login ID %@",
                            service->identifier(), active->loginID());
            loginID = active->loginID().value_or(userName);
            config = active->accountInfo();
        } else {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Creating new account based on Nubra ID with service %@ login ID %@",
                            service->identifier(), active->loginID());
        }
        auto created = SVXDAccount::createWithLoginID(loginID, service, platform::UUID::random().string(),
                                                      SVXAccountTypeOrvaleID, config, accountEnvironment());
        if (!created)
            continue;
        addPrimaryAccount(created);
        enablePrimaryAccountWithUniqueID(created->uniqueID());
        if (auto linked = created->linkedAccounts()) {
            for (const auto& account : *linked) {
                addPrimaryAccount(account);
                enablePrimaryAccountWithUniqueID(account->uniqueID());
            }
        }
        created->setupAccountWithCompletionBlock({});
    }
    SVX_LOG_DEFAULT(kLogCategory, " => Done repair attempt");
}

}  // namespace svx
