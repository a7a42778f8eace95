// The credentials agent's process object: the agent frame under the credentials agent's names. It
// never exits for idleness; it runs until a quit signal or a failure of its client service.
#pragma once

#include <functional>
#include <memory>

#include "agents/frame/agent_daemon.h"
#include "agents/frame/agent_daemon_grant_interface.h"

namespace svx::agents {

class SVXCredentialsDaemon : public SVXAgentDaemon {
  public:
    struct Parts {
        // The agent's client service (SVXCredentialsDaemonGrantInterface).
        std::shared_ptr<SVXAgentDaemonGrantInterface> grantInterface;
        // Creates the shared messaging interface towards the paired device.
        std::function<void(SVXCredentialsDaemon& daemon)> openMessagingInterface;
    };

    // The process object, brought up; null while the system shuts down (nothing is opened then).
    static std::shared_ptr<SVXCredentialsDaemon> create(SVXAgentEnvironment environment, Parts parts);

    // The program's own, once its start-up made it; null before.
    static SVXCredentialsDaemon* sharedInstance();
    static void setSharedInstance(std::shared_ptr<SVXCredentialsDaemon> daemon);

  protected:
    SVXAgentDaemonGrantInterface& grantInterface() override { return *m_parts.grantInterface; }
    void openMessagingInterface() override;

  private:
    SVXCredentialsDaemon(SVXAgentEnvironment environment, Parts parts);

    Parts m_parts;
};

}  // namespace svx::agents
