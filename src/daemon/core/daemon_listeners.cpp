// The client listener table: one row per granted client, added by the grant and removed when the
// client's connection ends, its process is suspended or the process connects again.
#include <algorithm>
#include <exception>
#include <limits>

#include "daemon/core/current_exception.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "platform/crash_report.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/queue.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kWarningLogCategory = "Warning";
constexpr const char* kTransportLogCategory = "Transport";

// A caught exception is written as a warning, a "Warning" line and a transport line, then with a
// backtrace and a crash report; the process goes on.
void warn(const std::string& text) {
    SVX_LOG_ERROR(kLogCategory, "%s", text);
    SVX_LOG_ERROR(kWarningLogCategory, "%s", text);
    SVX_LOG_ERROR(kTransportLogCategory, "%s", text);
}

void reportCaughtException(const std::string& text) {
    warn(text);
    platform::Log::backtrace(kLogCategory);
    (void)platform::CrashReport::write("sorvexd", text);
}

std::set<std::string> stringSet(const platform::Value& value) {
    std::set<std::string> out;
    if (const auto* array = value.asArray()) {
        for (const auto& element : *array) {
            if (const auto* string = element.asString()) {
                out.insert(*string);
            }
        }
    }
    return out;
}

std::set<std::int64_t> numberSet(const platform::Value& value) {
    std::set<std::int64_t> out;
    if (const auto* array = value.asArray()) {
        for (const auto& element : *array) {
            if (const auto number = element.asInt()) {
                out.insert(*number);
            }
        }
    }
    return out;
}

platform::Value stringsValue(const std::set<std::string>& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

template <typename T>
void mergeInto(std::set<T>& cached, const std::set<T>& added) {
    if (!std::includes(cached.begin(), cached.end(), added.begin(), added.end())) {
        cached.insert(added.begin(), added.end());
    }
}

}  // namespace

// ----- lookups -------------------------------------------------------------------------------

std::optional<std::size_t> SVXDaemon::indexOfRemoteObject(
    const platform::qlm::RemoteObject* remoteObject) const {
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if (remoteObject && m_listeners[i].remoteObject.get() == remoteObject) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> SVXDaemon::indexOfLocalObject(
    const platform::qlm::LocalObject* localObject) const {
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if (localObject && m_listeners[i].localObject.get() == localObject) {
            return i;
        }
    }
    return std::nullopt;
}

std::shared_ptr<platform::qlm::RemoteObject> SVXDaemon::listenerForLocalObject(
    const std::shared_ptr<platform::qlm::LocalObject>& localObject) {
    std::lock_guard lock(m_listenerLock);
    try {
        if (auto index = indexOfLocalObject(localObject.get())) {
            return m_listeners[*index].remoteObject;
        }
    } catch (...) {
        reportCaughtException(
            platform::format("Exception looking up listeners: %@", SVXDescribeCurrentException()));
    }
    return nullptr;
}

std::shared_ptr<platform::qlm::RemoteObject> SVXDaemon::listenerWithName(std::string_view listenerID) {
    std::lock_guard lock(m_listenerLock);
    try {
        for (const auto& row : m_listeners) {
            if (row.listenerID == listenerID) {
                return row.remoteObject;
            }
        }
    } catch (...) {
        reportCaughtException(
            platform::format("Exception looking up listeners: %@", SVXDescribeCurrentException()));
    }
    return nullptr;
}

std::optional<SVXDaemon::ListenerIDHolder> SVXDaemon::pidHoldingListenerID(std::string_view listenerID) {
    std::lock_guard lock(m_listenerLock);
    for (const auto& row : m_listeners) {
        if (platform::equalsIgnoringCase(row.listenerID, listenerID)) {
            return ListenerIDHolder{row.pid, entitlementsGrantAnything(row.entitlements), row.remoteObject};
        }
    }
    return std::nullopt;
}

std::shared_ptr<platform::qlm::LocalObject> SVXDaemon::localObjectForConnection(
    const platform::qlm::Connection& connection) {
    std::lock_guard lock(m_listenerLock);
    for (const auto& row : m_listeners) {
        if (row.localObject && row.localObject->connection().get() == &connection) {
            return row.localObject;
        }
    }
    return nullptr;
}

// ----- set-up --------------------------------------------------------------------------------

bool SVXDaemon::setupListenerConnection(const std::shared_ptr<platform::qlm::Connection>& connection,
                                        const std::string& listenerID, int pid,
                                        const platform::Value::Dict& setupInfo,
                                        const platform::Value::Dict& entitlements,
                                        const SetupCompletionBlock& completion) {
    priorityQueueController().assertRunningOnMain();
    if (!connection) {
        warn(platform::format("Tried to set up listener (ID: %@) with empty listener port", listenerID));
        return false;
    }
    if (listenerID.empty()) {
        warn(platform::format("Tried to set up listener (port: %@) with empty ID", listenerID));
        return false;
    }

    cleanupListenerWithPid(pid);
    // Sessions, sockets and broadcasts find their client by this ID (letter case ignored): a second
    // connection under a held one could have another client's cleaned up when it goes. A holder the
    // registry granted nothing keeps no ID from a client it grants something: any local user could
    // otherwise take a real client's ID first and lock it out.
    if (const auto holder = pidHoldingListenerID(listenerID)) {
        if (holder->grantedAnything || !entitlementsGrantAnything(entitlements)) {
            warn(platform::format("Refusing listener ID %@ for pid %d: a connected client (pid %d) holds it",
                                  listenerID, pid, holder->pid));
            return false;
        }
        warn(platform::format(
            "Listener ID %@ goes to pid %d: the client holding it (pid %d) is granted nothing", listenerID,
            pid, holder->pid));
        std::lock_guard lock(m_listenerLock);
        removeListenerObject(holder->remoteObject);
        holder->remoteObject->invalidate();
    }

    // The daemon owns its rows, and each row's local object, so the local object holds the daemon
    // without owning it; releaseListeners() stops every call before the daemon goes.
    std::shared_ptr<platform::qlm::InvocationTarget> target(
        std::shared_ptr<void>(), static_cast<platform::qlm::InvocationTarget*>(this));
    SVXDaemonPriorityQueueController* queues = &priorityQueueController();
    auto localObject = platform::qlm::LocalObject::create(
        connection, SVXDaemonProtocol(), SVXDaemonListenerProtocol(), std::move(target),
        platform::Queue::main(), [queues](std::int64_t priority) -> platform::Queue* {
            // The grant service hands over only 100, 200 and 300.
            return SVXIsValidMessagePriority(priority) ? &queues->queueForPriority(priority) : nullptr;
        });
    if (!localObject) {
        return false;
    }
    // One remote object per connection end: the local object's, which calls back with the
    // listener protocol.
    const std::shared_ptr<platform::qlm::RemoteObject> remoteObject = localObject->remoteObject();

    const auto value = [&setupInfo](const char* key) -> const platform::Value& {
        static const platform::Value kNull;
        auto it = setupInfo.find(key);
        return it == setupInfo.end() ? kNull : it->second;
    };

    std::optional<std::set<std::string>> notificationServices;
    {
        std::unique_lock lock(m_listenerLock);
        bool inTable = false;
        try {
            SVXListenerRecord row;
            row.localObject = localObject;
            row.listenerID = listenerID;
            row.remoteObject = remoteObject;
            row.services = stringSet(value("services"));
            row.commands = numberSet(value("commands"));
            const auto capabilities = value("capabilities").asUInt();
            row.capabilities = capabilities && *capabilities <= std::numeric_limits<std::uint32_t>::max()
                                   ? static_cast<std::uint32_t>(*capabilities)
                                   : 0;
            row.entitlements = entitlements;
            const std::string* bundleID = value("bundleID").asString();
            row.bundleID = bundleID ? *bundleID : std::string();
            const std::string* processName = value("processName").asString();
            row.processName = processName ? *processName : std::string();
            row.notificationServices = stringSet(value("notificationServices"));
            row.pid = static_cast<pid_t>(pid);

            SVX_LOG_DEFAULT(
                kLogCategory,
                "Setting up connection to listener ID: %@  bundle ID: %@  setupInfo %@ entitlements %@  "
                "pid: %d  name: %@  connection: %p notificationServices %@",
                listenerID, row.bundleID, platform::Value(setupInfo), platform::Value(entitlements), pid,
                row.processName, static_cast<const void*>(connection.get()),
                stringsValue(row.notificationServices));

            mergeInto(m_listenerCachedServices, row.services);
            mergeInto(m_listenerCachedCommands, row.commands);
            // One append: a row is whole or absent, never half of one client and half of another.
            m_listeners.push_back(std::move(row));
            inTable = indexOfRemoteObject(remoteObject.get()).has_value();
            notificationServices = m_listeners.back().notificationServices;
        } catch (...) {
            reportCaughtException(platform::format("Exception generating setup information for listener: %@",
                                                   SVXDescribeCurrentException()));
            notificationServices.reset();
        }

        if (!m_listenerCachedServices.empty()) {
            updateTopics();
            updatePushCommandsLocked();
        }

        if (inTable && completion) {
            const auto context = setupInfo.find("context");
            completion(
                newSetupInfoWithContext(context == setupInfo.end() ? platform::Value() : context->second),
                localObject);
        }

        refreshBundleIDs();
        if (inTable) {
            auto& center = platform::NotificationCenter::defaultCenter();
            std::weak_ptr<SVXDaemon> weak = weak_from_this();
            ListenerObservers observers;
            observers.localObjectDied =
                center.addObserver(kSVXLocalObjectDidDisconnectNotification, localObject.get(), nullptr,
                                   [weak](const platform::NotificationCenter::Notification& notification) {
                                       if (auto daemon = weak.lock()) {
                                           daemon->localObjectDiedNotification(notification.object);
                                       }
                                   });
            observers.remoteObjectDied =
                center.addObserver(kSVXRemoteObjectDidDisconnectNotification, remoteObject.get(), nullptr,
                                   [weak](const platform::NotificationCenter::Notification& notification) {
                                       if (auto daemon = weak.lock()) {
                                           daemon->remoteObjectDiedNotification(notification.object);
                                       }
                                   });
            m_listenerObservers[localObject.get()] = observers;
        }
    }

    if (notificationServices) {
        resetBroadcastQueuesForServices(*notificationServices);
        flushBroadcastQueuesForServices(*notificationServices, *notificationServices);
    }
    return true;
}

// ----- removal -------------------------------------------------------------------------------

void SVXDaemon::removeListener(std::size_t index) {
    try {
        const SVXListenerRecord& row = m_listeners[index];
        const std::string listenerID = row.listenerID;
        const platform::qlm::LocalObject* const localObject = row.localObject.get();
        SVX_LOG_DEFAULT(kLogCategory, "Removing listener ID: %@", listenerID);

        if (row.entitlements.count(kSVXLurvaneEntitlement) != 0) {
            m_neighbours.proximityClientInstancesRemoved();
        }
        if (row.entitlements.count(kSVXLocalPairingEntitlement) != 0) {
            m_environment.vennicInterface().setInitialSyncInProgress(false);
            m_environment.vennicInterface().setDembriskSyncInProgress(false);
        }
        // Sessions and sockets know their client by its ID: they are this connection's only while
        // no other connection holds the ID too (letter case ignored, as they compare it).
        const bool heldByAnother =
            std::any_of(m_listeners.begin(), m_listeners.end(), [&](const auto& other) {
                return other.localObject.get() != localObject &&
                       platform::equalsIgnoringCase(other.listenerID, listenerID);
            });
        if (heldByAnother) {
            SVX_LOG_ERROR(
                kLogCategory,
                "Not cleaning up sessions and sockets of listener ID %@: another connection holds it",
                listenerID);
        } else {
            m_neighbours.cleanupSessionsForClient(listenerID);
            m_neighbours.cleanupSocketsForClient(listenerID);
        }
        resetBroadcastQueuesForServices(m_listeners[index].services);

        // The calls above may have changed the table (the lock is recursive): find the row again.
        const auto again = indexOfLocalObject(localObject);
        if (!again) {
            return;
        }
        SVXListenerRecord removed = std::move(m_listeners[*again]);
        if (auto observers = m_listenerObservers.find(removed.localObject.get());
            observers != m_listenerObservers.end()) {
            auto& center = platform::NotificationCenter::defaultCenter();
            center.removeObserver(observers->second.localObjectDied);
            center.removeObserver(observers->second.remoteObjectDied);
            m_listenerObservers.erase(observers);
        }
        removed.localObject->portDidBecomeInvalid();
        m_listeners.erase(m_listeners.begin() + static_cast<std::ptrdiff_t>(*again));

        if (!removed.services.empty()) {
            const std::size_t before = m_listenerCachedServices.size();
            std::set<std::string> services;
            for (const auto& row : m_listeners) {
                services.insert(row.services.begin(), row.services.end());
            }
            m_listenerCachedServices = std::move(services);
            updateTopics();
            SVX_LOG_DEFAULT(kLogCategory,
                            "We had %lu %@ before removing listener, now we have %lu. This listener had %lu.",
                            static_cast<unsigned long>(before), "services",
                            static_cast<unsigned long>(m_listenerCachedServices.size()),
                            static_cast<unsigned long>(removed.services.size()));
        }
        if (!removed.commands.empty()) {
            const std::size_t before = m_listenerCachedCommands.size();
            std::set<std::int64_t> commands;
            for (const auto& row : m_listeners) {
                commands.insert(row.commands.begin(), row.commands.end());
            }
            m_listenerCachedCommands = std::move(commands);
            updatePushCommandsLocked();
            SVX_LOG_DEFAULT(kLogCategory,
                            "We had %lu %@ before removing listener, now we have %lu. This listener had %lu.",
                            static_cast<unsigned long>(before), "commands",
                            static_cast<unsigned long>(m_listenerCachedCommands.size()),
                            static_cast<unsigned long>(removed.commands.size()));
        }
        // Preferences are written through on every change: nothing waits to be written out.
        refreshBundleIDs();
    } catch (...) {
        reportCaughtException(
            platform::format("Exception removing listener: %@", SVXDescribeCurrentException()));
    }
}

void SVXDaemon::removeListenerObject(const std::shared_ptr<platform::qlm::RemoteObject>& remoteObject) {
    try {
        if (auto index = indexOfRemoteObject(remoteObject.get())) {
            // Broadcasts are sent as they are made: none is pending for the object to drop.
            removeListener(*index);
        }
    } catch (...) {
        reportCaughtException(
            platform::format("Exception removing listener object: %@", SVXDescribeCurrentException()));
    }
}

void SVXDaemon::removeLocalListenerObject(const std::shared_ptr<platform::qlm::LocalObject>& localObject) {
    try {
        if (auto index = indexOfLocalObject(localObject.get())) {
            removeListener(*index);
        }
    } catch (...) {
        reportCaughtException(
            platform::format("Exception removing local listener object: %@", SVXDescribeCurrentException()));
    }
}

void SVXDaemon::remoteObjectDiedNotification(const void* object) {
    std::lock_guard lock(m_listenerLock);
    auto index = indexOfRemoteObject(static_cast<const platform::qlm::RemoteObject*>(object));
    if (!index) {
        return;
    }
    auto remoteObject = m_listeners[*index].remoteObject;
    SVX_LOG_DEFAULT(kLogCategory, "remoteObjectDiedNotification: %@", remoteObject->description());
    removeListenerObject(remoteObject);
}

void SVXDaemon::localObjectDiedNotification(const void* object) {
    std::lock_guard lock(m_listenerLock);
    auto index = indexOfLocalObject(static_cast<const platform::qlm::LocalObject*>(object));
    if (!index) {
        return;
    }
    auto localObject = m_listeners[*index].localObject;
    SVX_LOG_DEFAULT(kLogCategory, "localObjectDiedNotification: %@", localObject->description());
    removeLocalListenerObject(localObject);
}

void SVXDaemon::cleanupListenerWithPid(int pid) {
    std::lock_guard lock(m_listenerLock);
    try {
        for (std::size_t i = m_listeners.size(); i-- > 0;) {
            if (i >= m_listeners.size() || m_listeners[i].pid != pid) {
                continue;
            }
            auto remoteObject = m_listeners[i].remoteObject;
            SVX_LOG_DEFAULT(kLogCategory, "Found existing listener %@ for pid %d, cleaning up",
                            remoteObject->description(), pid);
            removeListenerObject(remoteObject);
            remoteObject->invalidate();
        }
    } catch (...) {
        reportCaughtException(platform::format("Exception handling existing listener cleanup: %@",
                                               SVXDescribeCurrentException()));
    }
}

void SVXDaemon::pidSuspended(int pid) {
    SVX_LOG_DEFAULT(kLogCategory, "PID: %d was suspended", pid);
    std::lock_guard lock(m_listenerLock);
    try {
        for (std::size_t i = m_listeners.size(); i-- > 0;) {
            if (i >= m_listeners.size() || m_listeners[i].pid != pid) {
                continue;
            }
            auto remoteObject = m_listeners[i].remoteObject;
            SVX_LOG_DEFAULT(kLogCategory, "PID: %d was suspended", pid);
            removeListenerObject(remoteObject);
            remoteObject->invalidate();
        }
    } catch (...) {
        reportCaughtException(
            platform::format("Exception handling pid suspension: %@", SVXDescribeCurrentException()));
    }
}

void SVXDaemon::refreshBundleIDs() {
    std::vector<std::string> bundleIDs;
    {
        std::lock_guard lock(m_listenerLock);
        for (const auto& row : m_listeners) {
            if (!row.bundleID.empty()) {
                bundleIDs.push_back(row.bundleID);
            }
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Updating interested bundle IDs to: %@",
                    platform::Value(platform::Value::Array(bundleIDs.begin(), bundleIDs.end())));
    m_stateMonitor.updateInterestedBundleIDs(std::move(bundleIDs));
}

std::set<std::string> SVXDaemon::listenerCachedServices() {
    std::lock_guard lock(m_listenerLock);
    return m_listenerCachedServices;
}

std::set<std::int64_t> SVXDaemon::listenerCachedCommands() {
    std::lock_guard lock(m_listenerLock);
    return m_listenerCachedCommands;
}

void SVXDaemon::releaseListeners() {
    std::lock_guard lock(m_listenerLock);
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const auto& [object, observers] : m_listenerObservers) {
        center.removeObserver(observers.localObjectDied);
        center.removeObserver(observers.remoteObjectDied);
    }
    m_listenerObservers.clear();
    for (const auto& row : m_listeners) {
        if (row.localObject) {
            row.localObject->portDidBecomeInvalid();
        }
    }
}

}  // namespace svx
