// The local messages one priority connection has accepted and not yet handed to its socket (or,
// for a message removed by hand, not yet finished), front first, with statistics per
// data-protection class and topic.
//
// The list is used only on the owning connection's priority queue and has no lock; the statistics
// are guarded by their own lock, so statistics() and clearStats() may be called from any thread.
// A message is counted from the moment it is added until it is dequeued (as delivered), or until
// it is removed or discarded (taken out without counting as delivered), so that the connection's
// space rule never reads bytes of messages that have gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/locallink/peers/local_delivery_message.h"
#include "daemon/locallink/peers/local_delivery_statistics.h"

namespace svx {

class SVXLocalDeliveryQueue {
  public:
    using MessagePtr = std::shared_ptr<SVXLocalDeliveryMessage>;
    static constexpr std::size_t kMaximumQueueSize = 10000;

    explicit SVXLocalDeliveryQueue(std::string identifier) : m_identifier(std::move(identifier)) {}
    // Drops the cached socket-pair form of every message still queued.
    ~SVXLocalDeliveryQueue();
    SVXLocalDeliveryQueue(const SVXLocalDeliveryQueue&) = delete;
    SVXLocalDeliveryQueue& operator=(const SVXLocalDeliveryQueue&) = delete;

    const std::string& identifier() const { return m_identifier; }
    // The queue itself; none before the first message.
    const std::optional<std::vector<MessagePtr>>& messages() const { return m_messages; }
    std::size_t count() const { return m_messages ? m_messages->size() : 0; }
    std::size_t countForDataProtectionClass(std::uint32_t dataProtectionClass) const;

    // Front and back. A full queue (10,000) drops the message with a warning and tells no one;
    // the connection's space rule keeps callers below the limit. A message removed by hand that
    // is put back at the front stands once.
    void pushMessage(const MessagePtr& message);
    void enqueueMessage(const MessagePtr& message);
    // Takes every entry of the message out, counting it delivered; a message not queued changes
    // nothing.
    void dequeueMessage(const MessagePtr& message);
    // Takes every entry equal to one of them out (cancelled: no completion, not delivered).
    void removeMessages(const std::optional<std::vector<MessagePtr>>& messages);

    // The socket-pair form of the first message, front first, that is not denied and whose topic
    // is not in `services` (none: every topic qualifies); the message stays queued. A message
    // without a socket-pair form found on the way is discarded and completed, once, on the main
    // queue with the failure code of a message without a usable destination.
    std::shared_ptr<SVXSocketPairMessage> nextSocketPairMessageNotOnServices(
        const std::optional<std::set<std::string>>& services);

    // Topic to record, summed over the classes (new records).
    platform::Value::Dict statistics() const;
    // The class's topic records; none before the class was counted.
    std::optional<SVXLocalDeliveryStatistics::TopicRecords> statisticsForDataProtectionClass(
        std::uint32_t dataProtectionClass) const;
    // Zeroes the delivered counts and stamps the last-delivered time; queued counts stay.
    void clearStats();

  private:
    enum class Removal { Delivered, Withdrawn };

    std::vector<MessagePtr>& list();
    bool hasRoom(const MessagePtr& message) const;
    void addMessageToStatistics(const MessagePtr& message);
    void removeMessageFromStatistics(const MessagePtr& message, Removal removal);
    // Takes the entries `which` picks out of the list and out of the statistics (not delivered).
    void withdrawEntries(const std::function<bool(const MessagePtr&)>& which);

    std::optional<std::vector<MessagePtr>> m_messages;
    const std::string m_identifier;
    SVXLocalDeliveryStatistics::ClassRecords m_statistics;  // guarded by m_statisticsLock
    mutable std::mutex m_statisticsLock;
};

}  // namespace svx
