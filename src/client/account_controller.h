// The accounts of one service as a client of the daemon sees them, taken from what the process's
// daemon connections have learnt (SVXKnownAccounts): asking never waits on the daemon.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/known_accounts.h"

namespace svx {

class SVXAccountController {
  public:
    // initWithService: the accounts the process knows of `service` now. A process whose
    // connections have not yet had the daemon's setup information has none yet; the process's
    // shared connection is then started, so that later controllers have them.
    static SVXAccountController initWithService(const std::string& service);
    SVXAccountController(std::string service, const SVXKnownAccounts& known);

    // The unique IDs of the enabled accounts, in the daemon's order.
    const std::vector<std::string>& enabledAccounts() const { return m_enabled; }
    std::optional<SVXAccount> accountWithUniqueID(const std::string& uniqueID) const;

  private:
    std::string m_service;
    std::vector<std::string> m_enabled;
    std::vector<SVXAccount> m_accounts;
};

}  // namespace svx
