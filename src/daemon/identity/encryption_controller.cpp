#include "daemon/identity/encryption_controller.h"

#include <cstdint>
#include <string>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/identity/encryption_warning.h"
#include "platform/log.h"

namespace svx {

namespace {

// The value every marker holds.
void* const kMarkerValue = reinterpret_cast<void*>(std::uintptr_t{1});

std::shared_ptr<platform::Queue> makeQueue(const char* name, platform::QoS qos, const char* key) {
    auto queue = platform::Queue::createSerial(name, qos);
    if (queue) {
        queue->setSpecific(key, kMarkerValue);
    }
    return queue;
}

void warnMissingQueue() {
    SVXEncryptionWarn("Missing queue for encryption priority, not running");
}

}  // namespace

SVXEncryptionController::SVXEncryptionController()
    : m_syncQueue(makeQueue(kSVXEncryptionQueueSyncName, platform::QoS::Utility, kSyncContextKey)),
      m_defaultQueue(makeQueue(kSVXEncryptionQueueDefaultName, platform::QoS::Default, kDefaultContextKey)),
      m_urgentQueue(
          makeQueue(kSVXEncryptionQueueUrgentName, platform::QoS::UserInitiated, kUrgentContextKey)) {}

SVXEncryptionController& SVXEncryptionController::sharedInstance() {
    static SVXEncryptionController* instance = new SVXEncryptionController();
    return *instance;
}

platform::Queue* SVXEncryptionController::queueForPriority(std::int64_t priority) const {
    switch (priority) {
        case kSVXMessagePrioritySync:
            return m_syncQueue.get();
        case kSVXMessagePriorityUrgent:
            return m_urgentQueue.get();
        default:
            return m_defaultQueue.get();
    }
}

const void* SVXEncryptionController::specificForPriority(std::int64_t priority) {
    switch (priority) {
        case kSVXMessagePrioritySync:
            return kSyncContextKey;
        case kSVXMessagePriorityUrgent:
            return kUrgentContextKey;
        default:
            return kDefaultContextKey;
    }
}

bool SVXEncryptionController::isRunningOnPriority(std::int64_t priority) {
    return platform::Queue::currentSpecific(specificForPriority(priority)) != nullptr;
}

void SVXEncryptionController::checkThreadPriority(std::int64_t priority) {
    if (isRunningOnPriority(priority)) {
        return;
    }
    const std::string stars(109, '*');
    SVXEncryptionWarn(stars);
    SVXEncryptionWarn(
        "********************** Access to encryption on the wrong thread, please file this asap "
        "**********************");
    SVXEncryptionWarn(stars);
    for (const char* category : {"Warning", "General", "Transport"}) {
        platform::Log::backtrace(category);
    }
    SVXEncryptionWarn(stars);
}

void SVXEncryptionController::performBlock(Block block, std::int64_t priority) {
    if (!block) {
        return;
    }
    platform::Queue* queue = queueForPriority(priority);
    if (!queue) {
        warnMissingQueue();
        return;
    }
    queue->async(std::move(block));
}

void SVXEncryptionController::performBlock(Block block, bool waitUntilDone, std::int64_t priority) {
    if (!waitUntilDone) {
        performBlock(std::move(block), priority);
        return;
    }
    if (!block) {
        return;
    }
    platform::Queue* queue = queueForPriority(priority);
    if (!queue) {
        warnMissingQueue();
        return;
    }
    if (isRunningOnPriority(priority)) {
        block();
        return;
    }
    queue->sync(block);
}

}  // namespace svx
