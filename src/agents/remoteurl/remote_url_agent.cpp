/*
 * Describes the agent program to the frame and builds the collaborators it runs with. program()
 * computes the service names straight away from the service definitions, but leaves the real
 * wiring to createDaemon, which the frame calls later. That wiring is built once, checked by
 * missingCollaborators() and then passed to the process object.
 */
#include "agents/remoteurl/remote_url_agent.h"

#include <utility>

#include "agents/frame/agent_wake_service.h"
#include "agents/frame/agent_wiring.h"
#include "agents/remoteurl/remote_url_connection_keys.h"
#include "platform/agent_services.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/process.h"

namespace svx::agents {

namespace {
constexpr const char* kProgramName = "Lormadin";
}  // namespace

// The names keep a fixed order: environment, then collaborators, then wake services. The start-up
// check logs only the first, so with several empty the environment's is the one seen.
std::vector<std::string> SVXRemoteURLAgent::Wiring::missingCollaborators() const {
    std::vector<std::string> missing = environment.missingCollaborators();
    for (std::string& name : collaborators.missingCollaborators())
        missing.push_back(std::move(name));
    // A service definition that names no wake service therefore stops the program from starting.
    if (wakeServiceNames.empty())
        missing.emplace_back("wakeServiceNames");
    return missing;
}

SVXRemoteURLAgent::Wiring SVXRemoteURLAgent::productionWiring() {
    return Wiring{
        .environment = SVXAgentEnvironment::production(),
        .collaborators = SVXRemoteURLConnectionDaemon::Collaborators::production(
            SVXAgentMessagingService::create(kSVXRemoteURLConnectionServiceName)),
        .wakeServiceNames =
            SVXAgentWakeService::wakeServiceNamesForService(kSVXRemoteURLConnectionServiceName),
    };
}

// Reads only wakeServiceNames, which lets program() pass a Wiring whose other members are left
// empty.
std::vector<std::string> SVXRemoteURLAgent::serviceNames(const Wiring& wiring) {
    std::vector<std::string> names{platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName};
    names.insert(names.end(), wiring.wakeServiceNames.begin(), wiring.wakeServiceNames.end());
    return names;
}

SVXAgentProgram SVXRemoteURLAgent::program() {
    return SVXAgentProgram{
        .name = kProgramName,
        .logSubsystem = "com.orvale.svx.remoteurlconnection",
        // Read from the service definitions only: nothing here may start a thread before the
        // handed sockets are taken.
        .serviceNames =
            serviceNames(Wiring{.wakeServiceNames = SVXAgentWakeService::wakeServiceNamesForService(
                                    kSVXRemoteURLConnectionServiceName)}),
        .createDaemon = []() -> std::shared_ptr<SVXAgentDaemon> {
            // The wiring is a function-local static that is never freed, so the reference stays
            // valid for the life of the process.
            Wiring& wiring = SVXAgentStartProductionWiring<Wiring>(kProgramName, productionWiring);
            return SVXRemoteURLConnectionDaemon::create(wiring.environment, wiring.collaborators);
        },
        .logException =
            [](const std::string& what) {
                SVX_LOG_ERROR(kProgramName, "YrxAVAgent exception caught on main thread: %@", what);
            },
    };
}

}  // namespace svx::agents
