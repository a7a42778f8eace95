// The local incoming road: messages that the paired device sends over the local link become
// deliveries to the daemon's clients. The local delivery controller's callbacks drop duplicates on
// its thread and hop to the main queue; there a message of a class C service that arrives before
// the first unlock (or whose class A keys are missing) waits in the class D store and is
// acknowledged to the paired device once it is stored, and every other message is broadcast by command
// under one shared power assertion. Messages whose broadcast needs a client's acknowledgement are
// acknowledged to the paired device by sequence number when a client acknowledges them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "daemon/locallink/peers/utun_delivery_controller_delegate.h"
#include "daemon/messaging/incoming_local_collaborators.h"
#include "daemon/messaging/incoming_message_context_keys.h"
#include "platform/power_assertion.h"
#include "platform/protobuf.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonPriorityQueueController;
class SVXDMessageStoreMap;
class SVXDService;
class SVXDIncomingMessage;

// Keys of the stored local record and of its incoming context.
inline constexpr const char* kSVXIncomingLocalMessageContextKey = "SVXIncomingLocalMessageContext";
inline constexpr const char* kSVXIncomingLocalMessagePayloadKey = "SVXIncomingLocalMessagePayload";
inline constexpr const char* kSVXIncomingLocalMessageServiceKey = "SVXIncomingLocalMessageService";
inline constexpr const char* kSVXIncomingLocalMessageDeviceIDKey = "SVXIncomingLocalMessageDeviceID";
inline constexpr const char* kSVXIncomingLocalMessageBTUUIDKey = "SVXIncomingLocalMessageBTUUID";
inline constexpr const char* kSVXIncomingLocalMessageCommandKey = "SVXIncomingLocalMessageCommand";

// Keys of a message the paired device relays to this device's clients (command 229).
inline constexpr const char* kSVXProxyTopLevelPayloadKey = "SVXProxyTopLevelPayload";
inline constexpr const char* kSVXProxyPayloadKey = "SVXProxyPayload";
inline constexpr const char* kSVXProxyGuidKey = "SVXProxyGuid";
inline constexpr const char* kSVXProxyToIDKey = "SVXProxyToID";
inline constexpr const char* kSVXProxyFromIDKey = "SVXProxyFromID";
inline constexpr const char* kSVXProxyForwardedTimeKey = "SVXProxyForwardedTime";
// A relayed message forwarded this many seconds ago or longer counts as coming from storage.
inline constexpr double kSVXProxyStorageThreshold = 300.0;

// At most this many stored messages of each kind (local, remote) are replayed at once.
inline constexpr std::uint32_t kSVXStoredIncomingReplayLimit = 5000;

// How long the shared assertion may be held at most, and how long each broadcast holds it.
inline constexpr double kSVXIncomingLocalPowerAssertionTimeout = 120.0;
inline constexpr double kSVXIncomingLocalPowerAssertionHold = 2.0;

class SVXDaemonIncomingLocalMessages {
  public:
    using Data = platform::Value::Data;
    using Dict = platform::Value::Dict;

    // What the local link hands over with each message.
    using Received = SVXUTunDeliveryControllerDelegate::IncomingMessage;

    explicit SVXDaemonIncomingLocalMessages(SVXDIncomingLocalCollaborators collaborators);
    // The process's set: the shared controllers, the class D store, the daemon's broadcast and
    // the priority queues; the queues and stores given in place of the process's must outlive the
    // collaborators.
    static SVXDIncomingLocalCollaborators sharedCollaborators();
    static SVXDIncomingLocalCollaborators sharedCollaborators(SVXDaemonPriorityQueueController& queues,
                                                              SVXDMessageStoreMap& stores);
    // The shared message handler's road (over the process's queues and stores).
    static SVXDaemonIncomingLocalMessages& sharedInstance();
    // The queue, thread and time hooks over `queues` (which must outlive the collaborators).
    static void setQueueHooks(SVXDIncomingLocalCollaborators& collaborators,
                              SVXDaemonPriorityQueueController& queues);
    SVXDaemonIncomingLocalMessages(const SVXDaemonIncomingLocalMessages&) = delete;
    SVXDaemonIncomingLocalMessages& operator=(const SVXDaemonIncomingLocalMessages&) = delete;

    // --- the local delivery controller's callbacks: any thread ---
    void protobufReceived(const platform::SVXProtobuf& protobuf, const Received& received);
    void dataReceived(const Data& data, const Received& received);
    // `message` holds a map in the dictionary encoding.
    void messageReceived(const Data& message, const Received& received);
    // The acknowledged message is named by `received.peerResponseIdentifier`.
    void receivedAppLevelAck(const Received& received);

    // --- main thread ---
    // The processing shared with the replay: `message` is a map, a byte buffer or none; `priority`
    // none broadcasts from the main queue.
    void processIncomingLocalMessage(const platform::Value& message, const std::string& topic,
                                     std::int64_t command, const std::string& deviceID,
                                     const std::string& btUUID, const std::optional<Dict>& context,
                                     const std::optional<std::string>& storedGUID,
                                     std::optional<std::int32_t> priority);
    // A copy of a message the clients have (or will have) that came again: the sender did not hear
    // the acknowledgement of an earlier copy (it was killed or the link broke) and offers its
    // stored copy until it does. What the clients acknowledge goes to this copy: at once when a
    // client took the message already (or the store keeps it), else when one does. A message
    // whose broadcast left the queue without reaching a client (dropped, given up), or whose store
    // failed, is not acknowledged: the sender keeps it.
    void acknowledgeDuplicate(const Received& received);
    // Acknowledges the received message to the paired device when called, and notes it kept.
    std::function<void()> acknowledgeOnceStored(const Received& received);
    // Acknowledges a message to the paired device on the queue of the priority, once the notes of
    // what clients took, queued by then, are written.
    void ackMessageWithSequenceNumber(std::uint32_t sequenceNumber, const std::string& deviceID,
                                      std::int32_t priority);

    // --- replay of stored local messages: main thread ---
    // Up to kSVXStoredIncomingReplayLimit stored local messages, in the store's order, each
    // through the processing above from the main queue.
    void processStoredIncomingLocalMessages();
    // One stored message: the record's payload, opened first on a class-A-protected service; it
    // stays stored while the paired device's class A keys are missing, and is deleted when they
    // are there and it does not open.
    void processStoredIncomingLocalMessage(const SVXDIncomingMessage& message);

    // --- storing before the first unlock ---
    // The stored local record; none for an empty topic.
    static std::optional<Dict> incomingMessageStorageDictionary(const platform::Value& payload,
                                                                const Received& received);
    // True when the record goes to the class D store: the caller stops there. `stored` runs once
    // the row is written, and only then; a failed write leaves the message to its sender, which
    // offers it again. Main thread.
    bool shouldStoreBeforeFirstUnlockIncomingLocalMessage(const std::optional<Dict>& record,
                                                          const std::string& btUUID, const std::string& topic,
                                                          std::function<void()> stored = nullptr);
    // The opened class A payload of a class C service; none without a class A key or on failure.
    std::optional<Data> decryptAOverCMessage(const Data& message, const std::string& topic,
                                             const std::string& fromDeviceID) const;

    // The assertion the local broadcasts share now; null when none is held.
    std::shared_ptr<platform::PowerAssertion> powerAssertion() const;
    const SVXDIncomingLocalCollaborators& collaborators() const { return m_collaborators; }

  private:
    void getLocalIncomingPowerAssertion(const std::string& serviceIdentifier,
                                        std::optional<std::int64_t> priority);
    // The protobuf and data messages after the hop to the main queue.
    void continueWithPayload(std::optional<platform::SVXProtobuf> protobuf, std::optional<Data> data,
                             const std::optional<Dict>& record, const Received& received);
    void continueWithMessage(const Data& message, const Received& received);
    std::string pairedDeviceUniqueID() const;
    // The acknowledgement itself; on the queue of the priority.
    void sendAckWithSequenceNumber(std::uint32_t sequenceNumber, const std::string& deviceID,
                                   std::int32_t priority);
    // A send the paired device asks this device to make (command 228); broadcasts nothing.
    void proxiedSend(const platform::Value& message, const std::shared_ptr<SVXDService>& service);
    // Fills the broadcast of a relayed message (command 229) by its inner command; false when
    // nothing is to be broadcast (a duplicate, or a command nobody here takes).
    bool proxiedBroadcast(const platform::Value& message, const std::string& topic, const Dict& clientContext,
                          const std::optional<std::string>& toID, const std::optional<std::string>& fromID,
                          SVXDIncomingLocalBroadcast& broadcast, const char*& kind);

    // The messages needing a client's acknowledgement that a broadcast handed to a client or that
    // the store keeps, by topic and message UUID: the newest few thousand. Shared with the
    // broadcast blocks, which may outlive the road in the daemon's queues.
    class HeldMessages {
      public:
        void note(const std::string& topic, const std::string& messageUUID);
        bool contains(const std::string& topic, const std::string& messageUUID) const;

      private:
        mutable std::mutex m_lock;
        std::set<std::string> m_keys;      // guarded by the lock
        std::deque<std::string> m_newest;  // guarded by the lock; the same keys, oldest first
    };

    const SVXDIncomingLocalCollaborators m_collaborators;
    const std::shared_ptr<HeldMessages> m_heldMessages = std::make_shared<HeldMessages>();
    mutable std::mutex m_incomingLocalPowerAssertionLock;
    std::uint32_t m_incomingLocalPowerAssertionClients = 0;                   // guarded by the lock
    std::shared_ptr<platform::PowerAssertion> m_incomingLocalPowerAssertion;  // guarded by the lock
};

}  // namespace svx
