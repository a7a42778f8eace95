// The remote URL agent's client service: each admitted request becomes a URL loader, and its answer
// the reply ("resultData", "response", "error", "statusCode"). 30 s after a reply, the agent ends
// when no request is in flight.
#pragma once

#include <memory>

#include "agents/frame/agent_daemon_grant_interface.h"

namespace svx::agents {

class SVXRemoteURLConnectionDaemon;

class SVXRemoteURLConnectionDaemonGrantInterface : public SVXAgentDaemonGrantInterface {
  public:
    static std::shared_ptr<SVXRemoteURLConnectionDaemonGrantInterface> create(
        SVXRemoteURLConnectionDaemon& daemon);

  protected:
    void logDenial(const platform::qlm::Connection& peer) override;
    Work prepareRequest(const platform::qlm::Message& message) override;
    void didReply() override;

  private:
    explicit SVXRemoteURLConnectionDaemonGrantInterface(SVXRemoteURLConnectionDaemon& daemon);

    // The process object outlives its client service; the service reaches it weakly all the same.
    std::weak_ptr<SVXRemoteURLConnectionDaemon> m_daemon;
};

}  // namespace svx::agents
