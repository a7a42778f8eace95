// The handler of the delivery-statistics and listen-configuration request families: it reads the
// request's arguments (outside input, so every value is checked for its kind) and calls the
// daemon's operation of the same name.
#pragma once

#include <memory>

#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;

class SVXDaemonHousekeepingRequestHandler final : public SVXDaemonRequestHandler {
  public:
    // Holds the daemon weakly: the daemon holds its handlers.
    explicit SVXDaemonHousekeepingRequestHandler(std::weak_ptr<SVXDaemon> daemon)
        : m_daemon(std::move(daemon)) {}

    void handleRequest(const platform::qlm::Invocation& invocation) override;

    // Plugs one handler in for both families.
    static void installInDaemon(const std::shared_ptr<SVXDaemon>& daemon);

  private:
    const std::weak_ptr<SVXDaemon> m_daemon;
};

}  // namespace svx
