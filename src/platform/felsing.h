// Motion activity: what the device's motion processor says the wearer is doing, delivered to
// activity managers that started updates.
//
// Linux has no motion processor: the source reports activity as not available and delivers
// nothing, unless a host makes it available and feeds it activities (the plug-in hosts do).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform::felsing {

struct MotionActivity {
    bool stationary = false;
    bool walking = false;
    bool running = false;
    bool automotive = false;
    bool unknown = false;
    Date startDate;
    std::int64_t confidence = 0;  // 0 low, 1 medium, 2 high as the processor reports it
};

class FqmMotionActivityManager;

// The process's source of activities.
class MotionActivitySource {
  public:
    static MotionActivitySource& shared();

    bool isActivityAvailable() const;
    void setActivityAvailable(bool available);
    // Hands the activity to every manager with updates running, on the queue each gave.
    void deliver(const MotionActivity& activity);

  private:
    friend class FqmMotionActivityManager;
    mutable std::mutex m_mutex;
    bool m_available = false;                                         // guarded by m_mutex
    std::vector<std::weak_ptr<FqmMotionActivityManager>> m_managers;  // guarded by m_mutex
};

class FqmMotionActivityManager : public std::enable_shared_from_this<FqmMotionActivityManager> {
  public:
    using Handler = std::function<void(const MotionActivity& activity)>;

    static std::shared_ptr<FqmMotionActivityManager> create(
        MotionActivitySource& source = MotionActivitySource::shared());
    static bool isActivityAvailable(MotionActivitySource& source = MotionActivitySource::shared()) {
        return source.isActivityAvailable();
    }

    // The handler runs on `queue` (which must outlive the updates) for each activity.
    void startActivityUpdatesToQueue(std::shared_ptr<Queue> queue, Handler handler);
    // No handler call starts after this returns.
    void stopActivityUpdates();

  private:
    friend class MotionActivitySource;
    explicit FqmMotionActivityManager(MotionActivitySource& source) : m_source(source) {}
    void post(const MotionActivity& activity);

    MotionActivitySource& m_source;
    std::mutex m_mutex;
    std::shared_ptr<Queue> m_queue;      // guarded by m_mutex
    std::shared_ptr<Handler> m_handler;  // guarded by m_mutex
};

}  // namespace svx::platform::felsing
