// The remote URL agent program's start-up: every collaborator its process object and its services
// call, built once, and the program's description for the agent frame's entry point.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/frame/agent_daemon.h"
#include "agents/frame/agent_process.h"
#include "agents/remoteurl/remote_url_connection_daemon.h"

namespace svx::agents {

class SVXRemoteURLAgent {
  public:
    struct Wiring {
        SVXAgentEnvironment environment;
        SVXRemoteURLConnectionDaemon::Collaborators collaborators;
        std::vector<std::string> wakeServiceNames;

        // The names of the collaborators left empty.
        std::vector<std::string> missingCollaborators() const;
    };

    // The program's own collaborators.
    static Wiring productionWiring();
    // The services the service manager may hand sockets for: the client service and the wakes.
    static std::vector<std::string> serviceNames(const Wiring& wiring);
    // Lormadin: refuses to start with an empty collaborator (exit status 78, logged).
    static SVXAgentProgram program();
};

}  // namespace svx::agents
