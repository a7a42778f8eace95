// A local-link peer: one paired device as the local delivery controller reaches it, with one
// connection per priority (urgent 300, default 200, sync 100). It routes each message to the
// connection of its priority, fans the controller's commands out to the three connections on
// their own queues, turns their events into its delegate's, and takes its connections down 10 s
// after they all became empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_peer_delegate.h"
#include "daemon/locallink/peers/utun_peer_service_map.h"
#include "platform/aggregate_fields.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class Timer;
}  // namespace platform

class SVXDaemonPriorityQueueController;

class SVXUTunPeer {
  public:
    // The byte budgets of the three connections.
    static constexpr std::uint32_t kUrgentMaxQueueSize = 2 * 1024 * 1024;
    static constexpr std::uint32_t kDefaultMaxQueueSize = 5 * 1024 * 1024;
    static constexpr std::uint32_t kSyncMaxQueueSize = 5 * 1024 * 1024;
    // How long all connections stay up once they are all empty.
    static constexpr double kDisableTimerInterval = 10.0;
    // What a message that needs Bluetooth ends with while the device is not nearby.
    static constexpr std::int64_t kBluetoothRequiredResponseCode = 15;

    // The connections are made disabled. An empty `hzquuid` means none (the default paired
    // device's peer). The priority queues are the daemon's shared ones when none are given.
    SVXUTunPeer(std::string identifier, std::string uniqueID, std::string hzquuid,
                SVXDaemonPriorityQueueController* priorityQueues = nullptr);
    ~SVXUTunPeer();
    SVXUTunPeer(const SVXUTunPeer&) = delete;
    SVXUTunPeer& operator=(const SVXUTunPeer&) = delete;

    const std::string& identifier() const { return m_identifier; }
    std::string uniqueID() const;
    // Stores the ID only: the default-device flag and the connections keep what they got at creation.
    void setUniqueID(std::string uniqueID);
    bool isDefaultPairedDevice() const { return m_isDefaultPairedDevice; }
    // The Bluetooth UUID; empty for none.
    std::string hzquuid() const;
    // Main queue. Taken only from one UUID to a different one, and passed on to the connections;
    // an update from or to none, or to the same value, is logged and ignored.
    void setBtUUID(std::string hzquuid);

    // Held weakly.
    void setDelegate(std::weak_ptr<SVXUTunPeerDelegate> delegate);
    std::shared_ptr<SVXUTunPeerDelegate> delegate() const;

    // Read on the priority queues and set on the main queue: a send that races a change sees
    // either value.
    bool isNearby() const { return m_isNearby.load(); }
    void setIsNearby(bool nearby) { m_isNearby.store(nearby); }
    bool localSetupInProgress() const { return m_localSetupInProgress.load(); }
    void setLocalSetupInProgress(bool inProgress);
    bool waitsForDefaultPairedDevice() const { return m_waitForDefaultPairedDevice.load(); }
    bool isPeerAwake() const;
    // Main queue: passed to the connections when it changes.
    void setIsPeerAwake(bool awake);

    // On the queue of the priority. Enables the connection of the priority (unless the default
    // paired device waits for enableConnection); a message that needs Bluetooth while the device
    // is not nearby is completed with 15 on the main queue and not queued.
    void sendMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message, std::int32_t priority);
    // On the queue of the priority: the space rule of its connection.
    bool hasSpaceForMessagesWithPriority(std::int32_t priority, std::uint32_t dataProtectionClass) const;
    // Main queue: all three connections connected. Waits for each priority queue in turn
    // (urgent, default, sync) and stops at the first that is not.
    bool isConnected() const;

    // Main queue. Enables the three connections (the default paired device stops waiting).
    void enableConnection();
    // Main queue. Disables the three connections and completes what they hold with the reason
    // (14 for 0); the default paired device waits for enableConnection again.
    void disableConnectionForReason(std::int64_t reason);
    // Main queue. Each posts one call per connection, on its queue.
    void setEnableOTR(bool enable);
    // Only queued messages of the topic are cancelled; nothing for an empty ID.
    void cancelMessageID(const std::string& messageID, const std::string& topic);
    void clearStats();
    // Forces an OTR negotiation for the topic on the one connection of the priority (100, 200 or
    // 300; any other does nothing and the completion is never called). Any thread.
    void forceOTRNegotiationForTopic(const std::string& topic, std::int32_t priority,
                                     SVXOTRSessionInfo::TestBlock completion);
    void unpairStart();
    void dropDisallowedMessages();
    void trafficClassesChanged();
    // Any thread (posted in the order urgent, sync, default).
    void admissionPolicyChangedForTopic(const std::optional<std::string>& topic, bool allowed);

    // The statistics of the connections' queues by priority, and of what is in flight summed over
    // the three (message count and bytes only). Main queue: each waits for its priority queue.
    platform::Value::Dict syncPriorityMessageStatistics() const { return queueStatisticsForPriority(100); }
    platform::Value::Dict defaultPriorityMessageStatistics() const { return queueStatisticsForPriority(200); }
    platform::Value::Dict urgentPriorityMessageStatistics() const { return queueStatisticsForPriority(300); }
    platform::Value::Dict sendingMessageStatistics() const;

    // The connection of the priority; none for a priority other than 100, 200 and 300. Any thread.
    std::shared_ptr<SVXUTunConnection> copyConnectionForPriority(std::int64_t priority) const;
    // The stream IDs the three connections share.
    const std::shared_ptr<SVXUTunPeerServiceMap>& incomingServiceMap() const { return m_incomingServiceMap; }
    const std::shared_ptr<SVXUTunPeerServiceMap>& outgoingServiceMap() const { return m_outgoingServiceMap; }

    // Whether the disable timer is scheduled. Main queue.
    bool hasDisableTimer() const { return m_disableTimer != nullptr; }

    // "<SVXUTunPeer UTunDelivery device <id> hzquuid <uuid>>".
    std::string description() const;

    // --- link events, link preferences and power logging ---
    // The proximity link manager's four reports about a Bluetooth UUID, as the daemon hands them
    // to one peer.
    struct ProximityLinkEvents {
        std::function<void(const std::string& hzquuid, bool isAlwaysConnected)> didConnect;
        std::function<void(const std::string& hzquuid)> didFailToConnect;
        std::function<void(const std::string& hzquuid)> didDisconnect;
        std::function<bool(const std::string& hzquuid)> didDiscover;
    };
    // What a peer reaches above its library: the proximity link manager, the lurvane choice of the
    // delivery controller, the local-link controller and the power log. An empty hook does nothing
    // (answers none, 0 or NO).
    struct Collaborators {
        // Registers the events as a connectivity delegate; the handle removes them again.
        std::function<std::shared_ptr<void>(ProximityLinkEvents events)> addProximityConnectivityDelegate;
        std::function<void(const std::shared_ptr<void>& handle)> removeProximityConnectivityDelegate;
        std::function<std::optional<std::string>(const std::string& hzquuid)> lockedLurvanePeerID;
        std::function<void(const std::string& peerID, const std::string& hzquuid,
                           std::function<void()> connectBlock, std::function<void()> failureBlock)>
            addLurvanePeer;
        std::function<void(bool prefer)> setPreferInfraWiFi;
        std::function<void(const platform::Value::Dict& preferences, const std::string& serviceName)>
            setLinkPreferences;
        std::function<std::optional<platform::Value::Dict>()> copyLinkStatsDict;
        std::function<std::uint64_t(const std::string& deviceID, const std::set<std::string>& services)>
            totalPacketsReceivedForDevice;
        // Per service, the packet and byte counts of the device's client sockets.
        std::function<std::optional<platform::Value::Dict>(const std::string& deviceID)>
            perServiceDataSentForDevice;
        std::function<std::optional<platform::Value::Dict>(const std::string& deviceID)>
            perServiceDataReceivedForDevice;
        std::function<bool(std::string_view event)> shouldLogPowerEvent;
        std::function<void(std::string_view event, const platform::Value& payload)> logPowerEvent;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, addProximityConnectivityDelegate),
        SVX_NAMED_FIELD(Collaborators, removeProximityConnectivityDelegate),
        SVX_NAMED_FIELD(Collaborators, lockedLurvanePeerID),
        SVX_NAMED_FIELD(Collaborators, addLurvanePeer),
        SVX_NAMED_FIELD(Collaborators, setPreferInfraWiFi),
        SVX_NAMED_FIELD(Collaborators, setLinkPreferences),
        SVX_NAMED_FIELD(Collaborators, copyLinkStatsDict),
        SVX_NAMED_FIELD(Collaborators, totalPacketsReceivedForDevice),
        SVX_NAMED_FIELD(Collaborators, perServiceDataSentForDevice),
        SVX_NAMED_FIELD(Collaborators, perServiceDataReceivedForDevice),
        SVX_NAMED_FIELD(Collaborators, shouldLogPowerEvent),
        SVX_NAMED_FIELD(Collaborators, logPowerEvent),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's (none set: every hook empty); the peers made after a change take the new set.
    static Collaborators sharedCollaborators();
    static void setSharedCollaborators(Collaborators collaborators);
    // A peer with its own collaborators (a test's).
    SVXUTunPeer(std::string identifier, std::string uniqueID, std::string hzquuid,
                SVXDaemonPriorityQueueController* priorityQueues, Collaborators collaborators);

    // The proximity link manager's reports, on the main queue; the peer acts only on its own UUID
    // (an empty one is none). A discovery the peer claims answers true.
    void managerHzquuidDidConnect(const std::string& hzquuid, bool isAlwaysConnected);
    void managerHzquuidDidFailToConnect(const std::string& hzquuid);
    void managerHzquuidDidDisconnect(const std::string& hzquuid);
    bool managerHzquuidDidDiscover(const std::string& hzquuid);
    // How often the UUID connected while no lurvane peer was locked to it. Any thread (the
    // delivery controller reads and resets it under its lurvane lock).
    std::int32_t lurvaneConnectCount() const { return m_lurvaneConnectCount.load(); }
    void setLurvaneConnectCount(std::int32_t count) { m_lurvaneConnectCount.store(count); }
    // Main queue. The last connect that reached the peer came with the always-connected flag.
    bool isPeerAlwaysConnected() const { return m_isPeerAlwaysConnected; }
    // Main queue; the default paired device only, and not during local set-up. Services that ask
    // to prefer infrastructure Wi-Fi keep the preference while traffic flows; 30 s without any
    // removes it. Link preferences are handed to the local-link controller unchanged.
    void setPreferInfraWiFi(bool prefer, const std::vector<std::string>& services);
    void setLinkPreferences(const platform::Value::Dict& preferences,
                            const std::optional<std::string>& serviceName);
    // Whether the 60 s power-log timers run (the default paired device, when the log wants them).
    bool logsTransportStatsToPowerLog() const { return m_volkastTimerUrgent != nullptr; }
    static constexpr const char* kLocalNetworkStatsPowerEvent = "SVX Local Network Stats";
    static constexpr const char* kInfraWiFiRequestPowerEvent = "SVX Local InfraWiFi Request";
    static constexpr double kInfraWiFiIdleCheckInterval = 30.0;
    static constexpr double kPowerLogInterval = 60.0;
    // --- end link events, link preferences and power logging ---

  private:
    class ConnectionEvents;
    friend class ConnectionEvents;

    SVXDaemonPriorityQueueController& queues() const;
    platform::Value::Dict queueStatisticsForPriority(std::int32_t priority) const;
    // Posts the call to each connection on its own queue, in the order given.
    void postToConnections(std::initializer_list<const std::shared_ptr<SVXUTunConnection>*> order,
                           std::function<void(SVXUTunConnection&)> call) const;
    // Asks each connection on its queue (urgent, default, sync), stopping at the first NO.
    bool allConnections(bool (SVXUTunConnection::*question)() const) const;
    // The connection events, on the main queue.
    void connectivityChanged();
    void connectionHasSpace(SVXUTunConnection& connection, std::uint32_t dataProtectionClass);
    void connectionIsEmpty();
    void startDisableTimerIfNecessary();
    void clearDisableTimer();
    void disableTimerFired();

    SVXDaemonPriorityQueueController* const m_priorityQueues;
    const std::string m_identifier;
    mutable std::mutex m_mutex;
    std::string m_uniqueID;  // guarded by m_mutex
    std::string m_hzquuid;   // guarded by m_mutex
    const bool m_isDefaultPairedDevice;
    std::shared_ptr<SVXUTunPeerServiceMap> m_incomingServiceMap;
    std::shared_ptr<SVXUTunPeerServiceMap> m_outgoingServiceMap;
    const std::shared_ptr<SVXUTunConnection> m_urgentConnection;
    const std::shared_ptr<SVXUTunConnection> m_defaultConnection;
    const std::shared_ptr<SVXUTunConnection> m_syncConnection;
    // The local-link controller's statistics reset, taken with the connections' collaborators.
    const std::function<void()> m_clearLocalLinkStats;
    std::weak_ptr<SVXUTunPeerDelegate> m_delegate;  // guarded by m_mutex
    std::atomic<bool> m_isNearby{false};
    std::atomic<bool> m_localSetupInProgress{false};
    std::atomic<bool> m_waitForDefaultPairedDevice;
    std::atomic<bool> m_isPeerAwake{true};
    // The main queue's: the aggregate last told to the delegate, the proximity link's report, the
    // idle timer.
    bool m_isConnected = false;
    bool m_isPeerAlwaysConnected = false;
    std::shared_ptr<platform::Timer> m_disableTimer;
    // What the connections tell; it forwards to this peer while the peer lives.
    std::shared_ptr<ConnectionEvents> m_connectionEvents;
    // --- link events, link preferences and power logging ---
    void handleHzqUUIDDidConnect(const std::string& hzquuid, bool isDefaultPairedDevice,
                                 bool isAlwaysConnected);
    void handleHzqUUIDFailToConnect(const std::string& hzquuid);
    void checkServicesPreferringInfraWiFi(std::uint32_t generation);
    // The idle check of that generation, 30 s from now.
    void scheduleInfraWiFiCheck(std::uint32_t generation);
    void volkastServices(const std::vector<std::string>& services, bool prefersInfraWifi);
    // A block that runs the work on this peer while it lives and does nothing once it is gone.
    std::function<void()> whileAlive(std::function<void(SVXUTunPeer&)> work) const;
    static SVXUTunPeer* livingPeer(const std::weak_ptr<ConnectionEvents>& weak);
    // The events the proximity link manager reaches this peer by, while it lives.
    ProximityLinkEvents proximityLinkEvents() const;
    void volkastTransportStats();
    void volkastDictionaryForPriority(std::int32_t priority);
    void volkastDictionaryForSockets();
    const Collaborators m_collaborators;
    std::shared_ptr<void> m_proximityRegistration;  // main queue
    std::atomic<std::int32_t> m_lurvaneConnectCount{0};
    // The main queue's: the services preferring infrastructure Wi-Fi (none when empty), the idle
    // check's generation and the totals it last saw.
    std::optional<std::set<std::string>> m_servicesPreferringInfraWiFi;
    std::uint32_t m_dispatchCounterInfraWiFi = 0;
    std::uint64_t m_totalDeliveredMessagesInfraWiFi = 0;
    std::uint64_t m_totalPacketsReceivedInfraWiFi = 0;
    std::uint64_t m_totalPacketsReceivedClientSockets = 0;
    // Repeating, released with the peer.
    std::shared_ptr<platform::Timer> m_volkastTimerUrgent;
    std::shared_ptr<platform::Timer> m_volkastTimerDefault;
    std::shared_ptr<platform::Timer> m_volkastTimerSync;
    std::shared_ptr<platform::Timer> m_volkastTimerSockets;
    // --- end link events, link preferences and power logging ---
};

static_assert(std::tuple_size_v<decltype(SVXUTunPeer::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXUTunPeer::Collaborators>);

}  // namespace svx
