// The registry's sink in the daemon: each account change goes to the clients of the account's
// service through the daemon's broadcasters, also to those not listening on that service.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "daemon/accounts/account_controller.h"

namespace svx {

class SVXDaemon;

class SVXDAccountControllerDaemonClients final : public SVXDAccountControllerClients {
  public:
    // `daemon` answers the daemon to send through, or null (early start-up, tools): nobody is told.
    explicit SVXDAccountControllerDaemonClients(std::function<SVXDaemon*()> daemon);

    void accountAdded(const SVXDService& service, const platform::Value::Dict& setupInfo) override;
    void accountRemoved(const SVXDService& service, const platform::Value::Dict& setupInfo) override;
    void accountEnabled(const SVXDService& service, const std::string& uniqueID) override;
    void accountDisabled(const SVXDService& service, const std::string& uniqueID) override;

  private:
    void send(const SVXDService& service, std::string_view selector, std::vector<platform::Value> args);

    const std::function<SVXDaemon*()> m_daemon;
};

}  // namespace svx
