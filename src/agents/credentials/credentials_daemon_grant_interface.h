// The credentials agent's client service: each admitted request is forwarded to the paired device
// by the messaging interface, and its reply is made from the twin's response (keys whose names
// begin with SVXRemoteCredentialKey), or has no keys when the request failed.
#pragma once

#include <functional>
#include <memory>

#include "agents/frame/agent_daemon_grant_interface.h"

namespace svx::agents {

class SVXCredentialsDaemonSVXInterface;

class SVXCredentialsDaemonGrantInterface : public SVXAgentDaemonGrantInterface {
  public:
    // `messagingInterface` gives the process's messaging interface (none before it is opened).
    using InterfaceSource = std::function<std::shared_ptr<SVXCredentialsDaemonSVXInterface>()>;

    static std::shared_ptr<SVXCredentialsDaemonGrantInterface> create(SVXAgentEnvironment& environment,
                                                                      platform::Transactions& transactions,
                                                                      InterfaceSource messagingInterface);

  protected:
    void logDenial(const platform::qlm::Connection& peer) override;
    Work prepareRequest(const platform::qlm::Message& message) override;

  private:
    SVXCredentialsDaemonGrantInterface(SVXAgentEnvironment& environment, platform::Transactions& transactions,
                                       InterfaceSource messagingInterface);

    const InterfaceSource m_messagingInterface;
};

}  // namespace svx::agents
