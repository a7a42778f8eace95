// What one priority connection counts itself: the messages in flight per data-protection class
// and topic, everything ever sent and received per topic, and the cached pending-bytes estimate
// that its space rule reads. The connection owns one and calls it on its priority queue only (it
// has no lock); the connection's queue counts what is still queued.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/locallink/peers/local_delivery_statistics.h"

namespace svx {

class SVXLocalDeliveryMessage;
class SVXLocalDeliveryQueue;

class SVXLocalConnectionStatistics {
  public:
    static constexpr int kDirectionOutgoing = 0;
    static constexpr int kDirectionIncoming = 1;
    // What every counted message weighs beyond its bytes, so that many small messages fill the
    // budget too.
    static constexpr std::uint32_t kPerMessageWeight = 0x3000;

    explicit SVXLocalConnectionStatistics(std::int32_t priority) : m_priority(priority) {}

    // Counts a message (a resource chunk adds bytes only) sent (direction 0) or received
    // (direction 1) on the topic; no topic counts nothing, another direction is refused with a
    // warning.
    void addMessageSize(std::uint64_t size, const std::optional<std::string>& topic, int direction,
                        std::uint32_t dataProtectionClass, bool isResource);
    void addOutgoingMessageSize(std::uint64_t size, const std::optional<std::string>& topic,
                                std::uint32_t dataProtectionClass, bool isResource);
    void addIncomingMessageSize(std::uint64_t size, const std::optional<std::string>& topic);
    // Takes a sent message out of flight by the size it was sent with; a topic whose count comes
    // back to 0 leaves its class's map.
    void removeMessageFromStatistics(const SVXLocalDeliveryMessage& message);

    std::optional<SVXLocalDeliveryStatistics::TopicRecords> sendingMessageStatisticsForClass(
        std::uint32_t dataProtectionClass) const;
    // Topic to record of the messages in flight, summed over the classes.
    platform::Value::Dict sendingMessageStatistics() const;
    const SVXLocalDeliveryStatistics::TopicRecords& cumulativeIncomingStatistics() const {
        return m_cumulativeIncoming;
    }
    const SVXLocalDeliveryStatistics::TopicRecords& cumulativeOutgoingStatistics() const {
        return m_cumulativeOutgoing;
    }

    // Queued and in-flight bytes of the class, each message weighing kPerMessageWeight more, in
    // wrapping 32-bit arithmetic; computed again only after a change marked the class stale (0 at
    // creation, until the first mark).
    std::uint32_t pendingOutgoingBytesForClass(std::uint32_t dataProtectionClass,
                                               const SVXLocalDeliveryQueue& queue);
    // The connection's space rule: no budget (0) or an idle connection always has room; otherwise
    // the class's pending bytes must stay strictly below the budget.
    bool hasSpaceForMessagesWithDataProtectionClass(std::uint32_t dataProtectionClass,
                                                    std::uint32_t maxQueueSize, bool connectionIsEmpty,
                                                    const SVXLocalDeliveryQueue& queue);
    // The connection marks a class whenever it accepts or removes a message of it.
    void markCachedBytesStale(std::uint32_t dataProtectionClass);

  private:
    const std::int32_t m_priority;
    SVXLocalDeliveryStatistics::ClassRecords m_statistics;
    SVXLocalDeliveryStatistics::TopicRecords m_cumulativeOutgoing;
    SVXLocalDeliveryStatistics::TopicRecords m_cumulativeIncoming;
    // By class 0, 1, 2; negative means stale.
    std::array<std::int32_t, 3> m_cachedBytes{};
};

}  // namespace svx
