// The push topics and command numbers the daemon registers, recomputed from the listener table,
// the service definitions and the accounts whenever one of them changes, and handed to the push
// handler and (the topics) to the local delivery controller.
#include <mutex>

#include "daemon/core/daemon.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "platform/log.h"
#include "platform/push_connection.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

platform::Value stringsValue(const std::set<std::string>& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

platform::Value numbersValue(const std::set<std::int64_t>& numbers) {
    platform::Value::Array out;
    for (std::int64_t number : numbers) {
        out.emplace_back(number);
    }
    return platform::Value(std::move(out));
}

// The push message's sender: its URI, and its push token as the road reads it.
constexpr const char* kPushMessageSenderIDKey = "sP";
constexpr const char* kPushMessageSenderTokenKey = "t";

bool isNonEmpty(const std::optional<std::string>& string) {
    return string && !string->empty();
}

}  // namespace

platform::PushHandler& SVXDaemon::pushHandler() {
    if (m_environment.pushHandler) {
        return m_environment.pushHandler();
    }
    return platform::PushHandler::sharedInstance();
}

std::set<std::string> SVXDaemon::pushTopics() {
    // A copy under the (recursive) lock: the callers on the client paths hold it already, and the
    // account paths that come from elsewhere must not read the set while a client changes it.
    std::set<std::string> listenedServices;
    {
        std::lock_guard lock(m_listenerLock);
        listenedServices = m_listenerCachedServices;
    }

    SVXDServiceController& services = serviceController();
    std::set<std::string> topics;
    for (const std::string& identifier : listenedServices) {
        const auto service = services.serviceWithIdentifier(identifier);
        if (service && m_neighbours.hasRegisteredAccountsOnService(service->identifier())) {
            topics.insert(service->pushTopic());
        }
    }
    // A service whose client the daemon can launch or wake is wanted even with no client connected.
    for (const auto& service : services.allServices()) {
        if (!service) {
            continue;
        }
        const bool launchable = isNonEmpty(service->launchMellikNotification()) ||
                                isNonEmpty(service->launchNamedServiceNotification());
        if (launchable && m_neighbours.hasRegisteredAccountsOnService(service->identifier())) {
            topics.insert(service->pushTopic());
        }
    }
    return topics;
}

std::set<std::string> SVXDaemon::localPushTopics() {
    SVXDServiceController& services = serviceController();
    std::set<std::string> topics;
    for (const std::string& identifier : m_neighbours.localAccountServiceIdentifiers()) {
        if (const auto service = services.serviceWithIdentifier(identifier)) {
            topics.insert(service->pushTopic());
        }
    }
    return topics;
}

void SVXDaemon::updateTopics() {
    const std::set<std::string> topics = pushTopics();
    SVX_LOG_DEFAULT(kLogCategory, "Updating push handling with services %@  topics: %@",
                    stringsValue(listenerCachedServices()), stringsValue(topics));
    pushHandler().setTopics(topics, this);

    // Messages from the paired device are accepted for the local accounts' services as well.
    std::set<std::string> localTopics = localPushTopics();
    localTopics.insert(topics.begin(), topics.end());
    SVX_LOG_DEFAULT(kLogCategory, "Updating local push handling with topics: %@", stringsValue(localTopics));
    m_neighbours.setLocalDeliveryTopics(localTopics);
}

std::set<std::int64_t> SVXDaemon::commands() {
    std::set<std::int64_t> commands(kFixedPushCommands.begin(), kFixedPushCommands.end());
    std::lock_guard lock(m_listenerLock);
    commands.insert(m_listenerCachedCommands.begin(), m_listenerCachedCommands.end());
    return commands;
}

void SVXDaemon::updatePushCommandsLocked() {
    SVX_LOG_DEFAULT(kLogCategory, "Updating push handling with commands %@",
                    numbersValue(listenerCachedCommands()));
    pushHandler().setCommands(commands(), this);
}

void SVXDaemon::startPushHandlingLocked() {
    const std::set<std::string> topics = pushTopics();
    SVX_LOG_DEFAULT(kLogCategory, "Starting push handling with services %@   topics: %@",
                    stringsValue(listenerCachedServices()), stringsValue(topics));
    platform::PushHandler& handler = pushHandler();
    handler.addListener(std::weak_ptr<platform::PushHandlerListener>(weak_from_this()), topics, commands(),
                        platform::Queue::main());
    handler.configureAsMacNotificationCenterObserver(platform::kJqzTextAppBundleIdentifier);
}

void SVXDaemon::stopPushHandling() {
    pushHandler().removeListener(this);
}

void SVXDaemon::pushHandlerDidReceiveMessage(const std::string& topic, std::optional<std::int64_t> command,
                                             const platform::Value& payload) {
    SVX_LOG_DEBUG(kLogCategory, "Push message on topic %@ command %@", topic, command);
    const platform::Value::Dict* map = payload.asDict();
    if (!map) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a push message on topic %@ that is not a map", topic);
        return;
    }
    platform::Value::Dict message = *map;
    if (command && !message.count("c"))
        message["c"] = platform::Value(static_cast<long long>(*command));
    // The push connection names the sender's token in its envelope; "t" there is this device's
    // own token, which says nothing of the sender.
    message.erase(kPushMessageSenderTokenKey);
    if (const auto sender = map->find(platform::kPushSenderKey);
        sender != map->end() && sender->second.asData())
        message[kPushMessageSenderTokenKey] = sender->second;
    const std::string* fromID = nullptr;
    if (const auto found = map->find(kPushMessageSenderIDKey); found != map->end())
        fromID = found->second.asString();
    m_neighbours.processIncomingRemoteMessage(message, topic, fromID ? *fromID : std::string());
}

void SVXDaemon::pushHandlerReceivedOfflineMessagePending(const std::string& topic) {
    m_neighbours.receivedOfflineMessagePendingForTopic(topic);
}

void SVXDaemon::pushHandlerReceivedNoStorageResponse(const std::string& topic) {
    m_neighbours.receivedNoStorageResponseForTopic(topic);
}

}  // namespace svx
