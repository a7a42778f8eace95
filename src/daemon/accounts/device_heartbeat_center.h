// The device heartbeat: keeps the device's registrations alive and its stale credentials cleaned.
#pragma once

#include <mutex>
#include <string>

namespace svx {

class SVXDeviceHeartbeatCenter {
  public:
    SVXDeviceHeartbeatCenter() = default;
    SVXDeviceHeartbeatCenter(const SVXDeviceHeartbeatCenter&) = delete;
    SVXDeviceHeartbeatCenter& operator=(const SVXDeviceHeartbeatCenter&) = delete;

    static SVXDeviceHeartbeatCenter& sharedInstance();

    // Sets the heartbeat up for the accounts loaded so far. Only the first call does anything.
    void setup();

    // Records until when the user's list of dependent registrations stays valid (seconds since
    // 1970). This form keeps nothing yet and only logs.
    void updateExpiry(double expiry, const std::string& userID);

  private:
    std::once_flag m_setupOnce;
};

}  // namespace svx
