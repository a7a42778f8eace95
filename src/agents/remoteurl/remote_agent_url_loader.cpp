/*
 * Carries one URL request either to the paired device or over a direct connection, and reports the
 * outcome through one completion. load() picks the route: with the paired device nearby it encodes
 * the request into a command message, and otherwise, or when encoding fails, it hands over to
 * loadDirectly(). The unique ID made at construction ties together the messages, the daemon's
 * loader map and a later cancel(). m_connection is set only on the direct route, which is how
 * cancel() knows what to stop. The daemon is held weakly and locked in each call, so load() does
 * nothing once it is gone.
 */
#include "agents/remoteurl/remote_agent_url_loader.h"

#include <utility>

#include "agents/remoteurl/remote_url_connection_daemon.h"
#include "agents/remoteurl/remote_url_connection_daemon_svx_interface.h"
#include "agents/remoteurl/remote_url_connection_keys.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/queue.h"

namespace svx::agents {

namespace {

constexpr const char* kLogCategory = "URLLoading";

// A key that is absent or does not read as a boolean counts as false.
bool bagBool(const platform::ServerBag& bag, const char* key) {
    return bag.objectForKey(key).asBool().value_or(false);
}

// A key that is absent or does not read as an integer counts as 0, and that 0 is sent on as the
// setting.
std::int64_t bagInteger(const platform::ServerBag& bag, const char* key) {
    return bag.objectForKey(key).asIntegral().value_or(0);
}

}  // namespace

SVXRemoteAgentURLLoader::SVXRemoteAgentURLLoader(std::weak_ptr<SVXRemoteURLConnectionDaemon> daemon,
                                                 platform::YrxURLRequest request, Completion completion)
    : m_daemon(std::move(daemon)),
      m_request(std::move(request)),
      m_completion(std::move(completion)),
      m_uniqueID(platform::stringGUID()) {}

std::shared_ptr<SVXRemoteAgentURLLoader> SVXRemoteAgentURLLoader::create(
    const std::shared_ptr<SVXRemoteURLConnectionDaemon>& daemon, platform::YrxURLRequest request,
    Completion completion) {
    SVX_LOG_DEFAULT(kLogCategory, "Creating loader with request: %@", request.logDescription());
    // The constructor is private, so std::make_shared cannot reach it. The object must still be
    // owned by a shared_ptr, since loadDirectly() calls shared_from_this().
    return std::shared_ptr<SVXRemoteAgentURLLoader>(
        new SVXRemoteAgentURLLoader(daemon, std::move(request), std::move(completion)));
}

void SVXRemoteAgentURLLoader::load() {
    auto daemon = m_daemon.lock();
    if (!daemon)
        return;
    SVXRemoteURLConnectionDaemonSVXInterface* svx = daemon->svxInterface();
    // isNearby() is asked last, so a load performed for the paired device goes direct even while
    // that device is near; proxying it would send the request back to where it came from.
    if (!svx || m_performedForPairedDevice || !svx->isNearby()) {
        SVX_LOG_DEFAULT(kLogCategory, "Wifi or cell are up, sending the request directly");
        loadDirectly();
        return;
    }
    const platform::ServerBag& bag = *daemon->collaborators().bag;
    const bool pipelining = bagBool(bag, "do-http-pipelining");
    const std::int64_t connections = bagInteger(bag, "max-concurrent-connections");
    // The bag says whether to keep connections alive while the message says whether to disable
    // that, so the value is inverted below. With the key absent, keepAlive is false and the
    // message carries true.
    const bool keepAlive = bagBool(bag, "do-http-keep-alive");
    const std::int64_t keepAliveWifi = bagInteger(bag, "http-keep-alive-idle-timeout-wifi-millis");
    const std::int64_t keepAliveCell = bagInteger(bag, "http-keep-alive-idle-timeout-cell-millis");
    SVX_LOG_DEFAULT(kLogCategory, "Paired device is nearby, trying to proxy the request");
    // Encoding comes before anything is sent, so a failure can still fall back to a direct load
    // without the paired device having heard of this one.
    const std::optional<platform::Value::Data> encoded = platform::ZqwEncodeCodableObject(m_request);
    if (!encoded) {
        SVX_LOG_ERROR(kLogCategory, "Failed encoding the request");
        loadDirectly();
        return;
    }
    using platform::Value;
    // The pipelining, connection count and keep-alive entries come from the bag; the loader's own
    // values for them apply to direct loads only. The cellular and host flags are the loader's.
    Value::Dict message{
        {SVXRemoteURLConnectionKeyCommand,
         Value(static_cast<std::uint64_t>(SVXRemoteURLConnectionCommandLoad))},
        {SVXRemoteURLConnectionKeyUniqueID, Value(m_uniqueID)},
        {SVXRemoteURLConnectionKeyRequest, Value(*encoded)},
        {SVXRemoteURLConnectionKeyTryForceCellular, Value(m_forceCellularIfPossible)},
        {SVXRemoteURLConnectionKeyRequireSVXHost, Value(m_requireSVXHost)},
        {SVXRemoteURLConnectionShouldUsePipelining, Value(pipelining)},
        {SVXRemoteURLConnectionConcurrentConnections, Value(static_cast<long long>(connections))},
        {SVXRemoteURLConnectionDisableKeepAlive, Value(!keepAlive)},
        {SVXRemoteURLConnectionKeepAliveWifi, Value(static_cast<long long>(keepAliveWifi))},
        {SVXRemoteURLConnectionKeepAliveCell, Value(static_cast<long long>(keepAliveCell))},
        {SVXRemoteURLConnectionKeyVersion, Value(static_cast<long long>(SVXRemoteURLConnectionVersion))},
    };
    if (m_bundleIdentifierForDataUsage)
        message[SVXRemoteURLConnectionKeyDataUsageBundleIdentifier] = Value(*m_bundleIdentifierForDataUsage);
    // A refused send is answered at once, inside load(), with status 0 and no response or data. A
    // caller must be ready for its completion to run before load() returns.
    if (!svx->sendSVXMessage(message, m_uniqueID)) {
        if (Completion completion = m_completion)
            completion(std::nullopt, 0, std::nullopt,
                       platform::Error(platform::SVXRemoteURLConnectionErrorDomain,
                                       SVXRemoteURLConnectionErrorSendFailed));
    }
}

void SVXRemoteAgentURLLoader::loadDirectly() {
    auto daemon = m_daemon.lock();
    if (!daemon)
        return;
    // The callback holds a strong reference, so the loader outlives its caller's pointer until the
    // connection answers.
    std::shared_ptr<SVXRemoteAgentURLLoader> self = shared_from_this();
    m_connection = std::make_shared<platform::YrxRemoteURLConnection>(
        m_request,
        [self](const std::optional<platform::YrxHTTPURLResponse>& response, std::int64_t statusCode,
               const platform::Value::Data& data, const std::optional<platform::Error>& error) {
            // The completion is copied before the call, so a cancel() made from inside it clears
            // the member without destroying the function that is running.
            if (Completion completion = self->m_completion)
                completion(response, statusCode, data, error);
            if (auto owner = self->m_daemon.lock())
                owner->removeURLLoaderForUniqueID(self->m_uniqueID);
        },
        daemon->collaborators().connectionConfiguration);
    // The settings go in before load(), so that the request starts with them.
    m_connection->setShouldUsePipelining(m_shouldUsePipelining);
    m_connection->setConcurrentConnections(m_concurrentConnections);
    m_connection->setDisableKeepAlive(m_disableKeepAlive);
    m_connection->setKeepAliveWifi(m_keepAliveWifi);
    m_connection->setKeepAliveCell(m_keepAliveCell);
    m_connection->setBundleIdentifierForDataUsage(m_bundleIdentifierForDataUsage);
    m_connection->setForceCellularIfPossible(m_forceCellularIfPossible);
    m_connection->setRequireSVXHost(m_requireSVXHost);
    m_connection->load();
}

void SVXRemoteAgentURLLoader::cancel() {
    SVX_LOG_DEFAULT(kLogCategory, "Cancelling URL request: %@  (%p)", m_request.logDescription(),
                    static_cast<const void*>(this));
    // Cleared first, because the paths that answer test m_completion; an answer that still arrives
    // finds it empty and calls nothing.
    m_completion = nullptr;
    auto daemon = m_daemon.lock();
    if (m_connection) {
        m_connection->cancel();
        // A cancelled connection never calls back, so its callback's removal from the map is done
        // here, after the caller's task.
        if (daemon)
            platform::Queue::main().async(
                [daemon, uniqueID = m_uniqueID] { daemon->removeURLLoaderForUniqueID(uniqueID); });
        return;
    }
    SVXRemoteURLConnectionDaemonSVXInterface* svx = daemon ? daemon->svxInterface() : nullptr;
    using platform::Value;
    // The paired device finds the load by the unique ID alone, so it must be the one load() sent.
    const Value::Dict message{{SVXRemoteURLConnectionKeyCommand,
                               Value(static_cast<std::uint64_t>(SVXRemoteURLConnectionCommandCancel))},
                              {SVXRemoteURLConnectionKeyUniqueID, Value(m_uniqueID)}};
    if (!svx || !svx->sendSVXMessage(message, std::nullopt))
        SVX_LOG_ERROR(kLogCategory, "SVXRemoteAgentURLLoader failed sending cancel");
}

}  // namespace svx::agents
