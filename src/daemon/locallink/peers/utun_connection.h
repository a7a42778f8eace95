// One connection of a local-link peer: the stream of one priority to one paired device.
//
// The connection holds the local messages of its priority (its delivery queue and the messages in
// flight), asks the local-link controller for a stream socket to the device, runs a socket-pair
// connection over it (whose socket work is the transport thread's), greets the other side with a
// handshake and moves queued messages into flight, at most 6 waiting at the socket and one per
// service per pass.
//
// Threads: everything runs on the serial queue of the connection's priority; the socket-pair
// connection calls back there, and so do the open completion and the retry. No field is locked
// but the acknowledgement record; the space rule asked from another thread waits for the queue.
//
// Socket states, derived from the fields: idle (no socket-pair connection, no open pending),
// opening (open pending), established awaiting handshake, established, suspended (disabled while
// established with a Bluetooth UUID: the socket and handshake stay). Queued and in-flight
// messages survive every state change and go out again on the next socket.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/identity/otr_session_info.h"
#include "daemon/locallink/peers/local_connection_statistics.h"
#include "daemon/locallink/peers/local_delivery_queue.h"
#include "daemon/locallink/peers/utun_connection_delegate.h"
#include "daemon/locallink/peers/utun_peer_service_map.h"
#include "daemon/locallink/socketpair/socket_pair_connection.h"
#include "daemon/locallink/socketpair/socket_pair_connection_delegate.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_receiver.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/power_assertion.h"
#include "platform/queue.h"
#include "platform/server_bag.h"
#include "platform/timer.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonPriorityQueueController;
class SVXDService;
class SVXQldLogging;

class SVXUTunConnection : public SVXSocketPairConnectionDelegate,
                          public std::enable_shared_from_this<SVXUTunConnection> {
  public:
    // (control-channel version, capability flags, 16-byte instance ID or null, service minimum
    // compatibility version, socket or -1, error): the local-link controller's answer to an open.
    using OpenSocketCompletion = std::function<void(
        const std::optional<std::string>& controlChannelVersion, std::uint64_t capabilityFlags,
        const std::uint8_t* instanceID, std::uint16_t serviceMinCompatibilityVersion, int socket,
        const std::optional<platform::Error>& error)>;

    // What the connection asks of the rest of the daemon. An empty hook is done without: no open
    // goes out (the connection stays opening), no proximity connect, OTR off, no pending peer.
    struct Collaborators {
        // The priority queues. With none (the least peer's connections) the connection runs where
        // its caller is, unchecked: it queues and completes but opens no socket and arms no timer.
        std::function<SVXDaemonPriorityQueueController&()> priorityQueues;
        // The local-link controller's socket requests; the completion runs once, on `queue`.
        std::function<void(const platform::Value::Dict& options, std::shared_ptr<platform::Queue> queue,
                           OpenSocketCompletion completion)>
            openSocketWithOptions;
        std::function<void(const platform::Value::Dict& options)> closeSocketWithOptions;
        std::function<void(const platform::Value::Dict& options)> suspendSocketWithOptions;
        std::function<void(const platform::Value::Dict& options)> resumeSocketWithOptions;
        // The thread the socket-pair connections read and write on.
        std::function<std::shared_ptr<platform::TransportThread>()> transportThread;
        // The proximity link manager's connect, by Bluetooth UUID.
        std::function<void(const std::string& hzquuid)> connectToPeer;
        // The pairing manager hears that the default paired device was active.
        std::function<void()> noteDefaultDeviceActivity;
        // The delivery controller's OTR switch and its pending peer of a Bluetooth UUID.
        std::function<bool()> enableOTR;
        std::function<std::optional<std::string>(const std::string& hzquuid)> pendingLurvanePeerID;
        // Where sent and timed-out messages are reported per service.
        std::function<SVXQldLogging&()> qldLogging;
        // The local-link controller's per-service counters, reset with a peer's statistics.
        std::function<void()> clearLocalLinkStats;
        // Receive path: the delivery controller's topic of a hashed stream ID.
        std::function<std::optional<std::string>(std::uint16_t streamID)> topicForStreamID;
        // Acknowledgements: the link manager's current link to the default paired device.
        std::function<std::int64_t()> currentDefaultDeviceLinkType;
        // --- message protection: the OTR controller, the encryption controller, the OTR key
        // storage, the service definitions and the delivery controller's peer and topic records ---
        std::function<bool(const std::string& token)> otrIsSessionReady;
        std::function<bool(const std::string& token)> otrHasMessagableSession;
        std::function<void(const std::string& token)> otrSetSessionReady;
        // Negotiation with the default paired device; the handler may be empty.
        std::function<void(const std::string& token, bool reset,
                           std::function<void(std::int64_t)> errorHandler)>
            otrStartNegotiation;
        std::function<void(std::uint8_t blockType, std::function<void(const std::string&)> block,
                           std::int32_t priority)>
            otrAddSessionBlock;
        std::function<void(SVXOTRSessionInfo::TestBlock block, const std::string& token)> otrSetTestBlock;
        // (bytes, OTR token or none, device, type 0 OTR / 1 public key, priority, error out).
        std::function<std::optional<platform::Value::Data>(
            const platform::Value::Data&, const std::optional<std::string>& otrToken,
            const std::string& deviceID, std::int64_t type, std::int32_t priority, std::int32_t* error)>
            encryptMessageData;
        std::function<std::optional<platform::Value::Data>(
            const platform::Value::Data&, const std::optional<std::string>& otrToken,
            const std::string& deviceID, std::int64_t type, std::int32_t priority, std::int32_t* error)>
            decryptMessageData;
        // The key storage's recursive lock held around the work, and its class state.
        std::function<void(const std::function<void()>& work)> withOTRKeyStorageLock;
        std::function<bool(std::uint32_t dataProtectionClass)> isSessionStoreAvailableForDataProtectionClass;
        std::function<bool()> isUnderLock;
        // The data-protection class of the service of a push topic (0 when none has it).
        std::function<std::uint32_t(const std::string& topic)> dataProtectionClassForTopic;
        std::function<std::optional<std::string>(const std::string& hzquuid)> lockedLurvanePeerID;
        std::function<void(const std::string& peerID, const std::string& hzquuid)> lockLurvanePeer;
        // --- fallback, time-outs and admission: the messaging server bag, the service definitions,
        // the delivery controller's traffic classes and the resource-budget service ---
        std::function<std::shared_ptr<platform::ServerBag>()> messagingServerBag;
        std::function<std::shared_ptr<SVXDService>(const std::string& topic)> serviceWithPushTopic;
        // None while nobody restricted the local link's traffic classes.
        std::function<std::optional<std::set<std::string>>()> allowedTrafficClasses;
        // Asks the budget service whether a transfer with these identifiers may go; the answer
        // comes once, on `fromQueue`.
        std::function<void(std::vector<std::string> values, std::int64_t priority,
                           const std::string& logString, platform::Queue& fromQueue,
                           std::function<void(bool canSend)> completion)>
            forceCheckAvailabilityForValues;
        // Receive path: the free space of the incoming files volume (statvfs). An empty hook
        // still asks the volume: a declared size is never taken unchecked.
        SVXSocketPairResourceTransferReceiver::FreeBytes incomingFilesFreeBytes;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, priorityQueues),
        SVX_NAMED_FIELD(Collaborators, openSocketWithOptions),
        SVX_NAMED_FIELD(Collaborators, closeSocketWithOptions),
        SVX_NAMED_FIELD(Collaborators, suspendSocketWithOptions),
        SVX_NAMED_FIELD(Collaborators, resumeSocketWithOptions),
        SVX_NAMED_FIELD(Collaborators, transportThread),
        SVX_NAMED_FIELD(Collaborators, connectToPeer),
        SVX_NAMED_FIELD(Collaborators, noteDefaultDeviceActivity),
        SVX_NAMED_FIELD(Collaborators, enableOTR),
        SVX_NAMED_FIELD(Collaborators, pendingLurvanePeerID),
        SVX_NAMED_FIELD(Collaborators, qldLogging),
        SVX_NAMED_FIELD(Collaborators, clearLocalLinkStats),
        SVX_NAMED_FIELD(Collaborators, topicForStreamID),
        SVX_NAMED_FIELD(Collaborators, currentDefaultDeviceLinkType),
        SVX_NAMED_FIELD(Collaborators, otrIsSessionReady),
        SVX_NAMED_FIELD(Collaborators, otrHasMessagableSession),
        SVX_NAMED_FIELD(Collaborators, otrSetSessionReady),
        SVX_NAMED_FIELD(Collaborators, otrStartNegotiation),
        SVX_NAMED_FIELD(Collaborators, otrAddSessionBlock),
        SVX_NAMED_FIELD(Collaborators, otrSetTestBlock),
        SVX_NAMED_FIELD(Collaborators, encryptMessageData),
        SVX_NAMED_FIELD(Collaborators, decryptMessageData),
        SVX_NAMED_FIELD(Collaborators, withOTRKeyStorageLock),
        SVX_NAMED_FIELD(Collaborators, isSessionStoreAvailableForDataProtectionClass),
        SVX_NAMED_FIELD(Collaborators, isUnderLock),
        SVX_NAMED_FIELD(Collaborators, dataProtectionClassForTopic),
        SVX_NAMED_FIELD(Collaborators, lockedLurvanePeerID),
        SVX_NAMED_FIELD(Collaborators, lockLurvanePeer),
        SVX_NAMED_FIELD(Collaborators, messagingServerBag),
        SVX_NAMED_FIELD(Collaborators, serviceWithPushTopic),
        SVX_NAMED_FIELD(Collaborators, allowedTrafficClasses),
        SVX_NAMED_FIELD(Collaborators, forceCheckAvailabilityForValues),
        SVX_NAMED_FIELD(Collaborators, incomingFilesFreeBytes),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // What the process's connections are made with: none of the hooks until the program sets
    // them (the daemon's neighbours do, with the shared subsystems). Any thread.
    static Collaborators sharedCollaborators();
    static void setSharedCollaborators(Collaborators collaborators);

    // Capability bits of the flag word that comes with every new socket.
    static constexpr std::uint64_t kCapabilityNewService = 0x01;
    static constexpr std::uint64_t kCapabilitySharedOTRSession = 0x02;
    static constexpr std::uint64_t kCapabilityResumeResourceTransfers = 0x04;
    static constexpr std::uint64_t kCapabilityDynamicServices = 0x08;
    static constexpr std::uint64_t kCapabilityDynamicServicesOptimization = 0x10;
    static constexpr std::uint32_t kHandshakeVersion = 4;
    static constexpr double kOpenRetryDelay = 0.5;
    static constexpr std::uint32_t kFragmentationSize = 8000;
    static constexpr std::uint32_t kInFlightLowWaterMark = 3;
    static constexpr std::uint32_t kDefaultPairedDeviceMaxMessageSize = 16000;
    // Send path.
    static constexpr std::uint32_t kMaxMessagesWaitingAtSocket = 6;
    static constexpr double kProximityPeerDefaultExpiry = 30;
    static constexpr double kDefaultExpiry = 120;
    static constexpr const char* kSendingPowerAssertionName = "SVXUTunConnection-sending";
    static constexpr double kSendingPowerAssertionTimeout = 120;
    static constexpr std::uint32_t kResourceChunkSize = 4000;
    // How many pieces of a file may wait at the socket at once: enough that the socket is being
    // written while the next pieces are read, few enough that other services keep slots of the
    // kMaxMessagesWaitingAtSocket and a receiver that stops reading holds the sender to this many.
    static constexpr std::uint32_t kResourceTransferWindow = 4;
    static_assert(kResourceTransferWindow < kMaxMessagesWaitingAtSocket);
    static constexpr std::int64_t kCommandExcludedFromMetrics = 244;
    // Response codes the send path gives.
    static constexpr std::int32_t kResponseTimedOut = 12;
    static constexpr std::int32_t kResponseReplaced = 13;
    static constexpr std::int32_t kResponseResourceUnreadable = 17;
    static constexpr std::int32_t kResponseDataProtectionClassUnavailable = 18;
    static constexpr std::int32_t kResponseServiceUnsupported = 23;

    // The peer's name plus "-Urgent" (300), "-Default" (200) or "-Sync" (100).
    static std::string identifierForPeer(const std::string& peerIdentifier, std::int32_t priority);

    // The full form: stream name, priority (100, 200 or 300), Bluetooth UUID (none for a device
    // not reached through proximity), device unique ID (the default paired device's placeholder
    // for the Bluetooth-paired device) and the peer's two shared service maps.
    SVXUTunConnection(std::string identifier, std::int32_t priority, std::optional<std::string> btUUID,
                      std::string uniqueID, std::shared_ptr<SVXUTunPeerServiceMap> incomingServiceMap,
                      std::shared_ptr<SVXUTunPeerServiceMap> outgoingServiceMap, Collaborators collaborators);
    // A connection of the peer for the default paired device, without collaborators: it queues
    // but never opens a socket.
    SVXUTunConnection(std::string peerIdentifier, std::int32_t priority);
    // Closes the socket and drops the timers.
    ~SVXUTunConnection() override;
    SVXUTunConnection(const SVXUTunConnection&) = delete;
    SVXUTunConnection& operator=(const SVXUTunConnection&) = delete;

    std::int32_t priority() const { return m_priority; }
    const std::string& identifier() const { return m_identifier; }
    const std::string& uniqueID() const { return m_uniqueID; }
    const std::optional<std::string>& hzquuid() const { return m_hzquuid; }
    void setHzquuid(std::optional<std::string> hzquuid) { m_hzquuid = std::move(hzquuid); }
    std::shared_ptr<SVXUTunConnectionDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<SVXUTunConnectionDelegate> delegate) { m_delegate = std::move(delegate); }
    std::uint32_t maxQueueSize() const { return m_maxQueueSize; }
    void setMaxQueueSize(std::uint32_t size) { m_maxQueueSize = size; }
    bool isAlwaysConnected() const { return m_isAlwaysConnected; }
    void setIsAlwaysConnected(bool always) { m_isAlwaysConnected = always; }
    bool enableOTR() const { return m_enableOTR; }
    // Message protection: a change registers the OTR session callbacks (when on) and clears the
    // negotiation state. On the connection's queue.
    void setEnableOTR(bool enable);
    const SVXLocalDeliveryStatistics::TopicRecords& cumulativeIncomingStatistics() const {
        return m_statistics.cumulativeIncomingStatistics();
    }
    const SVXLocalDeliveryStatistics::TopicRecords& cumulativeOutgoingStatistics() const {
        return m_statistics.cumulativeOutgoingStatistics();
    }
    // Topic to record of the messages in flight / queued, summed over the classes.
    platform::Value::Dict sendingMessageStatistics() const { return m_statistics.sendingMessageStatistics(); }
    platform::Value::Dict queueStatistics() const { return m_deliveryQueue.statistics(); }
    // Zeroes the queue's delivered counts; the connection's own statistics stay. On the
    // connection's queue.
    void clearStats();

    // Capabilities the other side announced with the current socket.
    bool newServiceSupported() const { return m_newServiceSupported; }
    bool useSharedOTRSession() const { return m_useSharedOTRSession; }
    bool resumeResourceTransfers() const { return m_resumeResourceTransfers; }
    bool supportDynamicServices() const { return m_supportDynamicServices; }
    bool supportDynamicServicesOptimization() const { return m_supportDynamicServicesOptimization; }
    std::uint16_t serviceMinCompatibilityVersion() const { return m_serviceMinCompatibilityVersion; }
    const platform::UUID& remoteInstanceID() const { return m_remoteInstanceID; }
    bool needsHandshake() const { return m_needsHandshake; }
    // The socket-pair connection of the current socket; none while idle or opening.
    const std::shared_ptr<SVXSocketPairConnection>& socketConnection() const { return m_socketConnection; }

    // --- core ---
    // Nothing queued and nothing in flight.
    bool isEmpty() const;
    // In-flight messages of the class; queued plus in-flight messages of the class.
    std::size_t sendingMessageCountForClass(std::uint32_t dataProtectionClass) const;
    std::size_t inflightMessageCountForClass(std::uint32_t dataProtectionClass) const;
    // Which of the classes 0..2 have an in-flight message, in one pass that stops once all do:
    // every send and ack asks, and the in-flight list can hold thousands.
    std::array<bool, 3> classesWithSendingMessages() const;
    // The space rule: no budget, or an idle connection, always has room; otherwise the class's
    // pending bytes must stay below the budget. Any thread: elsewhere than on the connection's
    // queue it waits for that queue.
    bool hasSpaceForMessagesWithDataProtectionClass(std::uint32_t dataProtectionClass);
    // Enabling starts the socket; disabling suspends an established socket of a device with a
    // Bluetooth UUID and closes it otherwise. On the connection's queue.
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    // Becoming awake with messages queued starts a dequeue. On the connection's queue.
    bool isPeerAwake() const { return m_isPeerAwake; }
    void setIsPeerAwake(bool awake);
    // A different, present UUID for a connection that has one restarts the socket; anything else
    // is ignored. On the connection's queue.
    void setDeviceBTUUID(const std::optional<std::string>& btUUID);
    // Has a Bluetooth UUID: the device is reached through proximity.
    bool isHeskelPeer() const { return m_hzquuid.has_value(); }
    // Goes to the Bluetooth-paired (default) device.
    bool isTarrowConnection() const;
    // The options that name this connection's socket at the local-link controller.
    platform::Value::Dict nonThreadSafeSocketOptions() const;
    void startConnection();
    void startConnectionForLurvanePeer();
    void nonThreadSafeStopConnection(const char* caller = __builtin_FUNCTION());

    // --- send path ---
    // Accepts a message: replaces an older one of the same queue-one identifier and topic (13),
    // gives it a default expiry (30 s through proximity, 120 s otherwise), queues it and, with room
    // at the socket, dequeues. On the connection's queue.
    void sendMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message);
    // The earlier name of sendMessage, kept for its callers.
    void enqueueMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message) { sendMessage(message); }
    bool isConnected() const;
    bool nonThreadSafeIsConnected() const;
    // Moves queued messages into flight.
    void dequeueMessages();
    // Writes one message (the handshake, a dequeued message, a reply).
    void sendSocketMessage(const std::shared_ptr<SVXSocketPairMessage>& message,
                           bool ignoreSequenceNumber = false);
    // Takes a message out of flight and out of the queue and completes it, once, on the main queue.
    void removeSocketPairMessage(const std::shared_ptr<SVXSocketPairMessage>& socketPairMessage,
                                 const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage,
                                 const std::string& reason, std::int32_t responseCode);
    void messageTimedOut(const std::shared_ptr<SVXSocketPairMessage>& socketPairMessage,
                         const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage);
    // The messages handed to the socket and not yet acknowledged, in send order.
    const std::vector<std::shared_ptr<SVXSocketPairMessage>>& sendingMessages() const;
    // The messages that carry a fallback callback, in acceptance order.
    const std::vector<std::shared_ptr<SVXLocalDeliveryMessage>>& fallbackMessages() const;
    bool holdsSendingPowerAssertion() const { return m_sendingPowerAssertion != nullptr; }
    // The messages queued and not yet sent; read on the connection's priority queue.
    const SVXLocalDeliveryQueue& queue() const { return m_deliveryQueue; }

    // --- admission, cancelling and requeue (utun_connection_admission.cpp) ---
    // Takes the queued messages of the topic whose GUID is `messageID` (ignoring case) out,
    // without completing them; in-flight messages stay. Nothing for an empty ID or topic. On the
    // connection's queue.
    void cancelMessageID(const std::string& messageID, const std::string& topic);
    // The allowed traffic classes changed: every refused message may be tried again. On the
    // connection's queue.
    void trafficClassesChanged();
    // The budget service's answer for a topic's resource transfers; an empty or absent topic
    // clears every refusal. On the connection's queue.
    void admissionPolicyChangedForTopic(const std::optional<std::string>& topic, bool allowed);
    // Topics whose resource transfers the budget service refused; the dequeue passes them over.
    std::set<std::string> admissionDeniedTopics() const {
        return m_admissionDeniedTopics.value_or(std::set<std::string>{});
    }
    // --- fallback and time-outs (utun_connection_fallback.cpp) ---
    static constexpr double kFallbackDelayConnected = 60;
    static constexpr double kFallbackDelayDisconnected = 20;
    static constexpr double kFallbackDelayNever = 1000000000;
    static constexpr double kFallbackStickiness = 1800;
    static constexpr double kFallbackStickinessStart = 0.5;
    static constexpr double kFallbackDelayStickinessStart = 0.1;
    static constexpr double kShortestFallbackTimer = 0.005;
    static constexpr double kFallbackRecheckWhileRefused = 60;
    static constexpr const char* kFallbackDelayBagKey = "svx-local-cloud-fallback-delay";
    static constexpr const char* kDisableCloudFallbackKey = "DisableCloudFallback";
    // Set from a fallback until the local link shows life again.
    bool isFallbackSticky() const { return m_lastFallback.has_value(); }

    // --- acknowledgements ---
    // Acknowledges a received message by its sequence number, outside the connection's own
    // numbering, enabling the connection first. The other side numbers its messages from 0 again
    // at each start, so a message that came from an earlier instance of it (the remote instance
    // ID of the socket it arrived on) is not acknowledged to the current one: that number now
    // names another message. The last acknowledgements are kept in order, so that what was
    // acknowledged can be read back. On the connection's queue.
    void sendAckForMessageWithSequenceNumber(std::uint32_t sequenceNumber);
    std::vector<std::uint32_t> sentAckSequenceNumbers() const;
    static constexpr std::size_t kSentAcksKept = 256;
    // Received messages handed up without an acknowledgement, remembered with the remote
    // instance they came from until the daemon acknowledges them.
    static constexpr std::size_t kAwaitingAcksKept = 1024;
    // Completes every queued and in-flight message with the reason (14 for 0); sends nothing.
    void flushAllMessagesForReason(std::int32_t reason);
    // Completes with 20 the messages whose topic is no longer allowed; keeps the others.
    void dropDisallowedMessages();
    static constexpr std::int32_t kResponseAcknowledged = 0;
    static constexpr std::int32_t kResponseFlushed = 14;
    static constexpr std::int32_t kResponseTopicDisallowed = 20;

    // --- resource transfers (utun_connection_resource_transfer.cpp) ---
    // An outgoing transfer cancelled by the receiver: 16 for its reason 4, 2 for any other.
    static constexpr std::int32_t kResponseResourceTransferCancelled = 2;
    static constexpr std::int32_t kResponseResourceTransferRefused = 16;
    static constexpr std::uint8_t kResourceTransferRefusedReason = 4;
    // The stream ID of a transfer's resume or cancel under optimized dynamic services.
    static constexpr std::uint16_t kResourceTransferControlStreamID = 1;
    // How many finished incoming transfers are remembered, so late pieces of one ask for nothing
    // and a first piece of one is answered instead of received again.
    static constexpr std::size_t kFinishedIncomingResourceTransfersKept = 32;
    // Each incoming transfer holds its file open: the other device gets no more at a time. One
    // more gives up the oldest unfinished one, whose sender may well be gone.
    static constexpr std::size_t kMaxIncomingResourceTransfers = 32;
    // An unfinished incoming transfer no piece came for in this long is taken as abandoned (its
    // sender gone) when a new file needs the space it holds.
    static constexpr double kAbandonedIncomingResourceTransferSeconds = 60;
    // The reason a sender that gives a transfer up (expired, flushed, replaced, unreadable)
    // tells the receiver, so that it frees the partial file.
    static constexpr std::uint8_t kResourceTransferGivenUpReason = 1;
    // How many transfers given up without a socket are told on the next one.
    static constexpr std::size_t kGivenUpResourceTransfersKept = 32;

    // SVXSocketPairConnectionDelegate, on the connection's queue.
    void connectionDidReceiveDataMessage(SVXSocketPairConnection& connection,
                                         const std::shared_ptr<SVXSocketPairMessage>& message) override;
    void connectionDidReachInFlightMessageLowWaterMark(SVXSocketPairConnection& connection) override;
    void connectionDidClose(SVXSocketPairConnection& connection) override;

    // --- receive path ---
    void connectionBecameEmpty(SVXSocketPairConnection& connection) override;
    // Any thread the socket-pair connection calls from.
    void connectionDidReceiveBytes(SVXSocketPairConnection& connection) override;
    // The server command a received socket-pair command goes up as; -1 for one without.
    static std::int64_t socketToNiceCommand(std::uint8_t command);
    // --- message protection ---
    // The name and stream ID of the connection's own service messages: never OTR-encrypted.
    static constexpr const char* kConnectionServiceName = "com.orvale.private.zelkin.utunconnection";
    static std::uint16_t serviceStreamID();
    // What arrived with its protection removed (commands 5 and 23), else the message as it came.
    std::shared_ptr<SVXSocketPairMessage> optionallyDecryptMessage(
        const std::shared_ptr<SVXSocketPairMessage>& message);
    // The key storage's class became available: replays what was held for it.
    void classStorageBecameAvailable(const platform::NotificationCenter::Notification& notification);
    void handleOTRNegotiationComplete(const std::string& token);
    void handleOTRNegotiationTimeout(const std::string& token);
    void forceOTRNegotiation(const std::string& topic, std::int32_t priority,
                             SVXOTRSessionInfo::TestBlock completion);
    // Tokens whose (re)negotiation this connection waits for; held incoming messages of a class.
    const std::map<std::string, bool>& tokenToOTRError() const { return m_tokenToOTRError; }
    std::size_t heldIncomingMessageCount(std::uint32_t dataProtectionClass) const;

    // "<SVXUTunConnection UTunDelivery-Default priority 200>".
    std::string description() const;

  private:
    platform::Queue& workQueue() const;
    void assertOnQueue() const;
    void openSocketCompleted(const std::optional<std::string>& controlChannelVersion,
                             std::uint64_t capabilityFlags, const std::uint8_t* instanceID,
                             std::uint16_t serviceMinCompatibilityVersion, int socket,
                             const std::optional<platform::Error>& error);
    // Puts the in-flight messages back at the front of the queue, in their sending order.
    void resendSendingMessages();
    void connectivityChanged();
    // The connection's queue, with a weak hold on the connection.
    void performOnQueue(std::function<void(SVXUTunConnection&)> work, double delay = 0);
    void performOnMain(std::function<void()> work) const;

    // Send path helpers.
    void handleBecomingEmptyForDataProtectionClass(std::uint32_t dataProtectionClass);
    void handleBecomingEmpty();
    // Each class that had in-flight messages (`hadSending`, as classesWithSendingMessages() said)
    // and has none now.
    void handleClassesBecomingEmpty(const std::array<bool, 3>& hadSending);
    void ensureSendingPowerAssertion();
    void clearSendingPowerAssertionWithReason(const std::string& reason);
    void chooseStreamID(const std::shared_ptr<SVXSocketPairMessage>& message, const std::string& topic);
    bool shouldQldLogMessage(const SVXLocalDeliveryMessage& message) const;
    // The link the messages travel on, for the metrics: 0 none (not connected), 1 Bluetooth,
    // 2 infrastructure Wi-Fi, 3 unknown (a device other than the default paired one).
    std::int64_t currentLink() const;
    void removeFromSendingMessages(const std::shared_ptr<SVXSocketPairMessage>& message);

    // Admission: the traffic-class rule of the default paired device's connection, the budget
    // check of a dequeued resource transfer, and whether the remote can take the message's service
    // (else it ends with 23).
    bool messageIsAllowedToSendMessageOnTopic(const std::optional<std::string>& topic) const;
    void checkResourceAdmission(const SVXLocalDeliveryMessage& localMessage);
    bool checkServiceCompability(const std::shared_ptr<SVXSocketPairMessage>& message,
                                 const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage);
    // Puts one in-flight message back at the head of the queue; a resource transfer starts over
    // when `restartResource`. It stays in the in-flight list for the caller to take out.
    void requeueSendingMessage(const std::shared_ptr<SVXSocketPairMessage>& message,
                               bool restartResource = true);
    bool messageHasValidEncryptionStatus(const SVXSocketPairMessage& message) const;
    void sendEncryptedMessage(const std::shared_ptr<SVXSocketPairMessage>& message);
    // Fallback and time-outs: the delay before a message falls back to the servers, falling back
    // one message, and the two timers (they fire on the connection's queue).
    double fallbackTimeout();
    bool performFallbackIfNecessary(const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage);
    void resetFallbackTimeout(double interval, bool useNextFallback);
    void dropFallbackTimer();
    void fallbackTimerFired();
    void clearLastFallbackWithReason(const std::string& reason);
    void resetTimeout(std::optional<platform::Date> date);
    void timeoutTimerFired();
    // Message protection.
    bool otrOn() const;
    void installOTRHooks(SVXSocketPairConnection& connection);
    // --- controller events: OTR before the connection's own switch ---
    // Where the OTR controller hands this priority's negotiation outcomes, once per connection.
    void registerOTRSessionBlocks();
    bool m_otrSessionBlocksRegistered = false;
    // --- end controller events ---
    void sendOTREncryptionQueue(const std::string& token, std::uint16_t streamID);
    void sendOTREncryptedMessage(const std::shared_ptr<SVXSocketPairMessage>& message, bool useEncryption,
                                 std::uint16_t streamID, std::int32_t priority, std::uint32_t flag,
                                 const std::string& token);
    void sendPublicKeyEncryptedMessage(const std::shared_ptr<SVXSocketPairMessage>& message);
    std::optional<platform::Value::Data> encryptDataWithOTR(const platform::Value::Data& data,
                                                            const std::string& token);
    std::optional<platform::Value::Data> decryptOTREncryptedMessage(const SVXSocketPairMessage& message);
    std::optional<platform::Value::Data> decryptPublicKeyEncryptedMessage(
        const SVXSocketPairMessage& message);
    bool storeIncomingDataMessageIfNeeded(std::uint32_t dataProtectionClass,
                                          const std::shared_ptr<SVXSocketPairMessage>& message,
                                          const std::string& topic, std::uint32_t sequenceNumber);
    void underOTRKeyStorageLock(const std::function<void()>& work) const;
    void handleOTRDecryptionSuccess(const std::string& token);
    void handleOTRDecryptionError(const std::string& token);
    void startOTRNegotiation(const std::string& token, bool reset,
                             std::function<void(std::int64_t)> errorHandler = {});
    // The in-flight messages of the token's session go back to the head of the queue, in their
    // former order, and the token's waiting queue empties.
    void requeueMessages(const std::string& token);
    // Guarded by the OTR key storage's lock: read on the transport thread too.
    std::map<std::string, std::vector<std::shared_ptr<SVXSocketPairMessage>>> m_dataProtectedIncomingMessages;

    // --- receive path ---
    // Gates, resolves and dispatches one received message (also for held messages replayed).
    void processIncomingDataMessage(const std::shared_ptr<SVXSocketPairMessage>& message);
    // With OTR on, the default paired device's stream is not encrypted by the local link: only
    // what came out of an encrypted OTR form, the handshake and the connection's own messages in a
    // clear wrapper count as protected.
    bool acceptedWhileOTRIsOn(const SVXSocketPairMessage& received, const SVXSocketPairMessage& opened) const;
    // Resolves the stream ID and topic; false when the message is to be dropped.
    bool resolveStreamIDAndTopic(const SVXSocketPairMessage& message, std::uint16_t& streamID,
                                 std::optional<std::string>& topic);
    void noteTopicCarryingMessage(const SVXSocketPairMessage& message, const std::string& topic,
                                  std::uint16_t streamID);
    void dispatchIncomingMessage(const std::shared_ptr<SVXSocketPairMessage>& message, std::uint16_t streamID,
                                 const std::optional<std::string>& topic);
    void sendAckForMessage(const SVXSocketPairMessage& message);
    // A message handed up that the daemon acknowledges later.
    void noteAwaitingAck(std::uint32_t sequenceNumber);
    void sendExpiredAckForMessage(const SVXSocketPairMessage& message);
    // An ack or expired ack of one of our in-flight messages: completes it (0 or 12).
    void processIncomingAck(const SVXSocketPairMessage& message);
    void flushMessagesAll(bool all, std::int32_t responseCode);
    std::optional<std::string> topicForStreamID(std::uint16_t streamID) const;
    void dumpLogs();

    // --- resource transfers ---
    // A received command-22 message: a piece (taken, or answered with a resume or restart
    // request), or a resume or cancel of a transfer this side sends or receives.
    void processIncomingResourceTransferMessage(const std::shared_ptr<SVXSocketPairMessage>& message,
                                                const std::optional<std::string>& messageUUID,
                                                std::uint16_t streamID,
                                                const std::optional<std::string>& topic, bool wantsAppAck,
                                                bool expectsPeerResponse,
                                                const std::optional<std::string>& peerResponseIdentifier,
                                                bool isDefaultPairedDevice);
    // A new socket: with resumption the outstanding requests go (the next unfitting piece asks
    // again); without it the partial transfers are given up.
    void resetIncomingResourceTransfersForNewSocket();
    SVXSocketPairResourceTransferReceiver* takeResourceTransferPiece(
        const SVXSocketPairResourceTransferMessage& piece, const std::string& messageUUID,
        std::uint16_t streamID, const std::optional<std::string>& topic);
    SVXSocketPairResourceTransferReceiver* takeResourceTransferFirstPiece(
        const SVXSocketPairResourceTransferMessage& piece, const std::string& messageUUID,
        std::uint16_t streamID, const std::optional<std::string>& topic);
    SVXSocketPairResourceTransferReceiver* takeResourceTransferPieceWithoutResumption(
        const SVXSocketPairResourceTransferMessage& piece, const std::string& messageUUID);
    void finishIncomingResourceTransfer(const SVXSocketPairResourceTransferMessage& piece,
                                        const std::string& messageUUID,
                                        const std::optional<std::string>& topic, bool wantsAppAck,
                                        bool expectsPeerResponse,
                                        const std::optional<std::string>& peerResponseIdentifier,
                                        bool isDefaultPairedDevice);
    void resumeOutgoingResourceTransfer(const std::string& messageUUID, std::uint64_t byteOffset);
    void cancelResourceTransfer(const std::string& messageUUID, std::uint8_t cancelReason);
    // Ends a transfer this side can no longer store: the partial file goes and the sender hears
    // the reason.
    void cutOffIncomingResourceTransfer(const SVXSocketPairResourceTransferMessage& piece,
                                        const std::string& messageUUID, std::uint16_t streamID,
                                        const std::optional<std::string>& topic, std::uint8_t reason);
    void sendResourceTransferControlMessage(
        const std::shared_ptr<SVXSocketPairResourceTransferMessage>& message,
        const std::optional<std::string>& topic);
    // Gives up the oldest unfinished incoming transfers until one more fits; with resumption their
    // senders hear it.
    void makeRoomForIncomingResourceTransfer();
    // A receiver for the first piece of `messageUUID`, after room is made in the table: when the
    // volume lacks the space, unfinished transfers no piece came for in
    // kAbandonedIncomingResourceTransferSeconds give up their space, oldest first, until it fits.
    std::unique_ptr<SVXSocketPairResourceTransferReceiver> makeIncomingResourceTransferReceiver(
        const SVXSocketPairResourceTransferMessage& piece, const std::string& messageUUID,
        std::uint8_t* error);
    void giveUpIncomingResourceTransfer(const std::string& messageUUID);
    // A first piece of a transfer already handed up under the current remote instance: answered
    // with its acknowledgement once the daemon gave it, and not received again. False for any
    // other.
    bool answerRepeatedIncomingResourceTransfer(const std::string& messageUUID);
    void noteIncomingResourceTransferAcknowledged(std::uint32_t sequenceNumber);
    // This side gives up a transfer it sends: with resumption the receiver hears it and frees
    // what it holds of the file, at once or, while there is no socket, on the next one.
    void tellReceiverOfGivenUpResourceTransfer(const SVXLocalDeliveryMessage& localMessage);
    void tellReceiverOfResourceTransfersGivenUpWhileDisconnected();
    void dropIncomingResourceTransfers();

    std::weak_ptr<SVXUTunConnectionDelegate> m_delegate;
    std::optional<std::vector<std::shared_ptr<SVXSocketPairMessage>>> m_sendingMessages;
    std::optional<std::vector<std::shared_ptr<SVXLocalDeliveryMessage>>> m_fallbackMessages;
    SVXLocalConnectionStatistics m_statistics;
    std::map<std::string, std::vector<std::shared_ptr<SVXSocketPairMessage>>> m_tokenToOTREncryptionQueue;
    std::map<std::string, bool> m_tokenToOTRError;
    std::shared_ptr<SVXSocketPairConnection> m_socketConnection;
    bool m_openSocketCalled = false;
    bool m_connectionSuspended = false;
    std::shared_ptr<platform::Timer> m_timeoutTimer;
    std::shared_ptr<platform::Timer> m_fallbackTimer;
    const std::string m_identifier;
    SVXLocalDeliveryQueue m_deliveryQueue;
    std::shared_ptr<platform::PowerAssertion> m_sendingPowerAssertion;
    double m_rtt = 0;
    const std::int32_t m_priority;
    std::uint32_t m_maxQueueSize = 0;
    std::optional<std::string> m_hzquuid;
    const std::string m_uniqueID;
    std::optional<platform::Date> m_lastFallback;
    bool m_isPeerAwake = true;
    bool m_enabled = false;
    bool m_needsHandshake = false;
    bool m_isAlwaysConnected = false;
    bool m_resumeResourceTransfers = false;
    bool m_enableOTR = false;
    bool m_useSharedOTRSession = true;
    bool m_newServiceSupported = false;
    bool m_supportDynamicServices = false;
    bool m_supportDynamicServicesOptimization = false;
    std::uint16_t m_serviceMinCompatibilityVersion = 0;
    std::optional<std::set<std::string>> m_admissionDeniedTopics;
    platform::UUID m_remoteInstanceID;
    const std::shared_ptr<SVXUTunPeerServiceMap> m_incomingServiceMap;
    const std::shared_ptr<SVXUTunPeerServiceMap> m_outgoingServiceMap;
    std::optional<std::map<std::string, std::uint32_t>> m_incomingServiceMapUpdateCounter;
    const Collaborators m_collaborators;
    platform::ObserverToken m_classStorageObserver;
    // Resource transfers: the receivers by message UUID; the transfers asked to resume at the
    // received count, or to start again, and not answered yet; the last ones handed up.
    struct IncomingResourceTransfer {
        std::unique_ptr<SVXSocketPairResourceTransferReceiver> receiver;
        std::uint64_t started = 0;  // the order of arrival
        double lastPieceAt = 0;     // monotonic seconds of the latest piece taken
        std::uint16_t streamID = 0;
        std::optional<std::string> topic;
    };
    struct FinishedIncomingResourceTransfer {
        std::string messageUUID;
        std::uint32_t sequenceNumber = 0;
        platform::UUID remoteInstanceID;
        bool acknowledged = false;
    };
    std::map<std::string, IncomingResourceTransfer> m_incomingResourceTransfers;
    std::uint64_t m_incomingResourceTransfersStarted = 0;
    std::map<std::string, std::uint64_t> m_resumingIncomingResourceTransfers;  // to the count asked for
    std::set<std::string> m_resettingIncomingResourceTransfers;
    std::deque<FinishedIncomingResourceTransfer> m_finishedIncomingResourceTransfers;
    struct GivenUpResourceTransfer {
        std::string messageUUID;
        std::uint16_t streamID = 0;
        std::optional<std::string> topic;
    };
    std::deque<GivenUpResourceTransfer> m_resourceTransfersGivenUpWhileDisconnected;

    struct AwaitingAck {
        std::uint32_t sequenceNumber = 0;
        platform::UUID remoteInstanceID;
        friend bool operator==(const AwaitingAck&, const AwaitingAck&) = default;
    };
    std::deque<AwaitingAck> m_awaitingAcks;

    mutable std::mutex m_ackMutex;
    std::deque<std::uint32_t> m_sentAcks;  // guarded by m_ackMutex
};

static_assert(std::tuple_size_v<decltype(SVXUTunConnection::kCollaboratorHooks)> ==
                  platform::aggregateFieldCount<SVXUTunConnection::Collaborators>,
              "every collaborator of SVXUTunConnection joins kCollaboratorHooks");

}  // namespace svx
