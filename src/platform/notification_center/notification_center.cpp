#include "platform/notification_center.h"

#include <algorithm>
#include <atomic>

namespace svx::platform {

struct NotificationCenter::Observer {
    std::uint64_t id;
    std::string name;
    const void* object;
    Queue* queue;
    Handler handler;
    // Set by removeObserver; every call checks it just before it starts, so that a delivery
    // already snapshotted or queued does not outlive the removal.
    std::atomic<bool> cancelled{false};

    bool matches(const std::string& postedName, const void* sender) const {
        return (name.empty() || name == postedName) && (object == nullptr || object == sender);
    }
};

NotificationCenter::~NotificationCenter() {
    // Deliveries still queued elsewhere hold their observer; make sure they do not run.
    std::lock_guard lock(m_mutex);
    for (auto& observer : m_observers)
        observer->cancelled = true;
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter;
    return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, const void* object, Queue* queue,
                                              Handler handler) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->queue = queue;
    observer->handler = std::move(handler);
    std::lock_guard lock(m_mutex);
    observer->id = m_nextID++;
    m_observers.push_back(observer);
    return ObserverToken{observer->id};
}

void NotificationCenter::removeObserver(ObserverToken token) {
    if (!token)
        return;
    std::shared_ptr<Observer> removed;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_observers.begin(), m_observers.end(),
                               [&](const auto& o) { return o->id == token.id; });
        if (it == m_observers.end())
            return;
        removed = std::move(*it);
        m_observers.erase(it);
        removed->cancelled = true;
    }
    // `removed` may hold the last reference to the handler; it is released here, outside the
    // lock, because destroying its captures may run arbitrary code.
}

void NotificationCenter::post(std::string name, const void* object, Value userInfo) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& observer : m_observers) {
            if (observer->matches(name, object))
                targets.push_back(observer);
        }
    }
    if (targets.empty())
        return;

    auto notification =
        std::make_shared<const Notification>(Notification{std::move(name), object, std::move(userInfo)});
    for (auto& observer : targets) {
        if (observer->queue == nullptr) {
            if (!observer->cancelled)
                observer->handler(*notification);
            continue;
        }
        observer->queue->async([observer, notification] {
            if (!observer->cancelled)
                observer->handler(*notification);
        });
    }
}

}  // namespace svx::platform
