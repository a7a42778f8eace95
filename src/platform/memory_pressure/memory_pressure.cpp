#include "platform/memory_pressure.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system_monitor.h"

namespace svx::platform {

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

std::shared_ptr<MemoryPressureWatcher> MemoryPressureWatcher::start(Queue& queue, Reader reader,
                                                                    double interval) {
    std::shared_ptr<MemoryPressureWatcher> watcher(new MemoryPressureWatcher(std::move(reader)));
    std::weak_ptr<MemoryPressureWatcher> weak = watcher;
    watcher->m_timer = Timer::create(
        queue, interval, true,
        [weak] {
            if (auto strong = weak.lock())
                strong->poll();
        },
        Timer::Options{.leeway = interval / 10, .name = "MemoryPressureWatcher"});
    queue.async([weak] {
        if (auto strong = weak.lock())
            strong->poll();
    });
    return watcher;
}

std::shared_ptr<MemoryPressureWatcher> MemoryPressureWatcher::startWatchingSystem(Queue& queue) {
    std::error_code error;
    if (!std::filesystem::exists(kPressureFile, error))
        return nullptr;
    return start(queue, []() -> std::optional<std::string> {
        std::ifstream file(kPressureFile);
        if (!file)
            return std::nullopt;
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    });
}

MemoryPressureWatcher::~MemoryPressureWatcher() {
    stop();
}

void MemoryPressureWatcher::poll() {
    const std::optional<std::string> text = m_reader ? m_reader() : std::nullopt;
    const std::optional<double> share = text ? someAverage10(*text) : std::nullopt;
    // An unreadable file changes nothing: no reading is no news.
    if (!share)
        return;
    if (!m_underPressure && *share > kEnterThreshold)
        m_underPressure = true;
    else if (m_underPressure && *share < kLeaveThreshold)
        m_underPressure = false;
    else
        return;
    SystemMonitor::shared().setUnderMemoryPressure(m_underPressure);
}

void MemoryPressureWatcher::stop() {
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
}

}  // namespace svx::platform
