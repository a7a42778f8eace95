#include "plugins/accounts/account_notification_delegate.h"

#include <utility>

#include "client/authentication_dictionary.h"
#include "client/nubra_account.h"
#include "platform/account_plugin_principal.h"
#include "platform/log.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::StoredAccount;
using platform::Value;

constexpr const char* kLogCategory = "NotificationDelegatePlugin";

const char* changeTypeName(std::int64_t type) {
    switch (type) {
        case platform::kXqcAccountChangeTypeAdded:
            return "kXqcAccountChangeTypeAdded";
        case platform::kXqcAccountChangeTypeModified:
            return "kXqcAccountChangeTypeModified";
        case platform::kXqcAccountChangeTypeDeleted:
            return "kXqcAccountChangeTypeDeleted";
        case platform::kXqcAccountChangeTypeSaveFailed:
            return "kXqcAccountChangeTypeSaveFailed";
        default:
            return "Unknown";
    }
}

}  // namespace

SVXAccountNotificationDelegate::SVXAccountNotificationDelegate()
    : m_queue(platform::Queue::createSerial("com.orvale.sorvex.svxaccountnotficationdelegate")) {
    SVX_LOG_DEFAULT(kLogCategory, "SVXAccountNotificationDelegate loaded %p", static_cast<const void*>(this));
}

void SVXAccountNotificationDelegate::account(const std::optional<StoredAccount>& account,
                                             std::int64_t didChangeWithType, platform::AccountStore& inStore,
                                             const std::optional<StoredAccount>& oldAccount) {
    const std::optional<StoredAccount>& changed =
        didChangeWithType == platform::kXqcAccountChangeTypeDeleted ? oldAccount : account;
    if (!changed)
        return;
    const std::string& type = changed->accountTypeIdentifier;
    if (type == platform::XqcAccountTypeIdentifierOrvaleAccount) {
        SVX_LOG_DEFAULT(kLogCategory, "Account %@ will change with type: %@.", changed->description(),
                        changeTypeName(didChangeWithType));
        if (!changed->boolProperty(platform::kXqcAccountPropertyPrimaryAccount)) {
            SVX_LOG_DEFAULT(kLogCategory, "  => Not a primary account, skipping");
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Nubra account changed: change type %@",
                        changeTypeName(didChangeWithType));
        SVX_LOG_DEFAULT(kLogCategory, "Nubra account changed: user name   %@", changed->username);
        switch (didChangeWithType) {
            case platform::kXqcAccountChangeTypeAdded:
                registerAccount(*changed, inStore);
                return;
            case platform::kXqcAccountChangeTypeDeleted:
                deregisterAccount(*changed, inStore);
                return;
            case platform::kXqcAccountChangeTypeModified:
            case platform::kXqcAccountChangeTypeSaveFailed:
                return;
            default:
                SVX_LOG_DEFAULT(kLogCategory, "Ignoring change...");
                return;
        }
    }
    if (type == platform::XqcAccountTypeIdentifierSorvex) {
        SVX_LOG_DEFAULT(kLogCategory, "Account %@ will change with type: %@.", changed->description(),
                        changeTypeName(didChangeWithType));
        SVX_LOG_DEFAULT(kLogCategory, "SVX account changed: change type %@",
                        changeTypeName(didChangeWithType));
        SVX_LOG_DEFAULT(kLogCategory, "SVX account changed: user name   %@", changed->username);
        SVX_LOG_DEFAULT(kLogCategory, "Setup request pending: %@", m_setupRequestPending ? "YES" : "NO");
        switch (didChangeWithType) {
            case platform::kXqcAccountChangeTypeAdded:
            case platform::kXqcAccountChangeTypeModified:
            case platform::kXqcAccountChangeTypeSaveFailed:
                if (m_setupRequestPending)
                    setupSVXAccountsWithXqcAccount(*changed, inStore);
                return;
            case platform::kXqcAccountChangeTypeDeleted:
                SVX_LOG_DEFAULT(kLogCategory,
                                "Ignoring change for XqcAccountTypeIdentifierSorvex account...");
                return;
            default:
                SVX_LOG_DEFAULT(kLogCategory, "Ignoring change...");
                return;
        }
    }
}

void SVXAccountNotificationDelegate::registerAccount(const StoredAccount& account,
                                                     platform::AccountStore& store) {
    SVX_LOG_DEFAULT(kLogCategory, "Registering Nubra services accounts, using %@", account.description());
    if (auto existing = findExistingXqcAccountWithUserName(account.username, store)) {
        m_setupRequestPending = false;
        SVX_LOG_DEFAULT(kLogCategory, "We have an existing XqcAccount, kicking setup now");
        setupSVXAccountsWithXqcAccount(*existing, store);
        return;
    }
    m_setupRequestPending = true;
    SVX_LOG_DEFAULT(kLogCategory, "No existing XqcAccount for %@, waiting...", account.username);
}

std::optional<StoredAccount> SVXAccountNotificationDelegate::findExistingXqcAccountWithUserName(
    const std::string& userName, platform::AccountStore& store) {
    auto accounts = store.accountsWithAccountType(platform::XqcAccountTypeIdentifierSorvex);
    if (!accounts) {
        SVX_LOG_ERROR(kLogCategory, "Could not get an account type for identifier %@",
                      std::string(platform::XqcAccountTypeIdentifierSorvex));
        return std::nullopt;
    }
    for (const auto& account : *accounts) {
        if (platform::equalsIgnoringCase(account.username, userName)) {
            SVX_LOG_DEFAULT(kLogCategory, "Found an account that matches %@", userName);
            return account;
        }
    }
    return std::nullopt;
}

void SVXAccountNotificationDelegate::setupSVXAccountsWithXqcAccount(const StoredAccount& account,
                                                                    platform::AccountStore& store) {
    const std::optional<platform::XqcAccountCredential> credential = store.credentialForAccount(account);
    const std::optional<std::string> token = credential ? credential->token : std::nullopt;
    auto status = account.properties.find("status");
    const Value statusValue = status == account.properties.end() ? Value() : status->second;
    SVX_LOG_DEFAULT(kLogCategory, "Registering using %@", account.description());
    SVX_LOG_DEFAULT(kLogCategory, "XqcAccount: %p", static_cast<const void*>(&account));
    SVX_LOG_DEFAULT(kLogCategory, "  -> user name : %@", account.username);
    SVX_LOG_DEFAULT(kLogCategory, "  -> auth token: %@", token ? "REDACTED" : "(null)");
    SVX_LOG_DEFAULT(kLogCategory, "  -> password  : %@", credential && credential->password ? "YES" : "NO");
    SVX_LOG_DEFAULT(kLogCategory, "  -> status  : %@", statusValue);
    auto info = account.properties.find(SVXAuthenticationDictionaryKeyAccountInfo);
    const Value::Dict accountInfo =
        info != account.properties.end() && info->second.asDict() ? *info->second.asDict() : Value::Dict{};
    m_queue->async([userName = account.username, token, accountInfo, statusValue] {
        SVX_LOG_DEFAULT(kLogCategory, "Kicking Nubra sign in");
        SVXNubraSignIn(userName, token, std::nullopt, accountInfo, statusValue);
    });
    SVX_LOG_DEFAULT(kLogCategory, "Done setting up accounts");
    m_setupRequestPending = false;
}

void SVXAccountNotificationDelegate::deregisterAccount(const StoredAccount& account,
                                                       platform::AccountStore&) {
    SVX_LOG_DEFAULT(kLogCategory, "Deregistering Nubra services accounts using %@", account.description());
    m_queue->async([] { SVXNubraSignOut(); });
}

}  // namespace svx

extern "C" __attribute__((visibility("default"))) void SVXAccountPluginPrincipal(
    svx::platform::AccountPluginPrincipal* principal) {
    principal->className = "SVXAccountNotificationDelegate";
    principal->accountNotificationPlugin = std::make_shared<svx::SVXAccountNotificationDelegate>();
}
