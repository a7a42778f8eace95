// Every message the daemon moves logs a few lines at the default level, which is always on, so a
// line should cost about what the plainest logging costs: one fprintf to stderr. Four threads
// log a line each of the same text at once; stderr goes to /dev/null, so the time is the logging's
// own, not the terminal's, and then to a pipe that a thread drains, as under a supervisor that
// reads the daemon's stderr.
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

bool g_toPipe = false;

// Runs `line(thread, i)` kLinesPerThread times on each of kThreads threads with stderr on
// /dev/null or a drained pipe; the seconds a line took.
std::optional<double> timeLines(const std::function<void(int, int)>& line, const std::function<void()>& end) {
    int fds[2] = {-1, -1};
    if (g_toPipe ? ::pipe(fds) != 0 : (fds[1] = ::open("/dev/null", O_WRONLY)) < 0)
        return std::nullopt;
    std::thread drain;
    if (g_toPipe)
        drain = std::thread([in = fds[0]] {
            char buffer[65536];
            while (::read(in, buffer, sizeof buffer) > 0) {
            }
        });
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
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
    ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end: the drain ends
    ::close(saved);
    if (drain.joinable()) {
        drain.join();
        ::close(fds[0]);
    }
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
    g_toPipe = true;
    svxbench::run(
        {"log a default line, 4 threads, stderr a pipe", "fprintf(stderr) per line", logLines, plainFprintf});
}
