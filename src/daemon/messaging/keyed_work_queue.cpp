#include "daemon/messaging/keyed_work_queue.h"

#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
}

SVXDaemonKeyedWorkQueue::SVXDaemonKeyedWorkQueue(platform::Queue& queue) : m_queue(queue) {}

void SVXDaemonKeyedWorkQueue::enqueueBlock(Block block, double timeout, const std::string& key) {
    m_queue.assertCurrent("SVXDaemonKeyedWorkQueue::enqueueBlock");
    std::deque<Item>& items = m_state->items[key];
    items.push_back({m_state->nextID++, std::move(block), timeout});
    if (items.size() == 1)
        startFront(m_state, m_queue, key);
}

std::size_t SVXDaemonKeyedWorkQueue::countForKey(const std::string& key) const {
    const auto found = m_state->items.find(key);
    return found == m_state->items.end() ? 0 : found->second.size();
}

void SVXDaemonKeyedWorkQueue::startFront(const std::shared_ptr<State>& state, platform::Queue& queue,
                                         const std::string& key) {
    const auto found = state->items.find(key);
    if (found == state->items.end() || found->second.empty())
        return;
    Item& item = found->second.front();
    const std::uint64_t id = item.id;
    std::weak_ptr<State> weak = state;
    queue.asyncAfter(item.timeout, [weak, &queue, key, id] {
        if (auto alive = weak.lock()) {
            const auto items = alive->items.find(key);
            if (items != alive->items.end() && !items->second.empty() && items->second.front().id == id)
                SVX_LOG_DEFAULT(kLogCategory, "Work item for key %@ timed out", key);
            finish(alive, queue, key, id);
        }
    });
    Block block = std::move(item.block);
    block([weak, &queue, key, id] {
        if (auto alive = weak.lock())
            finish(alive, queue, key, id);
    });
}

void SVXDaemonKeyedWorkQueue::finish(const std::shared_ptr<State>& state, platform::Queue& queue,
                                     const std::string& key, std::uint64_t id) {
    const auto found = state->items.find(key);
    if (found == state->items.end() || found->second.empty() || found->second.front().id != id)
        return;
    found->second.pop_front();
    if (found->second.empty()) {
        state->items.erase(found);
        return;
    }
    // The next item starts on a fresh turn, not inside the finishing item's call.
    std::weak_ptr<State> weak = state;
    queue.async([weak, &queue, key] {
        if (auto alive = weak.lock())
            startFront(alive, queue, key);
    });
}

}  // namespace svx
