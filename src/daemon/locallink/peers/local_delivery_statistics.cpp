/*
 * Adds up delivery counters that are kept in loosely typed maps, using static functions that hold
 * no state of their own. Counts are read and written through one pair of helpers, so a missing or
 * non-numeric entry counts as 0 and is replaced by an unsigned number at the next write. Totals
 * per topic come from folding the record of each class into a fresh aggregate.
 */
#include "daemon/locallink/peers/local_delivery_statistics.h"

#include <set>

namespace svx {

std::uint64_t SVXLocalDeliveryStatistics::count(const Record& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end())
        return 0;
    // A stored -1 that can only be read as signed comes back as 2^64 - 1, so adding 1 to it gives
    // 0 again.
    if (auto value = it->second.asUInt())
        return *value;
    // A count that ran below zero was stored as its wrapped value; take a signed one likewise.
    if (auto value = it->second.asInt())
        return static_cast<std::uint64_t>(*value);
    return 0;
}

void SVXLocalDeliveryStatistics::setCount(Record& record, const char* key, std::uint64_t value) {
    record[key] = platform::Value(static_cast<unsigned long long>(value));
}

void SVXLocalDeliveryStatistics::updateDictionary(Record& record, std::uint64_t addMessageSize,
                                                  std::uint64_t addMessageCount) {
    setCount(record, kSVXLocalDeliveryQueueStatMessageCount,
             count(record, kSVXLocalDeliveryQueueStatMessageCount) + addMessageCount);
    setCount(record, kSVXLocalDeliveryQueueStatBytes,
             count(record, kSVXLocalDeliveryQueueStatBytes) + addMessageSize);
}

void SVXLocalDeliveryStatistics::addStatsFromDictToAggregate(const Record& record, Record& aggregate) {
    for (const char* key :
         {kSVXLocalDeliveryQueueStatMessageCount, kSVXLocalDeliveryQueueStatBytes,
          kSVXLocalDeliveryQueueStatDeliveredMessageCount, kSVXLocalDeliveryQueueStatDeliveredBytes})
        setCount(aggregate, key, count(aggregate, key) + count(record, key));
    const auto time = [](const Record& r) {
        const auto it = r.find(kSVXLocalDeliveryQueueStatsLastDeliveredTime);
        return it == r.end() ? 0.0 : it->second.asReal().value_or(0.0);
    };
    // A missing time reads as 0.0, so the aggregate gains this key only from a record with a
    // positive time, and a tie leaves it unchanged.
    if (time(record) > time(aggregate))
        aggregate[kSVXLocalDeliveryQueueStatsLastDeliveredTime] = platform::Value(time(record));
}

platform::Value::Dict SVXLocalDeliveryStatistics::sumOverClasses(const ClassRecords& records) {
    // The topics are collected first because one topic can appear under several classes and must
    // still give a single sum.
    std::set<std::string, std::less<>> topics;
    for (const auto& [dataProtectionClass, byTopic] : records)
        for (const auto& [topic, record] : byTopic)
            topics.insert(topic);
    platform::Value::Dict sums;
    for (const std::string& topic : topics) {
        Record aggregate;
        for (const auto& [dataProtectionClass, byTopic] : records) {
            // A class without this topic contributes an empty record, which changes no number.
            const auto it = byTopic.find(topic);
            addStatsFromDictToAggregate(it == byTopic.end() ? Record{} : it->second, aggregate);
        }
        sums[topic] = platform::Value(std::move(aggregate));
    }
    return sums;
}

}  // namespace svx
