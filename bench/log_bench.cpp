// Every message the daemon moves logs a few lines at the default level, which is always on, so a
// line should cost about what the plainest logging costs: one fprintf to stderr. Four threads
// log a line each of the same text at once; stderr goes to /dev/null, so the time is the logging's
// own, not the terminal's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comparison.h"
#include "platform/log.h"
#include "platform/log_writer.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 50'000;

// Runs `line(thread, i)` kLinesPerThread times on each of kThreads threads with stderr on
// /dev/null; the seconds a line took.
std::optional<double> timeLines(const std::function<void(int, int)>& line, const std::function<void()>& end) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int saved = ::dup(STDERR_FILENO);
    if (null < 0 || saved < 0)
        return std::nullopt;
    ::dup2(null, STDERR_FILENO);
    const double start = svxbench::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&line, t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                line(t, i);
        });
    for (std::thread& thread : threads)
        thread.join();
    end();
    const double elapsed = svxbench::now() - start;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(null);
    return elapsed / (kThreads * kLinesPerThread);
}

const std::string kPeer = "device-7f3c2a";

std::optional<double> logLines() {
    return timeLines(
        [](int t, int i) {
            SVX_LOG_DEFAULT("Delivery",
                            "Sent message %d of thread %d to %s, 1024 bytes, awaiting its acknowledgement", i,
                            t, kPeer);
        },
        [] { svx::platform::LogWriter::flush(); });
}

std::optional<double> plainFprintf() {
    return timeLines(
        [](int t, int i) {
            std::fprintf(stderr,
                         "Sent message %d of thread %d to %s, 1024 bytes, awaiting its acknowledgement\n", i,
                         t, kPeer.c_str());
        },
        [] { std::fflush(stderr); });
}

}  // namespace

int main() {
    svxbench::run({"log a default line, 4 threads", "fprintf(stderr) per line", logLines, plainFprintf});
}
