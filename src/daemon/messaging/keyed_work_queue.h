// The incoming-message work queue: items under one key run one after another in the order they
// were put in; items of different keys run independently. Each item gets a done callback and ends
// when it calls it or when its time-out passes, whichever comes first; a late call of done does
// nothing. Everything runs on the queue given at creation (the main queue in the process).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace svx::platform {
class Queue;
}

namespace svx {

class SVXDaemonKeyedWorkQueue {
  public:
    using Done = std::function<void()>;
    using Block = std::function<void(Done done)>;

    explicit SVXDaemonKeyedWorkQueue(platform::Queue& queue);
    SVXDaemonKeyedWorkQueue(const SVXDaemonKeyedWorkQueue&) = delete;
    SVXDaemonKeyedWorkQueue& operator=(const SVXDaemonKeyedWorkQueue&) = delete;

    // On the queue (asserted).
    void enqueueBlock(Block block, double timeout, const std::string& key);
    // Items waiting or running under the key.
    std::size_t countForKey(const std::string& key) const;

  private:
    struct Item {
        std::uint64_t id = 0;
        Block block;
        double timeout = 0;
    };
    struct State {
        std::map<std::string, std::deque<Item>> items;
        std::uint64_t nextID = 1;
    };
    static void startFront(const std::shared_ptr<State>& state, platform::Queue& queue,
                           const std::string& key);
    static void finish(const std::shared_ptr<State>& state, platform::Queue& queue, const std::string& key,
                       std::uint64_t id);

    platform::Queue& m_queue;
    // Shared with the callbacks and time-outs, which may outlive the object.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace svx
