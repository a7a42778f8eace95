// The registration heartbeat: registered records are sent again before their next registration
// date. This least form answers the interval and schedules nothing yet; the registration flow's
// heartbeat fills it in place.
#pragma once

namespace svx {

class SVXOrvaleHeartbeatCenter {
  public:
    // The interval a registration holds when the server names none: 30 days.
    static constexpr double kDefaultRegistrationHBI = 2592000.0;

    SVXOrvaleHeartbeatCenter() = default;
    SVXOrvaleHeartbeatCenter(const SVXOrvaleHeartbeatCenter&) = delete;
    SVXOrvaleHeartbeatCenter& operator=(const SVXOrvaleHeartbeatCenter&) = delete;

    // The process's center, created on first use and never destroyed.
    static SVXOrvaleHeartbeatCenter& sharedInstance();

    // Seconds between registrations.
    double registrationHBI() const { return kDefaultRegistrationHBI; }
    // Recomputes when the next heartbeat is due; nothing is scheduled yet.
    void updateHeartbeat() {}
};

}  // namespace svx
