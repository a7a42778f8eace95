#include "daemon/core/traffic_monitor.h"

#include "platform/log.h"

namespace svx {

SVXTrafficMonitor& SVXTrafficMonitor::sharedInstance() {
    static SVXTrafficMonitor* monitor = new SVXTrafficMonitor();
    return *monitor;
}

void SVXTrafficMonitor::logState() {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT("Traffic", "====== SVX Traffic Usage:");
    SVX_LOG_DEFAULT("Traffic", "====== Done");
}

}  // namespace svx
