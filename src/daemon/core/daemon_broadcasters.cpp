// Broadcasters: which clients receive a callback. A client is chosen by the services it listens on,
// the push commands and capability bits it declared and the entitlements it was granted, all read
// from its row of the listener table.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

// The topics that have a registration broadcaster (compared without regard to case).
constexpr std::array<const char*, 3> kRegistrationTopics = {"com.orvale.tesmor", "com.orvale.qev",
                                                            "com.orvale.private.xqc"};

// The topic whose receivers are written to the log on every broadcast.
constexpr const char* kAccountsSyncTopic = "com.orvale.private.zelkin.accountssync";

// The entitlements that make a client a receiver of a topic broadcast, in the order they are tried.
constexpr std::array<const char*, 7> kTopicEntitlements = {kSVXMessagingEntitlement,
                                                           kSVXRegistrationEntitlement,
                                                           kSVXSessionEntitlement,
                                                           kSVXSessionPrivateEntitlement,
                                                           kSVXSelfSessionEntitlement,
                                                           kSVXHighPriorityMessagingEntitlement,
                                                           kSVXUrgentPriorityMessagingEntitlement};

bool isAcceptedByEveryClient(std::int64_t command) {
    return std::find(kSVXCommandsAcceptedByEveryListener.begin(), kSVXCommandsAcceptedByEveryListener.end(),
                     command) != kSVXCommandsAcceptedByEveryListener.end();
}

platform::Value targetsDescription(const SVXDaemon::RemoteObjectList& targets) {
    platform::Value::Array out;
    out.reserve(targets.size());
    for (const auto& target : targets)
        out.emplace_back(target ? target->description() : std::string("(null)"));
    return platform::Value(std::move(out));
}

}  // namespace

bool SVXDaemon::ignoresBroadcastsAfterHardReset() const {
    if (!m_isHardReset)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "Daemon was hard reset, ignoring broadcast");
    return true;
}

platform::qlm::BroadcastProxy SVXDaemon::proxyForTargets(
    RemoteObjectList targets, const std::optional<platform::qlm::MessageContext>& context) const {
    return m_notifier.broadcastProxyForTargets(std::move(targets), context, SVXDaemonListenerProtocol());
}

// ----- selection -----------------------------------------------------------------------------------

bool SVXDaemon::lockedRemoteObjectAtIndex(std::size_t index, const ServicePointer& matchesService,
                                          std::optional<std::string_view> entitlement,
                                          std::optional<std::int64_t> command, std::uint32_t capabilities,
                                          bool ignoreService, bool useNotificationServices) {
    if (index >= m_listeners.size())
        return false;
    const SVXListenerRecord& row = m_listeners[index];

    if (!ignoreService && matchesService) {
        const auto& services = useNotificationServices ? row.notificationServices : row.services;
        if (!services.contains(matchesService->identifier()) && !services.contains(SVXWildCardTopic))
            return false;
    }

    if (command && !isAcceptedByEveryClient(*command) && !row.commands.contains(*command))
        return false;

    // No entitlement is held by nobody: there is nothing to look up.
    if (!entitlement)
        return false;
    std::optional<std::string> serviceIdentifier;
    if (matchesService)
        serviceIdentifier = matchesService->identifier();
    if (!clientAtIndex(index, serviceIdentifier, *entitlement, false))
        return false;

    return capabilities == 0 || (row.capabilities & capabilities) == capabilities;
}

bool SVXDaemon::lockedRemoteObjectAtIndex(std::size_t index, const ServicePointer& matchesService,
                                          std::optional<std::string_view> entitlement,
                                          std::optional<std::int64_t> command, std::uint32_t capabilities) {
    return lockedRemoteObjectAtIndex(index, matchesService, entitlement, command, capabilities, false, false);
}

std::optional<SVXDaemon::RemoteObjectList> SVXDaemon::lockedRemoteObjectsWithService(
    const ServicePointer& service, std::optional<std::string_view> entitlement,
    std::optional<std::int64_t> command, std::uint32_t capabilities, bool ignoreService,
    bool useNotificationServices) {
    std::optional<RemoteObjectList> matches;
    for (std::size_t index = 0; index < m_listeners.size(); ++index) {
        if (!lockedRemoteObjectAtIndex(index, service, entitlement, command, capabilities, ignoreService,
                                       useNotificationServices))
            continue;
        if (!matches)
            matches.emplace();
        matches->push_back(m_listeners[index].remoteObject);
    }
    return matches;
}

std::optional<SVXDaemon::RemoteObjectList> SVXDaemon::lockedRemoteObjectsWithService(
    const ServicePointer& service, std::optional<std::string_view> entitlement,
    std::optional<std::int64_t> command, std::uint32_t capabilities) {
    return lockedRemoteObjectsWithService(service, entitlement, command, capabilities, false, false);
}

std::optional<SVXDaemon::RemoteObjectList> SVXDaemon::lockedRemoteObjectsWithService(
    const ServicePointer& service, std::optional<std::string_view> entitlement,
    std::optional<std::int64_t> command, std::uint32_t capabilities, bool ignoreService) {
    return lockedRemoteObjectsWithService(service, entitlement, command, capabilities, ignoreService, false);
}

std::optional<SVXDaemon::RemoteObjectList> SVXDaemon::lockedRemoteObjectsWithNotificationService(
    const ServicePointer& service, std::optional<std::string_view> entitlement,
    std::optional<std::int64_t> command, std::uint32_t capabilities) {
    return lockedRemoteObjectsWithService(service, entitlement, command, capabilities, false, true);
}

// ----- broadcasters --------------------------------------------------------------------------------

platform::qlm::BroadcastProxy SVXDaemon::broadcasterWithMessageContext(
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (ignoresBroadcastsAfterHardReset())
        return {};
    // Made under the lock, so the proxy holds the table exactly as it was at one moment.
    std::lock_guard lock(m_listenerLock);
    RemoteObjectList targets;
    targets.reserve(m_listeners.size());
    for (const auto& row : m_listeners)
        targets.push_back(row.remoteObject);
    return proxyForTargets(std::move(targets), messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForLocalObject(
    const std::shared_ptr<platform::qlm::LocalObject>& localObject,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (ignoresBroadcastsAfterHardReset())
        return {};
    auto remoteObject = listenerForLocalObject(localObject);
    if (!remoteObject)
        return {};
    return proxyForTargets({std::move(remoteObject)}, messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForTarget(
    const std::shared_ptr<platform::qlm::RemoteObject>& target,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (ignoresBroadcastsAfterHardReset())
        return {};
    if (!target)
        return broadcasterWithMessageContext(messageContext);
    return proxyForTargets({target}, messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForListenerID(
    std::string_view listenerID, std::string_view entitlement, const std::optional<std::string>& service,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (ignoresBroadcastsAfterHardReset() || listenerID.empty())
        return {};
    std::lock_guard lock(listenerLock());
    for (std::size_t index = 0; index < m_listeners.size(); ++index) {
        const SVXListenerRecord& row = m_listeners[index];
        if (!platform::equalsIgnoringCase(row.listenerID, listenerID))
            continue;
        // A null target would stand for every client.
        if (!row.remoteObject || !clientAtIndex(index, service, entitlement, true))
            return {};
        return proxyForTargets({row.remoteObject}, messageContext);
    }
    return {};
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForEntitlement(
    std::string_view entitlement, const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (ignoresBroadcastsAfterHardReset())
        return {};
    const ServicePointer noService;
    SVX_LOG_DEFAULT(kLogCategory, "Service found to find broadcaster %@   topic: %@", noService,
                    std::optional<std::string_view>());
    std::optional<RemoteObjectList> targets;
    {
        std::lock_guard lock(m_listenerLock);
        targets = lockedRemoteObjectsWithService(noService, entitlement, std::nullopt, 0, false, false);
    }
    return proxyForTargets(targets.value_or(RemoteObjectList{}), messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForTopic(
    std::optional<std::string_view> topic, std::optional<std::string_view> entitlement,
    std::optional<std::int64_t> command, const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (ignoresBroadcastsAfterHardReset())
        return {};
    if (!topic && !entitlement && !command)
        return broadcasterWithMessageContext(messageContext);

    // A topic that names no service leaves the service test open for every client.
    ServicePointer service;
    if (topic)
        service = serviceController().serviceWithPushTopic(*topic);
    SVX_LOG_DEFAULT(kLogCategory, "Service found to find broadcaster %@   topic: %@", service, topic);

    std::optional<RemoteObjectList> targets;
    {
        std::lock_guard lock(m_listenerLock);
        targets = lockedRemoteObjectsWithService(service, entitlement, command, 0, false, false);
    }
    return proxyForTargets(targets.value_or(RemoteObjectList{}), messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForTopic(
    std::optional<std::string_view> topic, std::optional<std::string_view> entitlement,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    return broadcasterForTopic(topic, entitlement, std::optional<std::int64_t>(), messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::registrationBroadcasterForTopic(
    std::optional<std::string_view> topic,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (!topic)
        return {};
    const bool isRegistrationTopic =
        std::any_of(kRegistrationTopics.begin(), kRegistrationTopics.end(),
                    [&](const char* candidate) { return SVXDServiceEqualsIgnoringCase(*topic, candidate); });
    if (!isRegistrationTopic)
        return {};
    return broadcasterForTopic(topic, std::optional<std::string_view>(kSVXRegistrationEntitlement),
                               messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForTopic(
    std::optional<std::string_view> topic,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    return broadcasterForTopicIgnoreServiceListener(topic, false, messageContext);
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForTopicIgnoreServiceListener(
    std::optional<std::string_view> topic, bool ignoreServiceListener,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (ignoresBroadcastsAfterHardReset())
        return {};
    if (!topic)
        return broadcasterWithMessageContext(messageContext);

    const ServicePointer service = serviceController().serviceWithPushTopic(*topic);
    // Table order, each client once however many of the entitlements it holds.
    RemoteObjectList targets;
    {
        std::lock_guard lock(m_listenerLock);
        std::set<const platform::qlm::RemoteObject*> seen;
        for (const char* entitlement : kTopicEntitlements) {
            auto matches = lockedRemoteObjectsWithService(service, entitlement, std::nullopt, 0,
                                                          ignoreServiceListener, false);
            if (!matches)
                continue;
            for (auto& remoteObject : *matches)
                if (seen.insert(remoteObject.get()).second)
                    targets.push_back(std::move(remoteObject));
        }
        if (SVXDServiceEqualsIgnoringCase(*topic, kAccountsSyncTopic))
            SVX_LOG_DEFAULT(kLogCategory, "All targets for broadcast %@", targetsDescription(targets));
    }
    // The caller's context is not attached on this path.
    return proxyForTargets(std::move(targets), std::nullopt);
}

}  // namespace svx
