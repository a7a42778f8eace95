#include "agents/credentials/credentials_daemon_grant_interface.h"

#include <utility>

#include "agents/credentials/credentials_daemon_svx_interface.h"
#include "platform/agent_services.h"
#include "platform/log.h"

namespace svx::agents {

namespace {
constexpr const char* kLogCategory = "RemoteCredentialsAgent";
}  // namespace

SVXCredentialsDaemonGrantInterface::SVXCredentialsDaemonGrantInterface(SVXAgentEnvironment& environment,
                                                                       platform::Transactions& transactions,
                                                                       InterfaceSource messagingInterface)
    : SVXAgentDaemonGrantInterface({.className = "SVXCredentialsDaemonGrantInterface",
                                    .serviceName = platform::kSVXRemoteCredentialDaemonAuthGrantPortName,
                                    .logCategory = kLogCategory,
                                    .entitlements = {platform::kSVXRemoteCredentialsEntitlement},
                                    .fastDormancyToken = "SVXRemoteCredentialsAgent"},
                                   environment, transactions),
      m_messagingInterface(std::move(messagingInterface)) {}

std::shared_ptr<SVXCredentialsDaemonGrantInterface> SVXCredentialsDaemonGrantInterface::create(
    SVXAgentEnvironment& environment, platform::Transactions& transactions,
    InterfaceSource messagingInterface) {
    return std::shared_ptr<SVXCredentialsDaemonGrantInterface>(
        new SVXCredentialsDaemonGrantInterface(environment, transactions, std::move(messagingInterface)));
}

void SVXCredentialsDaemonGrantInterface::logDenial(const platform::qlm::Connection& peer) {
    SVX_LOG_ERROR(kLogCategory, "Denying qlm connection, task does not have entitlement: %@  (%@:%d)",
                  platform::kSVXRemoteCredentialsEntitlement, processNameOf(peer),
                  static_cast<int>(peer.peer().pid));
}

SVXAgentDaemonGrantInterface::Work SVXCredentialsDaemonGrantInterface::prepareRequest(
    const platform::qlm::Message& message) {
    return [source = m_messagingInterface, request = message.body()](std::shared_ptr<Reply> reply) {
        auto interface = source ? source() : nullptr;
        if (!interface) {
            reply->send({});
            return;
        }
        interface->forwardIPCRequestToSVX(
            request, [reply](std::uint64_t command, const std::optional<platform::Value::Dict>& response,
                             bool success) {
                reply->send(SVXCredentialsDaemonSVXInterface::replyForResponse(command, response, success));
            });
    };
}

}  // namespace svx::agents
