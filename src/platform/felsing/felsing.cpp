/*
 * Fans one activity out from the source to the managers that started updates. Starting stores a
 * queue and handler in the manager and registers it with the source by weak reference; deliver()
 * collects the live managers and has each queue a call to its handler. Source and manager have
 * separate mutexes, and no method holds both.
 */
#include "platform/felsing.h"

namespace svx::platform::felsing {

MotionActivitySource& MotionActivitySource::shared() {
    static auto* source = new MotionActivitySource;
    return *source;
}

bool MotionActivitySource::isActivityAvailable() const {
    std::lock_guard lock(m_mutex);
    return m_available;
}

void MotionActivitySource::setActivityAvailable(bool available) {
    std::lock_guard lock(m_mutex);
    m_available = available;
}

void MotionActivitySource::deliver(const MotionActivity& activity) {
    std::vector<std::shared_ptr<FqmMotionActivityManager>> managers;
    {
        std::lock_guard lock(m_mutex);
        // Managers are held weakly, so dead entries are swept here, at the next delivery.
        std::erase_if(m_managers, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : m_managers) {
            if (auto manager = weak.lock())
                managers.push_back(std::move(manager));
        }
    }
    // post() takes the manager's mutex, so the source's has been released by now.
    for (const auto& manager : managers)
        manager->post(activity);
}

std::shared_ptr<FqmMotionActivityManager> FqmMotionActivityManager::create(MotionActivitySource& source) {
    return std::shared_ptr<FqmMotionActivityManager>(new FqmMotionActivityManager(source));
}

void FqmMotionActivityManager::startActivityUpdatesToQueue(std::shared_ptr<Queue> queue, Handler handler) {
    {
        std::lock_guard lock(m_mutex);
        m_queue = std::move(queue);
        // Queued calls refer weakly to this allocation, so replacing the handler also drops calls
        // still queued for the former one.
        m_handler = std::make_shared<Handler>(std::move(handler));
    }
    std::lock_guard lock(m_source.m_mutex);
    m_source.m_managers.push_back(weak_from_this());
}

void FqmMotionActivityManager::stopActivityUpdates() {
    std::lock_guard lock(m_mutex);
    m_queue.reset();
    m_handler.reset();
}

void FqmMotionActivityManager::post(const MotionActivity& activity) {
    std::lock_guard lock(m_mutex);
    if (!m_queue || !m_handler)
        return;
    // A call already queued when updates stop finds the handler gone.
    m_queue->async([weak = std::weak_ptr<Handler>(m_handler), activity] {
        if (auto handler = weak.lock())
            (*handler)(activity);
    });
}

}  // namespace svx::platform::felsing
