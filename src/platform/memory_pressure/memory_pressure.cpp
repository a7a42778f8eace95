/*
 * Turns the kernel's memory stall figures into enter and leave events for the system monitor. A
 * wake on the descriptor, the first task queued by start() and a repeating timer all lead to the
 * same step, which reads the text, parses the share and compares it with two thresholds. The timer
 * exists only while the last reading said pressure. Callbacks hold the watcher weakly, so the
 * caller must keep the returned pointer for watching to go on.
 */
#include "platform/memory_pressure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/heap.h"
#include "platform/log.h"
#include "platform/system_monitor.h"

namespace svx::platform {

namespace {
constexpr const char* kLogCategory = "MemoryPressure";
}  // namespace

// For "some avg10=12.50 avg60=3.00" the number parser stops at the space and gives 12.5. Lines
// starting with "full" are skipped; a malformed, negative or non-finite value on the "some" line
// gives none.
std::optional<double> MemoryPressureWatcher::someAverage10(std::string_view text) {
    // Lines of "<some|full> avg10=<percent> avg60=... avg300=... total=...".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        constexpr std::string_view kPrefix = "some avg10=";
        if (!line.starts_with(kPrefix))
            continue;
        line.remove_prefix(kPrefix.size());
        double value = 0;
        const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc() || next == line.data() || !std::isfinite(value) || value < 0)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::shared_ptr<MemoryPressureWatcher> MemoryPressureWatcher::start(Queue& queue, Reader reader, int wake,
                                                                    FdWatcher::Event wakeEvent,
                                                                    double interval) {
    std::shared_ptr<MemoryPressureWatcher> watcher(
        new MemoryPressureWatcher(queue, std::move(reader), interval));
    // The watcher owns the FdWatcher and the timer, so a strong capture in their callbacks would
    // keep it alive for ever.
    std::weak_ptr<MemoryPressureWatcher> weak = watcher;
    watcher->m_wakeFd = wake;
    watcher->m_wake = FdWatcher::create(queue, wake, wakeEvent, [weak] {
        if (auto strong = weak.lock()) {
            strong->drainWake();
            strong->pollWhileUnderPressure();
        }
    });
    queue.async([weak] {
        if (auto strong = weak.lock())
            strong->pollWhileUnderPressure();
    });
    return watcher;
}

std::shared_ptr<MemoryPressureWatcher> MemoryPressureWatcher::startWatchingSystem(Queue& queue) {
    std::error_code error;
    if (!std::filesystem::exists(kPressureFile, error))
        return nullptr;
    // The trigger lives as long as the descriptor it was written to.
    const int fd = ::open(kPressureFile, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // The extra byte writes the string's terminating NUL along with the trigger.
    if (fd < 0 || ::write(fd, kTrigger, std::strlen(kTrigger) + 1) < 0) {
        SVX_LOG_DEFAULT(kLogCategory, "No memory pressure trigger (%s), not watching memory pressure",
                        std::strerror(errno));
        // Closed only after the log line, because close() may change the errno being reported.
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    auto watcher = start(
        queue,
        []() -> std::optional<std::string> {
            std::ifstream file(kPressureFile);
            if (!file)
                return std::nullopt;
            std::ostringstream text;
            text << file.rdbuf();
            return text.str();
        },
        fd, FdWatcher::Event::Priority);
    // Handing over the descriptor makes stop() close it; one passed to start() by a caller is left
    // open.
    watcher->m_ownedFd = fd;
    return watcher;
}

MemoryPressureWatcher::~MemoryPressureWatcher() {
    stop();
}

void MemoryPressureWatcher::drainWake() {
    // A trigger reports until its descriptor is read; a test's pipe until it is empty.
    char buffer[512];
    // Ends at end of file or on an error, so the descriptor must be non-blocking: an empty pipe
    // with an open writer would otherwise hang the queue here.
    while (::read(m_wakeFd, buffer, sizeof buffer) > 0) {
    }
}

void MemoryPressureWatcher::pollWhileUnderPressure() {
    // A callback already queued when stop() ran still arrives, and must not create a new timer.
    if (m_stopped)
        return;
    poll();
    if (m_underPressure && !m_timer) {
        std::weak_ptr<MemoryPressureWatcher> weak = weak_from_this();
        m_timer = Timer::create(
            m_queue, m_interval, true,
            [weak] {
                if (auto strong = weak.lock())
                    strong->pollWhileUnderPressure();
            },
            Timer::Options{.leeway = m_interval / 10, .name = "MemoryPressureWatcher"});
    } else if (!m_underPressure && m_timer) {
        m_timer->invalidate();
        m_timer.reset();
    }
}

void MemoryPressureWatcher::poll() {
    const std::optional<std::string> text = m_reader ? m_reader() : std::nullopt;
    const std::optional<double> share = text ? someAverage10(*text) : std::nullopt;
    // An unreadable file changes nothing: no reading is no news.
    if (!share)
        return;
    // Readings of 12, 7 and 4 enter pressure, change nothing, then leave it. Exactly 10 does not
    // enter and exactly 5 does not leave. Only a change gets past this chain, so the monitor is
    // not told the same state twice.
    if (!m_underPressure && *share > kEnterThreshold)
        m_underPressure = true;
    else if (m_underPressure && *share < kLeaveThreshold)
        m_underPressure = false;
    else
        return;
    // What the allocator keeps of freed memory is the first the system can have back.
    if (m_underPressure)
        Heap::releaseFreeMemory();
    SystemMonitor::shared().setUnderMemoryPressure(m_underPressure);
}

// May be called more than once, as the destructor does after an explicit stop. The watcher is
// cancelled before its descriptor is closed, since a closed number could be reused while still
// being polled, and resetting m_ownedFd prevents a second close.
void MemoryPressureWatcher::stop() {
    m_stopped = true;
    if (m_wake)
        m_wake->cancel();
    m_wake.reset();
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    if (m_ownedFd >= 0)
        ::close(m_ownedFd);
    m_ownedFd = -1;
}

}  // namespace svx::platform
