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
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/power_assertion.h"
#include "platform/queue.h"
#include "platform/timer.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonPriorityQueueController;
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

    // --- what the peer drives of the parts still to come (utun_connection_peer_controls.cpp) ---
    // Takes the queued messages with that GUID out, without completing them. On the connection's
    // queue.
    void cancelMessageID(const std::string& messageID);
    // What the allowed traffic classes and the admission service decide: admission lets
    // everything through until it is built, so there is nothing to act on yet.
    void trafficClassesChanged() {}
    void admissionPolicyChangedForTopic(const std::optional<std::string>& /*topic*/, bool /*allowed*/) {}

    // --- acknowledgements ---
    // Acknowledges a received message by its sequence number, outside the connection's own
    // numbering, enabling the connection first. The acknowledgements are kept in order, so that
    // what was acknowledged can be read back. On the connection's queue.
    void sendAckForMessageWithSequenceNumber(std::uint32_t sequenceNumber);
    std::vector<std::uint32_t> sentAckSequenceNumbers() const;
    // Completes every queued and in-flight message with the reason (14 for 0); sends nothing.
    void flushAllMessagesForReason(std::int32_t reason);
    // Completes with 20 the messages whose topic is no longer allowed; keeps the others.
    void dropDisallowedMessages();
    static constexpr std::int32_t kResponseAcknowledged = 0;
    static constexpr std::int32_t kResponseFlushed = 14;
    static constexpr std::int32_t kResponseTopicDisallowed = 20;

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
    void ensureSendingPowerAssertion();
    void clearSendingPowerAssertionWithReason(const std::string& reason);
    void chooseStreamID(const std::shared_ptr<SVXSocketPairMessage>& message, const std::string& topic);
    bool shouldQldLogMessage(const SVXLocalDeliveryMessage& message) const;
    // The link the messages travel on, for the metrics: 0 none (not connected), 1 Bluetooth,
    // 2 infrastructure Wi-Fi, 3 unknown (a device other than the default paired one).
    std::int64_t currentLink() const;
    void removeFromSendingMessages(const std::shared_ptr<SVXSocketPairMessage>& message);

    // What the send path calls of the parts still to come, in their least form (named for them):
    // admission and service compatibility let everything through; message protection writes a
    // message as it is only where the local link encrypts the stream itself; the fallback timer
    // is not armed. The expiry timer is whole.
    bool messageIsAllowedToSendMessageOnTopic(const std::optional<std::string>& topic) const;
    bool checkServiceCompability(const std::shared_ptr<SVXSocketPairMessage>& message,
                                 const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage);
    bool messageHasValidEncryptionStatus(const SVXSocketPairMessage& message) const;
    void sendEncryptedMessage(const std::shared_ptr<SVXSocketPairMessage>& message);
    void resetFallbackTimeout(double interval, bool useNextFallback);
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
    // The token's waiting messages go back through the protection choice.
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
    void sendExpiredAckForMessage(const SVXSocketPairMessage& message);
    // An ack or expired ack of one of our in-flight messages: completes it (0 or 12).
    void processIncomingAck(const SVXSocketPairMessage& message);
    void flushMessagesAll(bool all, std::int32_t responseCode);
    std::optional<std::string> topicForStreamID(std::uint16_t streamID) const;
    void dumpLogs();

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

    mutable std::mutex m_ackMutex;
    std::vector<std::uint32_t> m_sentAcks;  // guarded by m_ackMutex
};

static_assert(std::tuple_size_v<decltype(SVXUTunConnection::kCollaboratorHooks)> ==
                  platform::aggregateFieldCount<SVXUTunConnection::Collaborators>,
              "every collaborator of SVXUTunConnection joins kCollaboratorHooks");

}  // namespace svx
