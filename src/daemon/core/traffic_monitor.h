// Counts what the daemon does per service in one day (outgoing, fallback and server messages,
// identity queries and query requests, incoming messages) and answers whether a daily budget from
// the server bag has been exceeded. It stores nothing, sends nothing and blocks nothing: callers act
// on the answer. Once an hour and once a day it writes its counters to the log; once a day it
// clears them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/queue.h"
#include "platform/server_bag.h"
#include "platform/timer.h"

namespace svx {

// The service type of a note operation that has none (all ones).
inline constexpr std::uint32_t kSVXTrafficMonitorNoServiceType = 0xFFFFFFFFu;

inline constexpr double kSVXTrafficMonitorDailyInterval = 86400;
inline constexpr double kSVXTrafficMonitorHourlyInterval = 3600;

class SVXTrafficMonitor {
  public:
    // The process's monitor: the messaging bag, timers on the main queue.
    SVXTrafficMonitor();
    // Budgets come from `bag`; the two timers start now on `timerQueue`, so the day and the hour
    // are counted from creation.
    SVXTrafficMonitor(std::shared_ptr<const platform::ServerBag> bag, platform::Queue& timerQueue);
    ~SVXTrafficMonitor();
    SVXTrafficMonitor(const SVXTrafficMonitor&) = delete;
    SVXTrafficMonitor& operator=(const SVXTrafficMonitor&) = delete;

    // Created on first use; create it on the main thread, whose run loop drives its timers.
    static SVXTrafficMonitor& sharedInstance();

    // Each returns true while no applicable budget is exceeded. The requestor is only logged.
    bool noteQueryForService(const std::string& service, const std::string& requestor);
    bool noteQueryRequestForService(const std::string& service, const std::string& requestor);
    void noteIncomingMessageForService(const std::string& service);
    void noteIncomingLocalMessageForService(const std::string& service);
    bool noteOutgoingMessageForService(const std::string& service, std::uint32_t serviceType,
                                       const std::string& requestor);
    bool noteOutgoingFallbackMessageForService(const std::string& service, std::uint32_t serviceType,
                                               const std::string& requestor);
    bool noteOutgoingServerMessageForService(const std::string& service, std::uint32_t serviceType,
                                             const std::string& requestor);

    // Writes the counters to the "Traffic" log.
    void logState();

    // Counter keys ("global-%u" for an ad-hoc service type) to action types to counts.
    using Traffic = std::map<std::string, std::map<std::string, std::int64_t>>;
    // A copy of the counters, for state dumps and tests.
    Traffic traffic() const;

  private:
    bool noteActionType(const std::string& actionType, const std::string& service, std::uint32_t serviceType,
                        const std::string& requestor);
    // The budget under `key` when the bag holds a positive integer there.
    std::optional<std::uint64_t> budgetForKey(const std::string& key) const;
    void dailyTimer();
    void hourlyTimer();

    std::shared_ptr<const platform::ServerBag> m_bag;
    // Recursive: the state dump and the timers take it around calls that take it again.
    mutable std::recursive_mutex m_lock;
    std::unique_ptr<Traffic> m_traffic;  // absent until the first action after start or a clearing
    std::shared_ptr<platform::Timer> m_dailyTimer;
    std::shared_ptr<platform::Timer> m_hourlyTimer;
};

}  // namespace svx
