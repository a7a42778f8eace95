// Lormadin: the remote URL connection agent.
#include "agents/frame/agent_process.h"
#include "agents/remoteurl/remote_url_agent.h"

int main() {
    return svx::agents::SVXAgentProcess::run(svx::agents::SVXRemoteURLAgent::program());
}
