/*
 * Turns the calling thread's stack into readable text and sends it to the log or into a .crash
 * file. currentBacktrace() does the capture for every route: the two log methods print it and
 * return, while write() puts it under a header and hands the text to createReportFile().
 * crashOnException() is the fatal route: it folds the exception and its stack into the reason,
 * calls write() and aborts, with a static mutex letting one thread alone report.
 */
#include "platform/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <typeinfo>

#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/log_writer.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

// "binary(mangled+0x1f) [0x...]" with the mangled name demangled; other shapes stay as written.
std::string readableFrame(const char* symbol) {
    std::string frame(symbol);
    const std::size_t open = frame.find('(');
    const std::size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
    // An empty name, as in "app(+0x1f)", counts as another shape: there is nothing to demangle.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
        return frame;
    }
    // For "svxd(_Z3foov+0x1f)" open is 4 and plus is 12, so these are the 7 characters "_Z3foov",
    // and the frame becomes "svxd(foo()+0x1f)".
    const std::string mangled = frame.substr(open + 1, plus - open - 1);
    int status = 0;
    // Given no buffer, it allocates the result, which free() below releases. A plain C name such
    // as "main" gives a non-zero status and stays as it is.
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        frame.replace(open + 1, mangled.size(), demangled);
    }
    std::free(demangled);
    return frame;
}

}  // namespace

std::string CrashReport::currentBacktrace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // One allocated block holds the array and its strings, so a single free() is enough. It is
    // null on failure, and the loop then prints raw addresses.
    char** symbols = ::backtrace_symbols(frames, count);
    std::string text;
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        text += std::to_string(i - 1);
        text += "  ";
        text += symbols ? readableFrame(symbols[i]) : format("%p", frames[i]);
        text += '\n';
    }
    std::free(symbols);
    return text;
}

Result<std::filesystem::path> CrashReport::write(std::string_view processName, std::string_view reason) {
    // The lines that led here reach stderr even if the process dies while the report is made.
    LogWriter::flush();
    auto folder = Roots::devicePath(kCrashReportDevicePath);
    if (!folder) {
        return folder.error();
    }
    // createReportFile() opens the folder but does not make it, so it has to exist by then.
    if (auto made = files::makeDirectory(folder.value(), 0700, 0700); !made) {
        return made.error();
    }
    const Date now = Clock::now();
    const auto unixTime = static_cast<long long>(now.unixTime());
    const std::string text = format("Process: %s\nDate: %@ (unix time %lld)\nReason: %s\n\nBacktrace:\n%s",
                                    processName, now, unixTime, reason, currentBacktrace());
    return createReportFile(kCrashReportDevicePath, format("%s-%lld", processName, unixTime), ".crash",
                            [&](int fd) {
                                std::string_view rest = text;
                                // A write may take only part of the text, so the rest goes round
                                // again. Returning false makes createReportFile() remove the
                                // unfinished file.
                                while (!rest.empty()) {
                                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                                    if (n <= 0) {
                                        return false;
                                    }
                                    rest.remove_prefix(static_cast<std::size_t>(n));
                                }
                                return true;
                            });
}

void CrashReport::logBacktrace(std::string_view category) {
    // The log macro gets a C string, and a string_view need not end in a null byte.
    const std::string cat(category);
    SVX_LOG_ERROR(cat.c_str(), "Backtrace:\n%s", currentBacktrace());
}

void CrashReport::logSimulatedCrash(std::string_view category, std::string_view reason) {
    const std::string cat(category);
    SVX_LOG_ERROR(cat.c_str(), "Simulated crash report: %s (process goes on)\nBacktrace:\n%s", reason,
                  currentBacktrace());
}

std::string CrashReport::exceptionReportText(const std::exception& exception, const std::string& threadName,
                                             const std::string& stack) {
    std::string text = "** INTERNAL ERROR: Uncaught Exception **\n";
    text += "Exception: ";
    if (!threadName.empty()) {
        text += "<" + threadName + "> ";
    }
    // The reference is polymorphic, so this names the thrown type and not std::exception, in
    // mangled form: "St13runtime_error" for a std::runtime_error.
    const char* name = typeid(exception).name();
    if (name && *name) {
        text += name;
        text += ": ";
    }
    const char* reason = exception.what();
    if (reason) {
        text += reason;
    }
    text += "\nStack:\n";
    text += stack;
    return text;
}

void CrashReport::crashOnException(std::string_view processName, const std::exception& exception) {
    // Never released: a second thread reporting at once waits here until the first one's abort.
    static std::mutex reportMutex;
    char threadName[64] = {};
    pthread_getname_np(pthread_self(), threadName, sizeof threadName);
    std::string text = exceptionReportText(exception, threadName, currentBacktrace());
    reportMutex.lock();
    (void)write(processName, text);
    // Reached even when the report could not be written.
    std::abort();
}

}  // namespace svx::platform
