// The credentials agent program's start-up: every collaborator its process object, its client
// service and its messaging interface call, built once, and the program's description for the
// agent frame's entry point.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/credentials/credentials_daemon.h"
#include "agents/credentials/credentials_daemon_svx_interface.h"
#include "agents/frame/agent_process.h"
#include "platform/launch.h"

namespace svx::agents {

class SVXCredentialsAgent {
  public:
    struct Wiring {
        SVXAgentEnvironment environment;
        std::shared_ptr<SVXAgentMessagingService> messagingService;
        SVXCredentialsServing serving;
        std::vector<std::string> wakeServiceNames;

        // The names of the collaborators left empty.
        std::vector<std::string> missingCollaborators() const;
    };

    static Wiring productionWiring();
    // The services the service manager may hand sockets for: the client service and the wakes.
    static std::vector<std::string> serviceNames(const Wiring& wiring);
    // The process object on a wiring: its client service forwards to the messaging interface it
    // opens. `transactions` outlives it.
    static std::shared_ptr<SVXCredentialsDaemon> createDaemon(Wiring& wiring,
                                                              platform::Transactions& transactions);
    // The messaging interface the process object opened; none before.
    static std::shared_ptr<SVXCredentialsDaemonSVXInterface> messagingInterface();
    // Kaskirel: refuses to start with an empty collaborator (exit status 78, logged).
    static SVXAgentProgram program();
};

}  // namespace svx::agents
