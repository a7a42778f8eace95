// The daemon's three priority queues (100 sync, 200 default, 300 urgent): serial queues that carry
// message sends, encryption and the local-link connections besides the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/queue.h"

namespace svx {

enum SVXMessagePriority : std::int64_t {
    kSVXMessagePrioritySync = 100,
    kSVXMessagePriorityDefault = 200,
    kSVXMessagePriorityUrgent = 300,
};

// Whether a priority names one of the three queues.
constexpr bool SVXIsValidMessagePriority(std::int64_t priority) {
    return priority == kSVXMessagePrioritySync || priority == kSVXMessagePriorityDefault ||
           priority == kSVXMessagePriorityUrgent;
}

// A block handed to a perform operation is moved into its task and released as soon as it has run
// (a queue drops each task when it finishes), so what the block captured is freed then, not when
// the queue drains.
class SVXDaemonPriorityQueueController {
  public:
    using Block = std::function<void()>;

    // Creates the sync, default and urgent queues, in that order.
    SVXDaemonPriorityQueueController();
    SVXDaemonPriorityQueueController(const SVXDaemonPriorityQueueController&) = delete;
    SVXDaemonPriorityQueueController& operator=(const SVXDaemonPriorityQueueController&) = delete;

    // The process's controller, created on first use and never destroyed.
    static SVXDaemonPriorityQueueController& sharedInstance();

    // The queue of 100, 200 or 300. Only those name a queue, and callers check a priority from
    // outside before it gets here; another value is a bug of ours: it is logged as a fault and
    // the default queue stands in for it, here and in every operation built on this one
    // (performBlockWithPriority, performBlockSYNCHRONOUSLYWithPriority, assertRunningWithPriority).
    platform::Queue& queueForPriority(std::int64_t priority);

    // Runs the block asynchronously on the queue of the priority; any other priority runs it on
    // the main queue.
    void performBlock(Block block, std::int64_t implicitPriority);
    void performBlockSyncPriority(Block block);
    void performBlockDefaultPriority(Block block);
    void performBlockUrgentPriority(Block block);
    void performBlockMainQueue(Block block);
    void performBlockWithPriority(Block block, std::int64_t priority);
    // Main thread only (asserted): runs the block on the priority's queue, after what was queued
    // there before it, and returns once it has run. Code on a priority queue never waits for the
    // main queue, so this cannot deadlock.
    void performBlockSYNCHRONOUSLYWithPriority(Block block, std::int64_t priority);

    // End the process when the caller is not where it must be.
    void assertRunningWithPriority(std::int64_t priority);
    // Passes on the main queue, and on the main thread outside the priority queues (code that runs
    // before the main loop turns); ends the process anywhere else.
    void assertRunningOnMain();

  private:
    platform::Queue& queueForImplicitPriority(std::int64_t priority);

    const std::shared_ptr<platform::Queue> m_syncQueue;
    const std::shared_ptr<platform::Queue> m_defaultQueue;
    const std::shared_ptr<platform::Queue> m_urgentQueue;
};

}  // namespace svx
