// Time: a monotonic clock for intervals and the wall clock for dates. Both follow the manual
// clock while a test's manual dispatcher is installed.
#pragma once

#include "platform/value.h"

namespace svx::platform {

class Clock {
  public:
    // Seconds on a monotonic clock with an arbitrary origin.
    static double monotonicNow();
    // The current wall-clock date.
    static Date now();
};

}  // namespace svx::platform
