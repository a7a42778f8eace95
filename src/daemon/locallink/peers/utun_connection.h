// One connection of a local-link peer: the stream of one priority to the paired device.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/locallink/peers/local_delivery_queue.h"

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

  private:
    const std::string m_peerIdentifier;
    const std::int32_t m_priority;
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_sentAcks;  // guarded by m_mutex
    SVXLocalDeliveryQueue m_queue{"SVXUTunConnection"};
    std::size_t m_queuedCount = 0;  // guarded by m_mutex
};

}  // namespace svx
