#include "daemon/locallink/peers/local_connection_statistics.h"

#include "daemon/locallink/peers/local_delivery_message.h"
#include "daemon/locallink/peers/local_delivery_queue.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTunConnection";
using Stats = SVXLocalDeliveryStatistics;

}  // namespace

void SVXLocalConnectionStatistics::addMessageSize(std::uint64_t size, const std::optional<std::string>& topic,
                                                  int direction, std::uint32_t dataProtectionClass,
                                                  bool isResource) {
    static constexpr const char* kMethod =
        "_addMessageSize:forTopic:direction:dataProtectionClass:isResource:";
    if (!topic)
        return;
    // Resource chunks count their bytes only.
    const std::uint64_t messages = isResource ? 0 : 1;
    Stats::Record* updated = nullptr;
    if (direction == kDirectionOutgoing) {
        if (!isResource)
            Stats::updateDictionary(m_statistics[dataProtectionClass][*topic], size, 1);
        updated = &m_cumulativeOutgoing[*topic];
    } else if (direction == kDirectionIncoming) {
        updated = &m_cumulativeIncoming[*topic];
    } else {
        SVX_LOG_ERROR(kLogCategory, "%s: statsDictionary is nil for direction %d", kMethod, direction);
        return;
    }
    Stats::updateDictionary(*updated, size, messages);
    SVX_LOG_DEBUG(kLogCategory, "%s: priority %d updated direction %d stats %@", kMethod, m_priority,
                  direction, platform::Value(*updated));
}

void SVXLocalConnectionStatistics::addOutgoingMessageSize(std::uint64_t size,
                                                          const std::optional<std::string>& topic,
                                                          std::uint32_t dataProtectionClass,
                                                          bool isResource) {
    addMessageSize(size, topic, kDirectionOutgoing, dataProtectionClass, isResource);
    markCachedBytesStale(dataProtectionClass);
}

void SVXLocalConnectionStatistics::addIncomingMessageSize(std::uint64_t size,
                                                          const std::optional<std::string>& topic) {
    // The class is not kept for incoming messages.
    addMessageSize(size, topic, kDirectionIncoming, 2, false);
}

void SVXLocalConnectionStatistics::removeMessageFromStatistics(const SVXLocalDeliveryMessage& message) {
    if (!message.topic())
        return;
    auto& byTopic = m_statistics[message.dataProtectionClass()];
    if (const auto it = byTopic.find(*message.topic()); it != byTopic.end()) {
        Stats::updateDictionary(it->second, 0 - std::uint64_t{message.sentMessageDataSize()},
                                0 - std::uint64_t{1});
        if (Stats::count(it->second, kSVXLocalDeliveryQueueStatMessageCount) == 0)
            byTopic.erase(it);
    }
    markCachedBytesStale(message.dataProtectionClass());
}

std::optional<SVXLocalDeliveryStatistics::TopicRecords>
SVXLocalConnectionStatistics::sendingMessageStatisticsForClass(std::uint32_t dataProtectionClass) const {
    const auto it = m_statistics.find(dataProtectionClass);
    if (it == m_statistics.end())
        return std::nullopt;
    return it->second;
}

platform::Value::Dict SVXLocalConnectionStatistics::sendingMessageStatistics() const {
    return Stats::sumOverClasses(m_statistics);
}

void SVXLocalConnectionStatistics::markCachedBytesStale(std::uint32_t dataProtectionClass) {
    if (dataProtectionClass < m_cachedBytes.size())
        m_cachedBytes[dataProtectionClass] = -1;
}

std::uint32_t SVXLocalConnectionStatistics::pendingOutgoingBytesForClass(std::uint32_t dataProtectionClass,
                                                                         const SVXLocalDeliveryQueue& queue) {
    // A class outside the three has no cache: it is summed every time.
    const bool cached = dataProtectionClass < m_cachedBytes.size();
    if (cached && m_cachedBytes[dataProtectionClass] >= 0)
        return static_cast<std::uint32_t>(m_cachedBytes[dataProtectionClass]);
    std::uint32_t sum = 0;
    const auto weigh = [&sum](const Stats::TopicRecords& records, bool skipNegativeBytes) {
        for (const auto& [topic, record] : records) {
            const std::uint64_t bytes = Stats::count(record, kSVXLocalDeliveryQueueStatBytes);
            // Queued bytes that ran below zero add nothing.
            if (!skipNegativeBytes || static_cast<std::int64_t>(bytes) > 0)
                sum += static_cast<std::uint32_t>(bytes);
            sum += kPerMessageWeight *
                   static_cast<std::uint32_t>(Stats::count(record, kSVXLocalDeliveryQueueStatMessageCount));
        }
    };
    if (auto queued = queue.statisticsForDataProtectionClass(dataProtectionClass))
        weigh(*queued, true);
    if (auto sending = sendingMessageStatisticsForClass(dataProtectionClass))
        weigh(*sending, false);
    if (cached)
        m_cachedBytes[dataProtectionClass] = static_cast<std::int32_t>(sum);
    return sum;
}

bool SVXLocalConnectionStatistics::hasSpaceForMessagesWithDataProtectionClass(
    std::uint32_t dataProtectionClass, std::uint32_t maxQueueSize, bool connectionIsEmpty,
    const SVXLocalDeliveryQueue& queue) {
    if (maxQueueSize == 0 || connectionIsEmpty)
        return true;
    return pendingOutgoingBytesForClass(dataProtectionClass, queue) < maxQueueSize;
}

}  // namespace svx
