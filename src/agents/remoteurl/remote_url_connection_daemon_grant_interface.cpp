#include "agents/remoteurl/remote_url_connection_daemon_grant_interface.h"

#include <utility>

#include "agents/remoteurl/remote_agent_url_loader.h"
#include "agents/remoteurl/remote_url_connection_daemon.h"
#include "agents/remoteurl/remote_url_connection_keys.h"
#include "platform/agent_services.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/mobile_network_manager.h"
#include "platform/qlm_message.h"
#include "platform/url_request.h"

namespace svx::agents {

namespace {

constexpr const char* kLogCategory = "RemoteLoading";
constexpr const char* kClassName = "SVXRemoteURLConnectionDaemonGrantInterface";
// The interface types of the link-quality lines: cellular and Wi-Fi.
constexpr int kInterfaceTypeCellular = 3;
// Room left in one message of the service for everything of a reply but its body.
constexpr std::size_t kMaxReplyData = platform::qlm::kMaxMessageSize - 64 * 1024;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// One request as the client sent it.
struct ClientRequest {
    std::optional<platform::YrxURLRequest> request;
    bool tryForceCellular = false;
    bool requireSVXHost = false;
    bool shouldUsePipelining = false;
    std::int64_t concurrentConnections = 0;
    bool disableKeepAlive = false;
    std::int64_t keepAliveWifi = 0;
    std::int64_t keepAliveCell = 0;
    std::optional<std::string> dataUsageBundleIdentifier;
};

// The reply to a client: what the load gave, but a body too large for one message of the service
// is not sent, and the load fails as too large instead.
platform::Value::Dict replyBody(const std::optional<platform::YrxHTTPURLResponse>& response,
                                std::int64_t statusCode, std::optional<platform::Value::Data> data,
                                std::optional<platform::Error> error) {
    if (data && data->size() > kMaxReplyData) {
        data.reset();
        error = platform::Error::withDescription(platform::kVroURLErrorDomain,
                                                 platform::kVroURLErrorDataLengthExceedsMaximum,
                                                 "The response is too large for a reply");
    }
    platform::Value::Dict body{
        {kSVXRemoteURLStatusCodeKey, platform::Value(static_cast<long long>(statusCode))}};
    if (data)
        body[kSVXRemoteURLResultDataKey] = platform::Value(std::move(*data));
    if (response)
        if (auto encoded = platform::ZqwEncodeCodableObject(*response))
            body[kSVXRemoteURLResponseKey] = platform::Value(std::move(*encoded));
    if (error)
        if (auto encoded = platform::ZqwEncodeCodableObject(*error))
            body[kSVXRemoteURLErrorKey] = platform::Value(std::move(*encoded));
    return body;
}

}  // namespace

SVXRemoteURLConnectionDaemonGrantInterface::SVXRemoteURLConnectionDaemonGrantInterface(
    SVXRemoteURLConnectionDaemon& daemon)
    : SVXAgentDaemonGrantInterface({.className = kClassName,
                                    .serviceName = platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName,
                                    .logCategory = kLogCategory,
                                    .entitlements = {platform::kSVXRemoteURLConnectionEntitlement,
                                                     platform::kSVXRemoteURLConnectionLegacyEntitlement},
                                    .fastDormancyToken = "SVXRemoteURLLoaderAgent",
                                    .transactionPerRequest = true},
                                   daemon.environment(), *daemon.collaborators().transactions) {}

std::shared_ptr<SVXRemoteURLConnectionDaemonGrantInterface>
SVXRemoteURLConnectionDaemonGrantInterface::create(SVXRemoteURLConnectionDaemon& daemon) {
    std::shared_ptr<SVXRemoteURLConnectionDaemonGrantInterface> grants(
        new SVXRemoteURLConnectionDaemonGrantInterface(daemon));
    grants->m_daemon = std::static_pointer_cast<SVXRemoteURLConnectionDaemon>(daemon.shared_from_this());
    return grants;
}

void SVXRemoteURLConnectionDaemonGrantInterface::logDenial(const platform::qlm::Connection& peer) {
    SVX_LOG_ERROR(kLogCategory, "Denying qlm connection, task does not have entitlement: %@ or %@ (%@:%d)",
                  platform::kSVXRemoteURLConnectionEntitlement,
                  platform::kSVXRemoteURLConnectionLegacyEntitlement, processNameOf(peer),
                  static_cast<int>(peer.peer().pid));
}

SVXAgentDaemonGrantInterface::Work SVXRemoteURLConnectionDaemonGrantInterface::prepareRequest(
    const platform::qlm::Message& message) {
    ClientRequest decoded;
    if (const platform::Value::Data* bytes = message[kSVXRemoteURLRequestKey].asData())
        decoded.request = platform::ZqwDecodeURLRequest(*bytes);
    const auto flag = [&message](const char* key) { return message[key].asBool().value_or(false); };
    const auto number = [&message](const char* key) { return message[key].asIntegral().value_or(0); };
    decoded.tryForceCellular = flag(kSVXRemoteURLTryForceCellularKey);
    decoded.requireSVXHost = flag(kSVXRemoteURLRequireSVXHostKey);
    decoded.shouldUsePipelining = flag(kSVXRemoteURLShouldUsePipeliningKey);
    decoded.concurrentConnections = number(kSVXRemoteURLConcurrentConnectionsKey);
    decoded.disableKeepAlive = flag(kSVXRemoteURLDisableKeepAliveKey);
    decoded.keepAliveWifi = number(kSVXRemoteURLKeepAliveWifiKey);
    decoded.keepAliveCell = number(kSVXRemoteURLKeepAliveCellKey);
    if (const std::string* identifier = message[kSVXRemoteURLDataUsageBundleIdentifierKey].asString())
        decoded.dataUsageBundleIdentifier = *identifier;

    SVX_LOG_DEFAULT(kLogCategory, "Decoded URL request: %@",
                    decoded.request ? decoded.request->logDescription() : std::string("(none)"));
    SVX_LOG_DEFAULT(kLogCategory, " Try force cell: %@", yesNo(decoded.tryForceCellular));
    SVX_LOG_DEFAULT(kLogCategory, " requireSVXHost: %@", yesNo(decoded.requireSVXHost));
    SVX_LOG_DEFAULT(kLogCategory, " data usage identifier: %@", decoded.dataUsageBundleIdentifier);
    SVX_LOG_DEFAULT(kLogCategory, " shouldUsePipelining: %@", yesNo(decoded.shouldUsePipelining));
    SVX_LOG_DEFAULT(kLogCategory, " concurrentConnections: %d",
                    static_cast<int>(decoded.concurrentConnections));
    SVX_LOG_DEFAULT(kLogCategory, " disableKeepAlive: %@", yesNo(decoded.disableKeepAlive));
    SVX_LOG_DEFAULT(kLogCategory, " keepAliveWifi: %@",
                    platform::Value(static_cast<long long>(decoded.keepAliveWifi)));
    SVX_LOG_DEFAULT(kLogCategory, " keepAliveCell: %@",
                    platform::Value(static_cast<long long>(decoded.keepAliveCell)));

    return [weakDaemon = m_daemon, decoded = std::move(decoded)](std::shared_ptr<Reply> reply) {
        auto daemon = weakDaemon.lock();
        if (!daemon)
            return;
        if (!decoded.request) {
            // Nothing to load: answered at once, as a load of a bad URL would be.
            reply->send(replyBody(
                std::nullopt, 0, std::nullopt,
                platform::Error::withDescription(platform::kVroURLErrorDomain, platform::kVroURLErrorBadURL,
                                                 "The request could not be read")));
            return;
        }
        const platform::YrxURLRequest request = *decoded.request;
        const std::optional<std::string> usage = decoded.dataUsageBundleIdentifier;
        platform::MobileNetworkManager* network = daemon->environment().networkManager;
        auto loader = SVXRemoteAgentURLLoader::create(
            daemon, request,
            [reply, request, usage, network](const std::optional<platform::YrxHTTPURLResponse>& response,
                                             std::int64_t statusCode,
                                             const std::optional<platform::Value::Data>& data,
                                             const std::optional<platform::Error>& error) {
                SVX_LOG_DEFAULT(kLogCategory, "Finished loading request: %@", request.logDescription());
                SVX_LOG_DEFAULT(kLogCategory, " Data Usage identifier: %@", usage);
                SVX_LOG_DEFAULT(kLogCategory, "              Response: %@",
                                response ? response->logDescription() : std::string("(none)"));
                SVX_LOG_DEFAULT(kLogCategory, "     ResultData Length: %d",
                                static_cast<int>(data ? data->size() : 0));
                SVX_LOG_DEFAULT(kLogCategory, "            StatusCode: %d", static_cast<int>(statusCode));
                SVX_LOG_DEFAULT(kLogCategory, "                 Error: %@", error);
                SVX_LOG_DEFAULT(kLogCategory, "     Cell Link Quality: %d",
                                network->linkQualityForInterfaceType(kInterfaceTypeCellular));
                SVX_LOG_DEFAULT(kLogCategory, "     WiFi Link Quality: %d",
                                network->linkQualityForInterfaceType(platform::kYrxInterfaceTypeWiFi));
                reply->send(replyBody(response, statusCode, data, error));
            });
        loader->setShouldUsePipelining(decoded.shouldUsePipelining);
        loader->setConcurrentConnections(decoded.concurrentConnections);
        loader->setDisableKeepAlive(decoded.disableKeepAlive);
        loader->setKeepAliveWifi(decoded.keepAliveWifi);
        loader->setKeepAliveCell(decoded.keepAliveCell);
        loader->setForceCellularIfPossible(decoded.tryForceCellular);
        loader->setBundleIdentifierForDataUsage(decoded.dataUsageBundleIdentifier);
        loader->setRequireSVXHost(decoded.requireSVXHost);
        loader->load();
        daemon->addURLLoader(loader);
    };
}

void SVXRemoteURLConnectionDaemonGrantInterface::didReply() {
    std::weak_ptr<SVXRemoteURLConnectionDaemonGrantInterface> weakSelf =
        std::static_pointer_cast<SVXRemoteURLConnectionDaemonGrantInterface>(shared_from_this());
    platform::Queue::main().asyncAfter(SVXRemoteURLConnectionDaemon::kIdleExitDelay, [weakSelf] {
        auto self = weakSelf.lock();
        if (!self || self->inFlightCount() > 0)
            return;
        SVX_LOG_DEFAULT(kLogCategory, "Idle exiting, we're done here");
        self->environment().exitProcess(0);
    });
}

}  // namespace svx::agents
