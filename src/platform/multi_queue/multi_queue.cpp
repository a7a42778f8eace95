#include "platform/multi_queue.h"

#include <utility>

#include "platform/queue.h"

namespace svx::platform {

MultiQueue::MultiQueue(Queue& queue) : m_state(std::make_shared<State>()) {
    m_state->queue = &queue;
}

MultiQueue::~MultiQueue() = default;

void MultiQueue::addBlock(Block block, double timeout, const std::string& key,
                          const std::string& description) {
    bool first = false;
    {
        std::lock_guard lock(m_state->mutex);
        auto& items = m_state->items[key];
        items.push_back(Item{std::move(block), timeout, description});
        first = items.size() == 1;
    }
    if (first)
        startFront(m_state, key);
}

std::size_t MultiQueue::countForKey(const std::string& key) const {
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->items.find(key);
    return it == m_state->items.end() ? 0 : it->second.size();
}

void MultiQueue::startFront(const std::shared_ptr<State>& state, const std::string& key) {
    Block block;
    double timeout = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->items.find(key);
        if (it == state->items.end() || it->second.empty())
            return;
        block = it->second.front().block;
        timeout = it->second.front().timeout;
        generation = ++state->generations[key];
    }
    std::weak_ptr<State> weak = state;
    Done done = [weak, key, generation] {
        if (auto strong = weak.lock())
            finish(strong, key, generation);
    };
    if (timeout > 0)
        state->queue->asyncAfter(timeout, done);
    state->queue->async([block = std::move(block), done] {
        if (block)
            block(done);
        else
            done();
    });
}

void MultiQueue::finish(const std::shared_ptr<State>& state, const std::string& key,
                        std::uint64_t generation) {
    {
        std::lock_guard lock(state->mutex);
        auto it = state->items.find(key);
        // Ended already (done called twice, or done after the time-out).
        if (it == state->items.end() || it->second.empty() || state->generations[key] != generation)
            return;
        it->second.pop_front();
        // The next item gets a new generation when it starts; until then nothing may end it.
        ++state->generations[key];
        if (it->second.empty()) {
            state->items.erase(it);
            return;
        }
    }
    startFront(state, key);
}

}  // namespace svx::platform
