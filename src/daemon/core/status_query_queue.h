// The status query queue: identity-status queries held back while a call is active and Wi-Fi is
// not usable (a query would then go over the cellular radio and disturb the call), and run when
// the call ends.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "platform/call_monitor.h"
#include "platform/mobile_network_manager.h"
#include "platform/notification_center.h"

namespace svx {

// Main thread only: the call-status notification is observed on the main queue, and nothing
// else guards the held list.
class SVXStatusQueryQueue {
  public:
    using Block = std::function<void()>;

    static constexpr std::size_t kMaxHeldQueries = 200;

    // Observes YrxCallMonitorCallStatusChanged on `center` (the monitor's) until destroyed; all
    // three must outlive the queue.
    SVXStatusQueryQueue(platform::CallMonitor& callMonitor, platform::MobileNetworkManager& networkManager,
                        platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter());
    ~SVXStatusQueryQueue();
    SVXStatusQueryQueue(const SVXStatusQueryQueue&) = delete;
    SVXStatusQueryQueue& operator=(const SVXStatusQueryQueue&) = delete;

    // Runs `query` and then `cleanup` now, or holds both until the call ends. When the held list
    // is full the query is dropped and only `cleanup` runs, at once. Nothing happens without a
    // query.
    void enqueueQueryBlock(Block query, Block cleanup = {});

    std::size_t heldQueryCount() const { return m_queue ? m_queue->size() : 0; }

  private:
    void callStateChanged();

    platform::CallMonitor& m_callMonitor;
    platform::MobileNetworkManager& m_networkManager;
    platform::NotificationCenter& m_center;
    platform::ObserverToken m_observer;
    // Absent until a query is held; dropped once the held queries have run.
    std::optional<std::vector<Block>> m_queue;
};

}  // namespace svx
