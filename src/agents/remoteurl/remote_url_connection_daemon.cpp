#include "agents/remoteurl/remote_url_connection_daemon.h"

#include <utility>

#include "agents/remoteurl/remote_agent_url_loader.h"
#include "agents/remoteurl/remote_url_connection_daemon_grant_interface.h"
#include "agents/remoteurl/remote_url_connection_daemon_svx_interface.h"
#include "platform/log.h"
#include "platform/mobile_network_manager.h"
#include "platform/queue.h"

namespace svx::agents {

namespace {
constexpr const char* kLogCategory = "SVXRemoteURLConnectionDaemon";
constexpr const char* kFastDormancyToken = "SVXRemoteURLConnectionDaemon";
}  // namespace

SVXRemoteURLConnectionDaemon::Collaborators SVXRemoteURLConnectionDaemon::Collaborators::production(
    std::shared_ptr<SVXAgentMessagingService> messagingService) {
    return Collaborators{
        .messagingService = std::move(messagingService),
        .bag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::VideoCall),
        .connectionConfiguration = {.completionQueue = &platform::Queue::main(),
                                    .messagingBag = platform::ServerBag::sharedInstanceForBagType(
                                        platform::ServerBagType::Messaging)},
        .transactions = &platform::Transactions::sharedInstance(),
    };
}

std::vector<std::string> SVXRemoteURLConnectionDaemon::Collaborators::missingCollaborators() const {
    std::vector<std::string> missing;
    if (!messagingService)
        missing.emplace_back("messagingService");
    if (!bag)
        missing.emplace_back("bag");
    if (!connectionConfiguration.completionQueue)
        missing.emplace_back("connectionConfiguration.completionQueue");
    if (!connectionConfiguration.messagingBag)
        missing.emplace_back("connectionConfiguration.messagingBag");
    if (!transactions)
        missing.emplace_back("transactions");
    return missing;
}

SVXRemoteURLConnectionDaemon::SVXRemoteURLConnectionDaemon(SVXAgentEnvironment environment,
                                                           Collaborators collaborators)
    : SVXAgentDaemon(kLogCategory, std::move(environment)), m_collaborators(std::move(collaborators)) {}

std::shared_ptr<SVXRemoteURLConnectionDaemon> SVXRemoteURLConnectionDaemon::create(
    SVXAgentEnvironment environment, Collaborators collaborators) {
    std::shared_ptr<SVXRemoteURLConnectionDaemon> daemon(
        new SVXRemoteURLConnectionDaemon(std::move(environment), std::move(collaborators)));
    daemon->m_grantInterface = SVXRemoteURLConnectionDaemonGrantInterface::create(*daemon);
    if (!daemon->init())
        return nullptr;
    // Started for nothing (a wake with no work left), it does not stay for ever.
    daemon->terminateAfterDelayIfIdle();
    return daemon;
}

SVXAgentDaemonGrantInterface& SVXRemoteURLConnectionDaemon::grantInterface() {
    return *m_grantInterface;
}

void SVXRemoteURLConnectionDaemon::openMessagingInterface() {
    m_svxInterface = SVXRemoteURLConnectionDaemonSVXInterface::create(
        std::static_pointer_cast<SVXRemoteURLConnectionDaemon>(shared_from_this()));
}

std::string SVXRemoteURLConnectionDaemon::mapDescription() const {
    std::string text = "{";
    for (const auto& [uniqueID, loader] : m_loaders) {
        if (text.size() > 1)
            text += ", ";
        text += uniqueID;
    }
    return text + "}";
}

void SVXRemoteURLConnectionDaemon::addURLLoader(const std::shared_ptr<SVXRemoteAgentURLLoader>& loader) {
    if (!loader || loader->uniqueID().empty() || m_loaders.contains(loader->uniqueID()))
        return;
    if (m_loaders.empty())
        environment().networkManager->addFastDormancyDisableToken(kFastDormancyToken);
    m_loaders.emplace(loader->uniqueID(), loader);
    SVX_LOG_INFO(kLogCategory, "Adding Loader %@", loader->uniqueID());
    SVX_LOG_INFO(kLogCategory, "New map %@", mapDescription());
}

void SVXRemoteURLConnectionDaemon::removeURLLoaderForUniqueID(const std::string& uniqueID) {
    if (uniqueID.empty())
        return;
    removeURLLoadersForUniqueIDs({uniqueID});
}

void SVXRemoteURLConnectionDaemon::removeURLLoadersForUniqueIDs(const std::set<std::string>& uniqueIDs) {
    if (uniqueIDs.empty())
        return;
    for (const std::string& uniqueID : uniqueIDs)
        m_loaders.erase(uniqueID);
    std::string listed;
    for (const std::string& uniqueID : uniqueIDs)
        listed += (listed.empty() ? "" : ", ") + uniqueID;
    SVX_LOG_INFO(kLogCategory, "Removing Loaders for uniqueIDs %@", "{" + listed + "}");
    SVX_LOG_INFO(kLogCategory, "New map %@", mapDescription());
    terminateAfterDelayIfIdle();
}

std::shared_ptr<SVXRemoteAgentURLLoader> SVXRemoteURLConnectionDaemon::urlLoaderForUniqueID(
    const std::string& uniqueID) const {
    if (uniqueID.empty())
        return nullptr;
    auto found = m_loaders.find(uniqueID);
    return found == m_loaders.end() ? nullptr : found->second;
}

void SVXRemoteURLConnectionDaemon::terminateAfterDelayIfIdle() {
    auto self = std::static_pointer_cast<SVXRemoteURLConnectionDaemon>(shared_from_this());
    platform::Queue::main().asyncAfter(kIdleExitDelay, [self] {
        // A client request admitted but not yet a loader keeps the agent too.
        if (!self->m_loaders.empty() || self->m_grantInterface->inFlightCount() > 0)
            return;
        SVX_LOG_DEFAULT(kLogCategory, "Idle exiting, we're done here");
        self->terminate();
    });
}

}  // namespace svx::agents
