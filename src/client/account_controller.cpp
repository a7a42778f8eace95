#include "client/account_controller.h"

#include <utility>

#include "client/daemon_connection.h"

namespace svx {

SVXAccountController SVXAccountController::initWithService(const std::string& service) {
    SVXKnownAccounts& known = SVXKnownAccounts::shared();
    // Connecting is enough: the grant brings the setup information. Nothing waits for it.
    if (!known.hasSetupInfo())
        SVXDaemonConnection::sharedInstance().waitUntilHandled([](bool) {});
    return SVXAccountController(service, known);
}

SVXAccountController::SVXAccountController(std::string service, const SVXKnownAccounts& known)
    : m_service(std::move(service)),
      m_enabled(known.enabledAccounts(m_service)),
      m_accounts(known.accounts(m_service)) {}

std::optional<SVXAccount> SVXAccountController::accountWithUniqueID(const std::string& uniqueID) const {
    for (const auto& account : m_accounts)
        if (account.uniqueID == uniqueID)
            return account;
    return std::nullopt;
}

}  // namespace svx
