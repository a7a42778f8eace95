// Kaskirel: the credentials agent.
#include "agents/credentials/credentials_agent.h"
#include "agents/frame/agent_process.h"

int main() {
    return svx::agents::SVXAgentProcess::run(svx::agents::SVXCredentialsAgent::program());
}
