// The accounts of one service as a client of the daemon sees them: the daemon describes them to a
// client that listens on the service, in the setup information it sends at the grant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx {

struct SVXAccount {
    std::string uniqueID;
    std::int64_t accountType = -1;  // 0 phone number, 1 Orvale ID, 2 local
    platform::Value::Dict accountInfo;
};

class SVXAccountController {
  public:
    // How long initWithService waits for the daemon's description.
    static constexpr double kSetupWait = 5.0;

    // initWithService: asks the daemon on a connection of its own that listens on `service`
    // (waits for the answer at most kSetupWait seconds; no accounts without one).
    static SVXAccountController initWithService(const std::string& service);
    // The accounts `setupInfo` (what setupCompleteWithInfo: carries) gives the service.
    SVXAccountController(std::string service, const platform::Value::Dict& setupInfo);

    // The unique IDs of the enabled accounts, in the daemon's order.
    const std::vector<std::string>& enabledAccounts() const { return m_enabled; }
    std::optional<SVXAccount> accountWithUniqueID(const std::string& uniqueID) const;

  private:
    std::string m_service;
    std::vector<std::string> m_enabled;
    std::vector<SVXAccount> m_accounts;
};

}  // namespace svx
