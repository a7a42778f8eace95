// The call monitor: whether a telephone call is active on the device, and a notification when
// that changes.
//
// Linux has no telephony service: no call is ever active unless someone (a test) says so with
// setOnCall().
#pragma once

#include <atomic>

#include "platform/notification_center.h"

namespace svx::platform {

// Posted on the monitor's notification centre (no object, no user info) whenever the call state
// changes.
inline constexpr const char* YrxCallMonitorCallStatusChanged = "YrxCallMonitorCallStatusChanged";

class CallMonitor {
  public:
    // Posts its changes on `center`, which must outlive the monitor.
    explicit CallMonitor(NotificationCenter& center = NotificationCenter::defaultCenter());
    CallMonitor(const CallMonitor&) = delete;
    CallMonitor& operator=(const CallMonitor&) = delete;

    // The process's monitor (on the default centre), created on first use and never destroyed.
    static CallMonitor& shared();

    // Callable from any thread.
    bool isOnCall() const;
    // Sets the call state and posts YrxCallMonitorCallStatusChanged when it changed, on the
    // calling thread.
    void setOnCall(bool onCall);

  private:
    NotificationCenter& m_center;
    std::atomic<bool> m_onCall{false};
};

}  // namespace svx::platform
