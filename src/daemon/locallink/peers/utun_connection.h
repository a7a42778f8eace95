// One connection of a local-link peer: the stream of one priority to the paired device.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/locallink/peers/local_delivery_queue.h"
#include "daemon/locallink/peers/utun_connection_delegate.h"

namespace svx {

class SVXUTunConnection {
  public:
    SVXUTunConnection(std::string peerIdentifier, std::int32_t priority)
        : m_peerIdentifier(std::move(peerIdentifier)), m_priority(priority) {}
    SVXUTunConnection(const SVXUTunConnection&) = delete;
    SVXUTunConnection& operator=(const SVXUTunConnection&) = delete;

    std::int32_t priority() const { return m_priority; }

    // Acknowledges a received message by its sequence number, outside the connection's own
    // numbering. Until the connection carries a socket the acknowledgements are kept in order,
    // so that what was acknowledged can be read back. Any thread.
    void sendAckForMessageWithSequenceNumber(std::uint32_t sequenceNumber);
    std::vector<std::uint32_t> sentAckSequenceNumbers() const;

    // Puts the message at the back of the connection's queue. On the connection's priority queue.
    void enqueueMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message);
    // Room while the queue is below its cap. Any thread.
    bool hasSpaceForMessagesWithDataProtectionClass(std::uint32_t dataProtectionClass) const;
    // The messages queued and not yet sent; read on the connection's priority queue.
    const SVXLocalDeliveryQueue& queue() const { return m_queue; }

    // "<SVXUTunConnection UTunDelivery-Default priority 200>".
    std::string description() const;

    // --- what the peer drives (utun_connection_peer_controls.cpp): the least forms the peer
    // needs until the connection opens its socket; each runs on the connection's priority queue
    // unless it says otherwise. ---
    // The peer's identifier and the priority's name ("UTunDelivery-Urgent").
    const std::string& identifier() const { return m_peerIdentifier; }
    // The owning peer, held weakly.
    void setDelegate(std::weak_ptr<SVXUTunConnectionDelegate> delegate);
    std::shared_ptr<SVXUTunConnectionDelegate> delegate() const;
    // The budget of pending bytes per class (0: none). Any thread.
    std::uint32_t maxQueueSize() const;
    void setMaxQueueSize(std::uint32_t maxQueueSize);
    // Whether the connection should hold a socket; a change is logged. isEnabled: any thread.
    bool isEnabled() const;
    void setEnabled(bool enabled);
    // No socket is opened yet, so the connection is never connected.
    bool isConnected() const { return false; }
    // Nothing queued (and nothing is ever in flight without a socket).
    bool isEmpty() const { return m_queue.count() == 0; }
    bool isPeerAwake() const;
    void setIsPeerAwake(bool awake);
    bool enableOTR() const;
    void setEnableOTR(bool enable);
    std::optional<std::string> hzquuid() const;
    void setHzquuid(std::optional<std::string> hzquuid);
    // Completes every queued message once, on the main queue, with the reason as its response
    // code (14 for 0).
    void flushAllMessagesForReason(std::int64_t reason);
    // Takes the queued messages with that GUID out, without completing them.
    void cancelMessageID(const std::string& messageID);
    // The queue's statistics, and its clearing (delivered counts only).
    platform::Value::Dict queueStatistics() const { return m_queue.statistics(); }
    void clearStats() { m_queue.clearStats(); }
    // Nothing is in flight without a socket.
    platform::Value::Dict sendingMessageStatistics() const { return {}; }
    // What the allowed traffic classes and the admission service decide is applied when the
    // connection sends; until then they have nothing to act on.
    void dropDisallowedMessages() {}
    void trafficClassesChanged() {}
    void admissionPolicyChangedForTopic(const std::optional<std::string>& /*topic*/, bool /*allowed*/) {}
    // --- end of what the peer drives ---

  private:
    const std::string m_peerIdentifier;
    const std::int32_t m_priority;
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_sentAcks;  // guarded by m_mutex
    SVXLocalDeliveryQueue m_queue{"SVXUTunConnection"};
    std::size_t m_queuedCount = 0;  // guarded by m_mutex
    // What the peer drives; guarded by m_mutex.
    std::weak_ptr<SVXUTunConnectionDelegate> m_delegate;
    std::uint32_t m_maxQueueSize = 0;
    bool m_enabled = false;
    bool m_isPeerAwake = true;
    bool m_enableOTR = false;
    std::optional<std::string> m_hzquuid;
};

}  // namespace svx
