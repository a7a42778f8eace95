// The local accounts: one account of type 2 with an empty login per eligible service, kept while
// a device is paired or pairing, and removed with the accounts of the local services when the
// local set-up ends.
#include <algorithm>
#include <array>
#include <string_view>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "AccountController";
constexpr const char* kTransportLogSubsystem = "com.orvale.sorvex.transport";
constexpr const char* kTransportAccountsCategory = "Accounts";
// Services that have no local account although they are primary services.
constexpr std::array<std::string_view, 5> kServicesWithoutLocalAccount{
    "com.orvale.tesmor", "com.orvale.private.zelkin.sms", "com.orvale.qev", "com.orvale.private.xqc",
    "com.orvale.private.zelkin.pavrolin"};
constexpr std::uint32_t kLocalServiceAdHocType = 2;

bool isEligibleForLocalAccount(const SVXDService& service) {
    if (service.adHocServiceType() != 0)
        return false;
    return std::none_of(kServicesWithoutLocalAccount.begin(), kServicesWithoutLocalAccount.end(),
                        [&](std::string_view excluded) {
                            return SVXDServiceEqualsIgnoringCase(service.identifier(), excluded);
                        });
}

}  // namespace

void SVXDAccountController::setupLocalAccountForService(const std::shared_ptr<SVXDService>& service) {
    if (existingAccountOnService(service, SVXAccountTypeLocal, std::nullopt))
        return;
    SVX_LOG_DEFAULT(kLogCategory, " => Creating a local account for service %@",
                    service ? service->identifier() : std::string());
    auto account = SVXDAccount::createWithLoginID("", service, platform::UUID::random().string(),
                                                  SVXAccountTypeLocal, {}, accountEnvironment());
    addPrimaryAccount(account);
    enablePrimaryAccountWithUniqueID(account ? account->uniqueID() : std::string());
    if (!account)
        return;
    if (auto linked = account->linkedAccounts()) {
        for (const auto& linkedAccount : *linked) {
            addPrimaryAccount(linkedAccount);
            enablePrimaryAccountWithUniqueID(linkedAccount->uniqueID());
        }
    }
}

void SVXDAccountController::setupLocalAccounts() {
    SVX_LOG_DEFAULT(kLogCategory, "Setting up local accounts");
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services)
        if (service && isEligibleForLocalAccount(*service))
            setupLocalAccountForService(service);
    // Stored at once rather than after the save delay: a message stored for one of these accounts
    // must find it again after a kill.
    if (!isLoading())
        storePendingAccounts();
    SVX_LOG_WITH(kTransportLogSubsystem, kTransportAccountsCategory, platform::LogLevel::Default,
                 "Finished setting up local accounts");
}

void SVXDAccountController::refreshLocalAccounts() {
    SVX_LOG_DEFAULT(kLogCategory, "Refreshing local accounts");
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services)
        if (service && isEligibleForLocalAccount(*service))
            setupAdHocAccountsForPrimaryAccount(
                existingAccountOnService(service, SVXAccountTypeLocal, std::nullopt));
}

void SVXDAccountController::cleanupLocalAccounts() {
    const AccountList snapshot = accounts();
    AccountList toRemove;
    std::shared_ptr<SVXDAccount> candidate;
    bool removedRegisteredLocalServiceAccount = false;
    for (const auto& account : snapshot) {
        if (!account->isAdHocAccount())
            account->refreshAdHocServiceNames();
        if (account->accountType() == SVXAccountTypeLocal) {
            SVX_LOG_DEFAULT(kLogCategory, "Cleaning up local account %@", account->smallDescription());
            toRemove.push_back(account);
        } else if (account->service()->adHocServiceType() == kLocalServiceAdHocType) {
            SVX_LOG_DEFAULT(kLogCategory, "Cleaning up account for local service %@",
                            account->smallDescription());
            toRemove.push_back(account);
            if (!removedRegisteredLocalServiceAccount && account->isRegistered())
                removedRegisteredLocalServiceAccount = true;
        }
        if (!candidate && !account->isAdHocAccount() && account->isRegistered()) {
            SVX_LOG_DEFAULT(kLogCategory, "Using %@ to trigger a re-register", account->smallDescription());
            candidate = account;
        }
    }
    for (const auto& account : toRemove)
        removeSingleAccount(account);
    if (removedRegisteredLocalServiceAccount && candidate) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "One of the local accounts was registered in the cloud, triggering a re-register to update");
        candidate->registerAccount();
    }
}

platform::Value::Dict SVXDAccountController::strippedAccountInfo(const platform::Value::Dict& accountInfo) {
    platform::Value::Dict stripped = accountInfo;
    for (const char* key : {kSVXServiceDefaultsAccountTypeKey, kSVXServiceDefaultsHasEverRegistered,
                            kSVXServiceDefaultsRegistrationInfoKey, kSVXServiceDefaultsUniqueIDKey})
        stripped.erase(key);
    return stripped;
}

bool SVXDAccountController::isAccountInfoRegistered(const platform::Value::Dict& accountInfo) {
    auto it = accountInfo.find(kSVXServiceDefaultsRegistrationInfoKey);
    if (it == accountInfo.end())
        return false;
    const platform::Value& status = it->second[kSVXServiceDefaultsRegistrationInfoStatusKey];
    return status.asInt().value_or(0) == SVXRegistrationStatusRegistered;
}

}  // namespace svx
