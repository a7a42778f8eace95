#include "platform/power_log.h"

#include <utility>

namespace svx::platform {

namespace {

struct InstalledSlot {
    std::mutex mutex;
    std::shared_ptr<PowerLog> log;
};

InstalledSlot& installedSlot() {
    // Never destroyed: entry points may be called from threads still running at exit.
    static auto* slot = new InstalledSlot;
    return *slot;
}

// The installed log when `library` names it; null otherwise (always so on Linux).
std::shared_ptr<PowerLog> installedLibrary(std::string_view library) {
    if (library != kPowerLogLibrary)
        return nullptr;
    InstalledSlot& slot = installedSlot();
    std::lock_guard lock(slot.mutex);
    return slot.log;
}

}  // namespace

PowerLog::ShouldLogRegisteredEvent PowerLog::lookupShouldLogRegisteredEvent(std::string_view library,
                                                                            std::string_view symbol) {
    std::shared_ptr<PowerLog> log = installedLibrary(library);
    if (!log || symbol != kPowerLogShouldLogRegisteredEventSymbol)
        return {};
    return [log](std::int32_t agent, std::string_view event) {
        return log->shouldLogRegisteredEvent(agent, event);
    };
}

const PowerLog::LogRegisteredEvent& PowerLog::processLogRegisteredEvent() {
    static const LogRegisteredEvent entry =
        lookupLogRegisteredEvent(kPowerLogLibrary, kPowerLogLogRegisteredEventSymbol);
    return entry;
}

PowerLog::LogRegisteredEvent PowerLog::lookupLogRegisteredEvent(std::string_view library,
                                                                std::string_view symbol) {
    std::shared_ptr<PowerLog> log = installedLibrary(library);
    if (!log || symbol != kPowerLogLogRegisteredEventSymbol)
        return {};
    return [log](std::int32_t agent, std::string_view event, const Value& payload, std::int32_t options) {
        log->logRegisteredEvent(agent, event, payload, options);
    };
}

void PowerLog::installForTesting(std::shared_ptr<PowerLog> log) {
    InstalledSlot& slot = installedSlot();
    std::shared_ptr<PowerLog> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.log, std::move(log));
    }
}

void RecordingPowerLog::setWantedEvents(std::set<std::string, std::less<>> events) {
    std::lock_guard lock(m_mutex);
    m_wanted = std::move(events);
}

bool RecordingPowerLog::shouldLogRegisteredEvent(std::int32_t agent, std::string_view event) {
    std::lock_guard lock(m_mutex);
    m_questions.emplace_back(agent, std::string(event));
    return m_wanted.find(event) != m_wanted.end();
}

void RecordingPowerLog::logRegisteredEvent(std::int32_t agent, std::string_view event, const Value& payload,
                                           std::int32_t options) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(Entry{agent, std::string(event), payload, options});
}

std::vector<std::pair<std::int32_t, std::string>> RecordingPowerLog::questions() const {
    std::lock_guard lock(m_mutex);
    return m_questions;
}

std::vector<RecordingPowerLog::Entry> RecordingPowerLog::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

}  // namespace svx::platform
