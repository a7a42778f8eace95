// A log line that someone outside can set off at will (a stranger's datagrams, oversized ones) is
// written at most once a minute; the count says how many events the line stands for.
#pragma once

#include <cstdint>
#include <optional>

namespace svx::platform {

class LogLimiter {
  public:
    static constexpr double kInterval = 60;

    // Counts one event; when a line is due, the events since the last line (this one included).
    std::optional<std::uint64_t> take(double now) {
        ++m_pending;
        if (m_hasWritten && now - m_lastWritten < kInterval)
            return std::nullopt;
        m_hasWritten = true;
        m_lastWritten = now;
        const std::uint64_t events = m_pending;
        m_pending = 0;
        return events;
    }

  private:
    bool m_hasWritten = false;
    double m_lastWritten = 0;
    std::uint64_t m_pending = 0;
};

}  // namespace svx::platform
