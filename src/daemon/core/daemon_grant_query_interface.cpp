#include "daemon/core/daemon_grant_query_interface.h"

#include <filesystem>
#include <limits>
#include <mutex>

#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "platform/log.h"
#include "platform/qlm_entitlement_registry.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
constexpr std::int64_t kLocalAccountType = 2;

using Account = SVXDaemonNeighbours::IDQueryAccount;

std::optional<std::string> stringForKey(const platform::qlm::Message& message, const char* key) {
    if (const std::string* string = message[key].asString()) {
        return *string;
    }
    return std::nullopt;
}

// The string elements of an array value; anything else in it (or a value that is no array) is
// left out.
std::vector<std::string> stringsForKey(const platform::qlm::Message& message, const char* key) {
    std::vector<std::string> strings;
    if (const auto* array = message[key].asArray()) {
        for (const auto& element : *array) {
            if (const std::string* string = element.asString()) {
                strings.push_back(*string);
            }
        }
    }
    return strings;
}

void setIfPresent(platform::qlm::Message& reply, const char* key, const std::optional<std::string>& value) {
    if (value) {
        reply.set(key, platform::Value(*value));
    }
}

std::string processName(const platform::qlm::Connection& connection) {
    return std::filesystem::path(connection.peer().executablePath).filename().string();
}

void sendReply(const std::shared_ptr<platform::qlm::Connection>& connection, platform::qlm::Message reply) {
    if (auto sent = connection->send(std::move(reply)); !sent) {
        SVX_LOG_ERROR(kLogCategory, "Cannot answer the query of peer(%d): %@",
                      static_cast<int>(connection->peer().pid), sent.error());
    }
}

// Destinations with the sentinel self alias turned into the account's handle; those that resolve
// to none are left out.
std::vector<std::string> resolvingSelfAlias(const std::vector<std::string>& uris, const Account& account) {
    std::vector<std::string> resolved;
    for (const auto& uri : uris) {
        std::optional<std::string> one =
            account.uriResolvingSelfAlias ? account.uriResolvingSelfAlias(uri) : uri;
        if (one) {
            resolved.push_back(std::move(*one));
        }
    }
    return resolved;
}

std::string selfFromURI(const Account& account) {
    std::optional<std::string> fromURI = account.selfFromURI ? account.selfFromURI() : std::nullopt;
    return fromURI.value_or(std::string());
}

}  // namespace

// The reply of one live query: sent by the first completion, then gone. The controller may answer
// on any thread.
struct SVXDaemonGrantQueryInterface::PendingReply {
    std::mutex mutex;
    std::optional<platform::qlm::Message> reply;
};

SVXDaemonGrantQueryInterface::SVXDaemonGrantQueryInterface(std::string serviceName, ExitFunction exitProcess)
    : SVXDaemonGrantQueryInterface(std::move(serviceName), std::move(exitProcess), Collaborators{}) {}

SVXDaemonGrantQueryInterface::SVXDaemonGrantQueryInterface(std::string serviceName, ExitFunction exitProcess,
                                                           Collaborators collaborators)
    : m_collaborators(std::move(collaborators)),
      m_self(std::make_shared<SVXDaemonGrantQueryInterface*>(this)),
      m_service(std::move(serviceName), "SVXDaemonGrantQueryInterface", std::move(exitProcess)) {}

SVXDaemonGrantQueryInterface::~SVXDaemonGrantQueryInterface() {
    m_self.reset();
}

namespace {
struct SharedState {
    std::mutex mutex;
    SVXDaemonNeighbours* neighbours = nullptr;
    SVXDaemonGrantQueryInterface* instance = nullptr;
};
SharedState& sharedState() {
    static SharedState* state = new SharedState();
    return *state;
}
}  // namespace

SVXDaemonGrantQueryInterface::Collaborators SVXDaemonGrantQueryInterface::sharedCollaborators() {
    SVXDaemonNeighbours* neighbours = nullptr;
    {
        std::lock_guard lock(sharedState().mutex);
        neighbours = sharedState().neighbours;
    }
    return Collaborators{
        .neighbours = neighbours,
        .serviceController = &SVXDServiceController::sharedInstance(),
        .callMonitor = &platform::CallMonitor::shared(),
        .networkManager = &platform::MobileNetworkManager::shared(),
        .notificationCenter = &platform::NotificationCenter::defaultCenter(),
        .serverBag = platform::ServerBag::sharedInstanceForBagType(static_cast<platform::ServerBagType>(0)),
    };
}

SVXDaemonGrantQueryInterface& SVXDaemonGrantQueryInterface::sharedInstance() {
    static SVXDaemonGrantQueryInterface* interface = [] {
        auto* made =
            new SVXDaemonGrantQueryInterface(kSVXDaemonQueryAuthGrantPortName, {}, sharedCollaborators());
        std::lock_guard lock(sharedState().mutex);
        sharedState().instance = made;
        return made;
    }();
    return *interface;
}

void SVXDaemonGrantQueryInterface::setSharedNeighbours(SVXDaemonNeighbours* neighbours) {
    SVXDaemonGrantQueryInterface* instance = nullptr;
    {
        std::lock_guard lock(sharedState().mutex);
        sharedState().neighbours = neighbours;
        instance = sharedState().instance;
    }
    if (instance)
        instance->setNeighbours(neighbours);
}

void SVXDaemonGrantQueryInterface::setDelegate(std::weak_ptr<SVXDaemonGrantQueryInterfaceDelegate> delegate) {
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXDaemonGrantQueryInterfaceDelegate> SVXDaemonGrantQueryInterface::delegate() const {
    return m_delegate.lock();
}

void SVXDaemonGrantQueryInterface::setNeighbours(SVXDaemonNeighbours* neighbours) {
    m_collaborators.neighbours = neighbours;
}

SVXDServiceController& SVXDaemonGrantQueryInterface::serviceController() const {
    return m_collaborators.serviceController ? *m_collaborators.serviceController
                                             : SVXDServiceController::sharedInstance();
}

SVXStatusQueryQueue& SVXDaemonGrantQueryInterface::ensureStatusQueryQueue() {
    if (!m_statusQueryQueue) {
        m_statusQueryQueue = std::make_unique<SVXStatusQueryQueue>(
            m_collaborators.callMonitor ? *m_collaborators.callMonitor : platform::CallMonitor::shared(),
            m_collaborators.networkManager ? *m_collaborators.networkManager
                                           : platform::MobileNetworkManager::shared(),
            m_collaborators.notificationCenter ? *m_collaborators.notificationCenter
                                               : platform::NotificationCenter::defaultCenter());
    }
    return *m_statusQueryQueue;
}

void SVXDaemonGrantQueryInterface::acceptIncomingGrantRequests() {
    m_service.open("Accepting Incoming Grant Query Requests", [this] {
        return [this](const std::shared_ptr<platform::qlm::Connection>& connection,
                      const platform::qlm::Event& event) { handlePeerEvent(connection, event); };
    });
}

void SVXDaemonGrantQueryInterface::denyIncomingGrantRequests() {
    m_service.close();
}

void SVXDaemonGrantQueryInterface::holdRequests() {
    m_startupGate.close();
}

void SVXDaemonGrantQueryInterface::releaseHeldRequests() {
    m_startupGate.open();
}

void SVXDaemonGrantQueryInterface::handlePeerEvent(
    const std::shared_ptr<platform::qlm::Connection>& connection, const platform::qlm::Event& event) {
    if (!m_startupGate.isOpen()) {
        m_startupGate.hold(connection.get(),
                           [this, connection, event] { handlePeerEvent(connection, event); });
        return;
    }
    const int pid = static_cast<int>(connection->peer().pid);

    if (const auto* error = std::get_if<platform::qlm::ErrorEvent>(&event)) {
        switch (*error) {
            case platform::qlm::ErrorEvent::ConnectionInvalid:
                // No local object is ever bound to a query connection: there is nothing to tell.
                SVX_LOG_DEFAULT(kLogCategory, "peer(%d) received QLM_ERROR_CONNECTION_INVALID", pid);
                connection->cancel();
                return;
            case platform::qlm::ErrorEvent::ConnectionInterrupted:
                SVX_LOG_DEFAULT(kLogCategory, "peer(%d) received QLM_ERROR_CONNECTION_INTERRUPTED", pid);
                return;
            case platform::qlm::ErrorEvent::TerminationImminent:
                SVX_LOG_DEFAULT(kLogCategory, "peer(%d) received QLM_ERROR_TERMINATION_IMMINENT", pid);
                return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "received unknown from peer(%d):(%@) %s", pid, processName(*connection),
                        platform::qlm::errorEventName(*error));
        return;
    }

    const auto& message = std::get<platform::qlm::Message>(event);
    SVX_LOG_DEBUG(kLogCategory, "received message from peer(%d): %s", pid, message.summary());
    const auto isTrue = [&message](const char* key) { return message[key].asBool().value_or(false); };
    if (isTrue(kSVXQueryServiceCacheRequestKey)) {
        handleServiceCacheRequest(connection, message);
    } else if (isTrue(kSVXQueryCachedIDStatusQueryKey)) {
        handleCachedIDStatusQuery(connection, message);
    } else if (isTrue(kSVXQueryIDStatusQueryKey)) {
        handleIDStatusQuery(connection, message);
    } else if (isTrue(kSVXQuerySetIDStatusKey)) {
        handleSetIDStatus(connection, message);
    } else {
        SVX_LOG_ERROR(kLogCategory, "Unknown message from peer: (%d):(%@) %s", pid, processName(*connection),
                      message.summary());
        connection->cancel();
    }
}

bool SVXDaemonGrantQueryInterface::peerHoldsEntitlement(const platform::qlm::Connection& connection,
                                                        const char* entitlement) const {
    const platform::Value value =
        platform::qlm::EntitlementRegistry::sharedInstance().copyValueForEntitlement(connection.peer(),
                                                                                     entitlement);
    // A list holds the entitlement for the services it names: it counts as held.
    if (const auto* services = value.asArray()) {
        return !services->empty();
    }
    return value.asBool().value_or(false);
}

void SVXDaemonGrantQueryInterface::handleServiceCacheRequest(
    const std::shared_ptr<platform::qlm::Connection>& connection, const platform::qlm::Message& message) {
    auto reply = message.createReply();
    if (!reply) {
        SVX_LOG_ERROR(kLogCategory, "Could not create reply message for cache request");
        return;
    }
    const bool entitled = peerHoldsEntitlement(*connection, kSVXIDQueryCacheEntitlement) ||
                          peerHoldsEntitlement(*connection, kSVXMessagingEntitlement) ||
                          peerHoldsEntitlement(*connection, kSVXRegistrationEntitlement);
    if (!entitled) {
        SVX_LOG_DEFAULT(kLogCategory, "Incoming cache query, but %d is not entitled to access the cache",
                        static_cast<int>(connection->peer().pid));
        sendReply(connection, std::move(*reply));
        return;
    }

    const std::optional<std::string> transactionID = stringForKey(message, kSVXQueryTransactionIDKey);
    const std::optional<std::string> serviceIdentifier = stringForKey(message, kSVXQueryServiceKey);
    SVX_LOG_DEFAULT(kLogCategory, "*** Incoming cache query for (service: %@) (transactionID: %@)",
                    serviceIdentifier, transactionID);

    std::optional<platform::Value::Dict> cache;
    const auto service =
        serviceIdentifier ? serviceController().serviceWithIdentifier(*serviceIdentifier) : nullptr;
    if (service && m_collaborators.neighbours) {
        cache = m_collaborators.neighbours->currentIDStatusCacheForService(service->queryService());
    }
    SVX_LOG_DEFAULT(kLogCategory, "Current cache: %d count", cache ? static_cast<int>(cache->size()) : 0);

    setIfPresent(*reply, kSVXQueryServiceKey, serviceIdentifier);
    if (cache) {
        reply->set(kSVXQueryCacheKey, platform::Value(std::move(*cache)));
    }
    setIfPresent(*reply, kSVXQueryTransactionIDKey, transactionID);
    sendReply(connection, std::move(*reply));
}

void SVXDaemonGrantQueryInterface::handleCachedIDStatusQuery(
    const std::shared_ptr<platform::qlm::Connection>& connection, const platform::qlm::Message& message) {
    auto reply = message.createReply();
    if (!reply) {
        SVX_LOG_ERROR(kLogCategory, "Could not create reply message for cached id status query");
        return;
    }
    const std::optional<std::string> transactionID = stringForKey(message, kSVXQueryTransactionIDKey);
    const std::optional<std::string> serviceIdentifier = stringForKey(message, kSVXQueryServiceKey);
    const std::vector<std::string> destinations = stringsForKey(message, kSVXQueryDestinationsKey);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "*** Incoming cached ID status query for (service: %@)  (transactionID: %@)  (destinations: %@)",
        serviceIdentifier, transactionID, message[kSVXQueryDestinationsKey]);

    const auto service =
        serviceIdentifier ? serviceController().serviceWithIdentifier(*serviceIdentifier) : nullptr;
    const std::string serviceName = service ? service->queryService() : std::string();
    std::vector<Account> accounts;
    if (service && m_collaborators.neighbours) {
        accounts = m_collaborators.neighbours->accountsForIDQueryOnService(service);
    }

    // A registered, enabled account of the user's own; else an enabled local account.
    const Account* chosen = nullptr;
    const Account* localAccount = nullptr;
    for (const auto& account : accounts) {
        if (account.accountType != kLocalAccountType && account.isRegistered && account.isEnabled) {
            chosen = &account;
            break;
        }
        if (account.accountType == kLocalAccountType && account.isEnabled) {
            SVX_LOG_DEFAULT(kLogCategory, "Found local account %@", account.uniqueID);
            localAccount = &account;
        }
    }
    if (!chosen) {
        chosen = localAccount;
    }
    if (!chosen) {
        SVX_LOG_DEFAULT(kLogCategory, "No registered account for service %@, bailing...", serviceIdentifier);
        sendReply(connection, std::move(*reply));
        return;
    }

    platform::Value::Dict results;
    const std::string fromURI = selfFromURI(*chosen);
    if (fromURI.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No fromURI for account %@", chosen->uniqueID);
    } else {
        const std::vector<std::string> resolved = resolvingSelfAlias(destinations, *chosen);
        SVX_LOG_DEFAULT(kLogCategory, "Account: %@  fromURI: %@", chosen->uniqueID, fromURI);
        platform::Value::Dict statuses;
        for (const auto& destination : resolved) {
            SVX_LOG_DEFAULT(kLogCategory, "Looking up cached value for %@ -> %@", destination, serviceName);
            statuses[destination] = platform::Value(
                m_collaborators.neighbours->cachedIDStatusForID(destination, fromURI, serviceName));
        }
        results[*serviceIdentifier] = platform::Value(std::move(statuses));
    }

    platform::Value resultsValue(std::move(results));
    reply->set(kSVXQueryDestinationsKey, resultsValue);
    setIfPresent(*reply, kSVXQueryServiceKey, serviceIdentifier);
    setIfPresent(*reply, kSVXQueryTransactionIDKey, transactionID);
    SVX_LOG_DEFAULT(kLogCategory, "Sending id status results %@", resultsValue);
    sendReply(connection, std::move(*reply));
}

void SVXDaemonGrantQueryInterface::handleIDStatusQuery(
    const std::shared_ptr<platform::qlm::Connection>& connection, const platform::qlm::Message& message) {
    SVXStatusQueryQueue& queue = ensureStatusQueryQueue();
    SVX_LOG_DEFAULT(kLogCategory, "__HandleIDStatusQuery - enqueuing");
    std::weak_ptr<SVXDaemonGrantQueryInterface*> self = m_self;
    auto started = std::make_shared<bool>(false);
    queue.enqueueQueryBlock(
        [self, connection, message, started] {
            *started = true;
            if (auto alive = self.lock()) {
                (*alive)->runIDStatusQuery(connection, message);
            }
        },
        // A query that never ran (the held list was full) is still answered, without results, so
        // the asker does not wait for a reply that cannot come.
        [connection, message, started] {
            if (*started) {
                return;
            }
            auto reply = message.createReply();
            if (!reply) {
                return;
            }
            setIfPresent(*reply, kSVXQueryServiceKey, stringForKey(message, kSVXQueryServiceKey));
            setIfPresent(*reply, kSVXQueryTransactionIDKey, stringForKey(message, kSVXQueryTransactionIDKey));
            sendReply(connection, std::move(*reply));
        });
}

void SVXDaemonGrantQueryInterface::runIDStatusQuery(
    const std::shared_ptr<platform::qlm::Connection>& connection, const platform::qlm::Message& message) {
    auto reply = message.createReply();
    if (!reply) {
        SVX_LOG_ERROR(kLogCategory, "Could not create reply message for id status query");
        return;
    }
    const std::optional<std::string> transactionID = stringForKey(message, kSVXQueryTransactionIDKey);
    const std::optional<std::string> serviceIdentifier = stringForKey(message, kSVXQueryServiceKey);
    const std::vector<std::string> destinations = stringsForKey(message, kSVXQueryDestinationsKey);
    const bool isHarrowin = message[kSVXQueryIsHarrowinKey].asBool().value_or(false);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "*** Incoming ID status query  (service: %@)  (transactionID: %@)  (destinations: %@)   (sb: %@)",
        serviceIdentifier, transactionID, message[kSVXQueryDestinationsKey], isHarrowin ? "YES" : "NO");
    setIfPresent(*reply, kSVXQueryServiceKey, serviceIdentifier);
    setIfPresent(*reply, kSVXQueryTransactionIDKey, transactionID);

    const auto service =
        serviceIdentifier ? serviceController().serviceWithIdentifier(*serviceIdentifier) : nullptr;
    const std::string serviceName = service ? service->queryService() : std::string();
    std::vector<Account> accounts;
    if (service && m_collaborators.neighbours) {
        accounts = m_collaborators.neighbours->accountsForIDQueryOnService(service);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Found service %@ for serviceName %@",
                    service ? service->identifier() : std::string("(null)"), serviceIdentifier);

    // An account that can send; else an enabled local account.
    const Account* chosen = nullptr;
    const Account* localAccount = nullptr;
    for (const auto& account : accounts) {
        SVX_LOG_DEFAULT(kLogCategory, "Checking account %@, isRegistered %@", account.uniqueID,
                        account.isUsableForSending ? "YES" : "NO");
        if (account.accountType != kLocalAccountType && account.isUsableForSending) {
            chosen = &account;
            break;
        }
        if (account.accountType == kLocalAccountType && account.isEnabled) {
            SVX_LOG_DEFAULT(kLogCategory, "Found local account %@", account.uniqueID);
            localAccount = &account;
        }
    }
    if (!chosen) {
        chosen = localAccount;
    }
    if (!chosen) {
        SVX_LOG_DEFAULT(kLogCategory, "No registered account for service %@", serviceIdentifier);
    }
    const std::string fromURI = chosen ? selfFromURI(*chosen) : std::string();
    if (chosen && fromURI.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No fromURI for account %@", chosen->uniqueID);
    }
    if (!chosen || fromURI.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No registered account for service after if %@, bailing...",
                        serviceIdentifier);
        sendReply(connection, std::move(*reply));
        return;
    }

    SVX_LOG_DEFAULT(kLogCategory, "Using %@ to perform id query.", chosen->uniqueID);
    const std::vector<std::string> resolved = resolvingSelfAlias(destinations, *chosen);
    const platform::Value::Data certificate =
        chosen->certForFromURI ? chosen->certForFromURI(fromURI) : platform::Value::Data{};
    bool allowQuery = true;
    if (isHarrowin) {
        const auto bag =
            m_collaborators.serverBag
                ? m_collaborators.serverBag
                : platform::ServerBag::sharedInstanceForBagType(static_cast<platform::ServerBagType>(0));
        allowQuery = !bag->objectForKey(kSVXQueryDisableHarrowinQueriesBagKey).asBool().value_or(false);
    }

    auto pending = std::make_shared<PendingReply>();
    pending->reply = std::move(*reply);
    m_collaborators.neighbours->requestIDStatusForIDs(
        resolved, certificate, fromURI, serviceName, true, allowQuery,
        [pending, connection, requestService = *serviceIdentifier, serviceName](
            const platform::Value& statusUpdates, const std::string& updateFromURI,
            const std::string& updateService, bool success, const std::optional<platform::Error>& error) {
            std::lock_guard lock(pending->mutex);
            SVX_LOG_DEFAULT(kLogCategory,
                            "Received status query updates (idStatusUpdates: %@)  (updateFromURI: %@)  "
                            "(updateService: %@)  (success: %@)  (error: %@) - replyMessage? %@",
                            statusUpdates, updateFromURI, updateService, success ? "YES" : "NO", error,
                            pending->reply ? "YES" : "NO");
            if (!pending->reply) {
                return;
            }
            if (const auto* updates = statusUpdates.asDict()) {
                if (auto it = updates->find(serviceName); it != updates->end()) {
                    const auto* statuses = it->second.asDict();
                    if (statuses && !statuses->empty()) {
                        pending->reply->set(
                            kSVXQueryDestinationsKey,
                            platform::Value(platform::Value::Dict{{requestService, it->second}}));
                    }
                }
            }
            SVX_LOG_DEFAULT(kLogCategory, "Sending id status results %@", statusUpdates);
            sendReply(connection, std::move(*pending->reply));
            pending->reply.reset();
        });
}

void SVXDaemonGrantQueryInterface::handleSetIDStatus(
    const std::shared_ptr<platform::qlm::Connection>& connection, const platform::qlm::Message& message) {
    const int pid = static_cast<int>(connection->peer().pid);
    if (!peerHoldsEntitlement(*connection, kSVXIDQueryCacheUpdateEntitlement)) {
        SVX_LOG_DEFAULT(kLogCategory, "*** Incoming ID status update, from un-entitled proess: %d", pid);
        return;
    }
    const std::optional<std::string> serviceIdentifier = stringForKey(message, kSVXQueryServiceKey);
    const std::optional<std::string> destination = stringForKey(message, kSVXQueryDestinationKey);
    const std::optional<std::int64_t> status = message[kSVXQueryStatusKey].asInt();
    if (!serviceIdentifier || !destination || !status || *status < 0 ||
        *status > std::numeric_limits<std::uint32_t>::max()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Dropping ID status update from peer(%d) without service, destination or status", pid);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "*** Incoming ID status update: %d  (service: %@)  (destination: %@)",
                    static_cast<int>(*status), *serviceIdentifier, *destination);
    if (m_collaborators.neighbours) {
        // The service string goes to the controller as the caller wrote it.
        m_collaborators.neighbours->setCachedIDStatus(static_cast<std::uint32_t>(*status), *destination,
                                                      kSVXQuerySetIDStatusFromURI, *serviceIdentifier);
    }
}

}  // namespace svx
