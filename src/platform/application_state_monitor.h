// Changes of other processes' application state (running, suspended, ...), as the daemon needs
// them to drop clients whose process was suspended.
//
// On Linux nothing suspends a process the way the device does, so no source reports yet: whatever
// comes to stand for one (and tests) calls reportStateChange().
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

    // The bundle IDs whose state changes the daemon wants to hear about (its clients'). Kept for
    // whatever source comes to report states; nothing filters on them yet.
    void updateInterestedBundleIDs(std::vector<std::string> bundleIDs) {
        std::lock_guard lock(m_mutex);
        m_interestedBundleIDs = std::move(bundleIDs);
    }
    std::vector<std::string> interestedBundleIDs() {
        std::lock_guard lock(m_mutex);
        return m_interestedBundleIDs;
    }

  private:
    std::mutex m_mutex;
    Handler m_handler;
    std::vector<std::string> m_interestedBundleIDs;
};

}  // namespace svx::platform
