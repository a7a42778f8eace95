// Work that keeps the daemon from an idle exit until it has run.
#pragma once

#include <functional>

#include "platform/queue.h"

namespace svx::containers {

// Opens a transaction, then runs `task` asynchronously on `queue` and closes the transaction after
// it.
void KqmRunTransactionalTask(platform::Queue& queue, std::function<void()> task);

}  // namespace svx::containers
