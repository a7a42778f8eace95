#include "platform/log.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace svx::platform {
namespace {

bool debugRequestedByEnvironment() {
    const char* v = std::getenv("SORVEX_LOG_DEBUG");
    return v && *v && std::string_view(v) != "0";
}

struct LogState {
    std::atomic<int> programMinimum{static_cast<int>(LogLevel::Info)};
    std::atomic<bool> debugFromEnvironment{debugRequestedByEnvironment()};
    std::atomic<int> captureCount{0};

    std::mutex mutex;  // guards the two below
    std::string subsystem = "com.orvale.sorvex";
    std::vector<CapturedLog*> captures;
};

// Never destroyed, so that code running at exit can still log.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "Debug";
        case LogLevel::Info:
            return "Info";
        case LogLevel::Default:
            return "Default";
        case LogLevel::Error:
            return "Error";
        case LogLevel::Fault:
            return "Fault";
    }
    return "Default";
}

void appendTimestamp(std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    line.append(buffer, n);
    const int m =
        std::snprintf(buffer, sizeof buffer, ".%06lld+0000 ", static_cast<long long>(micros % 1000000));
    line.append(buffer, static_cast<std::size_t>(m));
}

// The process and thread IDs of each line, read once instead of two system calls per line. A
// child made by fork() reads them again (the handler runs in the child's only thread).
std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;

void forgetIDsInChild() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
}

pid_t processID() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, forgetIDsInChild);
        (void)registered;
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

pid_t threadID() {
    if (t_tid == 0)
        t_tid = ::gettid();
    return t_tid;
}

// One write() per line, so that lines of different threads never mix.
void writeLine(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// "binary(mangled+0x1f) [0x4005d2]" with the symbol demangled when it can be.
std::string readableFrame(const char* symbol) {
    std::string frame(symbol);
    const std::size_t open = frame.find('(');
    const std::size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
        return frame;
    const std::string mangled = frame.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled)
        frame.replace(open + 1, mangled.size(), demangled);
    std::free(demangled);
    return frame;
}

}  // namespace

void Log::setSubsystem(std::string subsystem) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.subsystem = std::move(subsystem);
}

std::string Log::subsystem() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.subsystem;
}

bool Log::isEnabled(LogLevel level) {
    if (level >= LogLevel::Default)
        return true;
    const LogState& s = state();
    if (s.debugFromEnvironment.load(std::memory_order_relaxed))
        return true;
    return static_cast<int>(level) >= s.programMinimum.load(std::memory_order_relaxed);
}

void Log::setMinimumLevel(LogLevel level) {
    state().programMinimum = static_cast<int>(std::min(level, LogLevel::Default));
}

void Log::reloadSettings() {
    state().debugFromEnvironment = debugRequestedByEnvironment();
}

bool Log::shouldLog(LogLevel level) {
    return isEnabled(level) || state().captureCount.load(std::memory_order_relaxed) > 0;
}

void Log::write(LogLevel level, std::string_view category, std::string_view message) {
    write(level, subsystem(), category, message);
}

void Log::write(LogLevel level, std::string_view subsystem, std::string_view category,
                std::string_view message) {
    LogState& s = state();
    if (s.captureCount.load(std::memory_order_relaxed) > 0) {
        const LogRecord record{level, std::string(subsystem), std::string(category), std::string(message)};
        std::lock_guard lock(s.mutex);
        for (CapturedLog* capture : s.captures)
            capture->append(record);
    }
    if (!isEnabled(level))
        return;

    std::string line;
    line.reserve(96 + subsystem.size() + category.size() + message.size());
    appendTimestamp(line);
    line += program_invocation_short_name;
    line += '[';
    line += std::to_string(processID());
    line += ':';
    line += std::to_string(threadID());
    line += "] ";
    line += levelName(level);
    line += " [";
    line += subsystem;
    line += ':';
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    writeLine(line);
}

void Log::backtrace(std::string_view category) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string message = "Backtrace:";
    // Frame 0 is this function.
    for (int i = 1; i < n; ++i) {
        message += '\n';
        message += std::to_string(i - 1);
        message += "  ";
        message += symbols ? readableFrame(symbols[i]) : format("%p", frames[i]);
    }
    std::free(symbols);
    write(LogLevel::Default, category, message);
}

CapturedLog::CapturedLog() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.captures.push_back(this);
    ++s.captureCount;
}

CapturedLog::~CapturedLog() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.captures.erase(std::find(s.captures.begin(), s.captures.end(), this));
    --s.captureCount;
}

void CapturedLog::append(const LogRecord& record) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(record);
}

std::vector<LogRecord> CapturedLog::records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

bool CapturedLog::contains(std::string_view substring) const {
    return count(substring) > 0;
}

std::size_t CapturedLog::count(std::string_view substring) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_records.begin(), m_records.end(),
                      [&](const LogRecord& r) { return r.message.find(substring) != std::string::npos; }));
}

void CapturedLog::clear() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

}  // namespace svx::platform
