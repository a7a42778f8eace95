// Keeps a refusal that a stranger or a hostile peer can repeat at will to one log line a minute:
// the first refusal is logged, the ones that follow within the minute are only counted, and the
// next line logged says how many were left out.
#pragma once

#include <cstdint>

namespace svx {

class SVXRefusalLogLimiter {
  public:
    static constexpr double kInterval = 60;

    // True when this refusal is to be logged at `now` (seconds on the monotonic clock); its
    // line then reports suppressedSinceLastLine().
    bool shouldLog(double now);
    std::uint64_t suppressedSinceLastLine() const { return m_reported; }

  private:
    bool m_logged = false;
    double m_lastLine = 0;
    std::uint64_t m_suppressed = 0;
    std::uint64_t m_reported = 0;
};

}  // namespace svx
