/*
 * Implements metric records, the logging forms that stand in for the device's services, and the
 * recording forms used by tests. A submission travels as a container holding an optional record:
 * the logging forms turn it into one debug line and forget it, while the recording forms store a
 * copy under their mutex for later inspection. The scalar counters are the exception among the
 * free functions, keeping their values in a process-wide map behind one lock. The other free
 * functions only log, and the CPU-monitor calls also return 0.
 */
#include "platform/metrics.h"

#include <map>

#include "platform/format.h"
#include "platform/log.h"

namespace svx::platform {
namespace {

// No diagnostics service on Linux: a submission is written to the debug log and counts as accepted.
class LoggingMetricsServerConnection final : public MetricsServerConnection {
  public:
    explicit LoggingMetricsServerConnection(std::uint32_t componentId) : m_componentId(componentId) {}

    // Always yields a container, so callers meet the empty answer only with another
    // implementation, such as the recording one.
    std::optional<MetricContainer> newMetricContainerWithIdentifier(std::uint32_t metricId) override {
        return MetricContainer(metricId);
    }
    std::optional<MetricRecord> newMetricRecord(std::string_view className) override {
        // Any class name is accepted; there is no list of known classes to check against.
        return MetricRecord(std::string(className));
    }
    bool submitMetric(const MetricContainer& container) override {
        // A container may be submitted before setMetric() was called; it is then logged as
        // "(none)" instead of dereferencing an empty optional.
        SVX_LOG_DEBUG("Metrics", "Component %u metric 0x%x: %@", m_componentId, container.metricId(),
                      container.metric() ? container.metric()->description() : std::string("(none)"));
        return true;
    }

  private:
    std::uint32_t m_componentId;
};

class LoggingGxrMetricExchange final : public GxrMetricExchange {
  public:
    void submitMetric(const MetricRecord& container) override {
        SVX_LOG_DEBUG("Metrics", "Link metric: %@", container.description());
    }
    void handleActiveLinkChange(std::uint32_t linkType) override {
        SVX_LOG_DEBUG("Metrics", "Active link type: %u", linkType);
    }
    // Both arguments are dropped, so whatever the block captured is not kept alive by a
    // subscription.
    void subscribeForRecommendation(Queue&, RecommendationBlock) override {}
    void unsubscribeForRecommendation() override {}
};

}  // namespace

// Searches linearly, so names stay unique and keep the position of their first setting: a = 1, b =
// 2, then a = 3 leaves a = 3, b = 2.
void MetricRecord::setField(const std::string& name, Value value) {
    for (auto& [fieldName, fieldValue] : m_fields) {
        if (fieldName == name) {
            fieldValue = std::move(value);
            // Returning here is essential: `value` has been moved from, and falling through would
            // append a second field of the same name.
            return;
        }
    }
    m_fields.emplace_back(name, std::move(value));
}

// Returns a copy. A field explicitly set to null reads the same as one never set; fields() tells
// them apart.
Value MetricRecord::field(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : m_fields)
        if (fieldName == name)
            return fieldValue;
    return Value();
}

std::string MetricRecord::description() const {
    std::string out = m_className + " {";
    // The separator goes before each field but the first, so a record without fields reads "Class
    // {}".
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (i)
            out += "; ";
        out += format("%s = %@", m_fields[i].first, m_fields[i].second);
    }
    return out + "}";
}

// Each call makes a separate connection, unlike the exchange below, which is one per process.
std::shared_ptr<MetricsServerConnection> MetricsServerConnection::create(std::uint32_t componentId) {
    return std::make_shared<LoggingMetricsServerConnection>(componentId);
}

void YrxSubmitSimpleQldMetric(std::uint32_t metricId, std::int32_t value) {
    SVX_LOG_DEBUG("Metrics", "simple metric 0x%x = %d", metricId, value);
}

namespace {
// Guards gScalarValues. Adding and setting work on the same entry, so setting a key to 10 and then
// adding 5 reads back as 15.
std::mutex gScalarMutex;
std::map<std::string, std::int64_t, std::less<>> gScalarValues;
}  // namespace

void VqaClientAddValueForScalarKey(const std::string& key, std::int64_t value) {
    {
        // The lock covers only the map update and is released before logging, which needs nothing
        // but the arguments.
        std::lock_guard lock(gScalarMutex);
        // Wraps as the device's 64-bit counters do, rather than overflowing.
        auto& sum = gScalarValues[key];
        // Unsigned addition is defined modulo 2^64, whereas signed overflow is undefined. The
        // largest value plus 1 thus becomes the smallest, and negative additions still work: 5
        // plus -1 gives 4. A new key starts from 0.
        sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(value));
    }
    SVX_LOG_DEBUG("Metrics", "scalar %@ += %lld", key, static_cast<long long>(value));
}

std::int64_t VqaClientScalarValueForKey(const std::string& key) {
    std::lock_guard lock(gScalarMutex);
    // Uses find() because indexing would insert an entry for every unknown key that is merely
    // read.
    auto it = gScalarValues.find(key);
    return it == gScalarValues.end() ? 0 : it->second;
}

void VqaClientSetValueForScalarKey(const std::string& key, std::int64_t value) {
    {
        std::lock_guard lock(gScalarMutex);
        // Replaces any sum gathered so far; later additions continue from this value.
        gScalarValues[key] = value;
    }
    SVX_LOG_DEBUG("Metrics", "scalar %@ = %lld", key, static_cast<long long>(value));
}

// The arguments are neither checked nor remembered; any combination is logged and reported as
// success.
int proc_set_cpumon_params(int pid, int percentage, int interval) {
    SVX_LOG_DEBUG("Metrics", "CPU-usage monitor of %d at %d%% over %d s (none on Linux)", pid, percentage,
                  interval);
    return 0;
}

int proc_disable_cpumon(int pid) {
    SVX_LOG_DEBUG("Metrics", "CPU-usage monitor of %d off (none on Linux)", pid);
    return 0;
}

int proc_set_cpumon_defaults(int pid) {
    SVX_LOG_DEBUG("Metrics", "CPU-usage monitor of %d back to defaults (none on Linux)", pid);
    return 0;
}

// Keeps no sum, so these values never show up in VqaClientScalarValueForKey().
void YrxSubmitSimpleAggegateMetric(const std::string& name, std::int64_t value) {
    SVX_LOG_DEBUG("Metrics", "aggregate metric %@ += %lld", name, static_cast<long long>(value));
}

// --- call metrics of invitation pushes ---
void VroQldLogCallAcceptReceived(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    SVX_LOG_DEBUG("Metrics", "call accept received %d %d %d %d", a, b, c, d);
}

void VroQldLogCallRelayInitiateReceived(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    SVX_LOG_DEBUG("Metrics", "call relay initiate received %d %d %d %d", a, b, c, d);
}

void VroQldLogCallRelayUpdatedReceived(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    SVX_LOG_DEBUG("Metrics", "call relay update received %d %d %d %d", a, b, c, d);
}
// --- end call metrics ---

std::shared_ptr<GxrMetricExchange> GxrMetricExchange::sharedInstance() {
    // Initialisation of a local static is thread-safe, so concurrent first callers get the same
    // exchange.
    static const std::shared_ptr<GxrMetricExchange> exchange = std::make_shared<LoggingGxrMetricExchange>();
    return exchange;
}

std::optional<MetricContainer> RecordingMetricsServerConnection::newMetricContainerWithIdentifier(
    std::uint32_t metricId) {
    std::lock_guard lock(m_mutex);
    // Recorded before the availability check, so containersRequested() also lists requests that
    // were refused.
    m_requested.push_back(metricId);
    if (!m_available)
        return std::nullopt;
    return MetricContainer(metricId);
}

std::optional<MetricRecord> RecordingMetricsServerConnection::newMetricRecord(std::string_view className) {
    std::lock_guard lock(m_mutex);
    // Depends only on the missing set, not on m_available: an unavailable connection still hands
    // out records.
    if (m_missing.contains(className))
        return std::nullopt;
    return MetricRecord(std::string(className));
}

bool RecordingMetricsServerConnection::submitMetric(const MetricContainer& container) {
    std::lock_guard lock(m_mutex);
    // The container is kept even when the answer is false, letting a test inspect a submission it
    // had refused.
    m_submissions.push_back(container);
    return m_succeeds;
}

void RecordingMetricsServerConnection::setAvailable(bool available) {
    std::lock_guard lock(m_mutex);
    // Affects later container requests only; containers already handed out can still be submitted.
    m_available = available;
}

void RecordingMetricsServerConnection::setClassMissing(const std::string& className) {
    std::lock_guard lock(m_mutex);
    m_missing.insert(className);
}

void RecordingMetricsServerConnection::setSubmissionSucceeds(bool succeeds) {
    std::lock_guard lock(m_mutex);
    m_succeeds = succeeds;
}

std::vector<MetricContainer> RecordingMetricsServerConnection::submissions() const {
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // submitting.
    return m_submissions;
}

std::vector<std::uint32_t> RecordingMetricsServerConnection::containersRequested() const {
    std::lock_guard lock(m_mutex);
    return m_requested;
}

void RecordingGxrMetricExchange::submitMetric(const MetricRecord& container) {
    std::lock_guard lock(m_mutex);
    m_submissions.push_back(container);
}

std::vector<MetricRecord> RecordingGxrMetricExchange::submissions() const {
    std::lock_guard lock(m_mutex);
    return m_submissions;
}

void RecordingGxrMetricExchange::handleActiveLinkChange(std::uint32_t linkType) {
    std::lock_guard lock(m_mutex);
    m_activeLinkChanges.push_back(linkType);
}

std::vector<std::uint32_t> RecordingGxrMetricExchange::activeLinkChanges() const {
    std::lock_guard lock(m_mutex);
    return m_activeLinkChanges;
}

void RecordingGxrMetricExchange::subscribeForRecommendation(Queue& queue, RecommendationBlock block) {
    std::lock_guard lock(m_mutex);
    // Only the address is kept, so the queue must outlive the subscription. Queue and block are
    // replaced together under the lock, never leaving a new block paired with an old queue.
    m_recommendationQueue = &queue;
    m_recommendationBlock = std::move(block);
}

// Stops later recommendations only; a block already handed to the queue holds its own copy and is
// not withdrawn.
void RecordingGxrMetricExchange::unsubscribeForRecommendation() {
    std::lock_guard lock(m_mutex);
    m_recommendationQueue = nullptr;
    m_recommendationBlock = nullptr;
}

bool RecordingGxrMetricExchange::isSubscribed() const {
    std::lock_guard lock(m_mutex);
    return m_recommendationBlock != nullptr;
}

void RecordingGxrMetricExchange::recommend(std::uint64_t linkType) {
    std::lock_guard lock(m_mutex);
    // Without a subscriber the recommendation is dropped, not saved for a later one. The lambda
    // copies the block and link type, so it needs neither the lock nor the members when it runs.
    if (m_recommendationQueue && m_recommendationBlock)
        m_recommendationQueue->async([block = m_recommendationBlock, linkType] { block(linkType); });
}

}  // namespace svx::platform
