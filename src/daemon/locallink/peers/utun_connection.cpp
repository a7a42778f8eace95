#include "daemon/locallink/peers/utun_connection.h"

#include "platform/format.h"
#include "platform/log.h"

namespace svx {

void SVXUTunConnection::sendAckForMessageWithSequenceNumber(std::uint32_t sequenceNumber) {
    SVX_LOG_DEFAULT("UTunConnection", "%@ sending ack for sequence number %u", description(), sequenceNumber);
    std::lock_guard lock(m_mutex);
    m_sentAcks.push_back(sequenceNumber);
}

std::vector<std::uint32_t> SVXUTunConnection::sentAckSequenceNumbers() const {
    std::lock_guard lock(m_mutex);
    return m_sentAcks;
}

void SVXUTunConnection::enqueueMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message) {
    m_queue.enqueueMessage(message);
    std::lock_guard lock(m_mutex);
    m_queuedCount = m_queue.count();
}

bool SVXUTunConnection::hasSpaceForMessagesWithDataProtectionClass(std::uint32_t) const {
    std::lock_guard lock(m_mutex);
    return m_queuedCount < SVXLocalDeliveryQueue::kMaximumQueueSize;
}

std::string SVXUTunConnection::description() const {
    return platform::format("<SVXUTunConnection %@ priority %d>", m_peerIdentifier, m_priority);
}

}  // namespace svx
