// The remote URL agent's process object: the agent frame with its loader map. The agent leaves 30 s
// after the last loader is removed (and 30 s after a start that brought no work), and 30 s after a
// reply to a local client when no other request is in flight. Main queue only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/frame/agent_daemon.h"
#include "agents/frame/agent_messaging_service.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "platform/server_bag.h"

namespace svx::agents {

class SVXRemoteAgentURLLoader;
class SVXRemoteURLConnectionDaemonGrantInterface;
class SVXRemoteURLConnectionDaemonSVXInterface;

class SVXRemoteURLConnectionDaemon : public SVXAgentDaemon {
  public:
    static constexpr double kIdleExitDelay = 30.0;

    struct Collaborators {
        // The client framework's messaging service for the agents' service.
        std::shared_ptr<SVXAgentMessagingService> messagingService;
        // The server configuration bag of type 0, whose HTTP settings a proxied load carries.
        std::shared_ptr<const platform::ServerBag> bag;
        // How direct loads are made (their completion queue is the main queue).
        platform::YrxRemoteURLConnection::Configuration connectionConfiguration;
        platform::Transactions* transactions = nullptr;

        static Collaborators production(std::shared_ptr<SVXAgentMessagingService> messagingService);
        std::vector<std::string> missingCollaborators() const;
    };

    // The process object, brought up; null while the system shuts down.
    static std::shared_ptr<SVXRemoteURLConnectionDaemon> create(SVXAgentEnvironment environment,
                                                                Collaborators collaborators);

    // The loader map. An empty or missing ID, or an ID already in the map, changes nothing.
    void addURLLoader(const std::shared_ptr<SVXRemoteAgentURLLoader>& loader);
    void removeURLLoaderForUniqueID(const std::string& uniqueID);
    void removeURLLoadersForUniqueIDs(const std::set<std::string>& uniqueIDs);
    std::shared_ptr<SVXRemoteAgentURLLoader> urlLoaderForUniqueID(const std::string& uniqueID) const;
    std::size_t loaderCount() const { return m_loaders.size(); }

    SVXRemoteURLConnectionDaemonSVXInterface* svxInterface() { return m_svxInterface.get(); }
    SVXRemoteURLConnectionDaemonGrantInterface& urlGrantInterface() { return *m_grantInterface; }
    const Collaborators& collaborators() const { return m_collaborators; }

  protected:
    SVXAgentDaemonGrantInterface& grantInterface() override;
    void openMessagingInterface() override;

  private:
    SVXRemoteURLConnectionDaemon(SVXAgentEnvironment environment, Collaborators collaborators);
    void terminateAfterDelayIfIdle();
    std::string mapDescription() const;

    Collaborators m_collaborators;
    std::shared_ptr<SVXRemoteURLConnectionDaemonGrantInterface> m_grantInterface;
    std::shared_ptr<SVXRemoteURLConnectionDaemonSVXInterface> m_svxInterface;
    std::map<std::string, std::shared_ptr<SVXRemoteAgentURLLoader>> m_loaders;
};

}  // namespace svx::agents
