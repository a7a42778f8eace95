#include "daemon/pairing/countdown.h"

#include <limits>

#include "platform/clock.h"

namespace svx {

bool SVXCountdown::startCountingDown() {
    std::lock_guard lock(m_startDateMutex);
    if (criticalIsCountingDown())
        return false;
    m_startDate = platform::Clock::monotonicNow();
    return true;
}

bool SVXCountdown::isCountingDown() const {
    std::lock_guard lock(m_startDateMutex);
    return criticalIsCountingDown();
}

bool SVXCountdown::criticalIsCountingDown() const {
    if (!m_startDate)
        return false;
    const double remaining = m_timeInterval - (platform::Clock::monotonicNow() - *m_startDate);
    return remaining > std::numeric_limits<double>::epsilon();
}

}  // namespace svx
