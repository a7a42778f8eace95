// One daemon per root: an exclusive record lock on a file in the root, held for the life of the
// process that took it.
#pragma once

#include <sys/types.h>

#include "platform/error.h"

namespace svx::platform {

class RootLock {
  public:
    // In Roots::root().
    static constexpr const char* kFileName = "sorvexd.lock";

    // Whether this process took the lock; when not, `holder` is the pid of the process that holds
    // it (0 when the kernel does not tell).
    struct Attempt {
        bool acquired = false;
        pid_t holder = 0;
    };

    // Takes the lock, for a daemon's start before anything else (once Roots::checkOwnership()
    // passed): makes the root and the file when missing and writes this process's pid into the
    // file. Held until the process ends. An error when the file cannot be made, opened, locked or
    // written.
    static Result<Attempt> lockRootForThisProcess();
};

}  // namespace svx::platform
