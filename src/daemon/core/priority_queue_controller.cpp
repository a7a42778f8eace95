#include "daemon/core/priority_queue_controller.h"

#include <thread>

#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

// Static initialisation runs on the process's initial thread, before main().
const std::thread::id g_mainThread = std::this_thread::get_id();

}  // namespace

SVXDaemonPriorityQueueController::SVXDaemonPriorityQueueController()
    : m_syncQueue(platform::Queue::createSerial("SVXDaemonPriorityQueueSync", platform::QoS::Utility)),
      m_defaultQueue(platform::Queue::createSerial("SVXDaemonPriorityQueueDefault", platform::QoS::Default)),
      m_urgentQueue(
          platform::Queue::createSerial("SVXDaemonPriorityQueueUrgent", platform::QoS::UserInitiated)) {}

SVXDaemonPriorityQueueController& SVXDaemonPriorityQueueController::sharedInstance() {
    static SVXDaemonPriorityQueueController* controller = new SVXDaemonPriorityQueueController();
    return *controller;
}

platform::Queue& SVXDaemonPriorityQueueController::queueForPriority(std::int64_t priority) {
    switch (priority) {
        case kSVXMessagePrioritySync:
            return *m_syncQueue;
        case kSVXMessagePriorityDefault:
            return *m_defaultQueue;
        case kSVXMessagePriorityUrgent:
            return *m_urgentQueue;
        default:
            SVX_LOG_FAULT(kLogCategory,
                          "Priority %lld names no priority queue, using the default priority queue",
                          priority);
            platform::Log::backtrace(kLogCategory);
            return *m_defaultQueue;
    }
}

platform::Queue& SVXDaemonPriorityQueueController::queueForImplicitPriority(std::int64_t priority) {
    if (!SVXIsValidMessagePriority(priority)) {
        return platform::Queue::main();
    }
    return queueForPriority(priority);
}

void SVXDaemonPriorityQueueController::performBlock(Block block, std::int64_t implicitPriority) {
    queueForImplicitPriority(implicitPriority).async(std::move(block));
}

void SVXDaemonPriorityQueueController::performBlockSyncPriority(Block block) {
    m_syncQueue->async(std::move(block));
}

void SVXDaemonPriorityQueueController::performBlockDefaultPriority(Block block) {
    m_defaultQueue->async(std::move(block));
}

void SVXDaemonPriorityQueueController::performBlockUrgentPriority(Block block) {
    m_urgentQueue->async(std::move(block));
}

void SVXDaemonPriorityQueueController::performBlockMainQueue(Block block) {
    platform::Queue::main().async(std::move(block));
}

void SVXDaemonPriorityQueueController::performBlockWithPriority(Block block, std::int64_t priority) {
    queueForPriority(priority).async(std::move(block));
}

void SVXDaemonPriorityQueueController::performBlockSYNCHRONOUSLYWithPriority(Block block,
                                                                             std::int64_t priority) {
    assertRunningOnMain();
    if (block) {
        queueForPriority(priority).sync(block);
    }
}

void SVXDaemonPriorityQueueController::assertRunningWithPriority(std::int64_t priority) {
    queueForPriority(priority).assertCurrent("SVXDaemonPriorityQueueController assertRunningWithPriority");
}

void SVXDaemonPriorityQueueController::assertRunningOnMain() {
    platform::Queue& main = platform::Queue::main();
    if (main.isCurrent()) {
        return;
    }
    // Under a manual dispatcher every queue runs on the initial thread, so being on it is not
    // enough there: a priority queue's task must still fail.
    const bool onPriorityQueue =
        m_syncQueue->isCurrent() || m_defaultQueue->isCurrent() || m_urgentQueue->isCurrent();
    if (std::this_thread::get_id() == g_mainThread && !onPriorityQueue) {
        return;
    }
    main.assertCurrent("SVXDaemonPriorityQueueController assertRunningOnMain");
}

}  // namespace svx
