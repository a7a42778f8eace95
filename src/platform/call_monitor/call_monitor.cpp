#include "platform/call_monitor.h"

namespace svx::platform {

CallMonitor::CallMonitor(NotificationCenter& center) : m_center(center) {}

CallMonitor& CallMonitor::shared() {
    static CallMonitor* monitor = new CallMonitor();
    return *monitor;
}

bool CallMonitor::isOnCall() const {
    return m_onCall.load();
}

void CallMonitor::setOnCall(bool onCall) {
    if (m_onCall.exchange(onCall) == onCall) {
        return;
    }
    m_center.post(YrxCallMonitorCallStatusChanged);
}

}  // namespace svx::platform
