// The registry's side of the cloud account's sign-in, update and sign-out: the Orvale-ID accounts
// of every cloud-based primary service (and of the services linked to it) follow the user who
// signed the device in. Secrets go to the password manager only.
#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "platform/account_store.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/redaction.h"
#include "platform/value.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

// Account statuses under which a sign-in without token or password still keeps the status.
constexpr std::int64_t kAccountStatusNone = 0;
constexpr std::int64_t kAccountStatus5100 = 5100;
constexpr std::int64_t kAccountStatus5103 = 5103;

bool isPresent(const std::optional<std::string_view>& text) {
    return text && !text->empty();
}

std::optional<std::string_view> stringIn(const platform::Value::Dict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->second.asString())
        return std::nullopt;
    return std::string_view(*it->second.asString());
}

// The account info as it may be kept and logged: the account plug-ins may put the token into it,
// and a record is stored in a preference file and logged, so neither the token key nor any value
// equal to one of the secrets given with it stays.
platform::Value::Dict withoutCredentials(const platform::Value::Dict& accountInfo,
                                         std::initializer_list<std::optional<std::string_view>> secrets) {
    platform::Value::Dict out;
    for (const auto& [key, value] : accountInfo) {
        if (key == kSVXServiceDefaultsAuthTokenKey)
            continue;
        const std::string* text = value.asString();
        if (text && std::any_of(secrets.begin(), secrets.end(),
                                [text](const auto& secret) { return isPresent(secret) && *secret == *text; }))
            continue;
        out.emplace(key, value);
    }
    return out;
}

// Registered accounts need no new registration, and failed ones must not retry on their own.
bool primaryWantsRegistration(const SVXDAccount& primary) {
    const std::int64_t status = primary.registrationStatus();
    return status != SVXRegistrationStatusRegistered && status != SVXRegistrationStatusFailed;
}

}  // namespace

SVXDService::ServiceList SVXDAccountController::nubraBasedPrimaryServices() const {
    SVXDService::ServiceList out;
    if (!m_collaborators.allServices)
        return out;
    for (auto& service : m_collaborators.allServices())
        if (service && service->NubraBasedService() && service->adHocServiceType() == 0)
            out.push_back(std::move(service));
    return out;
}

platform::PasswordManager& SVXDAccountController::passwordManager() const {
    return m_collaborators.passwordManager ? *m_collaborators.passwordManager
                                           : platform::PasswordManager::shared();
}

std::shared_ptr<SVXDAccount> SVXDAccountController::nubraAccountOnService(
    const std::shared_ptr<SVXDService>& service, std::string_view userName,
    const platform::Value::Dict& accountInfo, bool isLinked) {
    if (auto existing = existingAccountOnService(service, SVXAccountTypeOrvaleID, userName)) {
        existing->updateAccountWithAccountInfo(accountInfo);
        return existing;
    }
    auto account = SVXDAccount::createWithLoginID(userName, service, platform::UUID::random().string(),
                                                  SVXAccountTypeOrvaleID, accountInfo, accountEnvironment());
    if (!account)
        return nullptr;
    if (isLinked)
        SVX_LOG_DEFAULT(kLogCategory, "Created new linked account %@", account->smallDescription());
    else
        SVX_LOG_DEFAULT(kLogCategory, "Created new account %@", account->smallDescription());
    addAccount(account);
    return account;
}

void SVXDAccountController::enableAndRegisterNubraAccount(const std::shared_ptr<SVXDAccount>& account) {
    const auto linked = account->linkedAccounts().value_or(AccountList{});
    enableAccountWithUniqueID(account->uniqueID());
    for (const auto& linkedAccount : linked)
        enableAccountWithUniqueID(linkedAccount->uniqueID());
    if (primaryWantsRegistration(*account))
        account->registerAccount();
    // The primary's registration carries its linked accounts: its status decides for them too.
    for (const auto& linkedAccount : linked)
        if (primaryWantsRegistration(*account))
            linkedAccount->registerAccount();
}

void SVXDAccountController::NubraSignInWithUserName(std::string_view userName,
                                                    std::optional<std::string_view> authToken,
                                                    std::optional<std::string_view> password,
                                                    const platform::Value::Dict& accountInfo,
                                                    std::optional<std::int64_t> accountStatus) {
    if (userName.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " No userName provided, bailing...");
        return;
    }
    const platform::Value::Dict info = withoutCredentials(accountInfo, {authToken, password});
    SVX_LOG_DEFAULT(kLogCategory, "Nubra sign in with account info %@", platform::redactedForLog(info));

    const auto profileID = stringIn(info, kSVXServiceDefaultsAuthorizationIDKey);
    const auto selfHandle = stringIn(info, kSVXServiceDefaultsSelfHandleKey);
    const std::int64_t status = accountStatus.value_or(kAccountStatusNone);
    if (isPresent(authToken)) {
        (void)passwordManager().setAuthTokenForUsername(userName, platform::SVXServiceKey, authToken,
                                                        profileID, selfHandle, kAccountStatusNone);
    } else if (isPresent(password)) {
        (void)passwordManager().setPasswordForUsername(userName, platform::SVXServiceKey, *password);
    } else if (status == kAccountStatusNone || status == kAccountStatus5100 || status == kAccountStatus5103) {
        SVX_LOG_DEFAULT(kLogCategory, "Auth Token & Password are nil, saving status to the account %ld",
                        static_cast<long>(status));
        (void)passwordManager().setAuthTokenForUsername(userName, platform::SVXServiceKey, authToken,
                                                        profileID, selfHandle, status);
    }

    for (const auto& service : nubraBasedPrimaryServices()) {
        auto account = nubraAccountOnService(service, userName, info, false);
        if (!account)
            continue;
        if (auto linkedServices = account->service()->linkedServices())
            for (const auto& linkedService : *linkedServices)
                (void)nubraAccountOnService(linkedService, userName, info, true);
        enableAndRegisterNubraAccount(account);
    }
}

void SVXDAccountController::NubraSignInHackWithUserName(std::string_view userName,
                                                        std::optional<std::string_view> password) {
    if (userName.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " No userName provided, bailing...");
        return;
    }
    if (isPresent(password))
        (void)passwordManager().setPasswordForUsername(userName, platform::SVXServiceKey, *password);

    for (const auto& service : nubraBasedPrimaryServices()) {
        auto account = accountWithServiceNameLoginID(service->identifier(), userName);
        if (!account) {
            SVX_LOG_DEFAULT(kLogCategory, "Creating new account with service name %@ login ID %@",
                            service->identifier(), std::string(userName));
            account = SVXDAccount::createWithLoginID(userName, service, platform::UUID::random().string(),
                                                     SVXAccountTypeOrvaleID, {}, accountEnvironment());
            if (!account)
                continue;
            addAccount(account);
            const auto linked = account->linkedAccounts();
            if (!linked || linked->empty()) {
                for (const auto& linkedService :
                     account->service()->linkedServices().value_or(SVXDService::ServiceList{})) {
                    auto linkedAccount = SVXDAccount::createWithLoginID(
                        userName, linkedService, platform::UUID::random().string(), SVXAccountTypeOrvaleID,
                        {}, accountEnvironment());
                    if (!linkedAccount)
                        continue;
                    SVX_LOG_DEFAULT(kLogCategory, "  Creating a linked account: %@",
                                    linkedAccount->description());
                    addAccount(linkedAccount);
                }
            }
        }
        enableAndRegisterNubraAccount(account);
    }
}

void SVXDAccountController::NubraUpdateForUserName(std::string_view userName,
                                                   const platform::Value::Dict& accountInfo) {
    platform::AccountStore& store =
        m_collaborators.accountStore ? *m_collaborators.accountStore : platform::AccountStore::shared();
    const auto signedIn = store.accountsWithAccountType(platform::XqcAccountTypeIdentifierOrvaleAccount);
    const bool isPrimaryUser =
        signedIn &&
        std::any_of(signedIn->begin(), signedIn->end(), [userName](const platform::StoredAccount& a) {
            return a.boolProperty(platform::kXqcAccountPropertyPrimaryAccount) &&
                   equalsIgnoringCase(a.username, userName);
        });
    if (!isPrimaryUser) {
        SVX_LOG_DEFAULT(kLogCategory, "  ** Found no signed in primary Nubra account with username %@",
                        std::string(userName));
        return;
    }
    const platform::Value::Dict info = withoutCredentials(accountInfo, {});
    for (const auto& service : nubraBasedPrimaryServices()) {
        for (const auto& account :
             accountsOnServiceWithType(service, SVXAccountTypeOrvaleID).value_or(AccountList{})) {
            SVX_LOG_DEFAULT(kLogCategory, "Updating account %@", account->smallDescription());
            account->updateAccountWithAccountInfo(info);
            for (const auto& linkedAccount : account->linkedAccounts().value_or(AccountList{}))
                linkedAccount->updateAccountWithAccountInfo(info);
        }
    }
}

void SVXDAccountController::removeNubraAccount(const std::shared_ptr<SVXDAccount>& account) {
    // Read before the removal, while the account still reaches the registry's view of them.
    const auto linked = account->linkedAccounts().value_or(AccountList{});
    removeAccount(account);
    for (const auto& linkedAccount : linked)
        removeAccount(linkedAccount);
}

void SVXDAccountController::NubraSignOut() {
    for (const auto& service : nubraBasedPrimaryServices()) {
        for (const auto& account :
             accountsOnServiceWithType(service, SVXAccountTypeOrvaleID).value_or(AccountList{})) {
            SVX_LOG_DEFAULT(kLogCategory, "Removing account %@", account->smallDescription());
            removeNubraAccount(account);
        }
    }
}

void SVXDAccountController::NubraSignOutHack() {
    for (const auto& service : nubraBasedPrimaryServices()) {
        auto account = accountOnServiceWithType(service, SVXAccountTypeOrvaleID);
        if (!account) {
            SVX_LOG_DEFAULT(kLogCategory, "Skipping account %@", std::optional<std::string>());
            continue;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Removing account %@", account->description());
        removeNubraAccount(account);
    }
}

}  // namespace svx
