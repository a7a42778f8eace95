// The system's store of the user's accounts (the cloud account the user signed in with, and
// others), by account type. Daemon code reads which cloud account is signed in as the primary one.
//
// Linux keeps no such store: a store knows no account type until one is set, which tests (and a
// future source) do.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace svx::platform {

// The account type of the user's Orvale ID accounts.
inline constexpr const char* XqcAccountTypeIdentifierOrvaleAccount = "com.orvale.account.OrvaleAccount";
// Account property: true on the account the user signed the device in with.
inline constexpr const char* kXqcAccountPropertyPrimaryAccount = "primaryAccount";

struct StoredAccount {
    std::string identifier;
    std::string username;
    Value::Dict properties;

    // Whether the property reads as true (a boolean true or a non-zero number).
    bool boolProperty(std::string_view name) const;
    std::string description() const;
};

class AccountStore {
  public:
    AccountStore() = default;
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The process's store, created on first use and never destroyed.
    static AccountStore& shared();

    // The accounts of the type, in store order; nothing when the store knows no such type.
    std::optional<std::vector<StoredAccount>> accountsWithAccountType(std::string_view typeIdentifier) const;

    // Makes the type known with these accounts (replacing what it had).
    void setAccounts(std::string typeIdentifier, std::vector<StoredAccount> accounts);
    // Forgets the type.
    void removeAccountType(std::string_view typeIdentifier);

  private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::vector<StoredAccount>>> m_types;
};

}  // namespace svx::platform
