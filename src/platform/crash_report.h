// Crash reports: a small text file per crash, for a process that ends (or goes on) after something
// went wrong that nobody caught.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace svx::platform {

inline constexpr const char* kCrashReportDevicePath = "/var/mobile/Library/Logs/CrashReporter";

class CrashReport {
  public:
    // Writes "<process>-<unix time>.crash" in the crash-report folder under the current root,
    // holding the process name, the date, `reason` and the calling thread's backtrace; the
    // file's path. Made to run from a terminate handler: it only allocates, formats and writes.
    static Result<std::filesystem::path> write(std::string_view processName, std::string_view reason);

    // The calling thread's backtrace, one frame a line, names demangled where they are known.
    static std::string currentBacktrace();

    // For a failure that was caught and survived: logs (in `category`) the calling thread's
    // backtrace, then a simulated crash report naming `reason`, as error lines; no file is written.
    static void logBacktrace(std::string_view category);
    static void logSimulatedCrash(std::string_view category, std::string_view reason);

    // The report of an exception that escaped: "** INTERNAL ERROR: Uncaught Exception **", then
    // "Exception: " with "<thread> " (when named), the exception's type and ": ", its message, then
    // "Stack:" and the frames.
    static std::string exceptionReportText(const std::exception& exception, const std::string& threadName,
                                           const std::string& stack);
    // Writes that report (the calling thread's name and backtrace) for `processName` and aborts. Of
    // two threads reporting at once, the first one's report is kept: the second waits on a lock that
    // is never released.
    [[noreturn]] static void crashOnException(std::string_view processName, const std::exception& exception);
};

}  // namespace svx::platform
