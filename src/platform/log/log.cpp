#include "platform/log.h"
#include "platform/log/rotating_log_file.h"
#include "platform/log_writer.h"
#include "platform/systemd_library.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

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

    std::atomic<unsigned> subsystemGeneration{0};  // counts changes of the subsystem
    std::atomic<int> toJournal{-1};                  // -1 until the first line decides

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

// Whether stderr is still the stream the journal handed this process: the journal names it in
// JOURNAL_STREAM as "device:inode". Where it is, the journal records time, pid and unit itself and
// takes a priority and fields with each entry, so lines go to it natively instead of as text.
bool stderrIsTheJournal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (!named)
        return false;
    const std::string_view text(named);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    unsigned long long device = 0, inode = 0;
    const auto deviceEnd = text.data() + colon;
    if (std::from_chars(text.data(), deviceEnd, device).ptr != deviceEnd ||
        std::from_chars(deviceEnd + 1, text.data() + text.size(), inode).ptr != text.data() + text.size())
        return false;
    struct stat status {};
    return ::fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

bool writesToJournal() {
    int decided = state().toJournal.load(std::memory_order_relaxed);
    if (decided < 0) {
        // Decided as stderr first: loading the library may log, and must not come back here.
        state().toJournal.store(0, std::memory_order_relaxed);
        decided = stderrIsTheJournal() && SystemdLibrary::shared() != nullptr ? 1 : 0;
        state().toJournal.store(decided, std::memory_order_relaxed);
    }
    return decided == 1;
}

int journalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return LOG_DEBUG;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Default:
            return LOG_NOTICE;
        case LogLevel::Error:
            return LOG_ERR;
        case LogLevel::Fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// "2026-01-02 03:04:05.123456+0000 ". The date and time of day change once a second, so each
// thread keeps the last second's text.
thread_local std::time_t t_second = -1;
thread_local char t_secondText[32];
thread_local std::size_t t_secondLength = 0;

void appendTimestamp(std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    if (seconds != t_second) {
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        t_secondLength = std::strftime(t_secondText, sizeof t_secondText, "%Y-%m-%d %H:%M:%S", &tm);
        t_second = seconds;
    }
    line.append(t_secondText, t_secondLength);
    char fraction[] = ".000000+0000 ";
    for (long long rest = micros % 1000000, i = 6; i > 0; --i, rest /= 10)
        fraction[i] = static_cast<char>('0' + rest % 10);
    line.append(fraction, sizeof fraction - 1);
}

void appendNumber(std::string& line, long long value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    line.append(buffer, static_cast<std::size_t>(end - buffer));
}

// The process and thread IDs of each line, read once instead of two system calls per line. A
// child made by fork() reads them again (the handler runs in the child's only thread).
std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;

void forgetIDsInChild();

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

// One entry, sent at once: nothing waits in a batch, so a crash or a kill loses no line. False when
// the journal's socket takes nothing (the caller writes the line to stderr instead).
bool sendToJournal(LogLevel level, std::string_view subsystem, std::string_view category,
                   std::string_view message) {
    static const std::string identifier = std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name;
    char priority[] = "PRIORITY=0";
    priority[sizeof priority - 2] = static_cast<char>('0' + journalPriority(level));
    char thread[32] = "TID=";
    const auto threadEnd = std::to_chars(thread + 4, thread + sizeof thread, threadID()).ptr;
    thread_local std::string messageField, subsystemField, categoryField;
    messageField.assign("MESSAGE=").append(message);
    subsystemField.assign("SORVEX_SUBSYSTEM=").append(subsystem);
    categoryField.assign("SORVEX_CATEGORY=").append(category);
    auto field = [](const void* data, std::size_t size) { return iovec{const_cast<void*>(data), size}; };
    const iovec fields[] = {
        field(messageField.data(), messageField.size()),
        field(priority, sizeof priority - 1),
        field(identifier.data(), identifier.size()),
        field(subsystemField.data(), subsystemField.size()),
        field(categoryField.data(), categoryField.size()),
        field(thread, static_cast<std::size_t>(threadEnd - thread)),
    };
    const bool sent =
        SystemdLibrary::shared()->journalSendv(fields, static_cast<int>(std::size(fields))) >= 0;
    if (messageField.capacity() > 4 * 4096)
        std::string().swap(messageField);
    return sent;
}

void writeAll(const char* p, std::size_t left) {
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

// Lines for stderr gather in one batch that a writer thread writes every few milliseconds with one
// write(), or that the logging thread writes itself when the batch is full or its line is an error
// or a fault. Batches leave in the order their lines came, so each thread's lines keep their order
// (and one thread's line never splits another's). A process that crashes writes the batch from its
// signal handler; one killed outright loses at most the last batch: a few milliseconds, a few KiB.
constexpr std::size_t kBatchBytes = 4096;
constexpr auto kBatchInterval = std::chrono::milliseconds(2);
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Guards the batch, which is held only to append a line or to take the whole batch: a thread
// that finds it taken spins a little instead of sleeping in the kernel.
class SpinLock {
  public:
    void lock() {
        for (int spins = 0; !try_lock(); ++spins) {
            while (m_locked.load(std::memory_order_relaxed)) {
                if (++spins < 100)
                    relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    bool try_lock() { return !m_locked.exchange(true, std::memory_order_acquire); }
    void unlock() { m_locked.store(false, std::memory_order_release); }

  private:
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<bool> m_locked{false};
};

class BatchWriter;
BatchWriter& batchWriter();

class BatchWriter {
  public:
    void add(const std::string& line, bool urgent) {
        // A forked child has no writer thread, and the batch may have been mid-change in a thread
        // that is not there either: it writes each line itself, as one write().
        if (m_direct.load(std::memory_order_relaxed)) {
            writeAll(line.data(), line.size());
            return;
        }
        bool first = false, full = false;
        {
            std::lock_guard lock(m_batchLock);
            if (!m_started)
                start();
            urgent = urgent || m_ending;
            first = m_pending.empty();
            m_pending += line;
            full = m_pending.size() >= kBatchBytes;
        }
        if (urgent || full)
            flush();
        else if (first)
            m_wake.notify_one();
    }

    // Returns once everything added before the call is written.
    void flush() {
        if (m_direct.load(std::memory_order_relaxed))
            return;
        std::lock_guard writing(m_writeMutex);
        m_writer.store(threadID(), std::memory_order_relaxed);
        {
            std::lock_guard lock(m_batchLock);
            m_writing.swap(m_pending);
        }
        writeAll(m_writing.data(), m_writing.size());
        m_writing.clear();
        m_writer.store(0, std::memory_order_relaxed);
    }

    // From exit(): every line from now on is written before its call returns.
    void flushForExit() {
        {
            std::lock_guard lock(m_batchLock);
            m_ending = true;
        }
        flush();
    }

    void becomeDirectInChild() { m_direct.store(true, std::memory_order_relaxed); }

    // From a crash signal's handler, so nothing blocks for long: waits a little for a write under
    // way in another thread, then writes what is left without taking turns if it must.
    void flushForCrash() {
        if (m_direct.load(std::memory_order_relaxed))
            return;
        const bool mine = m_writer.load(std::memory_order_relaxed) == threadID();
        const bool haveWrite = !mine && tryFor(m_writeMutex);
        const bool haveBatch = tryFor(m_batchLock);
        writeAll(m_pending.data(), m_pending.size());
        m_pending.clear();
        if (haveBatch)
            m_batchLock.unlock();
        if (haveWrite)
            m_writeMutex.unlock();
    }

  private:
    void start() {
        m_started = true;
        // The writer takes no signals: the program's own handling (signalfd, a handler thread)
        // expects them blocked or handled where it chose.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            m_ending = true;  // no thread: every line is written at once
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::atexit([] { batchWriter().flushForExit(); });
        installCrashHandlers();
    }

    void run() {
        for (;;) {
            {
                std::unique_lock lock(m_batchLock);
                m_wake.wait(lock, [this] { return !m_pending.empty(); });
            }
            // The lines of the next few milliseconds go with this one.
            std::this_thread::sleep_for(kBatchInterval);
            flush();
        }
    }

    template <class Lock>
    static bool tryFor(Lock& lock) {
        for (int i = 0; i < 200; ++i) {
            if (lock.try_lock())
                return true;
            const timespec millisecond{0, 1'000'000};
            ::nanosleep(&millisecond, nullptr);
        }
        return false;
    }

    static void installCrashHandlers() {
        for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
            struct sigaction action {};
            action.sa_sigaction = onCrashSignal;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ::sigaction(kCrashSignals[i], &action, &s_previous[i]);
        }
    }

    // Writes the batch, then lets the handler that was there before (or the default action) have
    // the signal.
    static void onCrashSignal(int signo, siginfo_t* info, void* context) {
        const int savedErrno = errno;
        batchWriter().flushForCrash();
        errno = savedErrno;
        for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
            if (kCrashSignals[i] != signo)
                continue;
            const struct sigaction& previous = s_previous[i];
            if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
                previous.sa_sigaction(signo, info, context);
            } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
                previous.sa_handler(signo);
            } else {
                // Blocked while this handler runs, so the signal arrives again once it returns.
                ::sigaction(signo, &previous, nullptr);
                ::raise(signo);
            }
            return;
        }
    }

    static inline struct sigaction s_previous[std::size(kCrashSignals)]{};

    std::atomic<bool> m_direct{false};
    std::atomic<pid_t> m_writer{0};  // the thread holding m_writeMutex
    std::mutex m_writeMutex;         // held while a batch is written
    std::string m_writing;           // guarded by m_writeMutex
    SpinLock m_batchLock;            // guards the four below
    std::condition_variable_any m_wake;
    std::string m_pending;
    bool m_started = false;
    bool m_ending = false;
};

// Never destroyed: threads may log while the process ends.
BatchWriter& batchWriter() {
    static BatchWriter* writer = new BatchWriter;
    return *writer;
}

void forgetIDsInChild() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
    batchWriter().becomeDirectInChild();
}

// The line being made, kept by each thread so that a line costs no allocation. A line logged while
// another is being made on the same thread, or after the buffer has gone with its thread, takes
// a string of its own.
thread_local bool t_lineBufferGone = false;
struct LineBuffer {
    std::string text;
    bool inUse = false;
    // The process's subsystem as this thread last read it, with the generation it had then.
    std::string subsystem;
    unsigned generation = ~0u;
    ~LineBuffer() { t_lineBufferGone = true; }
};
thread_local LineBuffer t_lineBuffer;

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
    s.subsystemGeneration.fetch_add(1);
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
    state().toJournal = -1;
}

bool Log::shouldLog(LogLevel level) {
    return isEnabled(level) || state().captureCount.load(std::memory_order_relaxed) > 0;
}

void Log::write(LogLevel level, std::string_view category, std::string_view message) {
    if (t_lineBufferGone || t_lineBuffer.inUse) {
        write(level, subsystem(), category, message);
        return;
    }
    // Read under the lock only when it changed, not once a line.
    LineBuffer& buffer = t_lineBuffer;
    const unsigned generation = state().subsystemGeneration.load();
    if (buffer.generation != generation) {
        buffer.subsystem = subsystem();
        buffer.generation = generation;
    }
    write(level, buffer.subsystem, category, message);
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

    const auto file = detail::RotatingLogFile::current();
    const bool journal = writesToJournal() && sendToJournal(level, subsystem, category, message);
    if (journal && !file)
        return;

    std::string own;
    const bool borrowed = !t_lineBufferGone && !t_lineBuffer.inUse;
    std::string& line = borrowed ? t_lineBuffer.text : own;
    if (borrowed)
        t_lineBuffer.inUse = true;
    line.clear();
    appendTimestamp(line);
    line += program_invocation_short_name;
    line += '[';
    appendNumber(line, processID());
    line += ':';
    appendNumber(line, threadID());
    line += "] ";
    line += levelName(level);
    line += " [";
    line += subsystem;
    line += ':';
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    if (file)
        file->append(line);
    if (!journal)
        batchWriter().add(line, level >= LogLevel::Error);
    if (borrowed) {
        // A very long line does not keep its memory for the thread's life.
        if (line.capacity() > 4 * kBatchBytes)
            std::string().swap(line);
        t_lineBuffer.inUse = false;
    }
}

void LogWriter::flush() {
    batchWriter().flush();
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
