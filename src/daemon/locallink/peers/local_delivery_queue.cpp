#include "daemon/locallink/peers/local_delivery_queue.h"

#include <algorithm>

#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "LocalDeliveryQueue";

// A message's size as the queue counts it.
std::uint64_t queuedSize(const SVXLocalDeliveryMessage& message) {
    return (message.payload() ? message.payload()->size() : 0) +
           (message.protobuf() ? message.protobuf()->data().size() : 0);
}

// The statistics key of a message: its topic (a message without one counts under "").
std::string topicKey(const SVXLocalDeliveryMessage& message) {
    return message.topic().value_or(std::string());
}

const char* priorityName(std::int32_t priority) {
    return priority == 300 ? "URGENT" : priority == 200 ? "Default" : "Sync";
}

}  // namespace

SVXLocalDeliveryQueue::~SVXLocalDeliveryQueue() {
    if (m_messages)
        for (const auto& message : *m_messages)
            message->clearSocketPairMessage();
}

std::vector<SVXLocalDeliveryQueue::MessagePtr>& SVXLocalDeliveryQueue::list() {
    if (!m_messages)
        m_messages.emplace();
    return *m_messages;
}

std::size_t SVXLocalDeliveryQueue::countForDataProtectionClass(std::uint32_t dataProtectionClass) const {
    if (!m_messages)
        return 0;
    return static_cast<std::size_t>(
        std::count_if(m_messages->begin(), m_messages->end(),
                      [&](const MessagePtr& m) { return m->dataProtectionClass() == dataProtectionClass; }));
}

bool SVXLocalDeliveryQueue::hasRoom(const MessagePtr& message) const {
    if (count() < kMaximumQueueSize)
        return true;
    SVX_LOG_ERROR(kLogCategory, "We have exceeded the maximum queue size, dropping message %@", message);
    return false;
}

void SVXLocalDeliveryQueue::pushMessage(const MessagePtr& message) {
    if (!message)
        return;
    auto& messages = list();
    // Such a message stays listed while it is being sent: putting it back must not list it (or
    // count it) twice.
    if (message->manualQueueRemoval())
        withdrawEntries([&](const MessagePtr& queued) { return queued == message; });
    if (!hasRoom(message))
        return;
    messages.insert(messages.begin(), message);
    addMessageToStatistics(message);
}

void SVXLocalDeliveryQueue::enqueueMessage(const MessagePtr& message) {
    if (!message)
        return;
    auto& messages = list();
    if (!hasRoom(message))
        return;
    messages.push_back(message);
    addMessageToStatistics(message);
}

void SVXLocalDeliveryQueue::dequeueMessage(const MessagePtr& message) {
    if (!message || !m_messages ||
        std::find(m_messages->begin(), m_messages->end(), message) == m_messages->end())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Force dequeuing message %@ (should be manual: %@)", message,
                    message->manualQueueRemoval() ? "YES" : "NO");
    removeMessageFromStatistics(message, Removal::Delivered);
    std::erase(*m_messages, message);
}

void SVXLocalDeliveryQueue::removeMessages(const std::optional<std::vector<MessagePtr>>& messages) {
    if (!messages || !m_messages)
        return;
    withdrawEntries([&](const MessagePtr& queued) {
        if (std::find(messages->begin(), messages->end(), queued) == messages->end())
            return false;
        queued->clearSocketPairMessage();
        return true;
    });
}

std::shared_ptr<SVXSocketPairMessage> SVXLocalDeliveryQueue::nextSocketPairMessageNotOnServices(
    const std::optional<std::set<std::string>>& services) {
    if (!m_messages || m_messages->empty())
        return nullptr;
    auto& messages = *m_messages;
    for (std::size_t index = 0; index < messages.size();) {
        const MessagePtr message = messages[index];
        const bool excluded = services && message->topic() && services->contains(*message->topic());
        if (message->deniedToSend() || excluded) {
            ++index;
            continue;
        }
        if (auto socketPairMessage = message->socketPairMessage()) {
            const std::uint64_t payloadLength = message->payload() ? message->payload()->size() : 0;
            SVX_LOG_DEFAULT(
                kLogCategory,
                "* Dequeuing for Sending %@ priority local message payload of data size: %lu/%lu   for "
                "topic: %@:%@  guid: %@  messageID: %d",
                priorityName(message->priority()), message->manualQueueRemoval() ? 0 : queuedSize(*message),
                payloadLength, message->topic(), message->domainHash(), message->messageUUID(),
                message->messageID());
            return socketPairMessage;
        }
        SVX_LOG_ERROR(
            kLogCategory,
            "Couldn't construct a socketPairMessage for message %@ topic %@ command %@ - discarding", message,
            message->topic(), message->command());
        removeMessageFromStatistics(message, Removal::Withdrawn);
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(index));
        // Every ending of a local message is a completion: this one could go nowhere.
        message->completeOnMainQueue(kSVXUTunDeliveryResultFailed);
    }
    platform::Value::Array excludedTopics;
    if (services)
        for (const std::string& topic : *services)
            excludedTopics.emplace_back(topic);
    SVX_LOG_DEFAULT(
        kLogCategory, "* No pending messages not on %@",
        services ? platform::namesForLog(platform::Value(std::move(excludedTopics))) : platform::Value());
    return nullptr;
}

void SVXLocalDeliveryQueue::withdrawEntries(const std::function<bool(const MessagePtr&)>& which) {
    std::erase_if(list(), [&](const MessagePtr& queued) {
        if (!which(queued))
            return false;
        removeMessageFromStatistics(queued, Removal::Withdrawn);
        return true;
    });
}

void SVXLocalDeliveryQueue::addMessageToStatistics(const MessagePtr& message) {
    std::lock_guard lock(m_statisticsLock);
    SVXLocalDeliveryStatistics::updateDictionary(
        m_statistics[message->dataProtectionClass()][topicKey(*message)], queuedSize(*message), 1);
}

void SVXLocalDeliveryQueue::removeMessageFromStatistics(const MessagePtr& message, Removal removal) {
    using Stats = SVXLocalDeliveryStatistics;
    std::lock_guard lock(m_statisticsLock);
    const auto byClass = m_statistics.find(message->dataProtectionClass());
    if (byClass == m_statistics.end())
        return;
    const auto it = byClass->second.find(topicKey(*message));
    if (it == byClass->second.end())
        return;
    Stats::Record& record = it->second;
    const std::uint64_t size = queuedSize(*message);
    Stats::updateDictionary(record, 0 - size, 0 - std::uint64_t{1});
    if (removal == Removal::Withdrawn)
        return;
    Stats::setCount(record, kSVXLocalDeliveryQueueStatDeliveredMessageCount,
                    Stats::count(record, kSVXLocalDeliveryQueueStatDeliveredMessageCount) + 1);
    Stats::setCount(record, kSVXLocalDeliveryQueueStatDeliveredBytes,
                    Stats::count(record, kSVXLocalDeliveryQueueStatDeliveredBytes) + size);
    record[kSVXLocalDeliveryQueueStatsLastDeliveredTime] = platform::Value(platform::Clock::monotonicNow());
}

platform::Value::Dict SVXLocalDeliveryQueue::statistics() const {
    std::lock_guard lock(m_statisticsLock);
    return SVXLocalDeliveryStatistics::sumOverClasses(m_statistics);
}

std::optional<SVXLocalDeliveryStatistics::TopicRecords>
SVXLocalDeliveryQueue::statisticsForDataProtectionClass(std::uint32_t dataProtectionClass) const {
    std::lock_guard lock(m_statisticsLock);
    const auto it = m_statistics.find(dataProtectionClass);
    if (it == m_statistics.end())
        return std::nullopt;
    return it->second;
}

void SVXLocalDeliveryQueue::clearStats() {
    std::lock_guard lock(m_statisticsLock);
    const double now = platform::Clock::monotonicNow();
    for (auto& [dataProtectionClass, byTopic] : m_statistics)
        for (auto& [topic, record] : byTopic) {
            SVXLocalDeliveryStatistics::setCount(record, kSVXLocalDeliveryQueueStatDeliveredMessageCount, 0);
            SVXLocalDeliveryStatistics::setCount(record, kSVXLocalDeliveryQueueStatDeliveredBytes, 0);
            record[kSVXLocalDeliveryQueueStatsLastDeliveredTime] = platform::Value(now);
        }
}

}  // namespace svx
