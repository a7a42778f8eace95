/*
 * Hands out one serial queue per event module name, created on the first request and shared by
 * later callers, with a mutex guarding the map.
 */
#include <map>
#include <mutex>

#include "platform/qlm.h"

namespace svx::platform::qlm {

std::shared_ptr<Queue> eventModuleGetQueue(const EventModule& module) {
    static std::mutex mutex;
    // The map is not destroyed at exit, so static destructors can still ask for a queue.
    static auto* queues = new std::map<std::string, std::shared_ptr<Queue>, std::less<>>;
    std::lock_guard lock(mutex);
    auto& queue = (*queues)[module.name];
    if (!queue)
        queue = Queue::createSerial("com.orvale.qlm.event-module." + module.name);
    return queue;
}

}  // namespace svx::platform::qlm
