#include "daemon/accounts/device_heartbeat_center.h"

#include "platform/log.h"

namespace svx {

SVXDeviceHeartbeatCenter& SVXDeviceHeartbeatCenter::sharedInstance() {
    static SVXDeviceHeartbeatCenter* instance = new SVXDeviceHeartbeatCenter();
    return *instance;
}

void SVXDeviceHeartbeatCenter::setup() {
    std::call_once(m_setupOnce, [] { SVX_LOG_DEFAULT("DeviceHeartbeat", "Device heartbeat set up"); });
}

void SVXDeviceHeartbeatCenter::updateExpiry(double expiry, const std::string& userID) {
    SVX_LOG_DEFAULT("DeviceHeartbeat", "Setting new expiry (seconds %f) for user %@", expiry, userID);
}

}  // namespace svx
