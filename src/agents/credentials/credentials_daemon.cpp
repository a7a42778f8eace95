#include "agents/credentials/credentials_daemon.h"

#include <utility>

namespace svx::agents {

namespace {
std::shared_ptr<SVXCredentialsDaemon>& sharedDaemon() {
    static auto* const daemon = new std::shared_ptr<SVXCredentialsDaemon>();
    return *daemon;
}
}  // namespace

SVXCredentialsDaemon::SVXCredentialsDaemon(SVXAgentEnvironment environment, Parts parts)
    : SVXAgentDaemon("SVXCredentialsDaemon", std::move(environment)), m_parts(std::move(parts)) {}

std::shared_ptr<SVXCredentialsDaemon> SVXCredentialsDaemon::create(SVXAgentEnvironment environment,
                                                                   Parts parts) {
    std::shared_ptr<SVXCredentialsDaemon> daemon(
        new SVXCredentialsDaemon(std::move(environment), std::move(parts)));
    if (!daemon->init())
        return nullptr;
    return daemon;
}

void SVXCredentialsDaemon::openMessagingInterface() {
    if (m_parts.openMessagingInterface)
        m_parts.openMessagingInterface(*this);
}

SVXCredentialsDaemon* SVXCredentialsDaemon::sharedInstance() {
    return sharedDaemon().get();
}

void SVXCredentialsDaemon::setSharedInstance(std::shared_ptr<SVXCredentialsDaemon> daemon) {
    sharedDaemon() = std::move(daemon);
}

}  // namespace svx::agents
