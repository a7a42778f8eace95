// Memory pressure as the kernel's pressure-stall information shows it: "/proc/pressure/memory",
// polled on a queue (the main queue in the daemon), tells the system monitor when the system
// enters and leaves memory pressure (SystemMonitor::setUnderMemoryPressure).
//
// Our threshold: the share of the last 10 s in which some task waited for memory ("some avg10",
// a percentage). Above 10 the system is under pressure; it leaves pressure once the share falls
// below 5, so that a value hovering at the threshold does not flap. A kernel without the file (no
// pressure-stall support) never reports pressure: no watcher is started.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/queue.h"
#include "platform/timer.h"

namespace svx::platform {

class MemoryPressureWatcher {
  public:
    // The pressure file's text, or none when it cannot be read.
    using Reader = std::function<std::optional<std::string>()>;

    static constexpr double kEnterThreshold = 10.0;
    static constexpr double kLeaveThreshold = 5.0;
    static constexpr double kPollInterval = 5.0;
    static constexpr const char* kPressureFile = "/proc/pressure/memory";

    // Polls `reader` every `interval` seconds on `queue`, the first time at once. Tests pass a
    // reader of their own; the parsing and the thresholds are the production ones.
    static std::shared_ptr<MemoryPressureWatcher> start(Queue& queue, Reader reader,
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
    explicit MemoryPressureWatcher(Reader reader) : m_reader(std::move(reader)) {}

    Reader m_reader;
    bool m_underPressure = false;
    std::shared_ptr<Timer> m_timer;
};

}  // namespace svx::platform
