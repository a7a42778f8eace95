// The statistics records of the local delivery queues and connections: per data-protection class
// and topic, how many messages and bytes are counted now and how many have been delivered. A
// record is a map whose missing keys read as 0; counts are unsigned 64-bit and wrap.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/value.h"

namespace svx {

inline constexpr const char* kSVXLocalDeliveryQueueStatMessageCount = "localDeliveryQueueStatMessageCount";
inline constexpr const char* kSVXLocalDeliveryQueueStatBytes = "localDeliveryQueueStatBytes";
inline constexpr const char* kSVXLocalDeliveryQueueStatDeliveredMessageCount =
    "localDeliveryQueueStatDeliveredMessageCount";
inline constexpr const char* kSVXLocalDeliveryQueueStatDeliveredBytes =
    "localDeliveryQueueStatDeliveredBytes";
inline constexpr const char* kSVXLocalDeliveryQueueStatsLastDeliveredTime =
    "localDeliveryQueueStatsLastDeliveredTime";

class SVXLocalDeliveryStatistics {
  public:
    using Record = platform::Value::Dict;
    using TopicRecords = std::map<std::string, Record, std::less<>>;
    using ClassRecords = std::map<std::uint32_t, TopicRecords>;

    // A counting key of a record; 0 when missing or not a number.
    static std::uint64_t count(const Record& record, const char* key);
    static void setCount(Record& record, const char* key, std::uint64_t value);
    // Adds to the message count and the bytes, both modulo 2^64.
    static void updateDictionary(Record& record, std::uint64_t addMessageSize, std::uint64_t addMessageCount);
    // Adds the four counting keys of the record to the aggregate (which then has all four) and
    // keeps the later of the two last-delivered times.
    static void addStatsFromDictToAggregate(const Record& record, Record& aggregate);
    // Topic to the aggregate of that topic's records over every class.
    static platform::Value::Dict sumOverClasses(const ClassRecords& records);
};

}  // namespace svx
