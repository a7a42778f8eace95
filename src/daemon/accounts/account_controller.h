// The account registry: the daemon's accounts, loaded from their stored records at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace svx {

class SVXDAccount;

// Account types, as accountsWithType() takes them.
inline constexpr std::int64_t kSVXDAccountTypeLocal = 2;

class SVXDAccountController {
  public:
    SVXDAccountController() = default;
    SVXDAccountController(const SVXDAccountController&) = delete;
    SVXDAccountController& operator=(const SVXDAccountController&) = delete;

    static SVXDAccountController& sharedInstance();

    // Builds the accounts from their stored records. Called once by the daemon's start-up.
    void loadStoredAccounts();

    // The registered accounts on a service, and the accounts of a type. The registry holds no
    // accounts yet, so both are empty.
    std::vector<std::shared_ptr<SVXDAccount>> registeredAccountsOnService(
        std::string_view serviceIdentifier) const;
    std::vector<std::shared_ptr<SVXDAccount>> accountsWithType(std::int64_t type) const;
};

}  // namespace svx
