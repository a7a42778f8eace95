// Logging by subsystem, category and level, to stderr. Where stderr is the journal's stream
// (JOURNAL_STREAM names it), each record goes to the journal as an entry of its own instead: its
// priority (debug 7, info 6, default 5, error 3, fault 2), SORVEX_SUBSYSTEM, SORVEX_CATEGORY and TID
// as fields, and the message without the date, program and pid that the journal records itself.
//
//     SVX_LOG_DEFAULT("Registration", "Registered %@ with %zu handles", account, handles.size());
//
// The format is checked at compile time (see format.h). When the level is disabled and no
// CapturedLog is alive, the arguments are neither evaluated nor formatted.
//
// Default, error and fault are always on; info is on unless the program raises the minimum;
// debug is on when SORVEX_LOG_DEBUG is set to anything but "" or "0" (read at start and again by
// Log::reloadSettings()) or when the program lowers the minimum to debug.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"

namespace svx::platform {

enum class LogLevel { Debug, Info, Default, Error, Fault };

class Log {
  public:
    // The process-wide subsystem, set once by the program; "com.orvale.sorvex" until then.
    static void setSubsystem(std::string subsystem);
    static std::string subsystem();

    static bool isEnabled(LogLevel level);
    // Lowest level written; default and above cannot be turned off, so the minimum stops there.
    static void setMinimumLevel(LogLevel level);
    // Re-reads SORVEX_LOG_DEBUG and JOURNAL_STREAM from the environment.
    static void reloadSettings();

    // True when a record at `level` goes anywhere: to stderr or to a capture.
    static bool shouldLog(LogLevel level);

    static void write(LogLevel level, std::string_view category, std::string_view message);
    static void write(LogLevel level, std::string_view subsystem, std::string_view category,
                      std::string_view message);

    // Logs the calling thread's backtrace at default level.
    static void backtrace(std::string_view category);

    // From now on every line written to stderr is also appended to `path` (mode 0600 whatever the
    // umask, an existing file and its older ones tightened to it; made when missing; its directory
    // must exist), in turn with up to fileCount - 1 older files beside it,
    // "<path>.1" the newest: a line that would take the file past maxBytes first moves each file
    // one number up (the oldest goes) and starts the file again; with one file, the file is only
    // emptied. A write error is reported once on stderr and the file is tried again at the next
    // line. A second call replaces the first. The file is opened inside its directory without
    // following a link and written only while it is a regular file of this process's user with one
    // name; rotation renames inside the same directory (the writer may log into another user's).
    static Result<void> enableDiskLogging(const std::filesystem::path& path, std::size_t fileCount,
                                          std::uint64_t maxBytes);
    static void disableDiskLogging();
};

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

// While alive, records every record of the process, whatever its level, whether or not it is
// written to stderr. For tests; any number may be alive at once.
class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LogRecord> records() const;
    // Whether any record's message contains `substring`, and how many do.
    bool contains(std::string_view substring) const;
    std::size_t count(std::string_view substring) const;
    void clear();

  private:
    friend class Log;
    void append(const LogRecord& record);

    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

}  // namespace svx::platform

#define SVX_LOG_WITH(subsystem, category, level, fmt, ...)                                        \
    do {                                                                                          \
        if (::svx::platform::Log::shouldLog(level))                                               \
            ::svx::platform::Log::write(level, subsystem, category,                               \
                                        ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

#define SVX_LOG_AT_LEVEL_(level, category, fmt, ...)                                              \
    do {                                                                                          \
        if (::svx::platform::Log::shouldLog(level))                                               \
            ::svx::platform::Log::write(level, category,                                          \
                                        ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

#define SVX_LOG_DEBUG(category, fmt, ...) \
    SVX_LOG_AT_LEVEL_(::svx::platform::LogLevel::Debug, category, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_LOG_INFO(category, fmt, ...) \
    SVX_LOG_AT_LEVEL_(::svx::platform::LogLevel::Info, category, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_LOG_DEFAULT(category, fmt, ...) \
    SVX_LOG_AT_LEVEL_(::svx::platform::LogLevel::Default, category, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_LOG_ERROR(category, fmt, ...) \
    SVX_LOG_AT_LEVEL_(::svx::platform::LogLevel::Error, category, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_LOG_FAULT(category, fmt, ...) \
    SVX_LOG_AT_LEVEL_(::svx::platform::LogLevel::Fault, category, fmt __VA_OPT__(, ) __VA_ARGS__)
