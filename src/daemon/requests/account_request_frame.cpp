#include "daemon/requests/account_request_frame.h"

#include <algorithm>
#include <cctype>
#include <semaphore>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/requests/request_account_lookup.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kRegistrationCategory = "Registration";
// The credential notices keep the daemon's category.
constexpr const char* kDaemonCategory = "SVXDaemon";

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

const char* yesOrNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

std::optional<std::string> SVXAccountRequestString(const platform::qlm::Invocation& invocation,
                                                   std::size_t index) {
    const std::string* text = invocation.argument(index).asString();
    return text ? std::optional(*text) : std::nullopt;
}

std::optional<std::int64_t> SVXAccountRequestInteger(const platform::qlm::Invocation& invocation,
                                                     std::size_t index) {
    const Value& value = invocation.argument(index);
    if (auto flag = value.asBool())
        return *flag ? 1 : 0;
    return value.asIntegral();
}

Value::Dict SVXAccountRequestDict(const platform::qlm::Invocation& invocation, std::size_t index) {
    const Value::Dict* dict = invocation.argument(index).asDict();
    return dict ? *dict : Value::Dict{};
}

std::optional<std::vector<std::string>> SVXAccountRequestStrings(const platform::qlm::Invocation& invocation,
                                                                 std::size_t index) {
    const Value::Array* list = invocation.argument(index).asArray();
    if (!list)
        return std::nullopt;
    std::vector<std::string> out;
    for (const Value& entry : *list)
        if (const std::string* text = entry.asString())
            out.push_back(*text);
    return out;
}

std::shared_ptr<platform::qlm::LocalObject> SVXAccountRequestLocalObject(
    const platform::qlm::MessageContext& messageContext) {
    return messageContext.localObject().lock();
}

void SVXCallOutToLinkedAccounts(const SVXDAccount& account, platform::FormatString<std::string> logLine,
                                const std::function<void(const std::shared_ptr<SVXDAccount>&)>& perform) {
    const auto linked = account.linkedAccounts();
    if (!linked)
        return;
    for (const auto& linkedAccount : *linked) {
        if (!linkedAccount)
            continue;
        SVX_LOG_DEFAULT(kRegistrationCategory, logLine, linkedAccount->uniqueID());
        perform(linkedAccount);
    }
}

bool SVXPerformOnAccountAndLinkedAccounts(
    SVXDaemon& daemon, SVXDAccountController& accounts, std::string_view uniqueID,
    const std::shared_ptr<platform::qlm::LocalObject>& localObject, std::string_view requiredEntitlement,
    platform::FormatString<std::string> logLine,
    const std::function<void(const std::shared_ptr<SVXDAccount>&)>& perform) {
    auto account = SVXAccountWithIdentifier(daemon, accounts, uniqueID, localObject, requiredEntitlement);
    if (!account)
        return false;
    perform(account);
    SVXCallOutToLinkedAccounts(*account, logLine, perform);
    return true;
}

namespace {

using Secrets = std::initializer_list<std::optional<std::string_view>>;

// Values nest as deep as a client makes them: past this depth nothing is kept.
constexpr int kMaxCredentialScanDepth = 32;

bool isGivenSecret(const Value& value, const Secrets& secrets) {
    const std::string* text = value.asString();
    return text && std::any_of(secrets.begin(), secrets.end(), [text](const auto& secret) {
               return secret && !secret->empty() && *secret == *text;
           });
}

std::optional<Value> withoutCredentials(const Value& value, const Secrets& secrets, int depth);

Value::Dict dictWithoutCredentials(const Value::Dict& dict, const Secrets& secrets, int depth) {
    Value::Dict out;
    for (const auto& [key, entry] : dict) {
        if (key == kSVXServiceDefaultsAuthTokenKey || platform::isSecretKey(key))
            continue;
        if (auto kept = withoutCredentials(entry, secrets, depth + 1))
            out.emplace(key, std::move(*kept));
    }
    return out;
}

std::optional<Value> withoutCredentials(const Value& value, const Secrets& secrets, int depth) {
    if (isGivenSecret(value, secrets))
        return std::nullopt;
    const Value::Dict* dict = value.asDict();
    const Value::Array* array = value.asArray();
    if ((dict || array) && depth >= kMaxCredentialScanDepth)
        return std::nullopt;
    if (dict)
        return Value(dictWithoutCredentials(*dict, secrets, depth));
    if (array) {
        Value::Array out;
        for (const Value& entry : *array)
            if (auto kept = withoutCredentials(entry, secrets, depth + 1))
                out.push_back(std::move(*kept));
        return Value(std::move(out));
    }
    return value;
}

}  // namespace

Value::Dict SVXAccountInfoWithoutCredentials(const Value::Dict& accountInfo, Secrets secrets) {
    return dictWithoutCredentials(accountInfo, secrets, 0);
}

void SVXSetPasswordAndWait(std::string_view password, std::string_view loginID, std::string_view serviceName,
                           platform::PasswordManager& passwords) {
    if (loginID.empty())
        return;
    std::binary_semaphore done(0);
    passwords.setPasswordForUsername(
        lowercased(loginID), serviceName, password,
        [&done](const std::string& account, const std::string& service, bool success) {
            SVX_LOG_DEFAULT(kDaemonCategory, "Successfully updated password for account (%@:%@): %@", account,
                            service, yesOrNo(success));
            done.release();
        });
    done.acquire();
}

void SVXSetAuthTokenAndWait(std::string_view authToken, std::string_view loginID,
                            std::optional<std::string_view> profileID,
                            std::optional<std::string_view> selfHandle, std::string_view serviceName,
                            platform::PasswordManager& passwords) {
    if (loginID.empty())
        return;
    std::binary_semaphore done(0);
    passwords.setAuthTokenForUsername(
        lowercased(loginID), serviceName, authToken, profileID, selfHandle, 0,
        [&done](const std::string& account, const std::string& service, bool success) {
            SVX_LOG_DEFAULT(kDaemonCategory, "Successfully updated auth token for account (%@:%@): %@",
                            account, service, yesOrNo(success));
            done.release();
        });
    done.acquire();
}

}  // namespace svx
