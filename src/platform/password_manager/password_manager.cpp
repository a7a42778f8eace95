#include "platform/password_manager.h"

#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/queue.h"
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
void wipe(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
}
void wipe(std::optional<std::string>& text) {
    if (text)
        wipe(*text);
}

std::optional<std::string> copied(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}
std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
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

void PasswordManager::setServiceKey(ServiceKey serviceKey) {
    std::lock_guard lock(m_serviceKeyMutex);
    m_serviceKey = std::move(serviceKey);
}

std::string PasswordManager::keyForService(std::string_view service) const {
    std::lock_guard lock(m_serviceKeyMutex);
    return m_serviceKey ? m_serviceKey(service) : std::string(service);
}

std::optional<Value::Data> PasswordManager::copyItem(std::string_view service,
                                                     const std::string& account) const {
    const std::string key = keyForService(service);
    CredentialRead read = store().readItem(key, account);
    if (read.status == kCredentialStatusItemNotFound && key != service)
        read = store().readItem(service, account);
    return std::move(read.data);
}

Result<void> PasswordManager::setItem(std::string_view service, const std::string& account,
                                      std::span<const std::uint8_t> bytes) {
    const std::string key = keyForService(service);
    auto stored = store().setItem(key, account, bytes);
    if (stored && key != service) {
        // What an earlier build kept under the other name would be read again once this goes.
        if (auto removed = store().removeItem(service, account); !removed)
            SVX_LOG_ERROR(kLogCategory, "Could not remove the older item of %@ for %@: %@", account,
                          std::string(service), removed.error());
    }
    return stored;
}

Result<void> PasswordManager::setPasswordForUsername(std::string_view username, std::string_view service,
                                                     std::string_view password) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
    auto stored = setItem(service, passwordAccount(username), {bytes, password.size()});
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
    auto stored = setItem(service, authTokenAccount(username), *encoded);
    wipe(*encoded);
    if (!stored)
        SVX_LOG_ERROR(kLogCategory, "Could not keep the token of %@ for %@: %@", std::string(username),
                      std::string(service), stored.error());
    return stored;
}

PasswordManager::~PasswordManager() {
    std::unique_ptr<Worker> worker;
    {
        std::lock_guard lock(m_workerMutex);
        worker = std::move(m_worker);
    }
    if (!worker)
        return;
    {
        std::lock_guard lock(worker->mutex);
        worker->stopping = true;
    }
    worker->wake.notify_all();
    if (worker->thread.joinable())
        worker->thread.join();
}

bool PasswordManager::onOwnQueue() {
    std::lock_guard lock(m_workerMutex);
    return m_worker && m_worker->thread.get_id() == std::this_thread::get_id();
}

void PasswordManager::enqueue(std::function<void()> task) {
    std::lock_guard lock(m_workerMutex);
    if (!m_worker) {
        m_worker = std::make_unique<Worker>();
        Worker* worker = m_worker.get();
        worker->thread = std::thread([worker] {
            std::unique_lock lock(worker->mutex);
            for (;;) {
                worker->wake.wait(lock, [worker] { return worker->stopping || !worker->tasks.empty(); });
                if (worker->tasks.empty())
                    return;  // stopping, and everything asked for is done
                auto next = std::move(worker->tasks.front());
                worker->tasks.pop_front();
                lock.unlock();
                next();
                lock.lock();
            }
        });
    }
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->tasks.push_back(std::move(task));
    }
    m_worker->wake.notify_one();
}

void PasswordManager::setPasswordForUsername(std::string_view username, std::string_view service,
                                             std::string_view password, StoreCompletion completion) {
    enqueue([this, user = std::string(username), name = std::string(service), secret = std::string(password),
             completion = std::move(completion)]() mutable {
        bool success = false;
        try {
            success = static_cast<bool>(setPasswordForUsername(user, name, secret));
        } catch (const std::exception& exception) {
            SVX_LOG_ERROR(kLogCategory, "Could not keep the password of %@ for %@: %s", user, name,
                          exception.what());
        }
        wipe(secret);
        if (completion)
            completion(user, name, success);
    });
}

void PasswordManager::setAuthTokenForUsername(std::string_view username, std::string_view service,
                                              std::optional<std::string_view> authToken,
                                              std::optional<std::string_view> profileID,
                                              std::optional<std::string_view> selfHandle,
                                              std::int64_t accountStatus, StoreCompletion completion) {
    enqueue([this, user = std::string(username), name = std::string(service), token = copied(authToken),
             profile = copied(profileID), handle = copied(selfHandle), accountStatus,
             completion = std::move(completion)]() mutable {
        bool success = false;
        try {
            success = static_cast<bool>(setAuthTokenForUsername(user, name, viewed(token), viewed(profile),
                                                                viewed(handle), accountStatus));
        } catch (const std::exception& exception) {
            SVX_LOG_ERROR(kLogCategory, "Could not keep the token of %@ for %@: %s", user, name,
                          exception.what());
        }
        wipe(token);
        if (completion)
            completion(user, name, success);
    });
}

std::optional<std::string> PasswordManager::passwordForUsername(std::string_view username,
                                                                std::string_view service) {
    auto bytes = copyItem(service, passwordAccount(username));
    if (!bytes)
        return std::nullopt;
    std::string password(bytes->begin(), bytes->end());
    wipe(*bytes);
    return password;
}

std::optional<PasswordManager::AuthToken> PasswordManager::authTokenForUsername(std::string_view username,
                                                                                std::string_view service) {
    auto bytes = copyItem(service, authTokenAccount(username));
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

void PasswordManager::fetchAuthTokenForUsername(std::string_view username, std::string_view service,
                                                std::optional<std::string_view> profileID, bool blockingly,
                                                FetchCompletion completion) {
    auto fetch = [this, user = std::string(username), name = std::string(service),
                  profile = copied(profileID), completion = std::move(completion)]() {
        std::optional<AuthToken> token;
        try {
            token = authTokenForUsername(user, name);
        } catch (const std::exception& exception) {
            SVX_LOG_ERROR(kLogCategory, "Could not read the token of %@ for %@: %s", user, name,
                          exception.what());
        }
        if (token && profile && !profile->empty() && token->profileID && !token->profileID->empty() &&
            *token->profileID != *profile) {
            SVX_LOG_DEFAULT(kLogCategory, "The token of %@ for %@ is kept for another profile", user, name);
            wipe(token->authToken);
            token.reset();
        }
        if (completion)
            completion(user, name, token);
        if (token)
            wipe(token->authToken);
    };
    if (blockingly && onOwnQueue())
        fetch();  // a completion of ours asking: queued behind itself it would never run
    else if (blockingly)
        enqueue(std::move(fetch));
    else
        Queue::main().async(std::move(fetch));
}

}  // namespace svx::platform

namespace svx::platform {

void PasswordManager::fetchAuthTokenForUsername(std::string_view username, std::string_view service,
                                                std::optional<std::string_view> profileID,
                                                TokenReplyCompletion completion) {
    fetchAuthTokenForUsername(
        username, service, profileID, false,
        [completion = std::move(completion)](const std::string& user, const std::string& name,
                                             const std::optional<AuthToken>& token) {
            TokenReply reply;
            reply.username = user;
            reply.service = name;
            if (token) {
                reply.profileID = token->profileID;
                reply.selfHandle = token->selfHandle;
                reply.authToken = token->authToken;
            }
            if (completion)
                completion(reply);
            if (reply.authToken)
                wipe(*reply.authToken);
        });
}

void PasswordManager::requestAuthTokenForUsername(std::string_view username, std::string_view service, bool,
                                                  bool, TokenReplyCompletion completion) {
    Queue::main().async(
        [user = std::string(username), name = std::string(service), completion = std::move(completion)] {
            SVX_LOG_DEFAULT(kLogCategory, "No token can be issued for %@ on %@", user, name);
            TokenReply reply;
            reply.username = user;
            reply.service = name;
            if (completion)
                completion(reply);
        });
}

void PasswordManager::fetchPasswordForUsername(std::string_view username, std::string_view service,
                                               PasswordReplyCompletion completion) {
    Queue::main().async([this, user = std::string(username), name = std::string(service),
                         completion = std::move(completion)] {
        PasswordReply reply;
        reply.username = user;
        reply.service = name;
        try {
            reply.password = passwordForUsername(user, name);
        } catch (const std::exception& exception) {
            SVX_LOG_ERROR(kLogCategory, "Could not read the password of %@ for %@: %s", user, name,
                          exception.what());
        }
        if (completion)
            completion(reply);
        if (reply.password)
            wipe(*reply.password);
    });
}

void PasswordManager::requestPasswordForUsername(std::string_view username, std::string_view service, bool,
                                                 bool, bool, PasswordReplyCompletion completion) {
    Queue::main().async(
        [user = std::string(username), name = std::string(service), completion = std::move(completion)] {
            SVX_LOG_DEFAULT(kLogCategory, "No password prompt on this device for %@ (%@)", user, name);
            PasswordReply reply;
            reply.username = user;
            reply.service = name;
            reply.cancelled = true;
            if (completion)
                completion(reply);
        });
}

Result<void> YrxSetTemporaryVelkorPassword(std::string_view password, std::string_view serviceType,
                                           std::string_view username, CredentialStore* store) {
    CredentialStore& target = store ? *store : CredentialStore::shared();
    const std::string account = std::string(serviceType) + ":" + std::string(username);
    Value::Data secret(password.begin(), password.end());
    // Only while the device is unlocked: a typed password should not outlive the user's session.
    Result<void> result =
        target.setItem(kTemporaryPasswordService, account, secret, CredentialProtectionClass::WhenUnlocked);
    wipe(secret);
    if (!result)
        SVX_LOG_ERROR(kLogCategory, "Could not keep the temporary password of %@", account);
    return result;
}

Result<void> YrxSetVelkorAuthToken(std::string_view token, std::string_view service, std::string_view login,
                                   CredentialStore* store) {
    const std::string account = YrxCanonicalFormForEmail(login);
    CredentialStore& target = store ? *store : CredentialStore::shared();
    Value::Data secret(token.begin(), token.end());
    Result<void> result = target.setItem(kVelkorAuthTokenService, account, secret);
    wipe(secret);
    if (!result)
        SVX_LOG_ERROR(kLogCategory, "Could not keep the auth token of %@ (%@)", account,
                      std::string(service));
    return result;
}

Result<void> YrxRemoveVelkorAuthToken(std::string_view service, std::string_view login,
                                      CredentialStore* store) {
    const std::string account = YrxCanonicalFormForEmail(login);
    CredentialStore& target = store ? *store : CredentialStore::shared();
    Result<void> result = target.removeItem(kVelkorAuthTokenService, account);
    if (!result)
        SVX_LOG_ERROR(kLogCategory, "Could not remove the auth token of %@ (%@)", account,
                      std::string(service));
    return result;
}

std::optional<std::string> YrxVelkorAuthToken(std::string_view login, CredentialStore* store) {
    CredentialStore& target = store ? *store : CredentialStore::shared();
    auto bytes = target.copyItem(kVelkorAuthTokenService, YrxCanonicalFormForEmail(login));
    if (!bytes)
        return std::nullopt;
    std::string token(bytes->begin(), bytes->end());
    wipe(*bytes);
    return token;
}

VelkorAuthTokenRead YrxGetVelkorAuthTokenItem(std::string_view service, std::string_view account,
                                              CredentialStore* store) {
    CredentialStore& target = store ? *store : CredentialStore::shared();
    CredentialRead read = target.readItem(service, account);
    VelkorAuthTokenRead result{.status = read.status};
    if (read.data) {
        result.token = std::string(read.data->begin(), read.data->end());
        wipe(*read.data);
        result.status = kCredentialStatusSuccess;
    }
    return result;
}

Result<void> YrxSetVelkorAuthTokenItem(std::string_view token, std::string_view service,
                                       std::string_view account, CredentialStore* store) {
    CredentialStore& target = store ? *store : CredentialStore::shared();
    Value::Data secret(token.begin(), token.end());
    Result<void> result = target.setItem(service, account, secret, CredentialProtectionClass::Always);
    wipe(secret);
    if (!result)
        SVX_LOG_ERROR(kLogCategory, "Could not keep the token item %@ of %@: %@", std::string(account),
                      std::string(service), result.error());
    return result;
}

Result<void> YrxRemoveVelkorAuthTokenItem(std::string_view service, std::string_view account,
                                          CredentialStore* store) {
    CredentialStore& target = store ? *store : CredentialStore::shared();
    Result<void> result = target.removeItem(service, account);
    if (!result)
        SVX_LOG_ERROR(kLogCategory, "Could not remove the token item %@ of %@: %@", std::string(account),
                      std::string(service), result.error());
    return result;
}

}  // namespace svx::platform
