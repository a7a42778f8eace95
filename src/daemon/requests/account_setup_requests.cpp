// Setting accounts up, adding, updating and removing them. Only set-up answers the client: its
// refusals at once, its accounts once their registration has succeeded or failed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/requests/account_request_frame.h"
#include "daemon/requests/account_request_handler.h"
#include "daemon/requests/request_account_lookup.h"
#include "platform/address_format.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/redaction.h"
#include "platform/text.h"
#include "platform/value.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Registration";
constexpr const char* kSetupCompleteCallback = "setupCompleteForAccount:transactionID:setupError:";

Value orNil(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

bool isEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

std::optional<std::string_view> stringIn(const Value::Dict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->second.asString())
        return std::nullopt;
    return std::string_view(*it->second.asString());
}

std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The keys of a map, for a log line that must not show the values.
Value keysOf(const Value::Dict& dict) {
    Value::Array keys;
    for (const auto& [key, value] : dict)
        keys.emplace_back(key);
    return Value(std::move(keys));
}

// What a set-up leaves with each of its accounts until the account's registration has succeeded or
// failed. The caller and the daemon are held weakly: a client that has gone hears nothing, and a
// kept handler never keeps the daemon alive.
struct SetupCompletion {
    std::optional<std::string> transactionID;
    platform::qlm::MessageContext messageContext;
    std::weak_ptr<platform::qlm::LocalObject> localObject;
    std::optional<platform::Error> error;
    std::weak_ptr<SVXDaemon> daemon;

    // A linked account's answer carries no transaction ID, so that the client can tell it from the
    // answer for the service it asked for.
    void run(const std::shared_ptr<SVXDAccount>& account, bool linked) const {
        if (linked)
            SVX_LOG_DEFAULT(kLogCategory, "Linked account Transaction ID %@  messageContext %@",
                            orNil(transactionID), messageContext.description());
        else
            SVX_LOG_DEFAULT(kLogCategory, "Transaction ID %@  messageContext %@", orNil(transactionID),
                            messageContext.description());
        if (isEmpty(transactionID) || !account)
            return;
        const auto caller = localObject.lock();
        if (linked)
            SVX_LOG_DEFAULT(kLogCategory, "Notifying listener %@ that linked account %@  is setup", caller,
                            account->smallDescription());
        else
            SVX_LOG_DEFAULT(kLogCategory, "Notifying listener %@ that account %@  is setup", caller,
                            account->smallDescription());

        std::optional<platform::Error> answer = error;
        if (!answer) {
            const Value::Dict* info = nullptr;
            if (auto it = account->accountInfo().find(kSVXServiceDefaultsRegistrationInfoKey);
                it != account->accountInfo().end())
                info = it->second.asDict();
            // The reason as the account itself reads it: a missing or unreadable code is no error.
            const std::int64_t code = account->registrationErrorReason();
            Value::Dict alertInfo;
            if (info)
                if (auto it = info->find(kSVXServiceDefaultsRegistrationInfoAlertInfoKey); it != info->end())
                    if (const Value::Dict* alert = it->second.asDict())
                        alertInfo = *alert;
            if (code != -1) {
                answer = platform::Error(SVXAccountRegistrationErrorDomain, code, std::move(alertInfo));
                if (linked)
                    SVX_LOG_ERROR(kLogCategory, "Linked registration error %@", answer->description());
                else
                    SVX_LOG_ERROR(kLogCategory, "Registration error %@", answer->description());
            }
        }

        auto strongDaemon = daemon.lock();
        auto listener = strongDaemon && caller ? strongDaemon->listenerForLocalObject(caller) : nullptr;
        if (!listener)
            return;  // the client has gone: nobody to answer
        const Value errorValue = answer ? answer->toValue() : Value();
        for (const auto& each : account->accountAndAdHocAccounts()) {
            auto sent = listener->call(
                kSetupCompleteCallback,
                {Value(each->uniqueID()), linked ? Value() : Value(*transactionID), errorValue});
            if (!sent)
                SVX_LOG_ERROR(kLogCategory, "Cannot send %s: %@", kSetupCompleteCallback, sent.error());
        }
    }
};

// A new account of the service with a fresh unique ID when none is given, added to the registry;
// then, when it has no linked accounts yet, one account per linked service with the same login,
// type and configuration, on each linked service the client may register on (none on another's).
// Nothing when the account cannot be made or the registry refuses it.
std::shared_ptr<SVXDAccount> createAccountWithLinkedAccounts(
    SVXDAccountController& registry, std::string_view loginID, const std::shared_ptr<SVXDService>& service,
    std::string uniqueID, std::int64_t accountType, const Value::Dict& accountConfig,
    const std::function<bool(const SVXDService&)>& clientMayRegisterOn) {
    if (uniqueID.empty())
        uniqueID = platform::UUID::random().string();
    auto account = SVXDAccount::createWithLoginID(loginID, service, std::move(uniqueID), accountType,
                                                  accountConfig, registry.accountEnvironment());
    if (!account)
        return nullptr;
    registry.addAccount(account);
    // A refused account (its unique ID names another account) is nobody's primary: linked
    // accounts made for it would be left in the registry for good.
    if (registry.accountWithUniqueID(account->uniqueID()) != account)
        return nullptr;
    const auto existingLinked = account->linkedAccounts();
    if (existingLinked && !existingLinked->empty())
        return account;
    for (const auto& linkedService : service->linkedServices().value_or(SVXDService::ServiceList{})) {
        if (!linkedService)
            continue;
        if (!clientMayRegisterOn(*linkedService)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "  Not creating a linked account on %@: the client may not register there",
                            linkedService->identifier());
            continue;
        }
        auto linked =
            SVXDAccount::createWithLoginID(loginID, linkedService, platform::UUID::random().string(),
                                           accountType, accountConfig, registry.accountEnvironment());
        if (!linked)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "  Creating a linked account: %@", linked->uniqueID());
        registry.addAccount(linked);
    }
    return account;
}

}  // namespace

std::function<bool(const SVXDService&)> SVXAccountRequestHandler::mayRegisterOn(
    const std::shared_ptr<platform::qlm::LocalObject>& localObject) const {
    return [this, localObject](const SVXDService& service) {
        return m_daemon.validateListenerForLocalObject(localObject, kSVXRegistrationEntitlement,
                                                       service.identifier());
    };
}

void SVXAccountRequestHandler::addSetupRequests() {
    add("setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:",
        [](SVXAccountRequestHandler& self, const platform::qlm::Invocation& invocation,
           const platform::qlm::MessageContext& context) { self.setupAccount(invocation, context); });
    add("addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:",
        [](SVXAccountRequestHandler& self, const platform::qlm::Invocation& invocation,
           const platform::qlm::MessageContext& context) { self.addAccount(invocation, context); });
    add("updateAccount:withAccountInfo:",
        [](SVXAccountRequestHandler& self, const platform::qlm::Invocation& invocation,
           const platform::qlm::MessageContext& context) { self.updateAccount(invocation, context); });
    add("_removeAccount:",
        [](SVXAccountRequestHandler& self, const platform::qlm::Invocation& invocation,
           const platform::qlm::MessageContext& context) { self.removeAccount(invocation, context, false); });
    add("_removeAndDeregisterAccount:",
        [](SVXAccountRequestHandler& self, const platform::qlm::Invocation& invocation,
           const platform::qlm::MessageContext& context) { self.removeAccount(invocation, context, true); });
}

platform::PasswordManager& SVXAccountRequestHandler::passwordManager() const {
    return m_passwordManager ? *m_passwordManager : platform::PasswordManager::shared();
}

void SVXAccountRequestHandler::refuseSetup(const platform::qlm::MessageContext& messageContext,
                                           std::int64_t code) {
    auto listener = m_daemon.listenerForLocalObject(SVXAccountRequestLocalObject(messageContext));
    if (!listener)
        return;  // an unknown caller has nobody to answer
    auto sent = listener->call(
        kSetupCompleteCallback,
        {Value(), Value(), platform::Error(SVXAccountRegistrationErrorDomain, code).toValue()});
    if (!sent)
        SVX_LOG_ERROR(kLogCategory, "Cannot send %s: %@", kSetupCompleteCallback, sent.error());
}

void SVXAccountRequestHandler::setupAccount(const platform::qlm::Invocation& invocation,
                                            const platform::qlm::MessageContext& messageContext) {
    const auto localObject = SVXAccountRequestLocalObject(messageContext);
    const auto loginID = SVXAccountRequestString(invocation, 0);
    const auto serviceName = SVXAccountRequestString(invocation, 1);
    const auto accountType = SVXAccountRequestInteger(invocation, 2);
    const Value::Dict givenConfig = SVXAccountRequestDict(invocation, 3);
    const auto authToken = SVXAccountRequestString(invocation, 4);
    const auto password = SVXAccountRequestString(invocation, 5);
    const auto transactionID = SVXAccountRequestString(invocation, 6);
    // The configuration is logged and becomes the stored record: no credential may ride in it.
    const Value::Dict accountConfig =
        SVXAccountInfoWithoutCredentials(givenConfig, {viewOf(authToken), viewOf(password)});
    const int typeForLog = static_cast<int>(accountType.value_or(-1));

    SVX_LOG_DEFAULT(kLogCategory,
                    "SVXDaemon: SetupAccountWithLoginID %@ serviceName %@ accountType %d accountConfig %@ "
                    "transactionID %@ localObject %@",
                    orNil(loginID), orNil(serviceName), typeForLog, platform::redactedForLog(accountConfig),
                    orNil(transactionID), localObject);

    // The entitlement goes first, so that a client without it learns nothing about its arguments.
    if (!m_daemon.validateListenerForLocalObject(localObject, kSVXRegistrationEntitlement, serviceName)) {
        SVX_LOG_ERROR(kLogCategory,
                      "Process is not entitled for registration, not setting up account, bailing...");
        refuseSetup(messageContext, SVXAccountSetupErrorNotEntitled);
        return;
    }
    if (isEmpty(loginID)) {
        SVX_LOG_ERROR(kLogCategory, "No loginID %@, not setting up account, bailing...", orNil(loginID));
        refuseSetup(messageContext, SVXAccountSetupErrorNoLoginID);
        return;
    }
    if (isEmpty(serviceName)) {
        SVX_LOG_ERROR(kLogCategory, "No serviceName %@, not setting up account, bailing...",
                      orNil(serviceName));
        refuseSetup(messageContext, SVXAccountSetupErrorNoServiceName);
        return;
    }
    auto service = m_daemon.serviceController().serviceWithIdentifier(*serviceName);
    if (!service) {
        SVX_LOG_ERROR(kLogCategory, "No service registered for: %@, bailing...", *serviceName);
        refuseSetup(messageContext, SVXAccountSetupErrorUnknownService);
        return;
    }
    if (service->adHocServiceType() != 0) {
        SVX_LOG_ERROR(kLogCategory, "Tried to setup ad hoc account directly, ignoring...");
        refuseSetup(messageContext, SVXAccountSetupErrorAdHocService);
        return;
    }
    if (!accountType || !SVXIsValidAccountType(*accountType)) {
        SVX_LOG_ERROR(kLogCategory, "Tried to add account with unknown account type %d, bailing...",
                      typeForLog);
        refuseSetup(messageContext, SVXAccountSetupErrorInvalidAccountType);
        return;
    }

    const auto profileID = stringIn(givenConfig, kSVXServiceDefaultsAuthorizationIDKey);
    const auto selfHandle = stringIn(givenConfig, kSVXServiceDefaultsSelfHandleKey);
    if (!isEmpty(authToken)) {
        SVX_LOG_DEFAULT(kLogCategory, "  ** Setting auth token for loginID: %@", *loginID);
        SVXSetAuthTokenAndWait(*authToken, *loginID, profileID, selfHandle, *serviceName, passwordManager());
    }
    if (!isEmpty(password)) {
        SVX_LOG_DEFAULT(kLogCategory, "  ** Setting password for loginID: %@", *loginID);
        SVXSetPasswordAndWait(*password, *loginID, *serviceName, passwordManager());
    }

    SVXDAccountController& registry = m_accounts();
    auto account = registry.accountWithServiceNameLoginID(*serviceName, *loginID);
    if (account) {
        account->updateAccountWithAccountInfo(accountConfig);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Creating new account with service name %@ login ID %@", *serviceName,
                        *loginID);
        account = createAccountWithLinkedAccounts(registry, *loginID, service, {}, *accountType,
                                                  accountConfig, mayRegisterOn(localObject));
        if (!account)
            return;  // not made or refused by the registry, each with its own warning
    }

    auto completion = std::make_shared<const SetupCompletion>(SetupCompletion{
        .transactionID = transactionID,
        .messageContext = messageContext,
        .localObject = localObject,
        .error = std::nullopt,
        .daemon = m_daemon.weak_from_this(),
    });
    account->setupAccountWithCompletionBlock(
        [completion](const std::shared_ptr<SVXDAccount>& done) { completion->run(done, false); });
    SVXCallOutToLinkedAccounts(
        *account, "Calling out to linked account: %@",
        [&completion](const std::shared_ptr<SVXDAccount>& linked) {
            linked->setupAccountWithCompletionBlock(
                [completion](const std::shared_ptr<SVXDAccount>& done) { completion->run(done, true); });
        });
}

void SVXAccountRequestHandler::addAccount(const platform::qlm::Invocation& invocation,
                                          const platform::qlm::MessageContext& messageContext) {
    const auto localObject = SVXAccountRequestLocalObject(messageContext);
    const auto loginID = SVXAccountRequestString(invocation, 0);
    const auto serviceName = SVXAccountRequestString(invocation, 1);
    const auto uniqueID = SVXAccountRequestString(invocation, 2);
    const auto accountType = SVXAccountRequestInteger(invocation, 3);
    const Value::Dict accountInfo =
        SVXAccountInfoWithoutCredentials(SVXAccountRequestDict(invocation, 4), {});
    const int typeForLog = static_cast<int>(accountType.value_or(-1));

    SVX_LOG_DEFAULT(
        kLogCategory,
        "SVXDaemon: AddAccountWithLoginID %@ serviceName %@ uniqueID %@ accountType %d accountInfo %@ "
        "localObject %@",
        orNil(loginID), orNil(serviceName), orNil(uniqueID), typeForLog, keysOf(accountInfo), localObject);

    if (isEmpty(serviceName)) {
        SVX_LOG_ERROR(kLogCategory, "Tried to add account with no serviceName %@, bailing...",
                      orNil(serviceName));
        return;
    }
    if (!m_daemon.validateListenerForLocalObject(localObject, kSVXRegistrationEntitlement, serviceName))
        return;
    if (!accountType || !SVXIsValidAccountType(*accountType)) {
        SVX_LOG_ERROR(kLogCategory, "Tried to add account with unknown account type %d, bailing...",
                      typeForLog);
        return;
    }
    auto service = m_daemon.serviceController().serviceWithIdentifier(*serviceName);
    if (!service) {
        SVX_LOG_ERROR(kLogCategory, "No service registered for: %@, denying", *serviceName);
        return;
    }
    const std::string login = platform::YrxStripLoginID(loginID.value_or(std::string()));

    SVXDAccountController& registry = m_accounts();
    std::shared_ptr<SVXDAccount> existing;
    if (!isEmpty(uniqueID)) {
        existing = registry.accountWithUniqueID(*uniqueID);
        if (existing && !(existing->service() &&
                          platform::equalsIgnoringCase(existing->service()->identifier(), *serviceName))) {
            SVX_LOG_ERROR(kLogCategory, "Unique ID matches but not service name for account %@",
                          existing->smallDescription());
            existing = nullptr;
        }
    }
    if (existing) {
        SVX_LOG_DEFAULT(kLogCategory, "Not creating new account, we have existing: %@",
                        existing->smallDescription());
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Creating new account with service %@ uniqueID %@ login ID %@ accountType %d",
                    *serviceName, orNil(uniqueID), login, typeForLog);
    createAccountWithLinkedAccounts(registry, login, service, uniqueID.value_or(std::string()), *accountType,
                                    accountInfo, mayRegisterOn(localObject));
}

void SVXAccountRequestHandler::updateAccount(const platform::qlm::Invocation& invocation,
                                             const platform::qlm::MessageContext& messageContext) {
    const auto localObject = SVXAccountRequestLocalObject(messageContext);
    const auto uniqueID = SVXAccountRequestString(invocation, 0);
    const Value::Dict accountInfo =
        SVXAccountInfoWithoutCredentials(SVXAccountRequestDict(invocation, 1), {});
    SVX_LOG_DEFAULT(kLogCategory, "SVXDaemon: UpdateAccount %@ accountInfo %@ localObject %@",
                    orNil(uniqueID), keysOf(accountInfo), localObject);

    auto account = SVXAccountWithIdentifier(m_daemon, m_accounts(), uniqueID.value_or(std::string()),
                                            localObject, kSVXRegistrationEntitlement);
    if (!account)
        return;
    // The account passes the info on to its linked accounts itself.
    account->updateAccountWithAccountInfo(accountInfo);
}

void SVXAccountRequestHandler::removeAccount(const platform::qlm::Invocation& invocation,
                                             const platform::qlm::MessageContext& messageContext,
                                             bool deregister) {
    const auto localObject = SVXAccountRequestLocalObject(messageContext);
    const auto uniqueID = SVXAccountRequestString(invocation, 0);
    if (deregister)
        SVX_LOG_DEFAULT(kLogCategory, "SVXDaemon: RemoveAndDeregisterAccount %@ localObject %@",
                        orNil(uniqueID), localObject);
    else
        SVX_LOG_DEFAULT(kLogCategory, "SVXDaemon: RemoveAccount %@ localObject %@", orNil(uniqueID),
                        localObject);

    if (isEmpty(uniqueID)) {
        SVX_LOG_ERROR(kLogCategory, "No uniqueID provided, bailing");
        return;
    }
    SVXDAccountController& registry = m_accounts();
    auto account =
        SVXAccountWithIdentifier(m_daemon, registry, *uniqueID, localObject, kSVXRegistrationEntitlement);
    if (!account)
        return;

    // The linked accounts are found through the registry: list them while the account is still in it.
    const auto linked = account->linkedAccounts().value_or(SVXDAccountController::AccountList{});
    const auto removeOne = [&registry, deregister](const std::shared_ptr<SVXDAccount>& each) {
        if (deregister) {
            each->unregisterAccount();
            registry.disableAccountWithUniqueID(each->uniqueID());
        }
        registry.removeAccount(each);
    };
    removeOne(account);
    for (const auto& linkedAccount : linked) {
        if (!linkedAccount)
            continue;
        if (deregister)
            SVX_LOG_DEFAULT(kLogCategory, "Disabling and removing linked account: %@",
                            linkedAccount->uniqueID());
        else
            SVX_LOG_DEFAULT(kLogCategory, "Removing linked account: %@", linkedAccount->uniqueID());
        removeOne(linkedAccount);
    }
}

}  // namespace svx
