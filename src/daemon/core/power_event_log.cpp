#include "daemon/core/power_event_log.h"

namespace svx {

SVXPowerEventLog& SVXPowerEventLog::sharedInstance() {
    static auto* log = new SVXPowerEventLog();
    return *log;
}

bool SVXPowerEventLog::shouldLogPowerEvent(std::optional<std::string_view> eventName) {
    if (!eventName)
        return false;
    std::call_once(m_shouldLogOnce, [this] {
        m_shouldLog = platform::PowerLog::lookupShouldLogRegisteredEvent(
            platform::kPowerLogLibrary, platform::kPowerLogShouldLogRegisteredEventSymbol);
    });
    if (!m_shouldLog)
        return false;
    return m_shouldLog(kSVXPowerLogAgent, *eventName);
}

void SVXPowerEventLog::logPowerEvent(std::optional<std::string_view> eventName,
                                     const platform::Value& payload) {
    if (!eventName || !payload.asDict())
        return;
    if (!shouldLogPowerEvent(eventName))
        return;
    std::call_once(m_logOnce, [this] {
        m_log = platform::PowerLog::lookupLogRegisteredEvent(platform::kPowerLogLibrary,
                                                             platform::kPowerLogLogRegisteredEventSymbol);
    });
    if (m_log)
        m_log(kSVXPowerLogAgent, *eventName, payload, 0);
}

bool SVXShouldLogPowerEvent(std::optional<std::string_view> eventName) {
    return SVXPowerEventLog::sharedInstance().shouldLogPowerEvent(eventName);
}

void SVXLogPowerEvent(std::optional<std::string_view> eventName, const platform::Value& payload) {
    SVXPowerEventLog::sharedInstance().logPowerEvent(eventName, payload);
}

}  // namespace svx
