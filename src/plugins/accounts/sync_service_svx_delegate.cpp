#include "plugins/accounts/sync_service_svx_delegate.h"

#include <optional>
#include <utility>

#include "client/authentication_dictionary.h"
#include "client/nubra_account.h"
#include "platform/account_plugin_principal.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "SetupDelegate";

std::optional<std::string> textOf(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    const std::string* text = it == map.end() ? nullptr : it->second.asString();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

BqzSyncServiceSVXDelegate::BqzSyncServiceSVXDelegate() {
    SVX_LOG_DEFAULT(kLogCategory, "*** Initializing SVX Setup Delegate %p", static_cast<const void*>(this));
}

std::string BqzSyncServiceSVXDelegate::delegateServiceIdentifier() {
    return SVXAuthenticationDictionaryKeySVXDelegate;
}

Value::Dict BqzSyncServiceSVXDelegate::accountSetupRequestParameters() {
    return {{"protocol-version", Value("4")}};
}

void BqzSyncServiceSVXDelegate::completeSetupWithResponseParameters(const Value::Dict& parameters,
                                                                    CompletionHandler handler) {
    SVX_LOG_DEFAULT(kLogCategory, "completeSetupWithResponseParameters");
    for (const std::string& line : logLinesForParameters(parameters))
        SVX_LOG_DEFAULT(kLogCategory, "%@", line);
    platform::Queue::global(platform::QoS::Default).async([parameters] { signIn(parameters); });
    SVX_LOG_DEFAULT(kLogCategory, "Dispatching deferred completion...");
    platform::Queue::main().asyncAfter(
        kCompletionDelay, [cancelled = m_setupCancelled, handler = std::move(handler)] {
            SVX_LOG_DEFAULT(kLogCategory, "... dispatching completion");
            if (cancelled->load()) {
                SVX_LOG_DEFAULT(kLogCategory, "... not dispatching completion, cancelled");
                return;
            }
            if (handler)
                handler(true, std::nullopt);
        });
}

void BqzSyncServiceSVXDelegate::setupOperationFailed() {
    m_setupCancelled->store(true);
    SVX_LOG_DEFAULT(kLogCategory, "setupOperationFailed");
}

void BqzSyncServiceSVXDelegate::signIn(const Value::Dict& parameters) {
    const std::optional<std::string> orvaleID =
        textOf(parameters, SVXAuthenticationServerResponseKeyOrvaleID);
    const std::optional<std::string> authToken =
        textOf(parameters, SVXAuthenticationServerResponseKeyAuthToken);
    const std::optional<std::string> realmUserID =
        textOf(parameters, SVXAuthenticationServerResponseKeyRealmUserID);
    const std::optional<std::string> profileID =
        textOf(parameters, SVXAuthenticationServerResponseKeyProfileID);
    auto status = parameters.find(SVXAuthenticationServerResponseKeyStatus);
    const std::optional<std::string> authorizationID =
        realmUserID && !realmUserID->empty() ? realmUserID : profileID;
    if (!orvaleID || !authorizationID) {
        SVX_LOG_DEFAULT(kLogCategory, "Missing either the orvaleID [%p] or profileID[%p]",
                        orvaleID ? static_cast<const void*>(orvaleID->c_str()) : nullptr,
                        authorizationID ? static_cast<const void*>(authorizationID->c_str()) : nullptr);
        return;
    }
    const Value::Dict parsed = SVXParseAuthDictionary(parameters);
    Value::Dict accountInfo;
    if (auto parsedID = textOf(parsed, SVXAuthenticationDictionaryKeyOrvaleID))
        accountInfo[kSVXServiceDefaultsOrvaleIDKey] = Value(*parsedID);
    accountInfo[kSVXServiceDefaultsAuthorizationIDKey] = Value(*authorizationID);
    if (std::string selfHandle = SVXSelfHandleFromAuthenticationDictionary(parsed); !selfHandle.empty())
        accountInfo[kSVXServiceDefaultsSelfHandleKey] = Value(selfHandle);
    if (auto vetted = SVXVettedHandlesFromAuthenticationDictionary(parsed); !vetted.empty()) {
        Value::Array aliases;
        for (auto& alias : vetted)
            aliases.push_back(Value(std::move(alias)));
        accountInfo[kSVXServiceDefaultsVettedAliasesKey] = Value(std::move(aliases));
    }
    SVXNubraSignIn(*orvaleID, authToken, std::nullopt, accountInfo,
                   status == parameters.end() ? Value() : status->second);
}

}  // namespace svx

extern "C" __attribute__((visibility("default"))) void SVXAccountPluginPrincipal(
    svx::platform::AccountPluginPrincipal* principal) {
    principal->className = "BqzSyncServiceSVXDelegate";
    principal->setupAssistantDelegateService = std::make_shared<svx::BqzSyncServiceSVXDelegate>();
}
