// The peer's statistics: copies of its connections' counters on request, and for the default
// paired device a power-log record per priority and one for the client sockets every 60 s.
#include <cinttypes>
#include <map>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx {

namespace {
constexpr const char* kStatisticsLogCategory = "SVXUTunPeer";

// This overload and the next let copyStatisticsDict take maps whose records are Values as well as
// maps whose records are already Dicts. Here the result can be null, so callers have to check it
// before reading counters.
const platform::Value::Dict* countersOf(const platform::Value& record) {
    return record.asDict();
}
const platform::Value::Dict* countersOf(const platform::Value::Dict& record) {
    return &record;
}

// std::uint64_t is unsigned long on some platforms and unsigned long long on others; the cast
// hands Value the same argument type on both.
platform::Value number(std::uint64_t value) {
    return platform::Value(static_cast<unsigned long long>(value));
}

// A new map with the topics of `source`, each with exactly the five counters as whole numbers (0
// when missing), so that it can be read on the main queue while the connection counts on.
template <class TopicMap>
platform::Value::Dict copyStatisticsDict(const TopicMap& source) {
    platform::Value::Dict copy;
    for (const auto& [topic, record] : source) {
        // Null when the record holds no dictionary. The topic is still copied then, with its five
        // counters at 0.
        const platform::Value::Dict* counters = countersOf(record);
        platform::Value::Dict out;
        for (const char* key :
             {kSVXLocalDeliveryQueueStatMessageCount, kSVXLocalDeliveryQueueStatBytes,
              kSVXLocalDeliveryQueueStatDeliveredMessageCount, kSVXLocalDeliveryQueueStatDeliveredBytes})
            out[key] = number(counters ? SVXLocalDeliveryStatistics::count(*counters, key) : 0);
        // The time is stored as a real number and copied as whole units, so 12.9 becomes 12. Zero,
        // negative and NaN values fail the `last > 0` test and give 0, which matters because
        // converting a negative double to an unsigned integer is undefined.
        double last = 0;
        if (counters)
            if (const auto found = counters->find(kSVXLocalDeliveryQueueStatsLastDeliveredTime);
                found != counters->end())
                last = found->second.asReal().value_or(0);
        out[kSVXLocalDeliveryQueueStatsLastDeliveredTime] =
            number(last > 0 ? static_cast<std::uint64_t>(last) : 0);
        copy[topic] = platform::Value(std::move(out));
    }
    return copy;
}

// A counter of one topic of a statistics map; 0 when the topic or the counter is missing.
std::uint64_t counterOf(const std::optional<platform::Value::Dict>& statistics, const std::string& topic,
                        const char* key) {
    if (!statistics)
        return 0;
    // A topic that is present but whose record is not a dictionary takes the same path as a
    // missing topic and counts as 0.
    const auto found = statistics->find(topic);
    const platform::Value::Dict* counters = found == statistics->end() ? nullptr : found->second.asDict();
    return counters ? SVXLocalDeliveryStatistics::count(*counters, key) : 0;
}

// The topics of the first map, then those of the second it lacks.
std::vector<std::string> uniqueTopics(const platform::Value::Dict& first,
                                      const platform::Value::Dict& second) {
    std::vector<std::string> topics;
    for (const auto& [topic, record] : first)
        topics.push_back(topic);
    // Skipping what the first map already has keeps the list free of duplicates: {a, b} and {b, c}
    // give a, b and c once each.
    for (const auto& [topic, record] : second)
        if (!first.contains(topic))
            topics.push_back(topic);
    return topics;
}

// Per topic of either map, its message count and bytes out and in under the given keys (0 for
// what a map lacks); none without a topic.
struct PowerLogKeys {
    const char* outgoingBytes;
    const char* outgoingCount;
    const char* incomingBytes;
    const char* incomingCount;
};
// Merges two directions into one record per topic. A topic found only in `incoming` with 3
// messages of 50 bytes in total gets 0 and 0 under the outgoing keys, 50 under incomingBytes and 3
// under incomingCount. The empty answer lets callers skip writing a record.
std::optional<platform::Value::Dict> volkastDictionary(const platform::Value::Dict& outgoing,
                                                       const platform::Value::Dict& incoming,
                                                       const PowerLogKeys& keys) {
    const std::vector<std::string> topics = uniqueTopics(outgoing, incoming);
    if (topics.empty())
        return std::nullopt;
    // counterOf takes an optional map, so both are wrapped once here instead of being converted
    // again at each of the four lookups per topic.
    const std::optional<platform::Value::Dict> out(outgoing), in(incoming);
    platform::Value::Dict dictionary;
    for (const std::string& topic : topics)
        dictionary[topic] = platform::Value(platform::Value::Dict{
            {keys.outgoingBytes, number(counterOf(out, topic, kSVXLocalDeliveryQueueStatBytes))},
            {keys.outgoingCount, number(counterOf(out, topic, kSVXLocalDeliveryQueueStatMessageCount))},
            {keys.incomingBytes, number(counterOf(in, topic, kSVXLocalDeliveryQueueStatBytes))},
            {keys.incomingCount, number(counterOf(in, topic, kSVXLocalDeliveryQueueStatMessageCount))}});
    return dictionary;
}
}  // namespace

// Takes the copy on the queue of the given priority and waits for it, so the caller gets a map
// that no longer depends on the connection. The priority has to be one that has a connection (300,
// 200 or 100), because the block reads through the pointer.
platform::Value::Dict SVXUTunPeer::queueStatisticsForPriority(std::int32_t priority) const {
    const auto connection = copyConnectionForPriority(priority);
    platform::Value::Dict out;
    // Capturing `out` and `connection` by reference works because the call returns after the block
    // has run; a posted block would outlive both.
    queues().performBlockSYNCHRONOUSLYWithPriority(
        [&] { out = copyStatisticsDict(connection->queueStatistics()); }, priority);
    return out;
}

// Sums message counts and bytes by topic over the three connections and leaves out the delivered
// counters and the last delivered time. The queues are visited one after another, so the result is
// not a snapshot of a single instant. With one message of a topic on the urgent connection and one
// on the default, the count is 2.
platform::Value::Dict SVXUTunPeer::sendingMessageStatistics() const {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sums;  // topic -> (count, bytes)
    for (const auto* connection : {&m_defaultConnection, &m_urgentConnection, &m_syncConnection}) {
        platform::Value::Dict copy;
        const SVXUTunConnection& target = **connection;
        queues().performBlockSYNCHRONOUSLYWithPriority(
            [&] { copy = copyStatisticsDict(target.sendingMessageStatistics()); }, target.priority());
        for (const auto& [topic, record] : copy) {
            // The dereference needs no check, because copyStatisticsDict makes a dictionary for
            // each topic it copies.
            const platform::Value::Dict& counters = *record.asDict();
            // A topic seen for the first time is inserted as (0, 0), so the additions below work
            // for first and later connections alike.
            auto& [count, bytes] = sums[topic];
            count += SVXLocalDeliveryStatistics::count(counters, kSVXLocalDeliveryQueueStatMessageCount);
            bytes += SVXLocalDeliveryStatistics::count(counters, kSVXLocalDeliveryQueueStatBytes);
        }
    }
    platform::Value::Dict out;
    for (const auto& [topic, sum] : sums)
        out[topic] =
            platform::Value(platform::Value::Dict{{kSVXLocalDeliveryQueueStatMessageCount, number(sum.first)},
                                                  {kSVXLocalDeliveryQueueStatBytes, number(sum.second)}});
    return out;
}

// Starts four repeating timers: one per priority, firing on that priority's queue, and one for the
// sockets, firing on the main queue. The choice of queue lets volkastDictionaryForPriority read
// its connection's counters directly, without switching queues.
void SVXUTunPeer::volkastTransportStats() {
    SVX_LOG_DEFAULT(kStatisticsLogCategory, "Enabling power logging for transport stats");
    // The timers hold the peer weakly: a firing after it went away does nothing.
    auto repeating = [](platform::Queue& queue, const char* name, std::function<void()> fire) {
        auto timer = platform::Timer::create(queue, kPowerLogInterval, true, std::move(fire),
                                             platform::Timer::Options{.leeway = 1.0, .name = name});
        // Brings the first firing forward to now; the following ones come an interval apart.
        timer->setNextFire(0);
        return timer;
    };
    auto forPriority = [this, &repeating](std::int32_t priority, const char* name) {
        return repeating(queues().queueForPriority(priority), name, whileAlive([priority](SVXUTunPeer& peer) {
                             peer.volkastDictionaryForPriority(priority);
                         }));
    };
    // Keeping the timers in members ties them to the peer, so the reports end when it is
    // destroyed.
    m_volkastTimerUrgent = forPriority(300, "UTunPeerPowerLogUrgent");
    m_volkastTimerDefault = forPriority(200, "UTunPeerPowerLogDefault");
    m_volkastTimerSync = forPriority(100, "UTunPeerPowerLogSync");
    m_volkastTimerSockets =
        repeating(platform::Queue::main(), "UTunPeerPowerLogSockets",
                  whileAlive([](SVXUTunPeer& peer) { peer.volkastDictionaryForSockets(); }));
}

// Has to run on the queue of `priority`, as its timer does, since it reads the cumulative counters
// without a block of its own.
void SVXUTunPeer::volkastDictionaryForPriority(std::int32_t priority) {
    const auto connection = copyConnectionForPriority(priority);
    if (!connection)
        return;
    // Totals since the connection was made: they only grow, also across clearStats.
    auto dictionary = volkastDictionary(copyStatisticsDict(connection->cumulativeOutgoingStatistics()),
                                        copyStatisticsDict(connection->cumulativeIncomingStatistics()),
                                        {"SVXLocalOutgoingMessageBytes", "SVXLocalOutgoingMessages",
                                         "SVXLocalIncomingMessageBytes", "SVXLocalIncomingMessages"});
    // Checked before the category is added: that key alone would otherwise turn an idle connection
    // into a record.
    if (!dictionary)
        return;
    // A value other than 300 or 200 is labelled Sync, which fits because the timers pass 300, 200
    // and 100.
    const char* category = priority == 300 ? "URGENT" : priority == 200 ? "Default" : "Sync";
    (*dictionary)["SVXLocalStatisticsCategory"] = platform::Value(category);
    // The log line gets a copy, because the dictionary is moved into the power event further down
    // and must still be whole there.
    SVX_LOG_DEFAULT(kStatisticsLogCategory, "%s: self %p reporting stats for %@ %@",
                    "volkastDictionaryForPriority", static_cast<const void*>(this), category,
                    platform::Value(*dictionary));
    if (m_collaborators.logPowerEvent)
        m_collaborators.logPowerEvent(kLocalNetworkStatsPowerEvent, platform::Value(std::move(*dictionary)));
}

// Same record shape as for a priority, but the counters come from the two per-service hooks, and
// the message counts are written under the Packets names.
void SVXUTunPeer::volkastDictionaryForSockets() {
    // A hook that is not set and a hook that answers nothing both count as an empty map, so one
    // direction can still be reported without the other.
    const auto answer = [](const auto& hook) {
        return hook ? hook(kSVXDefaultPairedDeviceID).value_or(platform::Value::Dict{})
                    : platform::Value::Dict{};
    };
    auto dictionary = volkastDictionary(answer(m_collaborators.perServiceDataSentForDevice),
                                        answer(m_collaborators.perServiceDataReceivedForDevice),
                                        {"SVXLocalOutgoingSocketBytes", "SVXLocalOutgoingSocketPackets",
                                         "SVXLocalIncomingSocketBytes", "SVXLocalIncomingSocketPackets"});
    if (!dictionary)
        return;
    (*dictionary)["SVXLocalStatisticsCategory"] = platform::Value("Sockets");
    SVX_LOG_DEFAULT(kStatisticsLogCategory, "%s: self %p reporting stats for sockets %@",
                    "volkastDictionaryForSockets", static_cast<const void*>(this),
                    platform::Value(*dictionary));
    // Without a logPowerEvent hook the statistics still reach the log above; the move is the last
    // use of the dictionary.
    if (m_collaborators.logPowerEvent)
        m_collaborators.logPowerEvent(kLocalNetworkStatsPowerEvent, platform::Value(std::move(*dictionary)));
}

}  // namespace svx
