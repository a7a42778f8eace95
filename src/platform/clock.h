// Time: a monotonic clock for intervals and the wall clock for dates. Both follow the manual
// clock while a test's manual dispatcher is installed.
#pragma once

#include <cstdint>

#include "platform/value.h"

namespace svx::platform {

class Clock {
  public:
    // Seconds on a monotonic clock with an arbitrary origin.
    static double monotonicNow();
    // The current wall-clock date.
    static Date now();
    // Seconds since midnight UTC of `date` (hour * 3600 + minute * 60 + second).
    static std::int32_t secondsIntoUTCDay(Date date);
};

}  // namespace svx::platform
