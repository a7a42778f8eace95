#include "plugins/accounts/quenteral.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "client/authentication_dictionary.h"
#include "client/nubra_account.h"
#include "platform/account_plugin_principal.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::StoredAccount;
using platform::Value;

constexpr const char* kLogCategory = "AuthDelegate";
// The credential-store key under which the backup of an account's token is kept.
constexpr const char* SVXBackupTokenKey = "com.orvale.svx.backup-token";
// What the completion reports when the daemon's update could not be made.
constexpr const char* kQuenteralErrorDomain = "com.orvale.svx.Quenteral";
constexpr std::int64_t kQuenteralErrorUpdateRefused = 1;

std::string textOr(const Value::Dict& map, const char* key, const char* fallback = "") {
    auto it = map.find(key);
    const std::string* text = it == map.end() ? nullptr : it->second.asString();
    return text ? *text : std::string(fallback);
}

std::optional<std::string> textOf(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    const std::string* text = it == map.end() ? nullptr : it->second.asString();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A value as the property lines show it: a secret, or what holds one, as REDACTED.
Value shownValue(const std::string& key, const Value& value) {
    return platform::isSecretKey(key) ? Value("REDACTED") : platform::redactedForLog(value, "REDACTED");
}

Value keysOf(const Value::Dict& map) {
    Value::Array keys;
    for (const auto& [key, value] : map)
        keys.push_back(Value(key));
    return Value(std::move(keys));
}

}  // namespace

// Counts the account saves still pending.
struct Quenteral::Group {
    void enter() {
        std::lock_guard lock(mutex);
        ++pending;
    }
    void leave() {
        std::lock_guard lock(mutex);
        --pending;
        done.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return pending <= 0; });
    }
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
};

void Quenteral::didReceiveAuthenticationResponseParameters(const Value::Dict& parameters,
                                                           platform::AccountStore& accountStore,
                                                           Completion completion) {
    SVX_LOG_DEFAULT(kLogCategory, "Quenteral received parameters");
    for (const std::string& line : logLinesForParameters(parameters))
        SVX_LOG_DEFAULT(kLogCategory, "%@", line);
    platform::Queue::global(platform::QoS::Default)
        .async([this, parameters, &accountStore, completion = std::move(completion)] {
            work(parameters, accountStore, completion);
        });
}

void Quenteral::work(const Value::Dict& parameters, platform::AccountStore& accountStore,
                     const Completion& completion) {
    Group group;
    std::optional<platform::Error> failure;
    auto delegate = parameters.find(SVXAuthenticationDictionaryKeySVXDelegate);
    const Value::Dict* delegateParameters =
        delegate == parameters.end() ? nullptr : delegate->second.asDict();
    if (!delegateParameters) {
        SVX_LOG_ERROR(kLogCategory, "Missing necessary setup parameters for service type %@",
                      std::string(SVXAuthenticationDictionaryKeySVXDelegate));
    } else {
        storeAccountForServiceType(platform::XqcAccountTypeIdentifierSorvex, accountStore,
                                   *delegateParameters, group);

        const Value::Dict parsed = SVXParseAuthDictionaryForServiceData(*delegateParameters);
        const Value::Dict properties = SVXAccountPropertiesFromAuthenticationDictionary(parsed);
        Value::Dict accountInfo;
        if (auto profileID = textOf(properties, SVXAuthenticationDictionaryKeyProfileID))
            accountInfo[kSVXServiceDefaultsAuthorizationIDKey] = Value(*profileID);
        const std::optional<std::string> orvaleID =
            textOf(properties, SVXAuthenticationDictionaryKeyOrvaleID);
        if (orvaleID)
            accountInfo[kSVXServiceDefaultsOrvaleIDKey] = Value(*orvaleID);
        if (std::string selfHandle = SVXSelfHandleFromAuthenticationDictionary(properties);
            !selfHandle.empty())
            accountInfo[kSVXServiceDefaultsSelfHandleKey] = Value(selfHandle);
        if (auto vetted = SVXVettedHandlesFromAuthenticationDictionary(properties); !vetted.empty()) {
            Value::Array aliases;
            for (auto& alias : vetted)
                aliases.push_back(Value(std::move(alias)));
            accountInfo[kSVXServiceDefaultsVettedAliasesKey] = Value(std::move(aliases));
        }
        if (!accountInfo.empty()) {
            SVX_LOG_DEFAULT(kLogCategory, "   Updating with dictionary: %@", Value(accountInfo));
            if (!SVXNubraUpdate(orvaleID.value_or(""), accountInfo)) {
                failure = platform::Error::withDescription(kQuenteralErrorDomain, kQuenteralErrorUpdateRefused,
                                                           "The daemon's client refused the account update");
                SVX_LOG_ERROR(kLogCategory, "%@", failure->description());
            }
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "   Nothing to update, moving along");
        }
    }
    group.wait();
    if (completion)
        completion(failure);
    SVX_LOG_DEFAULT(kLogCategory, "Quenteral - didReceiveAuthenticationResponseParameters done");
}

void Quenteral::storeAccountForServiceType(const std::string& accountType,
                                           platform::AccountStore& accountStore,
                                           const Value::Dict& parameters, Group& group) {
    SVX_LOG_DEFAULT(kLogCategory, "Quenteral - update accounts for type: %@   parameters: %@", accountType,
                    keysOf(parameters));
    const Value::Dict parsed = SVXParseAuthDictionaryForServiceData(parameters);
    const std::string orvaleID = textOr(parsed, SVXAuthenticationServerResponseKeyOrvaleID);
    if (!accountStore.hasAccountType(accountType)) {
        SVX_LOG_ERROR(kLogCategory, "No account type associated with serviceType, %@", accountType);
        return;
    }
    std::vector<StoredAccount> matching = accountStore.accountsWithAccountType(accountType, orvaleID);
    Value::Array shown;
    for (const auto& account : matching)
        shown.push_back(Value(account.description()));
    SVX_LOG_DEFAULT(kLogCategory, "QuenteralFound matching accounts for orvaleID '%@': %@", orvaleID,
                    Value(shown));
    if (matching.empty() && accountType == platform::XqcAccountTypeIdentifierSorvex) {
        SVX_LOG_DEFAULT(kLogCategory, "** No matching account, we should create one");
        StoredAccount created;
        created.identifier = platform::UUID::random().string();
        created.accountTypeIdentifier = accountType;
        if (!orvaleID.empty())
            created.username = orvaleID;
        SVX_LOG_DEFAULT(kLogCategory, "Created account: %@", created.description());
        matching = {created};
        SVX_LOG_DEFAULT(kLogCategory, "  => Accounts array: %@",
                        Value(Value::Array{Value(created.description())}));
    }

    // Every account of the type, then the matching ones not among them (a new account).
    std::vector<StoredAccount> candidates =
        accountStore.accountsWithAccountType(accountType).value_or(std::vector<StoredAccount>{});
    for (auto& account : matching)
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const StoredAccount& a) { return a.identifier == account.identifier; }))
            candidates.push_back(account);

    const Value::Dict properties = SVXAccountPropertiesFromAuthenticationDictionary(parsed);
    const std::optional<std::string> token = textOf(parsed, SVXAuthenticationDictionaryKeyAuthToken);
    std::vector<StoredAccount> toSave;
    for (StoredAccount& account : candidates) {
        const std::optional<std::string> original =
            account.stringProperty(platform::kXqcAccountPropertyOriginalUsername);
        const bool matches =
            (!account.username.empty() && platform::equalsIgnoringCase(account.username, orvaleID)) ||
            (original && platform::equalsIgnoringCase(*original, orvaleID));
        SVX_LOG_DEFAULT(kLogCategory, " Found account: %@, aUN %@ oUN %@ orvaleID %@ - %@",
                        account.description(), account.username, original.value_or(""), orvaleID,
                        matches ? "matches!" : "skipping...");
        if (!matches)
            continue;
        for (const auto& [key, value] : properties) {
            account.properties[key] = value;
            SVX_LOG_DEFAULT(kLogCategory, "   * Setting %@ for key %@  on accountIdentifier: %@",
                            shownValue(key, value), key, account.identifier);
        }
        for (const char* serverKey :
             {SVXAuthenticationServerResponseKeyAccountExists, SVXAuthenticationServerResponseKeyStatus,
              SVXAuthenticationServerResponseKeyAlert}) {
            const std::string accountKey = SVXAccountKeyForServerKey(serverKey);
            auto value = parameters.find(accountKey);
            if (value == parameters.end())
                continue;
            account.properties[accountKey] = value->second;
            SVX_LOG_DEFAULT(kLogCategory, "   * Setting %@ for key %@  on accountIdentifier: %@",
                            shownValue(accountKey, value->second), accountKey, account.identifier);
        }
        if (token && m_settings.storesTokensInAccounts) {
            platform::XqcAccountCredential credential =
                accountStore.credentialForAccount(account).value_or(platform::XqcAccountCredential{});
            credential.token = *token;
            SVX_LOG_DEFAULT(kLogCategory, " => Setting backup token for: %@", orvaleID);
            if (!platform::YrxSetVelkorAuthToken(*token, SVXBackupTokenKey,
                                                 platform::YrxCanonicalFormForEmail(orvaleID),
                                                 m_settings.credentialStore))
                SVX_LOG_ERROR(kLogCategory, "Failed setting backup token");
            account.credential = credential;
            account.authenticated = true;
            SVX_LOG_DEFAULT(kLogCategory, " Setting credential: %@   token: %@   on account: %@", "REDACTED",
                            "REDACTED", account.description());
        } else if (token) {
            platform::PasswordManager& manager = m_settings.passwordManager
                                                     ? *m_settings.passwordManager
                                                     : platform::PasswordManager::shared();
            const std::optional<std::string> profileID =
                textOf(properties, SVXAuthenticationDictionaryKeyProfileID);
            const std::string selfHandle = SVXSelfHandleFromAuthenticationDictionary(properties);
            auto status = properties.find(SVXAuthenticationDictionaryKeyStatus);
            SVX_LOG_DEFAULT(kLogCategory,
                            " Manually storing token: %@   on ID: %@  profileID: %@   service: %@",
                            "REDACTED", orvaleID, profileID.value_or(""), accountType);
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            manager.setAuthTokenForUsername(
                textOr(properties, SVXAuthenticationDictionaryKeyOrvaleID), accountType, *token, profileID,
                selfHandle.empty() ? std::nullopt : std::optional<std::string_view>(selfHandle),
                status == properties.end() ? 0 : status->second.asInt().value_or(0),
                [&](const std::string& username, const std::string& service, bool success) {
                    SVX_LOG_DEFAULT(kLogCategory, "Successfully stored auth token for account (%@:%@): %@",
                                    username, service, success ? "YES" : "NO");
                    std::lock_guard lock(mutex);
                    finished = true;
                    done.notify_all();
                });
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return finished; });
        } else {
            SVX_LOG_ERROR(kLogCategory, "No auth-token for serviceType = %@", accountType);
            account.authenticated = false;
        }
        group.enter();
        toSave.push_back(account);
    }
    for (StoredAccount& account : toSave) {
        const std::string description = account.description();
        const std::string identifier = account.identifier;
        accountStore.saveAccount(
            accountType, std::move(account),
            [&group, description, identifier](bool, const std::optional<platform::Error>& error) {
                SVX_LOG_DEFAULT(kLogCategory, "Saved account: %@  (error %@  objectID: %@)", description,
                                error ? error->description() : std::string("(null)"), identifier);
                group.leave();
            });
    }
}

}  // namespace svx

extern "C" __attribute__((visibility("default"))) void SVXAccountPluginPrincipal(
    svx::platform::AccountPluginPrincipal* principal) {
    principal->className = "Quenteral";
    principal->authenticationDelegate = std::make_shared<svx::Quenteral>();
}
