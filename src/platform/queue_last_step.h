// Handing work on to the queue a task already runs on, without a pass through the queue where
// none is needed.
#pragma once

#include "platform/queue.h"

namespace svx::platform {

// async() for a task of `queue` that ends with this call, holding no lock: when nothing else waits
// on the queue, the task runs at once on the calling thread, which is where async() would put it
// (next, after the calling task) without handing it through the queue. Anywhere else (on another
// queue, inside a sync onto another queue, with work queued on this one, inside a task that came
// this way itself, on the manual dispatcher) it is async().
void asyncAsLastStep(Queue& queue, Queue::Task task);

}  // namespace svx::platform
