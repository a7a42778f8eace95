// Changes of other processes' application state (running, suspended, ...), as the daemon needs
// them to drop clients whose process was suspended.
//
// On Linux nothing suspends a process the way the device does, so no source reports yet: whatever
// comes to stand for one (and tests) calls reportStateChange().
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/value.h"

namespace svx::platform {

// Keys of a state change's information map.
inline constexpr const char* kApplicationStateProcessIDKey = "SVXApplicationStateProcessID";  // integer
inline constexpr const char* kApplicationStateKey = "SVXApplicationState";                    // integer

// Values of kApplicationStateKey.
enum ApplicationState : std::int64_t {
    kApplicationStateUnknown = 0,
    kApplicationStateRunning = 1,
    kApplicationStateSuspended = 2,
};

class ApplicationStateMonitor {
  public:
    // Receives each change's information map, on the thread that reports it.
    using Handler = std::function<void(const Value& info)>;

    ApplicationStateMonitor() = default;
    ApplicationStateMonitor(const ApplicationStateMonitor&) = delete;
    ApplicationStateMonitor& operator=(const ApplicationStateMonitor&) = delete;

    // Replaces the handler; an empty one stops delivery.
    void setHandler(Handler handler);

    // Hands a change to the handler (not called with the monitor's lock held).
    void reportStateChange(const Value& info);

  private:
    std::mutex m_mutex;
    Handler m_handler;
};

}  // namespace svx::platform
