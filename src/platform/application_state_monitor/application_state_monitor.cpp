#include "platform/application_state_monitor.h"

namespace svx::platform {

void ApplicationStateMonitor::setHandler(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void ApplicationStateMonitor::reportStateChange(const Value& info) {
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    if (handler) {
        handler(info);
    }
}

}  // namespace svx::platform
