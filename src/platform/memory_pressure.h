// Memory pressure as the kernel's pressure-stall information shows it: "/proc/pressure/memory"
// tells the system monitor, on a queue (the main queue in the daemon), when the system enters and
// leaves memory pressure (SystemMonitor::setUnderMemoryPressure).
//
// Our threshold: the share of the last 10 s in which some task waited for memory ("some avg10",
// a percentage). Above 10 the system is under pressure; it leaves pressure once the share falls
// below 5, so that a value hovering at the threshold does not flap.
//
// An idle daemon must not wake: the file is read once at start and then only when the kernel's
// trigger (a stall of 10 % of a 2 s window, reported as a priority event on the descriptor) fires.
// While under pressure it is read every poll interval until the share has fallen; the trigger
// cannot tell that. A kernel without the file, or without triggers, never reports pressure: no
// watcher is started (with one log line when only the trigger is missing).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd_watcher.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx::platform {

class MemoryPressureWatcher : public std::enable_shared_from_this<MemoryPressureWatcher> {
  public:
    // The pressure file's text, or none when it cannot be read.
    using Reader = std::function<std::optional<std::string>()>;

    static constexpr double kEnterThreshold = 10.0;
    static constexpr double kLeaveThreshold = 5.0;
    static constexpr double kPollInterval = 5.0;
    static constexpr const char* kPressureFile = "/proc/pressure/memory";
    // Stall microseconds within a window of microseconds; unprivileged triggers need a window of
    // a multiple of 2 s.
    static constexpr const char* kTrigger = "some 200000 2000000";

    // Reads `reader` on `queue` at once, then whenever `wake` reports `wakeEvent` (the watcher
    // drains it), and every `interval` seconds while under pressure. `wake` stays owned by the
    // caller and open until the watcher is stopped. Tests pass a reader and a descriptor of their
    // own; the parsing, the thresholds and the timing are the production ones.
    static std::shared_ptr<MemoryPressureWatcher> start(Queue& queue, Reader reader, int wake,
                                                        FdWatcher::Event wakeEvent,
                                                        double interval = kPollInterval);
    // The system's watcher, on the kernel's file; none when the kernel has no such file.
    static std::shared_ptr<MemoryPressureWatcher> startWatchingSystem(Queue& queue);

    // "some avg10" of the file's text; none when the text has no such field.
    static std::optional<double> someAverage10(std::string_view text);

    ~MemoryPressureWatcher();
    MemoryPressureWatcher(const MemoryPressureWatcher&) = delete;
    MemoryPressureWatcher& operator=(const MemoryPressureWatcher&) = delete;

    // Reads once now, on the calling thread.
    void poll();
    // Whether the last reading said pressure.
    bool isUnderPressure() const { return m_underPressure; }
    void stop();

  private:
    MemoryPressureWatcher(Queue& queue, Reader reader, double interval)
        : m_queue(queue), m_reader(std::move(reader)), m_interval(interval) {}
    void drainWake();
    void pollWhileUnderPressure();

    Queue& m_queue;
    Reader m_reader;
    double m_interval;
    bool m_underPressure = false;
    bool m_stopped = false;
    int m_wakeFd = -1;
    int m_ownedFd = -1;  // the system watcher's trigger descriptor
    std::shared_ptr<FdWatcher> m_wake;
    std::shared_ptr<Timer> m_timer;
};

}  // namespace svx::platform
