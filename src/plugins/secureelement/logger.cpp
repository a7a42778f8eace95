/*
 * Builds log lines and writes them to standard error or to a stream set by a test. A failure
 * message first gets its object and method prefix, then thread and queue, level and time are put
 * in front, with a cut to the line limit after each step. The finished line goes out in a single
 * call and is flushed.
 */
#include "plugins/secureelement/logger.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace svx::secureelement {

namespace {

// Null stands for standard error. Atomic because a test may change it while other threads are
// logging.
std::atomic<std::FILE*> gStream{nullptr};

std::FILE* stream() {
    std::FILE* chosen = gStream.load();
    return chosen ? chosen : stderr;
}

const char* levelLabel(int level) {
    switch (level) {
        case 3:
            return "ERR!";
        case 4:
            return "WARN";
        case 5:
            return "NOTE";
        case 6:
            return "INFO";
        case 7:
            return "DBUG";
        default:
            return "";
    }
}

// Each step of the line is cut at the line limit, as a fixed buffer would.
void cut(std::string& text) {
    // Leaves at most 2047 characters, which keeps room for the newline that line() adds: 2048 in
    // all.
    if (text.size() >= NqfLogger::kMaxLineLength)
        text.resize(NqfLogger::kMaxLineLength - 1);
}

}  // namespace

// Works from the inside out, so each cut removes the end of the message and the time, level and
// thread at the front survive.
std::string NqfLogger::line(int level, std::string_view message, long long nowMilliseconds,
                            unsigned long threadNumber, std::string_view queueLabel) {
    std::string text =
        platform::format("[%x/%s] %s", threadNumber, std::string(queueLabel), std::string(message));
    cut(text);
    text = platform::format("[%s] %s", levelLabel(level), text);
    cut(text);
    // Split into whole seconds for the calendar and a remainder for the fraction: 86400007 ms
    // gives 86400 s and ".007".
    const std::time_t seconds = static_cast<std::time_t>(nowMilliseconds / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    text = platform::format("%s.%.3d %s", date, static_cast<int>(nowMilliseconds % 1000), text);
    cut(text);
    return text + "\n";
}

void NqfLogger::write(int level, std::string_view message) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Our queues name the threads that run them; that name stands for the queue's label.
    char label[64] = {};
    // If the name can't be read, the label is emptied and the line is still written.
    if (::pthread_getname_np(::pthread_self(), label, sizeof label) != 0)
        label[0] = '\0';
    const std::string text =
        line(level, message, now, static_cast<unsigned long>(::syscall(SYS_gettid)), label);
    std::fputs(text.c_str(), stream());
    std::fflush(stream());
}

void NqfLogger::refuse() {
    std::fputs("Format exceedes max line length", stream());
    std::fflush(stream());
}

void NqfLogger::setStreamForTesting(std::FILE* chosen) {
    gStream.store(chosen);
}

std::string NqfLogger::prefixed(const void* object, char kind, const char* method, int sourceLine,
                                const std::string& message) {
    // Only the low 32 bits of the address are shown, so the field is always eight hex digits:
    // 0x7f0012345678 prints as 12345678.
    const std::string prefix = platform::format(
        "%08x %c[%s %s]:%i ", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(object)), kind,
        "NqfBrellominHTTP", method, sourceLine);
    return platform::format("%s %s", prefix, message);
}

}  // namespace svx::secureelement
