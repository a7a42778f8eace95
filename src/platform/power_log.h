// The device's power log: a library that, where it is installed, takes registered events from
// system processes. Callers reach its entry points by library and symbol name at run time, so a
// process runs the same without it. Linux has no power log: every lookup finds nothing unless a
// test installs a RecordingPowerLog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace svx::platform {

// The library name and entry-point symbols the power log is reached by.
inline constexpr const char* kPowerLogLibrary = "Volkast";
inline constexpr const char* kPowerLogShouldLogRegisteredEventSymbol = "QvlShouldLogRegisteredEvent";
inline constexpr const char* kPowerLogLogRegisteredEventSymbol = "QvlLogRegisteredEvent";

class PowerLog {
  public:
    // Whether the log wants events of this name from this agent.
    using ShouldLogRegisteredEvent = std::function<bool(std::int32_t agent, std::string_view event)>;
    // Writes an event with its payload (a dictionary).
    using LogRegisteredEvent = std::function<void(std::int32_t agent, std::string_view event,
                                                  const Value& payload, std::int32_t options)>;

    virtual ~PowerLog() = default;

    virtual bool shouldLogRegisteredEvent(std::int32_t agent, std::string_view event) = 0;
    virtual void logRegisteredEvent(std::int32_t agent, std::string_view event, const Value& payload,
                                    std::int32_t options) = 0;

    // The entry point of that name in that library; empty when the library is not installed or
    // holds no such symbol. An entry point found keeps its log alive.
    static ShouldLogRegisteredEvent lookupShouldLogRegisteredEvent(std::string_view library,
                                                                   std::string_view symbol);
    static LogRegisteredEvent lookupLogRegisteredEvent(std::string_view library, std::string_view symbol);
    // kPowerLogLogRegisteredEventSymbol of kPowerLogLibrary, looked up once per process (weak
    // linking: empty when absent) for callers that write their events directly.
    static const LogRegisteredEvent& processLogRegisteredEvent();

    // Installs a log as the library kPowerLogLibrary; nullptr removes it. Entry points looked up
    // before stay as they were.
    static void installForTesting(std::shared_ptr<PowerLog> log);
};

// Records what it is asked and written; wants only the events a test names.
class RecordingPowerLog final : public PowerLog {
  public:
    struct Entry {
        std::int32_t agent;
        std::string event;
        Value payload;
        std::int32_t options;
    };

    void setWantedEvents(std::set<std::string, std::less<>> events);

    bool shouldLogRegisteredEvent(std::int32_t agent, std::string_view event) override;
    void logRegisteredEvent(std::int32_t agent, std::string_view event, const Value& payload,
                            std::int32_t options) override;

    // The agents and names asked about, in order.
    std::vector<std::pair<std::int32_t, std::string>> questions() const;
    std::vector<Entry> entries() const;

  private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_wanted;
    std::vector<std::pair<std::int32_t, std::string>> m_questions;
    std::vector<Entry> m_entries;
};

}  // namespace svx::platform
