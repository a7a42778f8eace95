#include "platform/password_manager.h"

#include <openssl/crypto.h>

#include "platform/log.h"
#include "platform/plist.h"
#include "platform/value.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "PasswordManager";

// The credential-store account names of the two kinds of item, so that a token never replaces a
// password of the same user and service.
std::string passwordAccount(std::string_view username) {
    return "password:" + std::string(username);
}
std::string authTokenAccount(std::string_view username) {
    return "auth-token:" + std::string(username);
}

// Keys of the stored token record.
constexpr const char* kAuthTokenKey = "AuthToken";
constexpr const char* kProfileIDKey = "ProfileID";
constexpr const char* kSelfHandleKey = "SelfHandle";
constexpr const char* kAccountStatusKey = "AccountStatus";

void wipe(Value::Data& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<std::string> stringAt(const Value::Dict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->second.asString())
        return std::nullopt;
    return *it->second.asString();
}

}  // namespace

PasswordManager& PasswordManager::shared() {
    static PasswordManager* const manager = new PasswordManager();  // lives to the end of the process
    return *manager;
}

Result<void> PasswordManager::setPasswordForUsername(std::string_view username, std::string_view service,
                                                     std::string_view password) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
    auto stored = store().setItem(service, passwordAccount(username), {bytes, password.size()});
    if (!stored)
        SVX_LOG_ERROR(kLogCategory, "Could not keep the password of %@ for %@: %@", std::string(username),
                      std::string(service), stored.error());
    return stored;
}

Result<void> PasswordManager::setAuthTokenForUsername(std::string_view username, std::string_view service,
                                                      std::optional<std::string_view> authToken,
                                                      std::optional<std::string_view> profileID,
                                                      std::optional<std::string_view> selfHandle,
                                                      std::int64_t accountStatus) {
    Value::Dict record{{kAccountStatusKey, Value(static_cast<long long>(accountStatus))}};
    if (authToken)
        record[kAuthTokenKey] = Value(*authToken);
    if (profileID)
        record[kProfileIDKey] = Value(*profileID);
    if (selfHandle)
        record[kSelfHandleKey] = Value(*selfHandle);
    auto encoded = plist::encodeBinary(Value(std::move(record)));
    if (!encoded) {
        SVX_LOG_ERROR(kLogCategory, "Could not encode the token record of %@ for %@", std::string(username),
                      std::string(service));
        return encoded.error();
    }
    auto stored = store().setItem(service, authTokenAccount(username), *encoded);
    wipe(*encoded);
    if (!stored)
        SVX_LOG_ERROR(kLogCategory, "Could not keep the token of %@ for %@: %@", std::string(username),
                      std::string(service), stored.error());
    return stored;
}

std::optional<std::string> PasswordManager::passwordForUsername(std::string_view username,
                                                                std::string_view service) {
    auto bytes = store().copyItem(service, passwordAccount(username));
    if (!bytes)
        return std::nullopt;
    std::string password(bytes->begin(), bytes->end());
    wipe(*bytes);
    return password;
}

std::optional<PasswordManager::AuthToken> PasswordManager::authTokenForUsername(std::string_view username,
                                                                                std::string_view service) {
    auto bytes = store().copyItem(service, authTokenAccount(username));
    if (!bytes)
        return std::nullopt;
    auto decoded = plist::decode(*bytes);
    wipe(*bytes);
    const Value::Dict* record = decoded ? decoded->asDict() : nullptr;
    if (!record) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring the unreadable token record of %@ for %@",
                      std::string(username), std::string(service));
        return std::nullopt;
    }
    AuthToken token{.authToken = stringAt(*record, kAuthTokenKey),
                    .profileID = stringAt(*record, kProfileIDKey),
                    .selfHandle = stringAt(*record, kSelfHandleKey)};
    if (auto it = record->find(kAccountStatusKey); it != record->end())
        if (auto status = it->second.asInt())
            token.accountStatus = *status;
    return token;
}

}  // namespace svx::platform
