#include "daemon/locallink/controller/refusal_log_limiter.h"

namespace svx {

bool SVXRefusalLogLimiter::shouldLog(double now) {
    if (m_logged && now - m_lastLine < kInterval) {
        ++m_suppressed;
        return false;
    }
    m_logged = true;
    m_lastLine = now;
    m_reported = m_suppressed;
    m_suppressed = 0;
    return true;
}

}  // namespace svx
