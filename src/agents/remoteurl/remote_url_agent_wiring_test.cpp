// Lormadin's start-up builds every collaborator its process object and services call.
#include "agents/remoteurl/remote_url_agent.h"

#include <gtest/gtest.h>

#include "agents/remoteurl/remote_url_connection_daemon.h"
#include "platform/agent_services.h"

namespace svx::agents {
namespace {

TEST(RemoteURLAgentWiringTest, ProductionStartUpLeavesNoCollaboratorEmpty) {
    SVXRemoteURLAgent::Wiring wiring = SVXRemoteURLAgent::productionWiring();
    EXPECT_EQ(wiring.missingCollaborators(), std::vector<std::string>{});
    EXPECT_EQ(wiring.wakeServiceNames,
              std::vector<std::string>{"com.orvale.private.zelkin.svxremoteurlconnection.launch"});
    EXPECT_EQ(SVXRemoteURLAgent::serviceNames(wiring),
              (std::vector<std::string>{platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName,
                                        "com.orvale.private.zelkin.svxremoteurlconnection.launch"}));
    EXPECT_EQ(SVXRemoteURLAgent::program().serviceNames, SVXRemoteURLAgent::serviceNames(wiring));
}

TEST(RemoteURLAgentWiringTest, AnEmptyCollaboratorIsNamed) {
    SVXRemoteURLAgent::Wiring wiring = SVXRemoteURLAgent::productionWiring();
    wiring.collaborators.messagingService = nullptr;
    wiring.environment.networkManager = nullptr;
    wiring.collaborators.connectionConfiguration.completionQueue = nullptr;
    EXPECT_EQ(wiring.missingCollaborators(),
              (std::vector<std::string>{"networkManager", "messagingService",
                                        "connectionConfiguration.completionQueue"}));
}

}  // namespace
}  // namespace svx::agents
