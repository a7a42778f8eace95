// The launch event a program was started for. On Linux the service manager starts a program for an
// event through a unit that names the event in its environment: SORVEX_LAUNCH_EVENT_STREAM (the
// stream), SORVEX_LAUNCH_EVENT_NAME (the event's name) and SORVEX_LAUNCH_EVENT_ID (the matched
// object's identifier, a decimal number; for a network interface its interface index). A udev rule
// starts such a unit when the matched device appears.
#pragma once

#include <functional>
#include <string_view>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kLaunchEventNameKey = "Name";
// The matched object's identifier in an event of the device-matching stream.
inline constexpr const char* kFxqMatchLaunchServiceIDKey = "FxqMatchLaunchServiceID";
inline constexpr const char* kFxqMatchingEventStream = "com.orvale.fostrel.matching";

class EventStream {
  public:
    using Handler = std::function<void(const Value::Dict& event)>;
    // Hands `handler`, on `queue`, the event the process was started for when it is one of
    // `stream`: its name (kLaunchEventNameKey) and, for the matching stream, the identifier (an
    // identifier that is not a number is left out). Nothing is handed otherwise.
    static void setHandler(std::string_view stream, Queue& queue, Handler handler);
};

}  // namespace svx::platform
