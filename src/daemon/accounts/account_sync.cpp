#include "daemon/accounts/account_sync.h"

#include <algorithm>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "AccountSync";
// The messaging service: removing one of its accounts takes the caller ID away from the others.
constexpr const char* kMessagingPushTopic = "com.orvale.tesmor";
constexpr const char* kAuthTokenKey = kSVXServiceDefaultsAuthTokenKey;

std::function<void(const std::shared_ptr<SVXDService>&)>& sharedSetupLocalAccountForService() {
    static std::function<void(const std::shared_ptr<SVXDService>&)> setup;
    return setup;
}

const Value* lookup(const Value::Dict& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

std::optional<std::string> stringFor(const Value::Dict& dict, std::string_view key) {
    const Value* value = lookup(dict, key);
    if (value == nullptr || value->asString() == nullptr)
        return std::nullopt;
    return *value->asString();
}

// Absent and empty logins are the same: no login.
bool isEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// What is wrong with an account info from the paired device, or nothing. Keys other than those
// the alignment reads pass as they are: the account record reads every value by kind.
std::optional<std::string> accountInfoProblem(const Value& entry) {
    const Value::Dict* info = entry.asDict();
    if (info == nullptr)
        return "an account info is not a dictionary";
    for (const char* key : {kSVXServiceDefaultsLoginAsKey, kSVXServiceDefaultsServiceNameKey,
                            kSVXServiceDefaultsDisplayNameKey, kSVXServiceDefaultsUniqueIDKey})
        if (const Value* value = lookup(*info, key); value && value->asString() == nullptr)
            return std::string(key) + " is not a string";
    if (const Value* type = lookup(*info, kSVXServiceDefaultsAccountTypeKey); type && !type->asInt())
        return std::string(kSVXServiceDefaultsAccountTypeKey) + " is not an integer";
    if (const Value* flag = lookup(*info, kSVXServiceDefaultsHasEverRegistered);
        flag && !flag->asBool() && !flag->asInt())
        return std::string(kSVXServiceDefaultsHasEverRegistered) + " is not a flag";
    if (const Value* registration = lookup(*info, kSVXServiceDefaultsRegistrationInfoKey)) {
        if (registration->asDict() == nullptr)
            return std::string(kSVXServiceDefaultsRegistrationInfoKey) + " is not a dictionary";
        if (const Value* status =
                lookup(*registration->asDict(), kSVXServiceDefaultsRegistrationInfoStatusKey);
            status && !status->asInt())
            return std::string(kSVXServiceDefaultsRegistrationInfoStatusKey) + " is not an integer";
    }
    if (const Value* aliases = lookup(*info, kSVXServiceDefaultsAliasesKey)) {
        if (aliases->asArray() == nullptr)
            return std::string(kSVXServiceDefaultsAliasesKey) + " is not a list";
        for (const Value& alias : *aliases->asArray()) {
            const Value::Dict* entryDict = alias.asDict();
            if (entryDict == nullptr)
                return "an alias entry is not a dictionary";
            if (const Value* text = lookup(*entryDict, kSVXServiceDefaultsAliasKey);
                text && !text->asString())
                return "an alias is not a string";
            if (const Value* status = lookup(*entryDict, kSVXServiceDefaultsAliasStatusKey);
                status && !status->asInt())
                return "an alias status is not an integer";
        }
    }
    if (const Value* vetted = lookup(*info, kSVXServiceDefaultsVettedAliasesKey)) {
        if (vetted->asArray() == nullptr)
            return std::string(kSVXServiceDefaultsVettedAliasesKey) + " is not a list";
        for (const Value& alias : *vetted->asArray())
            if (alias.asString() == nullptr)
                return "a vetted alias is not a string";
    }
    return std::nullopt;
}

}  // namespace

SVXAccountSync::SVXAccountSync(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {
    if (!m_collaborators.syncCredential)
        m_collaborators.syncCredential = std::make_shared<SVXUnlinkedAccountSyncSender>();
}

void SVXAccountSync::setSharedSetupLocalAccountForService(
    std::function<void(const std::shared_ptr<SVXDService>& service)> setup) {
    sharedSetupLocalAccountForService() = std::move(setup);
}

SVXAccountSync::Collaborators SVXAccountSync::sharedCollaborators() {
    return Collaborators{
        .accountController = &SVXDAccountController::sharedInstance(),
        .serviceController = &SVXDServiceController::sharedInstance(),
        .syncCredential =
            std::make_shared<SVXRemoteCredentialAccountSyncSender>(platform::RemoteCredential::create()),
        .setupLocalAccountForService =
            [](const std::shared_ptr<SVXDService>& service) {
                if (const auto& setup = sharedSetupLocalAccountForService())
                    setup(service);
            },
    };
}

SVXAccountSync& SVXAccountSync::sharedInstance() {
    static SVXAccountSync* instance = new SVXAccountSync(sharedCollaborators());
    return *instance;
}

// ----- incoming messages ---------------------------------------------------------------------

void SVXAccountSync::incomingSyncMessage(const Value::Dict& message) {
    const Value* command = lookup(message, SVXAccountSyncKeyCommand);
    if (command == nullptr || !command->asUInt()) {
        SVX_LOG_DEFAULT(kLogCategory, "Received message is missing sync command %@, ignoring...",
                        platform::redactedForLog(Value(message)));
        return;
    }
    const Value* accountInfo = lookup(message, SVXAccountSyncKeyAccountInfo);
    switch (*command->asUInt()) {
        case SVXAccountSyncCommandUpdatePreferredAccount:
            SVX_LOG_DEFAULT(kLogCategory, "Incoming preferred account update message %@",
                            platform::redactedForLog(Value(message)));
            if (accountInfo == nullptr || accountInfo->asDict() == nullptr) {
                SVX_LOG_ERROR(kLogCategory, "Sync message has no account info dictionary, ignoring...");
                return;
            }
            if (auto problem = accountInfoProblem(*accountInfo)) {
                SVX_LOG_ERROR(kLogCategory, "Malformed account info in sync message (%@), ignoring...",
                              *problem);
                return;
            }
            updatePreferredAccountWithAccountInfo(*accountInfo->asDict());
            return;
        case SVXAccountSyncCommandSynchronizeAccounts: {
            SVX_LOG_DEFAULT(kLogCategory, "Incoming synchronization message %@",
                            platform::redactedForLog(Value(message)));
            const auto service = stringFor(message, SVXAccountSyncKeyService);
            // Without its topic or its list the message says nothing about our accounts; read as
            // "no accounts" it would disable them all.
            if (isEmpty(service)) {
                SVX_LOG_ERROR(kLogCategory, "Sync message has no service, ignoring...");
                return;
            }
            if (accountInfo == nullptr || accountInfo->asArray() == nullptr) {
                SVX_LOG_ERROR(kLogCategory, "Sync message has no account info list, ignoring...");
                return;
            }
            synchronizeAccountsWithRemoteInfo(*accountInfo->asArray(), *service);
            return;
        }
        default:
            SVX_LOG_DEFAULT(kLogCategory, "Incoming sync message with unknown command %@ %@", *command,
                            platform::redactedForLog(Value(message)));
            return;
    }
}

// ----- alignment -----------------------------------------------------------------------------

void SVXAccountSync::synchronizeAccountsWithRemoteInfo(const Value::Array& remoteInfos,
                                                       std::string_view service) {
    for (const Value& entry : remoteInfos) {
        if (auto problem = accountInfoProblem(entry)) {
            SVX_LOG_ERROR(kLogCategory, "Malformed account info in sync message (%@), ignoring...", *problem);
            return;
        }
    }
    SVXDAccountController& registry = accountController();
    const std::shared_ptr<SVXDService> topicService = serviceController().serviceWithPushTopic(service);
    const auto accounts = registry.accountsOnService(topicService);
    const auto leftAlone = [](const SVXDAccount& account) {
        return account.accountType() == SVXAccountTypeOrvaleID && account.service()->NubraBasedService();
    };

    if (remoteInfos.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "We have no accounts, disabling all of them");
        for (const auto& account : accounts) {
            if (leftAlone(*account)) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "This is an OrvaleID account on an Nubra based service, not disabling account %@",
                    account->smallDescription());
                continue;
            }
            SVX_LOG_DEFAULT(kLogCategory, "Disabling account %@", account->smallDescription());
            registry.disableAccountWithUniqueID(account->uniqueID());
        }
        return;
    }

    bool removedAccount = false;
    for (const auto& account : accounts) {
        if (leftAlone(*account)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "This is an OrvaleID account on an Nubra based service, not removing account %@",
                            account->smallDescription());
            continue;
        }
        const auto login = account->loginID();
        const bool matched = std::any_of(remoteInfos.begin(), remoteInfos.end(), [&](const Value& entry) {
            const auto remoteLogin = stringFor(*entry.asDict(), kSVXServiceDefaultsLoginAsKey);
            if (isEmpty(remoteLogin) || isEmpty(login))
                return isEmpty(remoteLogin) && isEmpty(login);
            return SVXDServiceEqualsIgnoringCase(*remoteLogin, *login);
        });
        if (!matched) {
            SVX_LOG_DEFAULT(kLogCategory, "Removing account %@", account->smallDescription());
            registry.removeAccount(account);
            removedAccount = true;
        }
    }

    registerAccountsWithRemoteInfo(remoteInfos);

    if (removedAccount && SVXDServiceEqualsIgnoringCase(service, kMessagingPushTopic))
        for (const auto& callerIDService : callerIDServices())
            if (auto account = firstOrvaleIDAccountOnService(callerIDService))
                account->clearDisplayName();
}

void SVXAccountSync::registerAccountsWithRemoteInfo(const Value::Array& remoteInfos) {
    if (remoteInfos.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No accounts in account info, ignoring...");
        return;
    }
    std::optional<Value::Dict> orvaleIDInfo;
    std::optional<Value::Dict> phoneInfo;
    for (const Value& entry : remoteInfos) {
        const Value::Dict& info = *entry.asDict();
        if (!isAccountInfoRegistered(info)) {
            SVX_LOG_DEFAULT(kLogCategory, "Account info for %@ is not registered, ignoring...",
                            stringFor(info, kSVXServiceDefaultsLoginAsKey));
            continue;
        }
        const Value* type = lookup(info, kSVXServiceDefaultsAccountTypeKey);
        const std::optional<std::int64_t> accountType = type ? type->asInt() : std::nullopt;
        if (accountType == SVXAccountTypeOrvaleID)
            orvaleIDInfo = strippedAccountInfo(info);
        else if (accountType == SVXAccountTypePhoneNumber)
            phoneInfo = strippedAccountInfo(info);
    }

    std::optional<std::string> phoneAlias;
    if (phoneInfo) {
        if (const Value* aliases = lookup(*phoneInfo, kSVXServiceDefaultsAliasesKey)) {
            for (const Value& entry : *aliases->asArray()) {
                const auto alias = stringFor(*entry.asDict(), kSVXServiceDefaultsAliasKey);
                if (isEmpty(alias)) {
                    SVX_LOG_DEFAULT(kLogCategory, "Empty phone number alias");
                    continue;
                }
                SVX_LOG_DEFAULT(kLogCategory, "Retrieved phone number alias %@", *alias);
                phoneAlias = alias;
                break;
            }
        }
    }

    if (orvaleIDInfo) {
        const auto serviceName = stringFor(*orvaleIDInfo, kSVXServiceDefaultsServiceNameKey);
        const auto service = serviceController().serviceWithName(serviceName.value_or(""));
        if (service && service->NubraBasedService()) {
            SVX_LOG_DEFAULT(kLogCategory, "This is an Nubra based service, ignoring Orvale ID account");
            orvaleIDInfo.reset();
        }
    }
    if (orvaleIDInfo && !registerOrvaleIDAccountWithInfo(std::move(*orvaleIDInfo), phoneAlias))
        return;
    if (phoneInfo)
        updateLocalAccountWithPhoneInfo(*phoneInfo);
}

bool SVXAccountSync::registerOrvaleIDAccountWithInfo(Value::Dict info,
                                                     const std::optional<std::string>& phoneAlias) {
    SVX_LOG_DEFAULT(kLogCategory, "Found valid orvale ID account, cleaning up sentinel alias");
    // The paired device's sentinel stands for "no phone number": ours has one to put there.
    Value::Array aliases;
    bool replacedSentinel = false;
    if (const Value* stored = lookup(info, kSVXServiceDefaultsAliasesKey)) {
        for (const Value& entry : *stored->asArray()) {
            const auto alias = stringFor(*entry.asDict(), kSVXServiceDefaultsAliasKey);
            if (!alias || !SVXDServiceEqualsIgnoringCase(*alias, kSVXServiceDefaultsSentinelAlias)) {
                aliases.push_back(entry);
                continue;
            }
            if (!phoneAlias) {
                SVX_LOG_DEFAULT(kLogCategory, "No phone number alias, stripping sentinel");
                continue;
            }
            Value::Dict replaced = *entry.asDict();
            replaced[kSVXServiceDefaultsAliasKey] = Value(*phoneAlias);
            aliases.push_back(Value(std::move(replaced)));
            replacedSentinel = true;
        }
    }
    if (!replacedSentinel && phoneAlias)
        aliases.push_back(Value(Value::Dict{
            {kSVXServiceDefaultsAliasKey, Value(*phoneAlias)},
            {kSVXServiceDefaultsAliasStatusKey, Value(kSVXServiceDefaultsAliasStatusValidated)}}));
    info[kSVXServiceDefaultsAliasesKey] = Value(std::move(aliases));

    Value::Array vetted;
    bool phoneAliasPresent = false;
    if (const Value* stored = lookup(info, kSVXServiceDefaultsVettedAliasesKey)) {
        for (const Value& entry : *stored->asArray()) {
            const std::string& alias = *entry.asString();
            if (SVXDServiceEqualsIgnoringCase(alias, kSVXServiceDefaultsSentinelAlias)) {
                if (phoneAlias) {
                    vetted.push_back(Value(*phoneAlias));
                    phoneAliasPresent = true;
                }
                continue;
            }
            if (alias.empty())
                continue;
            if (phoneAlias && SVXDServiceEqualsIgnoringCase(alias, *phoneAlias))
                phoneAliasPresent = true;
            vetted.push_back(entry);
        }
    }
    if (phoneAlias && !phoneAliasPresent)
        vetted.push_back(Value(*phoneAlias));
    info[kSVXServiceDefaultsVettedAliasesKey] = Value(std::move(vetted));

    SVX_LOG_DEFAULT(kLogCategory, "Found valid Orvale ID account, creating real account with remote info %@",
                    platform::redactedForLog(Value(info)));
    const std::string login = stringFor(info, kSVXServiceDefaultsLoginAsKey).value_or("");
    const std::string serviceName = stringFor(info, kSVXServiceDefaultsServiceNameKey).value_or("");
    const std::shared_ptr<SVXDService> service = serviceController().serviceWithIdentifier(serviceName);
    if (!service) {
        SVX_LOG_DEFAULT(kLogCategory, "Couldn't find service that matched %@, bailing", serviceName);
        return false;
    }

    SVXDAccountController& registry = accountController();
    std::shared_ptr<SVXDAccount> account = registry.accountWithServiceNameLoginID(serviceName, login);
    if (account) {
        SVX_LOG_DEFAULT(kLogCategory, "Found existing account for service %@ and loginID %@", serviceName,
                        login);
        account->updateAccountWithAccountInfo(info);
    } else {
        account = addOrvaleIDAccount(login, service, info);
        if (!account)
            return true;
        if (const auto linked = account->linkedAccounts(); !linked || linked->empty()) {
            for (const auto& linkedService : service->linkedServices().value_or(SVXDService::ServiceList{})) {
                auto linked = addOrvaleIDAccount(login, linkedService, info);
                if (linked)
                    SVX_LOG_DEFAULT(kLogCategory, "  Creating a linked account: %@",
                                    linked->smallDescription());
            }
        }
    }

    const auto linkedAccounts =
        account->linkedAccounts().value_or(std::vector<std::shared_ptr<SVXDAccount>>{});
    registry.enablePrimaryAccountWithUniqueID(account->uniqueID());
    for (const auto& linked : linkedAccounts)
        registry.enablePrimaryAccountWithUniqueID(linked->uniqueID());
    if (!account->isRegistered()) {
        account->registerAccount();
        for (const auto& linked : linkedAccounts)
            linked->registerAccount();
    }
    return true;
}

std::shared_ptr<SVXDAccount> SVXAccountSync::addOrvaleIDAccount(std::string_view loginID,
                                                                const std::shared_ptr<SVXDService>& service,
                                                                const Value::Dict& accountInfo) {
    SVXDAccountController& registry = accountController();
    auto account =
        SVXDAccount::createWithLoginID(loginID, service, platform::UUID::random().string(),
                                       SVXAccountTypeOrvaleID, accountInfo, registry.accountEnvironment());
    if (!account)
        return nullptr;
    registry.addPrimaryAccount(account);
    registry.enablePrimaryAccountWithUniqueID(account->uniqueID());
    return account;
}

void SVXAccountSync::updateLocalAccountWithPhoneInfo(const Value::Dict& info) {
    SVX_LOG_DEFAULT(kLogCategory, "Found valid phone number account %@",
                    platform::redactedForLog(Value(info)));
    const std::string serviceName = stringFor(info, kSVXServiceDefaultsServiceNameKey).value_or("");
    const std::shared_ptr<SVXDService> service = serviceController().serviceWithIdentifier(serviceName);
    if (!service) {
        SVX_LOG_DEFAULT(kLogCategory, "Couldn't find service that matched %@, bailing", serviceName);
        return;
    }
    SVXDAccountController& registry = accountController();
    std::shared_ptr<SVXDAccount> local =
        registry.existingAccountOnService(service, SVXAccountTypeLocal, std::nullopt);
    if (!local) {
        SVX_LOG_DEFAULT(kLogCategory, "Didn't find a local account, setting one up");
        if (m_collaborators.setupLocalAccountForService)
            m_collaborators.setupLocalAccountForService(service);
        local = registry.accountOnServiceWithType(service, SVXAccountTypeLocal);
    }
    registry.enablePrimaryAccountWithUniqueID(local ? std::string_view(local->uniqueID())
                                                    : std::string_view());
    if (!local) {
        SVX_LOG_DEFAULT(kLogCategory, "Still don't have a local account to update");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Updating local account");
    local->updateAccountWithAccountInfo(info);
}

bool SVXAccountSync::isAccountInfoRegistered(const Value::Dict& accountInfo) const {
    const Value* registration = lookup(accountInfo, kSVXServiceDefaultsRegistrationInfoKey);
    if (registration == nullptr || registration->asDict() == nullptr)
        return false;
    const Value* status = lookup(*registration->asDict(), kSVXServiceDefaultsRegistrationInfoStatusKey);
    return status != nullptr && status->asInt() == SVXRegistrationStatusRegistered;
}

Value::Dict SVXAccountSync::strippedAccountInfo(const Value::Dict& accountInfo) const {
    Value::Dict stripped = accountInfo;
    for (const char* key : {kSVXServiceDefaultsAccountTypeKey, kSVXServiceDefaultsHasEverRegistered,
                            kSVXServiceDefaultsRegistrationInfoKey, kSVXServiceDefaultsUniqueIDKey,
                            // A token has no place in a record; never take one from another device.
                            kAuthTokenKey})
        stripped.erase(key);
    return stripped;
}

// ----- preferred account -----------------------------------------------------------------------

void SVXAccountSync::updatePreferredAccountWithAccountInfo(const Value::Dict& accountInfo) {
    const auto displayName = stringFor(accountInfo, kSVXServiceDefaultsDisplayNameKey);
    if (isEmpty(displayName))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Checking if any additional services require their display name updated");
    for (const auto& service : callerIDServices()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Service: %@ also wants to use the Quillo CallerID, attempting to update it",
                        service->serviceName().value_or(service->identifier()));
        if (auto account = firstOrvaleIDAccountOnService(service))
            account->setDisplayName(*displayName);
    }
}

std::vector<std::shared_ptr<SVXDService>> SVXAccountSync::callerIDServices() const {
    std::vector<std::shared_ptr<SVXDService>> out;
    for (const auto& service : serviceController().allServices())
        if (service->useQuilloCallerID() ||
            SVXDServiceEqualsIgnoringCase(service->pushTopic(), kMessagingPushTopic))
            out.push_back(service);
    return out;
}

std::shared_ptr<SVXDAccount> SVXAccountSync::firstOrvaleIDAccountOnService(
    const std::shared_ptr<SVXDService>& service) const {
    for (const auto& account : accountController().accountsOnService(service))
        if (account->accountType() == SVXAccountTypeOrvaleID)
            return account;
    return nullptr;
}

// ----- outgoing messages -----------------------------------------------------------------------

void SVXAccountSync::synchronizeAccounts(const std::vector<std::shared_ptr<SVXDAccount>>& accounts,
                                         std::string_view service) {
    SVXDAccountController& registry = accountController();
    Value::Array infos;
    for (const auto& account : accounts)
        if (account && registry.isEnabledAccount(account->uniqueID()) && account->isRegistered() &&
            account->accountType() != SVXAccountTypeLocal)
            infos.push_back(Value(account->accountInfo()));
    SVX_LOG_DEFAULT(kLogCategory, "Syncing %@ account changes to paired device %@", std::string(service),
                    platform::redactedForLog(Value(infos)));
    Value::Dict message{{SVXAccountSyncKeyCommand, Value(SVXAccountSyncCommandSynchronizeAccounts)},
                        {SVXAccountSyncKeyAccountInfo, Value(std::move(infos))}};
    if (service.empty())
        SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", SVXAccountSyncKeyService, "SVXAccountSync");
    else
        message[SVXAccountSyncKeyService] = Value(service);
    sendAccountSyncMessage(message);
}

void SVXAccountSync::sendAccountSyncMessage(const Value::Dict& message) {
    m_collaborators.syncCredential->sendAccountSyncMessage(
        message, platform::UUID::random().string(), [](bool success, const std::string& messageID) {
            SVX_LOG_DEFAULT(kLogCategory, "Sent account sync message (message ID: %@) (success: %@)",
                            messageID, success ? "YES" : "NO");
        });
}

void SVXAccountSync::deRegisterAccountWithLoginID(std::string_view loginID, std::string_view service) {
    if (loginID.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Missing loginID, bailing...");
        return;
    }
    if (service.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Could not find a service matching identifier %@, bailing...",
                        std::string(service));
        return;
    }
    if (auto account = accountController().accountWithServiceNameLoginID(service, loginID)) {
        account->unregisterAccount();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Did not find account with loginID %@ service  %@ to deregister, ignoring...",
                    std::string(loginID), std::string(service));
}

}  // namespace svx
