// The system's store of the user's accounts (the cloud account the user signed in with, this
// system's own accounts, and others), by account type. The account plug-ins keep this system's
// accounts in step with the cloud account; daemon code reads which cloud account is signed in as
// the primary one.
//
// The device's store is one binary property list under the root (kAccountStoreDevicePath, mode
// 0600, replaced atomically), read afresh at every look-up, so that one process writes what
// another reads:
//     {"AccountTypes": [{"Identifier": type, "Accounts": [{"Identifier", "Username",
//                        "Properties": {...}, "Authenticated": bool}, ...]}, ...]}
// It knows the device's two account types even when the file names none. The file is outside
// input: a damaged or unreadable one reads as empty (logged) and is moved aside, to
// "<name>.damaged", before the next write replaces it; entries of the wrong kind are skipped.
// Account credentials are secrets and never in the file: they are items of the credential store
// (service kAccountCredentialService, the account's identifier).
//
// A store made without a file keeps its accounts in memory and knows no account type until one
// is set (for tests).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

class CredentialStore;

// The account type of the user's Orvale ID accounts.
inline constexpr const char* XqcAccountTypeIdentifierOrvaleAccount = "com.orvale.account.OrvaleAccount";
// The account type of this system's own accounts.
inline constexpr const char* XqcAccountTypeIdentifierSorvex = "com.orvale.account.Sorvex";
// Account property: true on the account the user signed the device in with.
inline constexpr const char* kXqcAccountPropertyPrimaryAccount = "primaryAccount";
// Account property: the user name an account was created with, when it has been renamed since.
inline constexpr const char* kXqcAccountPropertyOriginalUsername = "originalUsername";

inline constexpr const char* kAccountStoreDevicePath = "/var/mobile/Library/Accounts/Accounts.plist";
inline constexpr const char* kAccountCredentialService = "com.orvale.accounts.credential";
// Largest store file read.
inline constexpr std::size_t kMaxAccountStoreSize = 4 * 1024 * 1024;

// An account's secret: the token its service gave, or a password. Never logged.
struct XqcAccountCredential {
    std::optional<std::string> token;
    std::optional<std::string> password;
    friend bool operator==(const XqcAccountCredential&, const XqcAccountCredential&) = default;
};

struct StoredAccount {
    std::string identifier;
    std::string username;
    Value::Dict properties;
    bool authenticated = false;
    // Set to have saveAccount() store it; look-ups leave it empty (see credentialForAccount()).
    std::optional<XqcAccountCredential> credential;
    // The type it is kept under (filled in by look-ups; saveAccount() names the type).
    std::string accountTypeIdentifier;

    // Whether the property reads as true (a boolean true or a non-zero number).
    bool boolProperty(std::string_view name) const;
    // The property when it is a text.
    std::optional<std::string> stringProperty(std::string_view name) const;
    std::string description() const;
};

class AccountStore {
  public:
    using SaveCompletion = std::function<void(bool success, const std::optional<Error>& error)>;

    // In memory.
    AccountStore() = default;
    // On `file`; credentials in `credentials` (none: CredentialStore::shared()).
    explicit AccountStore(std::filesystem::path file, CredentialStore* credentials = nullptr);
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The process's store: on the device's file under the current root (a test root included),
    // created on first use and never destroyed.
    static AccountStore& shared();

    // Whether the store knows the type.
    bool hasAccountType(std::string_view typeIdentifier) const;
    // The accounts of the type, in store order; nothing when the store knows no such type.
    std::optional<std::vector<StoredAccount>> accountsWithAccountType(std::string_view typeIdentifier) const;
    // Those of them that belong to the Orvale ID: their user name, or the one they were created
    // with (the property kXqcAccountPropertyOriginalUsername), is the ID, ignoring case.
    std::vector<StoredAccount> accountsWithAccountType(std::string_view typeIdentifier,
                                                       std::string_view orvaleID) const;
    // The account's credential; none when it has none (or it cannot be read, logged).
    std::optional<XqcAccountCredential> credentialForAccount(const StoredAccount& account) const;

    // Replaces the account of the type with the same identifier, or adds it at the end (an empty
    // identifier gets a new UUID). Its credential, when set, replaces the stored one. Makes the
    // type known.
    Result<void> saveAccount(std::string_view typeIdentifier, StoredAccount account);
    // The same, reporting on `completion` (called once, before this returns).
    void saveAccount(std::string_view typeIdentifier, StoredAccount account,
                     const SaveCompletion& completion);
    // Removes the account and its credential; none such is no failure.
    Result<void> removeAccount(std::string_view typeIdentifier, std::string_view identifier);

    // Makes the type known with these accounts (replacing what it had; credentials untouched).
    void setAccounts(std::string typeIdentifier, std::vector<StoredAccount> accounts);
    // Forgets the type.
    void removeAccountType(std::string_view typeIdentifier);

  private:
    using Types = std::vector<std::pair<std::string, std::vector<StoredAccount>>>;
    struct FollowRoots {};
    explicit AccountStore(FollowRoots);

    std::optional<std::filesystem::path> fileLocked() const;
    Types loadLocked() const;
    Result<void> storeLocked(const Types& types);
    CredentialStore& credentials() const;

    mutable std::mutex m_mutex;
    bool m_followRoots = false;
    std::optional<std::filesystem::path> m_file;
    CredentialStore* m_credentials = nullptr;
    Types m_types;  // the in-memory store's
};

}  // namespace svx::platform
