// How a peer follows the proximity link of its Bluetooth UUID (connect, failure, disconnect,
// discovery, the lurvane choice among peers sharing the UUID), and the two link preferences
// clients set for the default paired device.
#include <mutex>
#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
// Turns the proximity link's reports into commands for the peer's connections and manages a Wi-Fi
// preference that lapses when idle. Reports arrive through closures that find the peer by a weak
// reference, pass a UUID check and end in enabling, disabling or the idle timer. A non-default
// peer whose UUID nobody has locked goes through the delivery controller first, whose blocks come
// back to the same handlers. Peer state here belongs to the main queue, and connections are
// reached by posting to their own queues. The Wi-Fi preference lives as long as delayed checks,
// matched by generation, keep seeing counters move.
constexpr const char* kLogCategory = "UTunPeer";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// A function-local static is built on first use, so static initialisers elsewhere can already call
// the two accessors below that take this lock.
std::mutex& sharedCollaboratorsLock() {
    static std::mutex lock;
    return lock;
}

// Returns a bare reference: the caller must hold sharedCollaboratorsLock() for as long as it uses
// it.
SVXUTunPeer::Collaborators& sharedCollaboratorsStorage() {
    static SVXUTunPeer::Collaborators collaborators;
    return collaborators;
}

// Takes a vector or a set; a set comes out sorted and without duplicates.
platform::Value stringsValue(const auto& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

platform::Value optionalValue(const std::optional<std::string>& value) {
    return value ? platform::Value(*value) : platform::Value();
}
}  // namespace

// The returned copy is made before the guard is destroyed, so a concurrent replacement cannot
// change it halfway.
SVXUTunPeer::Collaborators SVXUTunPeer::sharedCollaborators() {
    std::lock_guard lock(sharedCollaboratorsLock());
    return sharedCollaboratorsStorage();
}

void SVXUTunPeer::setSharedCollaborators(Collaborators collaborators) {
    std::lock_guard lock(sharedCollaboratorsLock());
    sharedCollaboratorsStorage() = std::move(collaborators);
}

// The closures may outlive the peer, so they hold its ConnectionEvents weakly and ask livingPeer
// at each call. That yields a raw pointer, which does not keep the peer alive while the call runs.
SVXUTunPeer::ProximityLinkEvents SVXUTunPeer::proximityLinkEvents() const {
    const std::weak_ptr<ConnectionEvents> weak = m_connectionEvents;
    return ProximityLinkEvents{
        .didConnect =
            [weak](const std::string& hzquuid, bool isAlwaysConnected) {
                if (SVXUTunPeer* peer = livingPeer(weak))
                    peer->managerHzquuidDidConnect(hzquuid, isAlwaysConnected);
            },
        .didFailToConnect =
            [weak](const std::string& hzquuid) {
                if (SVXUTunPeer* peer = livingPeer(weak))
                    peer->managerHzquuidDidFailToConnect(hzquuid);
            },
        .didDisconnect =
            [weak](const std::string& hzquuid) {
                if (SVXUTunPeer* peer = livingPeer(weak))
                    peer->managerHzquuidDidDisconnect(hzquuid);
            },
        .didDiscover =
            [weak](const std::string& hzquuid) {
                SVXUTunPeer* peer = livingPeer(weak);
                // A peer that is gone claims nothing and answers false.
                return peer && peer->managerHzquuidDidDiscover(hzquuid);
            },
    };
}

// Picks one of three ways by who holds the UUID. For a peer "B": locked to "A", the report is
// ignored; locked to "B", the connections are enabled at once; locked to nobody, the delivery
// controller is asked. The default paired device skips the lock and is always enabled for its own
// UUID.
void SVXUTunPeer::managerHzquuidDidConnect(const std::string& hzquuid, bool isAlwaysConnected) {
    queues().assertRunningOnMain();
    SVX_LOG_DEFAULT(kLogCategory, "manager:hzquuidDidConnect:%@ isAlwaysConnected:%@", hzquuid,
                    yesNo(isAlwaysConnected));
    const std::string ownID = uniqueID();
    // Decided from the current ID, not from m_isDefaultPairedDevice, which is fixed at creation
    // and does not follow setUniqueID.
    const bool isDefaultPairedDevice = ownID == kSVXDefaultPairedDeviceID;
    std::optional<std::string> locked;
    if (!isDefaultPairedDevice && m_collaborators.lockedLurvanePeerID) {
        locked = m_collaborators.lockedLurvanePeerID(hzquuid);
        if (locked && *locked != ownID) {
            SVX_LOG_DEFAULT(kLogCategory, "Peer %@ is already locked for btUUID %@, ignore peer %@.", *locked,
                            hzquuid, ownID);
            return;
        }
    }
    const std::string own = this->hzquuid();
    // The test for empty is needed because a peer without a UUID holds an empty string too, and
    // the two would compare equal.
    if (hzquuid.empty() || hzquuid != own) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "IGNORING %@ LinkManager did connect hzquuid %@ - enabling connections (%@)",
                        description(), hzquuid, own);
        return;
    }
    // A lock that is set here is this peer's own, since another peer's has returned above.
    if (isDefaultPairedDevice || locked) {
        SVX_LOG_DEFAULT(kLogCategory, "Enable peer %@ now. (isDefaultPairedDevice %@   lockedPeer %@)", ownID,
                        yesNo(isDefaultPairedDevice), optionalValue(locked));
        handleHzqUUIDDidConnect(hzquuid, isDefaultPairedDevice, isAlwaysConnected);
        return;
    }
    // No peer holds the UUID yet: the delivery controller decides which candidate tries it.
    if (!m_collaborators.addLurvanePeer)
        return;
    // Both blocks enter the handlers directly, past the main-queue assertion and the lock check
    // above, so they must be run on the main queue. They carry the UUID of this report, not the
    // one the peer has when they run.
    m_collaborators.addLurvanePeer(
        ownID, hzquuid, whileAlive([hzquuid, isAlwaysConnected](SVXUTunPeer& peer) {
            peer.handleHzqUUIDDidConnect(hzquuid, false, isAlwaysConnected);
        }),
        whileAlive([hzquuid](SVXUTunPeer& peer) { peer.handleHzqUUIDFailToConnect(hzquuid); }));
}

// Does not compare the UUID itself; the check was made in managerHzquuidDidConnect before this
// call or before the block was handed out.
void SVXUTunPeer::handleHzqUUIDDidConnect(const std::string& hzquuid, bool isDefaultPairedDevice,
                                          bool isAlwaysConnected) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ LinkManager did connect hzquuid %@ - enabling connections",
                    description(), hzquuid);
    if (isAlwaysConnected)
        postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                          [](SVXUTunConnection& connection) { connection.setIsAlwaysConnected(true); });
    // The lock is asked again because it may have been taken since the report arrived. Without the
    // hook the UUID counts as unlocked, and the connect is counted.
    if (!isDefaultPairedDevice &&
        !(m_collaborators.lockedLurvanePeerID && m_collaborators.lockedLurvanePeerID(hzquuid))) {
        // Keeps the result of this very increment for the log, as another thread may reset the
        // counter in between.
        const std::int32_t count = ++m_lurvaneConnectCount;
        SVX_LOG_DEFAULT(kLogCategory, "lurvaneConnectCount for peer %@ is changed to %d.", uniqueID(), count);
    }
    // A non-default peer's other connections come up with the first message of their priority.
    if (isDefaultPairedDevice)
        postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                          [](SVXUTunConnection& connection) { connection.setEnabled(true); });
    else
        postToConnections({&m_urgentConnection},
                          [](SVXUTunConnection& connection) { connection.setEnabled(true); });
    m_isPeerAlwaysConnected = isAlwaysConnected;
    // The old timer is dropped first so that the new link gets its full 10 s: one started 8 s ago
    // would otherwise fire 2 s from now.
    if (!isAlwaysConnected) {
        clearDisableTimer();
        startDisableTimerIfNecessary();
    }
}

void SVXUTunPeer::managerHzquuidDidFailToConnect(const std::string& hzquuid) {
    queues().assertRunningOnMain();
    handleHzqUUIDFailToConnect(hzquuid);
}

// The UUID check sits here so that it also covers the delivery controller's failure block. If
// setBtUUID has changed the UUID since that block was made, the late failure is dropped.
void SVXUTunPeer::handleHzqUUIDFailToConnect(const std::string& hzquuid) {
    if (hzquuid.empty() || hzquuid != this->hzquuid())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "hzquuidDidFailToConnect for peer %@, disabling peer connections!",
                    hzquuid);
    // The connections go down right now, so there is nothing left for the timer to do.
    clearDisableTimer();
    // What is queued stays queued.
    postToConnections({&m_syncConnection, &m_defaultConnection, &m_urgentConnection},
                      [](SVXUTunConnection& connection) { connection.setEnabled(false); });
}

void SVXUTunPeer::managerHzquuidDidDisconnect(const std::string& hzquuid) {
    queues().assertRunningOnMain();
    if (hzquuid.empty() || hzquuid != this->hzquuid())
        return;
    // The connections stay up until they are all empty, also for an always-connected peer.
    SVX_LOG_DEFAULT(kLogCategory, "%@ LinkManager did disconnect hzquuid %@ - kicking our disable timer",
                    description(), hzquuid);
    // A countdown already under way is not cleared first, as it is on a connect.
    startDisableTimerIfNecessary();
}

bool SVXUTunPeer::managerHzquuidDidDiscover(const std::string& hzquuid) {
    queues().assertRunningOnMain();
    if (hzquuid.empty() || hzquuid != this->hzquuid())
        return false;
    // exchange returns the old value, so only the step from not nearby to nearby is told: two
    // discoveries in a row give one notification, and both answer true. The flag is set before the
    // delegate runs, so it already reads the new state.
    if (!m_isNearby.exchange(true))
        if (auto current = delegate())
            current->peerNearbyStateChanged(*this, false);
    return true;
}

void SVXUTunPeer::setPreferInfraWiFi(bool prefer, const std::vector<std::string>& services) {
    queues().assertRunningOnMain();
    if (!m_isDefaultPairedDevice || services.empty())
        return;
    // The request is dropped, not kept for later; the client has to ask again after set-up.
    if (localSetupInProgress()) {
        SVX_LOG_DEFAULT(kLogCategory, "Local Setup is not complete yet - ignore preferInfraWiFi for %@",
                        stringsValue(services));
        return;
    }
    // Copied before the change so that the end of the method can tell whether the set really
    // changed.
    const std::set<std::string> before = m_servicesPreferringInfraWiFi.value_or(std::set<std::string>{});
    if (prefer) {
        if (!m_servicesPreferringInfraWiFi)
            m_servicesPreferringInfraWiFi.emplace();
        m_servicesPreferringInfraWiFi->insert(services.begin(), services.end());
        if (m_collaborators.setPreferInfraWiFi)
            m_collaborators.setPreferInfraWiFi(true);
        // A newer generation voids the check of the previous request.
        scheduleInfraWiFiCheck(++m_dispatchCounterInfraWiFi);
    } else {
        // An emptied set is reset, so that a set that exists has at least one service. With A and
        // B held, withdrawing A leaves the preference and its pending check in place; withdrawing
        // B then ends both.
        if (m_servicesPreferringInfraWiFi) {
            for (const std::string& service : services)
                m_servicesPreferringInfraWiFi->erase(service);
            if (m_servicesPreferringInfraWiFi->empty())
                m_servicesPreferringInfraWiFi.reset();
        }
        if (!m_servicesPreferringInfraWiFi) {
            if (m_collaborators.setPreferInfraWiFi)
                m_collaborators.setPreferInfraWiFi(false);
            // Voids the check still pending, which cannot be cancelled once posted.
            ++m_dispatchCounterInfraWiFi;
        }
    }
    // Asking again for a service already held logs nothing, while a withdrawal that leaves none is
    // logged even if none was held before.
    if (!m_servicesPreferringInfraWiFi || *m_servicesPreferringInfraWiFi != before)
        volkastServices(services, prefer);
}

// The block carries its generation and compares it when it runs. With requests at 0 s and 20 s,
// the check at 30 s finds itself outdated and the one at 50 s decides.
void SVXUTunPeer::scheduleInfraWiFiCheck(std::uint32_t generation) {
    platform::Queue::main().asyncAfter(
        kInfraWiFiIdleCheckInterval,
        whileAlive([generation](SVXUTunPeer& peer) { peer.checkServicesPreferringInfraWiFi(generation); }));
}

void SVXUTunPeer::checkServicesPreferringInfraWiFi(std::uint32_t generation) {
    if (generation != m_dispatchCounterInfraWiFi)
        return;
    // Stays 0 when the hook, the statistics or the entry is absent.
    std::uint64_t infraWiFiPackets = 0;
    if (m_collaborators.copyLinkStatsDict)
        if (const auto stats = m_collaborators.copyLinkStatsDict())
            if (const auto infra = stats->find("InfraWiFi"); infra != stats->end())
                if (const platform::Value::Dict* counters = infra->second.asDict())
                    infraWiFiPackets = SVXLocalDeliveryStatistics::count(*counters, "packetsReceived");
    const std::set<std::string> services = m_servicesPreferringInfraWiFi.value_or(std::set<std::string>{});
    std::uint64_t delivered = 0;
    if (!services.empty()) {
        // Each call waits for its priority queue, so the three snapshots are taken once for all
        // services, and not at all when there are none.
        const platform::Value::Dict perPriority[] = {syncPriorityMessageStatistics(),
                                                     defaultPriorityMessageStatistics(),
                                                     urgentPriorityMessageStatistics()};
        for (const std::string& service : services) {
            // Summed over the priorities: 3 sync, 5 default and 0 urgent messages make 8.
            std::uint64_t count = 0;
            for (const auto& statistics : perPriority)
                if (const auto found = statistics.find(service); found != statistics.end())
                    if (const platform::Value::Dict* counters = found->second.asDict())
                        count += SVXLocalDeliveryStatistics::count(
                            *counters, kSVXLocalDeliveryQueueStatDeliveredMessageCount);
            SVX_LOG_DEFAULT(kLogCategory,
                            "_checkServicesPreferringInfraWiFi %u: Service %@ has %llu delivered messages",
                            generation, service, static_cast<unsigned long long>(count));
            delivered += count;
        }
    }
    const std::uint64_t socketPackets =
        m_collaborators.totalPacketsReceivedForDevice
            ? m_collaborators.totalPacketsReceivedForDevice(kSVXDefaultPairedDeviceID, services)
            : 0;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "_checkServicesPreferringInfraWiFi %u: InfraWiFi received %llu -> %llu packets. Client sockets "
        "received %llu -> %llu packets. Total delivered %llu -> %llu",
        generation, static_cast<unsigned long long>(m_totalPacketsReceivedInfraWiFi),
        static_cast<unsigned long long>(infraWiFiPackets),
        static_cast<unsigned long long>(m_totalPacketsReceivedClientSockets),
        static_cast<unsigned long long>(socketPackets),
        static_cast<unsigned long long>(m_totalDeliveredMessagesInfraWiFi),
        static_cast<unsigned long long>(delivered));
    // Any difference counts as traffic, also a counter that fell after a reset. The totals are not
    // cleared by a new request: on a new peer, a first check that sees 40 packets against 0
    // renews, and only a second one that sees 40 again removes the preference, 60 s after the
    // request.
    if (infraWiFiPackets != m_totalPacketsReceivedInfraWiFi ||
        socketPackets != m_totalPacketsReceivedClientSockets ||
        delivered != m_totalDeliveredMessagesInfraWiFi) {
        m_totalPacketsReceivedInfraWiFi = infraWiFiPackets;
        m_totalPacketsReceivedClientSockets = socketPackets;
        m_totalDeliveredMessagesInfraWiFi = delivered;
        // Keeps the same generation, so a newer request still voids this chain of checks.
        scheduleInfraWiFiCheck(generation);
        return;
    }
    SVX_LOG_DEFAULT(
        kLogCategory,
        "_checkServicesPreferringInfraWiFi %u: No message delivered and no client socket packet received "
        "for services preferring InfraWiFi - disabling it now",
        generation);
    // Reset before logging, because volkastServices reads the member and should record the list as
    // empty. No further check is posted, so the chain ends here.
    if (m_servicesPreferringInfraWiFi) {
        m_servicesPreferringInfraWiFi.reset();
        volkastServices({}, false);
    }
    if (m_collaborators.setPreferInfraWiFi)
        m_collaborators.setPreferInfraWiFi(false);
}

// An empty list marks the idle removal, which works because setPreferInfraWiFi turns empty
// requests away. The set is recorded as it is after the change, the flag as it was requested:
// withdrawing A from A and B logs B as preferring, state false and A under "Services".
void SVXUTunPeer::volkastServices(const std::vector<std::string>& services, bool prefersInfraWifi) {
    platform::Value::Dict record{
        {"SVXServicePrefersInfraWifi",
         stringsValue(m_servicesPreferringInfraWiFi.value_or(std::set<std::string>{}))},
        {"Reason", platform::Value(services.empty() ? "Idle Remove" : "Client Request")},
        {"InfraWiFiState", platform::Value(prefersInfraWifi)},
    };
    if (!services.empty())
        record["Services"] = stringsValue(services);
    if (m_collaborators.logPowerEvent)
        m_collaborators.logPowerEvent(kInfraWiFiRequestPowerEvent, platform::Value(std::move(record)));
}

// Without a service name there is nobody to attribute the preferences to, and the call does
// nothing. During local set-up they are dropped and not replayed afterwards.
void SVXUTunPeer::setLinkPreferences(const platform::Value::Dict& preferences,
                                     const std::optional<std::string>& serviceName) {
    queues().assertRunningOnMain();
    if (!m_isDefaultPairedDevice || !serviceName)
        return;
    if (localSetupInProgress()) {
        SVX_LOG_DEFAULT(kLogCategory, "Local Setup is not complete yet - ignore setLinkPreferences for %@",
                        *serviceName);
        return;
    }
    // Their meaning is the link manager's; the peer keeps no copy.
    if (m_collaborators.setLinkPreferences)
        m_collaborators.setLinkPreferences(preferences, *serviceName);
}

}  // namespace svx
