// The registry's "which account" questions, and the account lists by service and ad-hoc type.
#include <algorithm>
#include <cctype>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "AccountController";

// Service type 5 marks the sub-services whose accounts never count as registered for push topics.
constexpr std::uint32_t kAdHocServiceTypeWithoutRegisteredAccounts = 5;

bool isEmpty(const std::optional<std::string>& s) {
    return !s || s->empty();
}

}  // namespace

bool SVXDAccountController::equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::shared_ptr<SVXDAccount> SVXDAccountController::accountWithUniqueID(std::string_view uniqueID) const {
    if (uniqueID.empty())
        return nullptr;
    auto it = m_accountIDMap.find(uniqueID);
    if (it == m_accountIDMap.end()) {
        SVX_LOG_DEBUG(kLogCategory, "  => No account found for unique ID: %@", std::string(uniqueID));
        return nullptr;
    }
    SVX_LOG_DEBUG(kLogCategory, "  => Found account: %p (for UID: %@)",
                  static_cast<const void*>(it->second.get()), std::string(uniqueID));
    return it->second;
}

bool SVXDAccountController::isEnabledAccount(std::string_view uniqueID) const {
    return !uniqueID.empty() && m_enabledAccounts.contains(uniqueID);
}

SVXDAccountController::AccountList SVXDAccountController::accountsWithType(std::int64_t type) {
    AccountList out;
    for (const auto& account : accounts())
        if (account->accountType() == type)
            out.push_back(account);
    return out;
}

std::vector<std::string> SVXDAccountController::accountUniqueIDsWithType(std::int64_t type) {
    std::vector<std::string> out;
    for (const auto& account : accountsWithType(type))
        out.push_back(account->uniqueID());
    return out;
}

SVXDAccountController::AccountList SVXDAccountController::accountsOnService(
    const std::shared_ptr<SVXDService>& service) {
    AccountList out;
    if (!service)
        return out;
    for (const auto& account : accounts())
        if (account->service() == service)
            out.push_back(account);
    return out;
}

SVXDAccountController::AccountList SVXDAccountController::registeredAccountsOnService(
    const std::shared_ptr<SVXDService>& service) {
    AccountList out;
    if (!service || service->adHocServiceType() == kAdHocServiceTypeWithoutRegisteredAccounts)
        return out;
    for (const auto& account : accountsOnService(service))
        if (account->isRegistered())
            out.push_back(account);
    return out;
}

SVXDAccountController::AccountList SVXDAccountController::registeredAccountsOnService(
    std::string_view serviceIdentifier) {
    AccountList out;
    for (const auto& account : accounts()) {
        const auto& service = account->service();
        if (equalsIgnoringCase(service->identifier(), serviceIdentifier) &&
            service->adHocServiceType() != kAdHocServiceTypeWithoutRegisteredAccounts &&
            account->isRegistered())
            out.push_back(account);
    }
    return out;
}

std::vector<std::string> SVXDAccountController::accountsOfAdHocType(std::uint32_t adHocServiceType) {
    std::vector<std::string> out;
    for (const auto& account : accounts())
        if (account->service()->adHocServiceType() == adHocServiceType)
            out.push_back(account->uniqueID());
    return out;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::accountOnServiceWithType(
    const std::shared_ptr<SVXDService>& service, std::int64_t type) {
    for (const auto& account : accountsOnService(service))
        if (account->accountType() == type && account->isEnabled())
            return account;
    return nullptr;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::accountOnServiceWithLoginID(
    const std::shared_ptr<SVXDService>& service, std::optional<std::string_view> loginID) {
    const bool givenEmpty = !loginID || loginID->empty();
    for (const auto& account : accountsOnService(service)) {
        if (!account->isEnabled())
            continue;
        const auto own = account->loginID();
        if ((isEmpty(own) && givenEmpty) || (own && loginID && equalsIgnoringCase(*own, *loginID)))
            return account;
    }
    return nullptr;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::accountOnServiceWithAliasURI(
    const std::shared_ptr<SVXDService>& service, std::string_view aliasURI) {
    for (const auto& account : accountsOnService(service))
        if (account->isEnabled() && account->hasAliasURI(aliasURI))
            return account;
    return nullptr;
}

std::optional<SVXDAccountController::AccountList> SVXDAccountController::accountsOnServiceWithType(
    const std::shared_ptr<SVXDService>& service, std::int64_t type) {
    if (!service)
        return std::nullopt;
    AccountList out;
    for (const auto& account : accountsOnService(service))
        if (account->accountType() == type)
            out.push_back(account);
    return out;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::accountWithServiceNameAliasURI(
    std::string_view serviceName, std::string_view aliasURI) {
    if (serviceName.empty())
        return nullptr;
    for (const auto& account : accounts()) {
        if (!account->isEnabled())
            continue;
        if (equalsIgnoringCase(account->service()->identifier(), serviceName) &&
            account->hasAliasURI(aliasURI))
            return account;
    }
    return nullptr;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::accountWithServiceNameLoginID(
    std::string_view serviceName, std::string_view loginID) {
    if (serviceName.empty())
        return nullptr;
    for (const auto& account : accounts()) {
        if (!account->isEnabled())
            continue;
        // E-mail addresses name the same mailbox regardless of letter case.
        const auto own = account->loginID();
        if (equalsIgnoringCase(account->service()->identifier(), serviceName) && own &&
            equalsIgnoringCase(*own, loginID))
            return account;
    }
    return nullptr;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::accountWithServiceNameMyID(std::string_view serviceName,
                                                                               std::string_view myID) {
    if (serviceName.empty())
        return nullptr;
    const bool isPhoneForm = myID.starts_with("P:");
    const bool isDeviceForm = myID.starts_with("D:");
    if (!isPhoneForm && !isDeviceForm) {
        SVX_LOG_ERROR(kLogCategory, "Unknown myID type, has to be phoneNumber or OrvaleID");
        return nullptr;
    }
    for (const auto& account : accounts()) {
        if (!account->isEnabled() || !equalsIgnoringCase(account->service()->identifier(), serviceName))
            continue;
        if (isPhoneForm) {
            const auto own = account->loginID();
            if (own && myID == "P:" + *own)
                return account;
        } else {
            auto it = account->accountInfo().find(kSVXServiceDefaultsAuthorizationIDKey);
            if (it != account->accountInfo().end() && it->second.asString() && *it->second.asString() == myID)
                return account;
        }
    }
    return nullptr;
}

SVXDAccountController::AccountList SVXDAccountController::adHocAccountsForPrimaryAccount(
    const SVXDAccount& primary) const {
    AccountList out;
    for (const auto& account : m_accounts)
        if (account->isAdHocAccount() && account->primaryAccountUniqueID() == primary.uniqueID())
            out.push_back(account);
    return out;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::primaryAccountForAdHocAccount(
    const std::shared_ptr<SVXDAccount>& account) {
    if (!account)
        return nullptr;
    if (!account->isAdHocAccount())
        return account;
    const AccountList snapshot = accounts();
    for (const auto& candidate : snapshot) {
        if (candidate->isAdHocAccount())
            continue;
        const auto adHoc = adHocAccountsForPrimaryAccount(*candidate);
        if (std::find(adHoc.begin(), adHoc.end(), account) != adHoc.end())
            return candidate;
    }
    return nullptr;
}

std::shared_ptr<SVXDAccount> SVXDAccountController::existingAccountOnService(
    const std::shared_ptr<SVXDService>& service, std::int64_t type, std::optional<std::string_view> loginID) {
    const auto snapshot = accountsOnServiceWithType(service, type);
    if (!snapshot)
        return nullptr;
    std::shared_ptr<SVXDAccount> kept;
    AccountList toRemove;
    for (const auto& account : *snapshot) {
        bool remove = false;
        if (kept) {
            SVX_LOG_DEFAULT(kLogCategory, "  => Found **extra** account %@, deleting...",
                            account->smallDescription());
            remove = true;
        }
        if (type != SVXAccountTypeLocal) {
            const auto own = account->loginID();
            const bool matches =
                (isEmpty(own) && !loginID) || (own && loginID && equalsIgnoringCase(*own, *loginID));
            if (!matches) {
                SVX_LOG_DEFAULT(kLogCategory, "  => Found **mismatched** account %@ ID %@, deleting...",
                                account->smallDescription(), std::string(loginID.value_or("")));
                remove = true;
            }
        }
        if (remove) {
            toRemove.push_back(account);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "  => Found existing account %@", account->smallDescription());
            kept = account;
        }
    }
    for (const auto& account : toRemove)
        removeSingleAccount(account);
    return kept;
}

std::shared_ptr<SVXDService> SVXDAccountController::threadSafeServiceWithAccountUniqueID(
    std::string_view uniqueID) const {
    if (uniqueID.empty())
        return nullptr;
    std::lock_guard lock(m_accountUUIDToServiceIDMapLock);
    auto it = m_threadSafeAccountUUIDToServiceIDMap.find(uniqueID);
    if (it == m_threadSafeAccountUUIDToServiceIDMap.end()) {
        SVX_LOG_DEBUG(kLogCategory, "  => (Thread Safe) No service found for unique ID: %@",
                      std::string(uniqueID));
        return nullptr;
    }
    SVX_LOG_DEBUG(kLogCategory, "  => (Thread Safe) Found service: %p (for UID: %@)",
                  static_cast<const void*>(it->second.get()), std::string(uniqueID));
    return it->second;
}

}  // namespace svx
