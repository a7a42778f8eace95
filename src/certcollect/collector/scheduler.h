// The attempt counter and the next fire date of this build, the retry delay, and the one-shot
// retry activity armed for that date.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::certcollect {

inline constexpr const char* kBrvSchedulerQueueName = "com.orvale.nubra.brevand.schedulequeue";
inline constexpr const char* kBrvNotBackedUpDomain = "com.orvale.nubra.brevand.notbackedup";
inline constexpr const char* kBrvAttemptIndexKey = "AttemptIndex";
inline constexpr const char* kBrvLastScheduledFireDateKey = "LastScheduledFireDate";
// Delays without a server value: 60 * 3^attempt seconds, capped.
inline constexpr double kBrvRetryBaseSeconds = 60;
inline constexpr double kBrvMaxRetrySeconds = 1800;
// The shortest of those delays (the first attempt's): it also stands for a server's retry-after
// under one second (0, negative), which would have the daemon ask again at once, with a new key
// every time.
inline constexpr double kBrvShortestRetrySeconds = kBrvRetryBaseSeconds * 3;
// The longest delay a server's retry-after may ask for: a reply is outside input.
inline constexpr double kBrvMaxServerDelaySeconds = 7 * 24 * 3600;

class BrvScheduler {
  public:
    // The build the records are kept for ("" when unknown); the shared one takes the device's.
    explicit BrvScheduler(std::string build);

    static BrvScheduler& sharedScheduler();
    // For tests: what sharedScheduler() returns; nullptr restores the device's.
    static void setSharedForTesting(std::shared_ptr<BrvScheduler> scheduler);

    void reset();
    std::int64_t currentRetryAttempt();
    std::optional<platform::Date> lastScheduledFireDate();
    void writeNextAttemptDate(platform::Date date);
    // Counts the attempt unless the server gave a delay, and stores the next fire date.
    void writeLastAttempt(const platform::Value& retryAfter);
    void scheduleRetry();
    void cancelRetry();
    static void scheduleRetryAfter(double seconds);
    static void performTimerAction();
    const std::string& osVersion() const { return m_build; }

  private:
    // The entry of this build in a record of the domain's container 0, when the record is a map.
    platform::Value entryForBuild(const char* key);

    std::string m_build;
    std::shared_ptr<platform::Queue> m_syncQueue;
};

}  // namespace svx::certcollect
