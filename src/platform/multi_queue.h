// A keyed work queue: the items of one key run one after another in the order they were added,
// items of different keys independently. An item gets a done callback and ends when it calls it or
// when its time-out passes, whichever comes first; then the key's next item starts. Items start on
// the queue the multi-queue was made with.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace svx::platform {

class Queue;

class MultiQueue {
  public:
    using Done = std::function<void()>;
    using Block = std::function<void(Done done)>;

    explicit MultiQueue(Queue& queue);
    ~MultiQueue();
    MultiQueue(const MultiQueue&) = delete;
    MultiQueue& operator=(const MultiQueue&) = delete;

    // Any thread. A time-out of 0 or less never ends an item that does not call its done callback.
    void addBlock(Block block, double timeout, const std::string& key, const std::string& description);
    // Items waiting or running for the key.
    std::size_t countForKey(const std::string& key) const;

  private:
    struct Item {
        Block block;
        double timeout = 0;
        std::string description;
    };
    struct State {
        Queue* queue;
        std::mutex mutex;
        // Per key: the running item (front) and those waiting behind it; guarded by mutex.
        std::map<std::string, std::deque<Item>> items;
        // Bumped per started item, so that a late done or time-out of an ended item does nothing.
        std::map<std::string, std::uint64_t> generations;
    };
    static void startFront(const std::shared_ptr<State>& state, const std::string& key);
    static void finish(const std::shared_ptr<State>& state, const std::string& key, std::uint64_t generation);

    const std::shared_ptr<State> m_state;
};

}  // namespace svx::platform
