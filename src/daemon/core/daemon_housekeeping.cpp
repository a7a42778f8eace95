// A client's requests about its own connection: what it listens for, the services whose queued
// broadcasts it wants, sockets to a paired device over the local link, the socket of a real-time
// session and delivery statistics.
#include <algorithm>
#include <utility>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/daemon_housekeeping_request_handler.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "platform/log.h"
#include "platform/qlm_invocation.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kTransportLogCategory = "Transport";
constexpr const char* kTraceLogCategory = "KernelTrace";
constexpr const char* kRegisterForNotificationsName =
    "-[SVXDaemon registerForNotificationsOnServices:messageContext:]";

platform::Value stringsValue(const std::set<std::string>& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

platform::Value numbersValue(const std::set<std::int64_t>& numbers) {
    platform::Value::Array out;
    for (const auto number : numbers)
        out.emplace_back(static_cast<long long>(number));
    return platform::Value(std::move(out));
}

// The platform has no kernel trace facility of its own here: the event goes to the debug log.
void traceEvent(std::uint32_t code) {
    SVX_LOG_DEBUG(kTraceLogCategory, "trace event 0x%08x", static_cast<unsigned>(code));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A client may send a boolean or a number for a flag.
bool truthOf(const platform::Value& value) {
    if (auto b = value.asBool())
        return *b;
    if (auto real = value.asReal())
        return *real != 0.0;
    return false;
}

const platform::Value& valueFor(const platform::Value::Dict& map, std::string_view key) {
    static const platform::Value kNull;
    auto it = map.find(key);
    return it == map.end() ? kNull : it->second;
}

std::optional<std::string> stringFor(const platform::Value::Dict& map, std::string_view key) {
    if (const std::string* text = valueFor(map, key).asString())
        return *text;
    return std::nullopt;
}

// The union after a row's set changed: a set that only grew adds to the union, one that lost an
// element needs the union of all rows again.
template <typename T, typename Rows, typename Member>
void updateCachedUnion(std::set<T>& cached, const std::set<T>& oldSet, const std::set<T>& newSet,
                       const Rows& rows, Member member) {
    if (std::includes(newSet.begin(), newSet.end(), oldSet.begin(), oldSet.end())) {
        cached.insert(newSet.begin(), newSet.end());
        return;
    }
    std::set<T> all;
    for (const auto& row : rows)
        all.insert((row.*member).begin(), (row.*member).end());
    cached = std::move(all);
}

}  // namespace

void SVXDaemon::installHousekeepingRequestHandler() {
    SVXDaemonHousekeepingRequestHandler::installInDaemon(shared_from_this());
}

// ----- listen configuration ------------------------------------------------------------------------

void SVXDaemon::setListenerServices(const std::set<std::string>& services,
                                    const std::set<std::int64_t>& commands, std::uint32_t capabilities,
                                    const platform::qlm::MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kLogCategory, "Incoming listener services %@ commands %@ caps %d", stringsValue(services),
                    numbersValue(commands), static_cast<int>(capabilities));
    std::set<std::string> allowedCopy;
    std::set<std::string> notificationServicesCopy;
    validateListenerForLocalObject(messageContext.localObject().lock(), [&](std::size_t index) {
        const std::set<std::string> allowed =
            allowedListenerServices(services, m_listeners[index].entitlements);
        allowedCopy = allowed;
        notificationServicesCopy = m_listeners[index].notificationServices;
        SVX_LOG_DEFAULT(kLogCategory, "Allowing listener services %@ commands %@ caps %d",
                        stringsValue(allowed), numbersValue(commands), static_cast<int>(capabilities));
        SVX_LOG_DEFAULT(kLogCategory, "Got %@ %@ for localObjectIndex %d", "services", stringsValue(allowed),
                        static_cast<int>(index));
        if (allowed != m_listeners[index].services) {
            const std::set<std::string> old = std::exchange(m_listeners[index].services, allowed);
            updateCachedUnion(m_listenerCachedServices, old, allowed, m_listeners,
                              &SVXListenerRecord::services);
            updateTopics();
        }

        SVX_LOG_DEFAULT(kLogCategory, "Got %@ %@ for localObjectIndex %d", "commands", numbersValue(commands),
                        static_cast<int>(index));
        if (commands != m_listeners[index].commands) {
            const std::set<std::int64_t> old = std::exchange(m_listeners[index].commands, commands);
            updateCachedUnion(m_listenerCachedCommands, old, commands, m_listeners,
                              &SVXListenerRecord::commands);
            updatePushCommandsLocked();
        }

        if (m_listeners[index].capabilities != capabilities)
            m_listeners[index].capabilities = capabilities;
    });
    flushBroadcastQueuesFromRequest(std::move(allowedCopy), std::move(notificationServicesCopy));
}

void SVXDaemon::registerForNotificationsOnServices(const std::set<std::string>& services,
                                                   const platform::qlm::MessageContext& messageContext) {
    std::set<std::string> added;
    bool found = false;
    std::set<std::string> updated;
    validateListenerForLocalObject(messageContext.localObject().lock(), [&](std::size_t index) {
        found = true;
        std::set<std::string>& current = m_listeners[index].notificationServices;
        SVX_LOG_DEFAULT(kTransportLogCategory,
                        "%s: received client request to change notification services from %@ to %@ \n",
                        kRegisterForNotificationsName, stringsValue(current), stringsValue(services));
        // As for its listener services: only what the client is entitled to, so that no client
        // starts another service's broadcasts over.
        const std::set<std::string> allowed =
            allowedListenerServices(services, m_listeners[index].entitlements);
        if (allowed.size() != services.size())
            SVX_LOG_DEFAULT(kLogCategory, "Not registering %@ for notifications: it is not entitled to them",
                            m_listeners[index].listenerID);
        added = allowed;
        for (const auto& service : current)
            added.erase(service);
        current.insert(allowed.begin(), allowed.end());
        updated = current;
    });
    if (!found)
        return;
    // Only the new services start over: a record of a service the client already had and that waits
    // for its acknowledgement must not reach the client twice.
    resetBroadcastQueuesForServices(added);
    flushBroadcastQueuesFromRequest(updated, updated);
}

void SVXDaemon::flushBroadcastQueuesFromRequest(std::set<std::string> services,
                                                std::set<std::string> existingServices) {
    auto& queues = priorityQueueController();
    const bool onPriorityQueue = queues.queueForPriority(kSVXMessagePrioritySync).isCurrent() ||
                                 queues.queueForPriority(kSVXMessagePriorityDefault).isCurrent() ||
                                 queues.queueForPriority(kSVXMessagePriorityUrgent).isCurrent();
    if (!onPriorityQueue) {
        flushBroadcastQueuesForServices(services, existingServices);
        return;
    }
    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    platform::Queue::main().async(
        [weak, services = std::move(services), existingServices = std::move(existingServices)] {
            if (auto daemon = weak.lock())
                daemon->flushBroadcastQueuesForServices(services, existingServices);
        });
}

// ----- session sockets -----------------------------------------------------------------------------

void SVXDaemon::qlmObject(const std::shared_ptr<const platform::qlm::UniqueFd>& object,
                          const platform::Value& objectContext,
                          const platform::qlm::MessageContext& messageContext) {
    const std::string* objectType = objectContext[kSVXObjectContextTypeKey].asString();
    const std::string* socketType = objectContext[kSVXObjectContextSocketTypeKey].asString();
    if (!objectType || !socketType || !equalsIgnoringCase(*objectType, kSVXObjectTypeSocket) ||
        !equalsIgnoringCase(*socketType, kSVXSocketTypeSessionSocket))
        return;
    const platform::Value& sessionID = objectContext[kSVXObjectContextSessionIDKey];
    SVX_LOG_DEFAULT(kLogCategory, "received socket %@", sessionID);
    if (!object || !object->valid()) {
        SVX_LOG_ERROR(kLogCategory, "Incorrect objet type passed in as file descriptor");
        return;
    }
    const std::string* sessionIDText = sessionID.asString();
    m_neighbours.startListeningOnClientSocketForSession(
        *this, sessionIDText ? *sessionIDText : std::string(), messageContext.localObject().lock(), object,
        truthOf(objectContext[kSVXObjectContextRawSocketKey]));
}

// ----- device sockets ------------------------------------------------------------------------------

platform::Value::Dict SVXDaemon::addressedSocketOptions(const platform::Value::Dict& options,
                                                        bool& isDefaultPairedDevice) {
    platform::Value::Dict copy = options;
    isDefaultPairedDevice = truthOf(valueFor(options, SVXDevicePropertyDefaultPairedDevice));
    if (isDefaultPairedDevice) {
        copy[SVXOpenSocketOptionHzqUUIDKey] = platform::Value(kSVXDefaultPairedDeviceID);
        return copy;
    }
    const platform::Value& linkUUID = valueFor(options, SVXDevicePropertyLinkUUID);
    if (linkUUID.isNull()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "opensocket was called for a non-default device without linkuuid!!!!!!!!");
        copy[SVXOpenSocketOptionHzqUUIDKey] = platform::Value(kSVXDefaultPairedDeviceID);
    } else {
        copy[SVXOpenSocketOptionHzqUUIDKey] = linkUUID;
        // The controller ignores a close whose device unique ID differs from its open's.
        const std::string* identifier = linkUUID.asString();
        if (identifier && valueFor(options, SVXOpenSocketOptionDeviceUniqueIDKey).isNull())
            if (auto uniqueID = m_neighbours.uniqueIDForPairedDeviceWithLinkUUID(*identifier))
                copy[SVXOpenSocketOptionDeviceUniqueIDKey] = platform::Value(*uniqueID);
    }
    return copy;
}

void SVXDaemon::openSocketWithOptions(const platform::Value::Dict& options,
                                      const platform::qlm::MessageContext& messageContext) {
    const std::optional<std::string> service = stringFor(options, kSVXSocketOptionServiceKey);
    if (!validateListenerForLocalObject(messageContext.localObject().lock(), kSVXSelfSessionEntitlement,
                                        service))
        return;
    traceEvent(kSVXTraceEventOpenSocketRequested);
    SVX_LOG_DEFAULT(kLogCategory, "opensocket [%@] context=[%@] (handlerID:%@) ***\n",
                    platform::Value(options), messageContext,
                    valueFor(options, kSVXSocketOptionCompletionHandlerIDKey));

    bool isDefaultPairedDevice = false;
    platform::Value::Dict addressed = addressedSocketOptions(options, isDefaultPairedDevice);
    // The socket belongs to the requesting client, whatever its options claim, so that its
    // departure closes it.
    addressed.erase(SVXOpenSocketOptionClientIDKey);
    {
        std::lock_guard lock(m_listenerLock);
        if (const auto index = indexOfLocalObject(messageContext.localObject().lock().get()))
            addressed[SVXOpenSocketOptionClientIDKey] = platform::Value(m_listeners[*index].listenerID);
    }
    SVX_LOG_DEFAULT(kTransportLogCategory, "client directly calling UTUN's openSocketWithOptions");
    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    m_neighbours.openSocketWithOptions(
        addressed, platform::Queue::main(),
        [weak, options, service, isDefaultPairedDevice, messageContext](
            platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error) {
            if (auto daemon = weak.lock())
                daemon->openSocketCompleted(std::move(socket), error, options, service, isDefaultPairedDevice,
                                            messageContext);
        });
}

void SVXDaemon::openSocketCompleted(platform::qlm::UniqueFd socket,
                                    const std::optional<platform::Error>& error,
                                    const platform::Value::Dict& options,
                                    const std::optional<std::string>& service, bool isDefaultPairedDevice,
                                    const platform::qlm::MessageContext& messageContext) {
    traceEvent(kSVXTraceEventOpenSocketReturned);
    const int descriptor = socket.get();
    SVX_LOG_DEFAULT(kLogCategory, "client's openSocketWithOptions call returned socket %d, error %@",
                    descriptor, error);
    m_environment.qldLogging().socketOpenedForService(service.value_or(std::string()), isDefaultPairedDevice,
                                                      descriptor > 0 ? 0 : kSVXSocketOpenErrorNoSocket,
                                                      error ? static_cast<std::uint64_t>(error->code()) : 0);

    // The object owns the descriptor from here on: the daemon keeps no copy of its own.
    std::shared_ptr<const platform::qlm::UniqueFd> object;
    if (!error && socket.valid())
        object = std::make_shared<const platform::qlm::UniqueFd>(std::move(socket));
    socket.reset();

    const platform::Value& handlerID = valueFor(options, kSVXSocketOptionCompletionHandlerIDKey);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "utun finished connection options[%@] socket(%d) handlerID[%@] error[%@] socketObject[%@]\n",
        platform::Value(options), descriptor, handlerID, error, object ? "descriptor" : "(null)");

    platform::Value::Dict context{{kSVXObjectContextTypeKey, platform::Value(kSVXObjectTypeDeviceSocket)}};
    if (!handlerID.isNull())
        context[kSVXObjectContextCompletionHandlerIDKey] = handlerID;
    if (error)
        context[kSVXObjectContextErrorKey] = error->toValue();
    auto message = platform::qlm::makeObjectMessage(object, platform::Value(std::move(context)));
    if (!message) {
        SVX_LOG_ERROR(kLogCategory, "Cannot build the socket answer: %@", message.error());
        return;
    }
    broadcasterForLocalObject(messageContext.localObject().lock(), messageContext)
        .sendQLMObject(message.value());
}

void SVXDaemon::closeSocketWithOptions(const platform::Value::Dict& options,
                                       const platform::qlm::MessageContext& messageContext) {
    const std::optional<std::string> service = stringFor(options, kSVXSocketOptionServiceKey);
    if (!validateListenerForLocalObject(messageContext.localObject().lock(), kSVXSelfSessionEntitlement,
                                        service))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "closesocket [%@]\n", platform::Value(options));
    bool isDefaultPairedDevice = false;
    platform::Value::Dict addressed = addressedSocketOptions(options, isDefaultPairedDevice);
    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    m_neighbours.closeSocketWithOptions(
        addressed, platform::Queue::main(),
        [weak, service, isDefaultPairedDevice](std::uint64_t packetsSent, std::uint64_t bytesSent,
                                               std::uint64_t packetsReceived, std::uint64_t bytesReceived) {
            if (auto daemon = weak.lock())
                daemon->m_environment.qldLogging().socketClosedForService(
                    service.value_or(std::string()), isDefaultPairedDevice, 0, 0, bytesSent, packetsSent,
                    bytesReceived, packetsReceived);
        });
}

// ----- statistics ----------------------------------------------------------------------------------

void SVXDaemon::getDeliveryStatsWithMessageContext(const platform::qlm::MessageContext& messageContext) {
    const SVXDaemonNeighbours::LocalDeliveryStatistics statistics = m_neighbours.localDeliveryStatistics();
    platform::Value::Dict stats;
    const auto add = [&stats](const char* key, const std::optional<platform::Value>& value) {
        if (value && !value->isNull())
            stats[key] = *value;
    };
    add("syncMessagesStats", statistics.syncMessagesStats);
    add("defaultMessagesStats", statistics.defaultMessagesStats);
    add("urgentMessagesStats", statistics.urgentMessagesStats);
    add("sendingMessageStats", statistics.sendingMessageStats);
    add("queuedIncomingMessages", statistics.queuedIncomingMessages);
    add("linkStats", statistics.linkStats);

    const platform::qlm::BroadcastProxy proxy =
        broadcasterForLocalObject(messageContext.localObject().lock(), messageContext);
    if (proxy.isNil())
        return;
    SVX_LOG_DEFAULT(kTransportLogCategory, "Broadcasting delivery stats to client");
    if (auto sent = proxy.call("deliveryStats:", {platform::Value(std::move(stats))}); !sent)
        SVX_LOG_ERROR(kLogCategory, "Cannot send delivery stats: %@", sent.error());
}

std::optional<platform::Value::Dict> SVXDaemon::deliveryControllerQueuedIncomingMessageDictionary() {
    std::lock_guard lock(m_listenerLock);
    const std::map<std::string, std::size_t> counts = queuedBroadcastCountsForOtherPriorities();
    if (counts.empty())
        return std::nullopt;
    platform::Value::Dict out;
    for (const auto& [service, count] : counts)
        out[service] = platform::Value(static_cast<unsigned long long>(count));
    return out;
}

}  // namespace svx
