// The device's password manager: keeps a user's password, or the authentication token the user's
// cloud account gave, for a service, in the credential store. Nothing it keeps is ever logged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx::platform {

// The service name under which the daemon's own credentials are kept.
inline constexpr const char* SVXServiceKey = "com.orvale.svx";

class PasswordManager {
  public:
    struct AuthToken {
        std::optional<std::string> authToken;
        std::optional<std::string> profileID;
        std::optional<std::string> selfHandle;
        std::int64_t accountStatus = 0;

        friend bool operator==(const AuthToken&, const AuthToken&) = default;
    };

    // What a store made on the manager's own queue reports: the account name and service it
    // stored under, and whether the item was written.
    using StoreCompletion =
        std::function<void(const std::string& username, const std::string& service, bool success)>;
    // What a fetch reports: the account name and service it read, and the kept token record (none
    // when nothing usable is kept).
    using FetchCompletion = std::function<void(const std::string& username, const std::string& service,
                                               const std::optional<AuthToken>& token)>;

    // What the account-profile center reads of a token fetch or request: the account name and
    // service asked for, the kept (or issued) profile ID, self handle and token, the manager's
    // information map and result code (none when it gave none), and whether the user cancelled.
    struct TokenReply {
        std::optional<std::string> username;
        std::optional<std::string> service;
        std::optional<std::string> profileID;
        std::optional<std::string> selfHandle;
        std::optional<std::string> authToken;
        std::optional<Value::Dict> info;
        std::optional<std::int64_t> resultCode;
        bool cancelled = false;
    };
    using TokenReplyCompletion = std::function<void(const TokenReply& reply)>;
    // The same for a password, kept or typed into the prompt.
    struct PasswordReply {
        std::optional<std::string> username;
        std::optional<std::string> service;
        std::optional<std::string> password;
        std::optional<Value::Dict> info;
        std::optional<std::int64_t> resultCode;
        bool cancelled = false;
    };
    using PasswordReplyCompletion = std::function<void(const PasswordReply& reply)>;

    // Keeps its items in `store`; none: CredentialStore::shared(), looked up on every call.
    explicit PasswordManager(CredentialStore* store = nullptr) : m_store(store) {}
    // Finishes the stores still queued (their completions run) before it goes.
    virtual ~PasswordManager();
    PasswordManager(const PasswordManager&) = delete;
    PasswordManager& operator=(const PasswordManager&) = delete;

    // The process's manager, on the shared credential store.
    static PasswordManager& shared();

    // Callers name one service in more than one way (an identifier, or the registration type it
    // stands for): this gives the one name items are kept under. Items are read under it, then,
    // for what earlier builds kept, under the name the caller gave; a store under it replaces
    // such an older item. None (the default): names are taken as given.
    using ServiceKey = std::function<std::string(std::string_view service)>;
    void setServiceKey(ServiceKey serviceKey);
    std::string keyForService(std::string_view service) const;

    // Replaces the password of (username, service). An empty user name or service is refused.
    Result<void> setPasswordForUsername(std::string_view username, std::string_view service,
                                        std::string_view password);
    // Replaces the token record of (username, service); a token kept this way does not touch the
    // password, nor the other way round. Absent parts stay absent.
    Result<void> setAuthTokenForUsername(std::string_view username, std::string_view service,
                                         std::optional<std::string_view> authToken,
                                         std::optional<std::string_view> profileID,
                                         std::optional<std::string_view> selfHandle,
                                         std::int64_t accountStatus);

    // The same two stores made on the manager's own queue (one thread, never the caller's, never
    // the main queue's), in the order they were asked for. `completion` runs there exactly once,
    // also when the item could not be written, so a caller may block until it has run.
    void setPasswordForUsername(std::string_view username, std::string_view service,
                                std::string_view password, StoreCompletion completion);
    void setAuthTokenForUsername(std::string_view username, std::string_view service,
                                 std::optional<std::string_view> authToken,
                                 std::optional<std::string_view> profileID,
                                 std::optional<std::string_view> selfHandle, std::int64_t accountStatus,
                                 StoreCompletion completion);

    // Reads the token record of (username, service). A non-empty `profileID` must be the kept
    // record's own when that names one: a token kept for another profile is not handed out.
    // `blockingly`: read and completed on the manager's own queue, so that a caller may block
    // until the completion has run (even on the main thread); otherwise read and completed on the
    // main queue. `completion` runs exactly once.
    void fetchAuthTokenForUsername(std::string_view username, std::string_view service,
                                   std::optional<std::string_view> profileID, bool blockingly,
                                   FetchCompletion completion);

    // --- what the account-profile center asks; each completes once, later, on the main queue ---
    // Whether the manager can have a new auth token issued. This device has no account service
    // that issues them: false.
    virtual bool supportsAuthTokenRequests() const { return false; }
    // The kept token of (username, service), as the non-blocking fetch above reads it.
    virtual void fetchAuthTokenForUsername(std::string_view username, std::string_view service,
                                           std::optional<std::string_view> profileID,
                                           TokenReplyCompletion completion);
    // Asks for a new token (the manager may ask the user). Nothing here issues one: the reply has
    // no token.
    virtual void requestAuthTokenForUsername(std::string_view username, std::string_view service,
                                             bool badPassword, bool showForgotPassword,
                                             TokenReplyCompletion completion);
    // The kept password of (username, service).
    virtual void fetchPasswordForUsername(std::string_view username, std::string_view service,
                                          PasswordReplyCompletion completion);
    // Asks the user for the password, `service` being the prompt's title. This device has no
    // screen to prompt on: the reply is a cancel.
    virtual void requestPasswordForUsername(std::string_view username, std::string_view service,
                                            bool badPassword, bool showForgotPassword,
                                            bool shouldRememberPassword, PasswordReplyCompletion completion);

    std::optional<std::string> passwordForUsername(std::string_view username, std::string_view service);
    // Nothing when none is kept or the kept record is not readable (logged).
    std::optional<AuthToken> authTokenForUsername(std::string_view username, std::string_view service);

  private:
    CredentialStore& store() const { return m_store ? *m_store : CredentialStore::shared(); }
    // The item of (service, account): under the service's key, else under the name as given.
    std::optional<Value::Data> copyItem(std::string_view service, const std::string& account) const;
    // Stores under the service's key, then removes what an earlier build kept under the name given.
    Result<void> setItem(std::string_view service, const std::string& account,
                         std::span<const std::uint8_t> bytes);

    // The manager's own queue: a thread started with the first asynchronous store.
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
        std::thread thread;
    };
    void enqueue(std::function<void()> task);
    bool onOwnQueue();

    CredentialStore* m_store;
    mutable std::mutex m_serviceKeyMutex;
    ServiceKey m_serviceKey;
    std::mutex m_workerMutex;
    std::unique_ptr<Worker> m_worker;
};

// Keeps a password the user just typed for (username, service type) in the credential store's
// temporary-password service, where the other services of the device look first; it replaces an
// earlier one. Never logged. `store` none: the shared store.
inline constexpr const char* kTemporaryPasswordService = "com.orvale.temporary-password";
Result<void> YrxSetTemporaryVelkorPassword(std::string_view password, std::string_view serviceType,
                                           std::string_view username, CredentialStore* store = nullptr);

// The profile auth token of an account login. Its callers name the service in two ways (the
// daemon's own service name, the account's service type) and the login as typed or as stored, so
// the item is keyed by the login's canonical e-mail form alone: a removal always finds what a
// store put there. The service is only logged. Never logged: the token. `store` none: the shared
// store. An empty login is refused by the store.
inline constexpr const char* kVelkorAuthTokenService = "com.orvale.profile-auth-token";
Result<void> YrxSetVelkorAuthToken(std::string_view token, std::string_view service, std::string_view login,
                                   CredentialStore* store = nullptr);
// Removes that token; none kept is no failure.
Result<void> YrxRemoveVelkorAuthToken(std::string_view service, std::string_view login,
                                      CredentialStore* store = nullptr);
// The kept token of the login (the same keying), for those who check what is kept.
std::optional<std::string> YrxVelkorAuthToken(std::string_view login, CredentialStore* store = nullptr);

// An auth-token item named by its service and account exactly (the daemon's own items, such as
// the device's unique ID under SVXServiceKey): its value is the token text, kept in class D so
// that it is there from start-up on. Never logged: the token. `store` none: the shared store.
// The read gives the token, or none with the status saying why (kCredentialStatusItemNotFound
// when there is no such item).
struct VelkorAuthTokenRead {
    std::optional<std::string> token;
    std::int32_t status = kCredentialStatusItemNotFound;
};
VelkorAuthTokenRead YrxGetVelkorAuthTokenItem(std::string_view service, std::string_view account,
                                              CredentialStore* store = nullptr);
Result<void> YrxSetVelkorAuthTokenItem(std::string_view token, std::string_view service,
                                       std::string_view account, CredentialStore* store = nullptr);
// None kept is no failure.
Result<void> YrxRemoveVelkorAuthTokenItem(std::string_view service, std::string_view account,
                                          CredentialStore* store = nullptr);

}  // namespace svx::platform
