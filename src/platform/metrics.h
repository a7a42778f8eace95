// Metrics: records of the daemon's events, handed to the device's diagnostics service through a
// server connection, and the radio manager's metric exchange, which takes a few link figures
// directly.
//
// Neither service has a Linux twin. The production forms log each submission at debug level
// (category "Metrics") and answer success; tests use RecordingMetricsServerConnection and
// RecordingGxrMetricExchange, which keep what was submitted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// One metric record: its record class and its fields, in the order they were set.
class MetricRecord {
  public:
    using Fields = std::vector<std::pair<std::string, Value>>;

    explicit MetricRecord(std::string className) : m_className(std::move(className)) {}

    const std::string& className() const { return m_className; }
    const Fields& fields() const { return m_fields; }
    // Setting a field again replaces its value in place.
    void setField(const std::string& name, Value value);
    // The field's value, or null when unset.
    Value field(std::string_view name) const;
    // "Class {a = 1; b = x}" for logs.
    std::string description() const;

  private:
    std::string m_className;
    Fields m_fields;
};

// What is submitted for one metric identifier: the identifier and, once set, its record.
class MetricContainer {
  public:
    explicit MetricContainer(std::uint32_t metricId) : m_metricId(metricId) {}

    std::uint32_t metricId() const { return m_metricId; }
    void setMetric(MetricRecord record) { m_metric = std::move(record); }
    const std::optional<MetricRecord>& metric() const { return m_metric; }

  private:
    std::uint32_t m_metricId;
    std::optional<MetricRecord> m_metric;
};

// A connection to the diagnostics service for one component. Callable from any thread.
class MetricsServerConnection {
  public:
    virtual ~MetricsServerConnection() = default;

    // The production connection for `componentId`; blocking on configuration is moot on Linux.
    static std::shared_ptr<MetricsServerConnection> create(std::uint32_t componentId);

    // A new container for the identifier, or none when the service cannot take metrics.
    virtual std::optional<MetricContainer> newMetricContainerWithIdentifier(std::uint32_t metricId) = 0;
    // A new, empty record of the named class, or none when the class is unknown.
    virtual std::optional<MetricRecord> newMetricRecord(std::string_view className) = 0;
    // Submits the container; answers whether the service accepted it.
    virtual bool submitMetric(const MetricContainer& container) = 0;
};

// The radio manager's metric exchange: it takes a container of named link figures.
class GxrMetricExchange {
  public:
    virtual ~GxrMetricExchange() = default;

    // The process's exchange (logs each submission on Linux).
    static std::shared_ptr<GxrMetricExchange> sharedInstance();

    virtual void submitMetric(const MetricRecord& container) = 0;
    // The active link of the local link changed to the radio manager's link type.
    virtual void handleActiveLinkChange(std::uint32_t linkType) = 0;
    // The radio manager's recommended link type (its own numbering), each on `queue`, until
    // unsubscribed; a new subscription replaces the old one. Linux has no radio manager: the
    // process's exchange never recommends.
    using RecommendationBlock = std::function<void(std::uint64_t linkType)>;
    virtual void subscribeForRecommendation(Queue& queue, RecommendationBlock block) = 0;
    virtual void unsubscribeForRecommendation() = 0;
};

// One figure under a metric identifier, for the diagnostics service's simple metrics (logged at
// debug level on Linux).
void YrxSubmitSimpleQldMetric(std::uint32_t metricId, std::int32_t value);
// A value added to a named aggregate metric of the diagnostics service (logged at debug level on
// Linux).
void YrxSubmitSimpleAggegateMetric(const std::string& name, std::int64_t value);

// --- analytics counters and the CPU-usage monitor ---
// Adds `value` to the analytics counter `key` (the device's counter store; on Linux the process
// keeps the sums and logs each addition at debug level). Thread-safe.
void VqaClientAddValueForScalarKey(const std::string& key, std::int64_t value);
// Sets the analytics scalar `key` to `value` (kept and logged like the sums). Thread-safe.
void VqaClientSetValueForScalarKey(const std::string& key, std::int64_t value);
// The sum added to `key` so far in this process (0 when none).
std::int64_t VqaClientScalarValueForKey(const std::string& key);
// The kernel's CPU-usage monitor of a process. Linux has none: each call is logged and succeeds.
int proc_disable_cpumon(int pid);
int proc_set_cpumon_defaults(int pid);
// Limits the process to `percentage` of a CPU over `interval` seconds (logged on Linux).
int proc_set_cpumon_params(int pid, int percentage, int interval);
// --- end analytics counters ---

// --- call metrics of invitation pushes ---
// What the diagnostics service's call metrics take: four figures whose meaning is the service's
// (logged at debug level on Linux).
void VroQldLogCallAcceptReceived(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
void VroQldLogCallRelayInitiateReceived(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
void VroQldLogCallRelayUpdatedReceived(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
// --- end call metrics ---

// For tests: keeps every submitted container. Unavailable, it hands out no containers; a class
// marked missing yields no record; the answer to submissions can be set.
class RecordingMetricsServerConnection : public MetricsServerConnection {
  public:
    std::optional<MetricContainer> newMetricContainerWithIdentifier(std::uint32_t metricId) override;
    std::optional<MetricRecord> newMetricRecord(std::string_view className) override;
    bool submitMetric(const MetricContainer& container) override;

    void setAvailable(bool available);
    void setClassMissing(const std::string& className);
    void setSubmissionSucceeds(bool succeeds);
    std::vector<MetricContainer> submissions() const;
    // Identifiers asked for through newMetricContainerWithIdentifier, in order.
    std::vector<std::uint32_t> containersRequested() const;

  private:
    mutable std::mutex m_mutex;
    bool m_available = true;
    bool m_succeeds = true;
    std::set<std::string, std::less<>> m_missing;
    std::vector<MetricContainer> m_submissions;
    std::vector<std::uint32_t> m_requested;
};

// For tests: keeps every container submitted to the exchange.
class RecordingGxrMetricExchange : public GxrMetricExchange {
  public:
    void submitMetric(const MetricRecord& container) override;
    std::vector<MetricRecord> submissions() const;
    void handleActiveLinkChange(std::uint32_t linkType) override;
    std::vector<std::uint32_t> activeLinkChanges() const;
    void subscribeForRecommendation(Queue& queue, RecommendationBlock block) override;
    void unsubscribeForRecommendation() override;
    bool isSubscribed() const;
    // Hands the subscriber a recommendation on its queue, as the radio manager would.
    void recommend(std::uint64_t linkType);

  private:
    mutable std::mutex m_mutex;
    std::vector<MetricRecord> m_submissions;
    std::vector<std::uint32_t> m_activeLinkChanges;
    Queue* m_recommendationQueue = nullptr;
    RecommendationBlock m_recommendationBlock;
};

}  // namespace svx::platform
