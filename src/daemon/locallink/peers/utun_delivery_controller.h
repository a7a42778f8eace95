// The local delivery controller: sends to and receives from the paired devices over the local link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
// --- devices ---
#include <vector>
// --- end devices ---

#include "daemon/locallink/peers/utun_delivery_controller_delegate.h"
#include "daemon/locallink/peers/utun_peer_delegate.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx {
namespace platform {
class SystemMonitor;
class SystemMonitorListener;
class Timer;
}  // namespace platform

class SVXDaemonPriorityQueueController;
class SVXUTunPeer;
class SVXLocalDeliveryMessage;
class SVXPairingManager;
class SVXPairingManagerDelegate;

// What a local send hands to the local link: the message and how it is to travel, for every
// device of `uriToDeviceID` (destination -> {"device-id", "bt-id"}).
struct SVXUTunSendDataRequest {
    // (destination, device ID): the local link gave up on the device; the push service may take it.
    using FallbackBlock = std::function<void(const std::string& destination, const std::string& deviceID)>;
    // (result code, device ID): once per device, 0 for delivered; once without a device ID when no
    // device could be reached at all.
    using CompletionBlock =
        std::function<void(std::int64_t resultCode, const std::optional<std::string>& deviceID)>;

    std::optional<platform::Value::Data> data;
    std::string service;
    std::optional<platform::Value::Dict> protobuf;
    std::optional<std::string> resourcePath;
    std::optional<platform::Value::Dict> resourceMetadata;
    std::int64_t priority = 200;
    std::uint32_t dataProtectionClass = 0;
    bool nonWaking = false;
    bool requireBluetooth = false;
    std::optional<std::string> queueOneIdentifier;
    std::optional<platform::Date> expirationDate;
    bool enforceRemoteTimeouts = false;
    bool expectsPeerResponse = false;
    bool wantsAppAck = false;
    bool compressPayload = false;
    bool compressed = false;
    std::optional<std::string> peerResponseIdentifier;
    std::optional<std::string> messageID;
    std::string topic;
    std::optional<std::string> qldTopic;
    std::optional<std::int64_t> command;
    std::string fromID;
    platform::Value::Dict uriToDeviceID;
    bool bypassVennic = false;
    std::optional<std::vector<std::string>> vennicIdentifiersOverride;
    FallbackBlock fallbackBlock;
    CompletionBlock completionBlock;
    // The service's compatibility version the other device must support (0: any).
    std::uint32_t minCompatibilityVersion = 0;
};

// How the stand-in local link settles a message for a device, until the peers carry messages.
enum class SVXUTunDeliveryOutcome { Delivered, Failed, Fallback };

// How many messages of one priority and class the local link holds unsettled before it has no
// room for another.
inline constexpr std::size_t kSVXUTunDefaultQueueLimit = 50;

// The result codes of a local send: 0 delivered, anything else failed.
inline constexpr std::int64_t kSVXUTunDeliveryResultDelivered = 0;
inline constexpr std::int64_t kSVXUTunDeliveryResultFailed = 1;

// The errors of the local delivery controller's own requests.
inline constexpr const char* kSVXUTunDeliveryErrorDomain = "SVXUTunDeliveryErrorDomain";
inline constexpr std::int64_t kSVXUTunDeliveryErrorNoDefaultPeer = 1;

class SVXUTunDeliveryController {
  public:
    // The priority queues the sends run on: the daemon's shared ones when none is given.
    // Holds the default paired device's peer from the start, and reads "DisableOTR" of
    // "com.orvale.svx" (OTR is on unless it says YES).
    explicit SVXUTunDeliveryController(SVXDaemonPriorityQueueController* priorityQueues = nullptr);
    ~SVXUTunDeliveryController();
    SVXUTunDeliveryController(const SVXUTunDeliveryController&) = delete;
    SVXUTunDeliveryController& operator=(const SVXUTunDeliveryController&) = delete;

    static SVXUTunDeliveryController& sharedInstance();

    // Held weakly: the delegate outlives nothing by being ours.
    void setDelegate(std::weak_ptr<SVXUTunDeliveryControllerDelegate> delegate);
    // Null when none is set or it is gone.
    std::shared_ptr<SVXUTunDeliveryControllerDelegate> delegate() const;

    // The incoming messages the delegate still holds, for the delivery statistics; none without a
    // delegate.
    std::optional<platform::Value::Dict> queuedIncomingMessageDictionary();

    // Main queue only. Passes the change on to every local-link peer of the moment (all topics when
    // none).
    void admissionPolicyChangedForTopic(std::optional<std::string> topic, bool allowed);

    // The topics whose messages from the paired device are accepted; messages on any other
    // topic are dropped. Empty until the daemon first sets them. The same set again changes
    // nothing; another replaces the whole map of stream IDs. Any thread.
    void setTopics(std::set<std::string> topics);
    std::set<std::string> topics() const;
    // The topic of a stream ID; none for one not in the map. Any thread.
    std::optional<std::string> topicForStreamID(std::uint16_t streamID) const;
    // The stream ID of a topic: the first two bytes of the MD5 digest of its UTF-8 bytes,
    // big-endian. Different topics may share one.
    static std::uint16_t hashForString(const std::string& string);

    // --- devices ---
    // Connectivity delegates are held weakly; adding one twice keeps one entry. Any thread.
    using ConnectivityDelegatePtr = std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>;
    void addConnectivityDelegate(const ConnectivityDelegatePtr& delegate);
    void removeConnectivityDelegate(const ConnectivityDelegatePtr& delegate);
    // A paired device's link connected or disconnected / came near or went away: tells every
    // living connectivity delegate, outside the lock. Main queue.
    void deviceConnectivityChanged(const std::string& uniqueID, bool isConnected);
    void deviceNearbyChanged(const std::string& uniqueID, bool isNearby);
    // --- end devices ---

    // --- default peer ---
    // What the link manager reports of the default paired device's link. Main queue only. The
    // default peer is named by the default paired device's placeholder ID. A link that comes up
    // before the local accounts are set up waits for localAccountSetupCompleted(); up enables the
    // default peer's connection, and a change runs the default peer's connectivity broadcast.
    void defaultPeerConnectivityChanged(bool connected);
    // A change of the default peer's nearby state is broadcast whatever the screen says.
    void defaultPeerNearbyChanged(bool nearby);
    void defaultPeerAwakeStateChanged(bool awake);
    // Enables the default peer's connections, or disables them and ends what they hold with 14.
    // Without a default peer only logs. Main queue.
    void enableConnectionForDefaultPairedDevice(bool enable);
    // Whether the default peer is connected (defaultPeerIsConnected()).
    bool isPresent() const;
    bool isDefaultPeerAwake() const;
    // --- end default peer ---

    // --- pairing ---
    // Whether the default paired device's peer is connected, and nearby, as the link last
    // reported them for the default paired device (SVXDeviceDefaultPairedDeviceUniqueID). Main
    // thread.
    bool defaultPeerIsConnected() const;
    bool defaultPeerIsNearby() const;
    // Becomes a delegate of the pairing manager and reads what it knows of the paired and pairing
    // devices: local set-up is in progress for the default peer while a device is still pairing or
    // none is paired, and an already paired device gets OTR at once. The shared controller does so
    // when it is made. Main queue.
    void registerWithPairingManager(SVXPairingManager& manager);
    // Whether local connections are OTR-protected; fixed at creation. Any thread.
    bool enableOTR() const { return m_enableOTR; }
    // OTR has been switched on for the default peer.
    bool isOTRInitialized() const;
    // --- end pairing ---

    // The peers of the paired devices by device unique ID, each with its Bluetooth UUID: the
    // device's peer learns the new UUID, or a peer is made for a device without one. An update
    // without a UUID, for no device or for the default paired device's placeholder ID is
    // ignored. Main queue.
    void setDeviceUniqueIDToHzqUUID(const std::map<std::string, std::string>& uniqueIDToHzqUUID);
    void deviceWithUniqueIDUpdatedUUID(const std::string& uniqueID, const std::optional<std::string>& uuid);
    // The Bluetooth UUID of the device's peer; none when the device has no peer.
    std::optional<std::string> hzqUUIDForDeviceUniqueID(const std::string& uniqueID) const;
    // The device unique ID of the peer locked to a Bluetooth UUID, or none.
    std::optional<std::string> lockedLurvanePeerID(const std::string& hzqUUID) const;
    // --- lurvane locks ---
    // Several peers may claim one Bluetooth UUID: they are tried one at a time, and the first whose
    // traffic decrypts is locked to it. Every operation takes the lurvane lock for its whole run
    // and may be called on any thread; the peers' callbacks run later on the main queue, never
    // under the lock.
    // Enters a candidate: the first of a UUID is tried at once (its connect block runs); a
    // candidate already listed keeps its first blocks. The default paired device is refused.
    void addLurvanePeer(const std::string& peerID, const std::string& btUUID,
                        std::function<void()> connectBlock, std::function<void()> failureBlock);
    // The first lock wins; locking clears the UUID's candidates and their connect counts.
    void lockLurvanePeer(const std::string& peerDeviceUniqueID, const std::string& btUUID);
    // Releases the lock of one Bluetooth UUID with its candidates, or everything.
    void unlockLurvanePeer(const std::string& btUUID);
    void unlockAllLurvanePeers();
    // The candidate being tried for a Bluetooth UUID, or none.
    std::optional<std::string> pendingLurvanePeerID(const std::string& btUUID) const;
    // The pending candidate's traffic did not decrypt: the least-tried other candidate (the first
    // of equals, and only one tried less often than the pending one) is tried instead. A locked
    // UUID keeps its peer.
    void tryNextLurvanePeer(const std::string& btUUID);
    // --- end lurvane locks ---

    // Any thread. On the message's priority queue, one local message per device of the map (each
    // device once, by the "device-id" values); the fallback and completion calls come on the main
    // queue. No device with a peer: the message fails once, without a device ID.
    void sendData(SVXUTunSendDataRequest request);
    // What the local link does with a message for the device (the default paired device's
    // placeholder ID names the default peer). Without a setting a device's message fails: the
    // link does not carry messages yet, and a send must never be reported delivered that was not.
    // A failure reports `failureCode` (never 0, which means delivered).
    void setOutcomeForDevice(const std::string& deviceID, SVXUTunDeliveryOutcome outcome,
                             std::int64_t failureCode = kSVXUTunDeliveryResultFailed);
    // Tests see every request as `sendData` receives it, on the caller's queue.
    using RequestObserver = std::function<void(const SVXUTunSendDataRequest&)>;
    void setRequestObserverForTesting(RequestObserver observer);

    // The push service delivered the message with that GUID (command 101): each local-link peer
    // cancels its queued outgoing copy. An empty GUID does nothing. Main queue (asserted).
    void cancelMessageID(const std::string& messageID, const std::string& topic);

    // The screen went dark: every peer but the default paired device's is no longer nearby, and
    // the connectivity delegates hear it. Main queue.
    void systemScreenDidPowerDown();
    // Sets the system monitor watching the screen and hears its power-down from then on; the
    // shared controller does so when it is made.
    void registerWithSystemMonitor(platform::SystemMonitor& monitor);

    // --- link preferences ---
    // The traffic classes the local link lets through now (none until they are set). Any thread.
    std::set<std::string> allowedTrafficClasses() const;
    void setAllowedTrafficClasses(std::set<std::string> classes);
    // The allowed traffic classes once they were set; none while the local link carries every
    // service. Any thread.
    std::optional<std::set<std::string>> trafficClassRestriction() const;
    // Main queue. What a client's service asks of the default paired device's link: kept for the
    // default peer, which applies it once local set-up is complete (the link has none of its own
    // yet, so nothing more happens).
    void defaultPeerSetPreferInfraWiFi(bool prefer, const std::vector<std::string>& services);
    void defaultPeerSetLinkPreferences(const platform::Value::Dict& preferences,
                                       const std::string& serviceName);
    // What was last asked per service identifier.
    std::optional<bool> preferInfraWiFiForService(const std::string& service) const;
    std::optional<platform::Value::Dict> linkPreferencesForService(const std::string& service) const;
    // (OTR token, error or none, set-up time in seconds).
    using OTRNegotiationCompletion =
        std::function<void(const std::optional<std::string>& token,
                           const std::optional<platform::Error>& error, double setupTime)>;
    // Forces an OTR negotiation with the default paired device for the topic and priority (100,
    // 200 or 300) on the default peer's connection of that priority; the completion runs once, on
    // the main queue, when the negotiation ends. Without a default peer, or for another priority,
    // it is never called.
    void findDefaultPeerToForceOTRNegotiation(const std::string& topic, std::int64_t priority,
                                              OTRNegotiationCompletion completion);
    // --- end link preferences ---

    // --- default peer ---
    // The default paired device's peer, by the default placeholder unique ID: made with its
    // Bluetooth UUID when there is none ("Already have a peer ignoring call to add" otherwise),
    // and removed with a reason. Any thread.
    void addUTunPeerWithDeviceUniqueID(const std::string& uniqueID, const std::string& btuuid);
    void removeUTunPeerWithDeviceUniqueID(const std::string& uniqueID,
                                          const std::optional<std::string>& btuuid, std::int64_t reason);
    // The default peer is not in local set-up any more.
    void prepareForQuickSwitch();
    // The Bluetooth UUID of the default peer; none without one.
    std::optional<std::string> defaultPeerHzqUUID() const;
    // --- end default peer ---
    // --- local set-up ---
    // What the pairing requests tell the default paired device's peer; each logs its name and does
    // nothing more without a default peer. Main queue. Set-up started: the peer's statistics start
    // over (it keeps none yet). Set-up completed: local set-up is no longer in progress. Unpairing
    // started: local set-up is in progress again, so that local sends wait. Dropping what no
    // allowed traffic class admits: the peer queues nothing yet, so there is nothing to drop.
    void localSetupStarted();
    void localSetupCompleted();
    void defaultPeerUnpairStart();
    void defaultPeerDropDisallowedMessages();
    // --- end local set-up ---
    // Room in the local queue of the priority for another message of the class: the messages
    // handed to sendData and not settled yet are fewer than the queue's limit. When a settled
    // message (or a higher limit) makes room again, the delegate hears it on the main queue. Any
    // thread.
    bool hasSpaceForMessagesWithPriority(std::int64_t priority, std::uint32_t dataProtectionClass) const;
    void setQueueLimitForPriority(std::int64_t priority, std::size_t limit);
    // Whether local set-up (pairing) is in progress for the default paired device's peer (no
    // without one). Any thread.
    bool localSetupInProgress() const;
    void setLocalSetupInProgress(bool inProgress);

    // The local accounts are set up; the flag stays set for the life of the process. A default
    // peer link report that waited for it runs now (on the main queue). Any thread.
    void localAccountSetupCompleted();
    bool isLocalAccountSetupCompleted() const;

    // Statistics of the default paired peer's queues by priority, and of what it has in flight:
    // none without a default paired peer. Main queue (each waits for the priority queues).
    std::optional<platform::Value::Dict> syncPriorityMessageStatistics() const;
    std::optional<platform::Value::Dict> defaultPriorityMessageStatistics() const;
    std::optional<platform::Value::Dict> urgentPriorityMessageStatistics() const;
    std::optional<platform::Value::Dict> sendingMessageStatistics() const;

    // --- incoming ---
    // The peer of a device unique ID: made on first ask for a device that has a Bluetooth UUID,
    // and for the default paired device's placeholder ID while the default peer is connected;
    // none otherwise. Any thread.
    std::shared_ptr<SVXUTunPeer> copyPeerWithID(const std::string& deviceID);
    // --- end incoming ---
    // The key under which that very peer object is stored; none for a peer not in the map.
    std::optional<std::string> deviceIDForPeer(const SVXUTunPeer* peer) const;

    // --- events ---
    // What the events reach outside the local link: the OTR controller's and the OTR key storage's
    // session clean-ups and the aggregate metrics. Empty hooks are done without; the shared
    // controller takes the process's (productionEventCollaborators). Set before the first event.
    struct EventCollaborators {
        std::function<void()> resetAllOTRSessions;
        std::function<void()> removeAllCachedOTRSessions;
        std::function<void()> removeOTRSessionKeysForAllTokens;
        std::function<void(const std::string& name, std::int64_t value)> submitAggregateMetric;
    };
    static EventCollaborators productionEventCollaborators();
    void setEventCollaborators(EventCollaborators collaborators);
    // The pairing manager's news (the controller registers for it, registerWithPairingManager).
    // Main queue. A new paired device drops the stored and cached OTR sessions and switches OTR
    // on for the default peer 60 s later ("OTREnableTimer"); a removal cancels that, switches OTR
    // off and drops the sessions; an update gives OTR again to a default peer that had it.
    void didAddPairedDevice(const platform::Value& device);
    void didRemovePairedDevice(const platform::Value& device);
    void didUpdatePairedDevice(const platform::Value& device);
    // Whether the 60 s OTR switch-on is pending. Main queue.
    bool hasOTREnableTimer() const;
    // The name of the connected-time metric.
    static constexpr const char* kLocalConnectedTimeMetric = "com.orvale.SVX.LocalConnectedTime";
    // --- end events ---

  private:
    class PeerEvents;
    friend class PeerEvents;
    // --- events ---
    std::shared_ptr<SVXUTunPeerDelegate> makePeerEvents();
    // The pairing manager's delegate, forwarding to this controller on the main queue.
    std::shared_ptr<SVXPairingManagerDelegate> makePairingEvents();
    // "peer map" of the event log lines: device ID -> peer.
    platform::Value peerMapDescription() const;
    // The time the default paired device stayed connected, measured over the broadcasts.
    void measureConnectedTime(bool connected);
    void setOTREnableTimer();
    void enableOTRForDefaultPairedDevice();
    void disableOTRForDefaultPairedDevice();
    void dropOTRSessions();
    // Main queue only: the start of the connected period (0 for none), the link report that
    // waits for the local accounts, and the 60 s OTR switch-on.
    double m_lastConnectedTime = 0;
    bool m_defaultPeerConnectedDeferred = false;  // guarded by m_mutex
    std::shared_ptr<platform::Timer> m_otrTimer;
    EventCollaborators m_eventCollaborators;
    static const char* priorityName(std::int64_t priority);
    static const char* dataProtectionClassName(std::uint32_t dataProtectionClass);
    static bool isDefaultPairedDeviceID(const std::string& uniqueID);
    // --- end events ---
    // The peers' events (the controller is every peer's delegate).
    void peerNearbyStateChanged(SVXUTunPeer& peer, bool forceNotify);
    void peerConnectivityChanged(SVXUTunPeer& peer);
    void peerHasSpace(SVXUTunPeer& peer, std::int32_t priority, std::uint32_t dataProtectionClass);
    // What a received message or acknowledgement tells the delegate: the device is the key the
    // reporting peer is stored under, the Bluetooth UUID the sender's ID.
    SVXUTunDeliveryControllerDelegate::IncomingMessage incomingMessage(
        SVXUTunPeer& peer, const SVXUTunPeerDelegate::Received& received, std::int32_t priority) const;
    // Tells every living connectivity delegate, outside the lock.
    void broadcastConnectivity(const std::string& uniqueID, bool isConnected);
    // The default peer's statistics of that kind; none without a default peer.
    std::optional<platform::Value::Dict> defaultPeerStatistics(
        platform::Value::Dict (SVXUTunPeer::*statistics)() const) const;
    // A new peer, with this controller as its delegate.
    std::shared_ptr<SVXUTunPeer> makePeer(const std::string& identifier, const std::string& uniqueID,
                                          const std::string& hzquuid) const;

    SVXDaemonPriorityQueueController* const m_priorityQueues;
    // Every peer's delegate; it forwards to this controller while the controller lives.
    std::shared_ptr<SVXUTunPeerDelegate> m_peerEvents;
    const bool m_enableOTR;
    bool m_otrInitialized = false;  // guarded by m_mutex
    platform::SystemMonitor* m_systemMonitor = nullptr;
    mutable std::mutex m_mutex;
    std::weak_ptr<SVXUTunDeliveryControllerDelegate> m_delegate;  // guarded by m_mutex
    std::set<std::string> m_topics;                               // guarded by m_mutex
    // The peers by device unique ID; the default paired device's under its placeholder ID. Taken
    // inside m_mutex where both are held, never the other way round.
    mutable std::mutex m_deviceIDToPeerLock;
    std::map<std::string, std::shared_ptr<SVXUTunPeer>> m_deviceIDToPeer;  // guarded by m_deviceIDToPeerLock
    mutable std::mutex m_streamIDToTopicLock;
    std::map<std::uint16_t, std::string> m_streamIDToTopic;  // guarded by m_streamIDToTopicLock
    // The next local message ID: the three priority queues number messages at the same time.
    std::atomic<std::uint32_t> m_messageID{0};
    std::uint32_t nextMessageID() { return m_messageID.fetch_add(1, std::memory_order_seq_cst); }
    // The peer of the device, made when there is none ("UTunDelivery", the Bluetooth UUID).
    std::shared_ptr<SVXUTunPeer> findOrCreatePeer(const std::string& deviceID, const std::string& hzquuid);
    std::shared_ptr<SVXUTunPeer> copyPairedDevice() const;
    // The test seam settles the message by its device's outcome in place of queueing it.
    bool seamActive() const;  // m_mutex held
    void settleByOutcome(const std::shared_ptr<SVXLocalDeliveryMessage>& message);
    bool m_localAccountSetupCompleted = false;                 // guarded by m_mutex
    std::map<std::string, SVXUTunDeliveryOutcome> m_outcomes;  // guarded by m_mutex
    std::map<std::string, std::int64_t> m_failureCodes;        // guarded by m_mutex
    RequestObserver m_requestObserver;                         // guarded by m_mutex
    // The default paired device's peer, by its Bluetooth UUID.
    std::optional<std::string> m_defaultPeerHzqUUID;  // guarded by m_mutex
    // Unsettled messages by (priority, class), and the limits by priority; guarded by m_mutex.
    std::map<std::pair<std::int64_t, std::uint32_t>, std::size_t> m_unsettled;
    std::map<std::int64_t, std::size_t> m_queueLimits;
    std::size_t queueLimit(std::int64_t priority) const;  // m_mutex held
    // A message of the priority and class settled: the delegate hears of room that came back.
    void messageSettled(std::int64_t priority, std::uint32_t dataProtectionClass);
    void tellDelegateOfSpace(std::int64_t priority, std::uint32_t dataProtectionClass);
    // Urgent room (300) and other priorities' room go to their own delegate calls.
    void tellSpace(SVXUTunDeliveryControllerDelegate& current, std::int64_t priority,
                   std::uint32_t dataProtectionClass);
    void sendDataOnPriorityQueue(const SVXUTunSendDataRequest& request);
    // --- link preferences ---
    mutable std::mutex m_trafficClassLock;
    std::set<std::string> m_allowedTrafficClasses;                   // guarded by m_trafficClassLock
    bool m_trafficClassesSet = false;                                // guarded by m_trafficClassLock
    std::map<std::string, bool> m_preferInfraWiFi;                   // guarded by m_mutex
    std::map<std::string, platform::Value::Dict> m_linkPreferences;  // guarded by m_mutex
    // --- end link preferences ---
    // --- devices ---
    std::vector<std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>> liveConnectivityDelegates();
    // guarded by m_mutex
    std::vector<std::weak_ptr<SVXUTunDeliveryControllerConnectivityDelegate>> m_connectivityDelegates;
    // --- end devices ---
    // --- pairing ---
    bool m_defaultPeerIsConnected = false;  // guarded by m_mutex
    bool m_defaultPeerIsNearby = false;     // guarded by m_mutex
    std::shared_ptr<SVXPairingManagerDelegate> m_pairingDelegate;
    std::shared_ptr<platform::SystemMonitorListener> m_systemMonitorListener;
    // --- end pairing ---
    // --- lurvane locks ---
    // Taken before m_deviceIDToPeerLock, never after it.
    mutable std::mutex m_lurvanePeerLock;
    // By Bluetooth UUID, all guarded by m_lurvanePeerLock: the locked peer ID; the candidates in
    // the order they came; the one being tried; each candidate's connect and failure blocks.
    std::map<std::string, std::string> m_lockedPeerMap;
    std::map<std::string, std::vector<std::string>> m_peerListMap;
    std::map<std::string, std::string> m_pendingPeerMap;
    std::map<std::string, std::map<std::string, std::function<void()>>> m_peerConnectBlocksMap;
    std::map<std::string, std::map<std::string, std::function<void()>>> m_peerFailureBlocksMap;
    // The UUID's candidates lose their connect counts and their entries; the lock stays. Lock held.
    void cleanupLurvanePeerMaps(const std::string& btUUID);
    // --- end lurvane locks ---
};

}  // namespace svx
