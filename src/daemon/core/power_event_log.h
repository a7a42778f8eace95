// Power events for the device's power log, written only when that log is installed and wants them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/power_log.h"
#include "platform/value.h"

namespace svx {

// The daemon's fixed agent number in the power log.
inline constexpr std::int32_t kSVXPowerLogAgent = 13;

// Whether the power log wants events of this name; false for a missing name or a missing log.
// Any thread.
bool SVXShouldLogPowerEvent(std::optional<std::string_view> eventName);
// Writes the event when the name and the payload (a dictionary) are present and the log wants the
// name; otherwise does nothing. Any thread.
void SVXLogPowerEvent(std::optional<std::string_view> eventName, const platform::Value& payload);

// The rule behind both functions. Each entry point is looked up by name once, when first needed;
// the free functions use one process-wide instance, a test builds its own after installing a log.
class SVXPowerEventLog {
  public:
    SVXPowerEventLog() = default;
    SVXPowerEventLog(const SVXPowerEventLog&) = delete;
    SVXPowerEventLog& operator=(const SVXPowerEventLog&) = delete;

    static SVXPowerEventLog& sharedInstance();

    bool shouldLogPowerEvent(std::optional<std::string_view> eventName);
    void logPowerEvent(std::optional<std::string_view> eventName, const platform::Value& payload);

  private:
    std::once_flag m_shouldLogOnce;
    std::once_flag m_logOnce;
    // Never written again once looked up.
    platform::PowerLog::ShouldLogRegisteredEvent m_shouldLog;
    platform::PowerLog::LogRegisteredEvent m_log;
};

}  // namespace svx
