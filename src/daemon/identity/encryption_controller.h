// The encryption controller: the daemon's message encryption and decryption, and the three serial
// encryption queues all message-protection and OTR work runs on, one per message priority (100
// sync, 300 urgent, 200 and every other value default). Work of different priorities runs in
// parallel, work of one priority in the order it was queued. No lock is taken here.
//
// Each queue carries a marker: under the address of its priority's key string the queue-specific
// value 1. Code runs on a priority's queue exactly when that marker is visible where it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/queue.h"

namespace svx {

inline constexpr const char* kSVXEncryptionQueueSyncName = "_SVXEncryptionQueueSync";
inline constexpr const char* kSVXEncryptionQueueDefaultName = "_SVXEncryptionQueueDefault";
inline constexpr const char* kSVXEncryptionQueueUrgentName = "_SVXEncryptionQueueUrgent";

class SVXEncryptionController {
  public:
    using Block = std::function<void()>;

    // The marker keys: their addresses are the keys.
    static constexpr char kSyncContextKey[] = "_MessageEncryptionContextSync";
    static constexpr char kDefaultContextKey[] = "_MessageEncryptionContextDefault";
    static constexpr char kUrgentContextKey[] = "_MessageEncryptionContextUrgent";

    // Creates the sync, default and urgent encryption queues with their markers.
    SVXEncryptionController();
    SVXEncryptionController(const SVXEncryptionController&) = delete;
    SVXEncryptionController& operator=(const SVXEncryptionController&) = delete;

    // The process's controller, created on first use and never destroyed.
    static SVXEncryptionController& sharedInstance();

    // Logs the wrong-thread warning group (with a backtrace) when the caller is not on the
    // priority's queue; the caller goes on either way.
    void checkThreadPriority(std::int64_t priority);
    // Runs the block later on the priority's queue; an empty block does nothing.
    void performBlock(Block block, std::int64_t priority);
    // With `waitUntilDone`: runs the block on the priority's queue and returns once it has run; at
    // once on the calling thread when the caller already is on that queue, so that encryption work
    // asking for more work of its own priority cannot wait on itself. Without: performBlock().
    void performBlock(Block block, bool waitUntilDone, std::int64_t priority);

    // The queue a priority's work runs on, and the address of its marker key.
    platform::Queue* queueForPriority(std::int64_t priority) const;
    static const void* specificForPriority(std::int64_t priority);
    // Whether the calling code runs on the priority's queue: its marker is visible.
    static bool isRunningOnPriority(std::int64_t priority);

  private:
    std::shared_ptr<platform::Queue> m_syncQueue;
    std::shared_ptr<platform::Queue> m_defaultQueue;
    std::shared_ptr<platform::Queue> m_urgentQueue;
};

}  // namespace svx
