#include "daemon/core/incoming_message_broadcast.h"

#include <atomic>
#include <utility>

#include "platform/format.h"

namespace svx {

namespace {

std::int64_t nextBroadcastID() {
    static std::atomic<std::int64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

SVXIncomingMessageBroadcast::SVXIncomingMessageBroadcast() : m_broadcastID(nextBroadcastID()) {}

SVXIncomingMessageBroadcast::SVXIncomingMessageBroadcast(
    SVXIncomingMessageQueuedBlock broadcastBlock, bool needsClientAck, std::optional<std::string> messageUUID,
    std::int32_t priority, std::optional<std::string> senderID, std::uint32_t sequenceNumber)
    : m_broadcastID(nextBroadcastID()),
      m_broadcastBlock(std::move(broadcastBlock)),
      m_broadcastNeedsClientAck(needsClientAck),
      m_messageUUID(std::move(messageUUID)),
      m_messagePriority(priority),
      m_messageSenderID(std::move(senderID)),
      m_messageSequenceNumber(sequenceNumber) {}

std::string SVXIncomingMessageBroadcast::description() const {
    return platform::format(
        "<SVXIncomingMessageBroadcast %lld message %@ priority %d needsAck %d performed %d>",
        static_cast<long long>(m_broadcastID), m_messageUUID, m_messagePriority, m_broadcastNeedsClientAck,
        m_broadcastPerformed);
}

}  // namespace svx
