// How long a client waits when its request starts the daemon: from the daemon's spawn, on a
// fresh root and on a root a first start left its stored state in (registration key pair,
// identities), until its grant service has answered a grant request. The floor is a bare C
// listener doing the least a listener can (bench/bare_listener.c). The client is the same for
// both: it connects until the socket takes it, sends one frame and reads frames until the reply.
//
// Last, the wake-ups of an idle daemon on the stored root: the context switches of all its
// threads (/proc/<pid>/task/*/status) over SVX_BENCH_IDLE_SECONDS (20 s unless set; 60 s is the
// figure that matters, shortened so that a bench run stays short), beside the bare listener's.
// SVX_BENCH_SORVEXD runs another build of the daemon (an older one, to compare two builds).
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "comparison.h"
#include "platform/qlm_frame.h"

namespace qlm = svx::platform::qlm;
using svx::platform::Value;

namespace {

constexpr int kStartsPerRound = 3;
constexpr double kGiveUpAfter = 20;

// The daemon build to start.
const std::string& daemonPath() {
    static const std::string path = [] {
        const char* other = std::getenv("SVX_BENCH_SORVEXD");
        return std::string(other && *other ? other : SORVEXD_PATH);
    }();
    return path;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Connects to `socketPath` as soon as it listens, sends a grant request and reads up to the reply.
bool firstReply(const std::string& socketPath, double start) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        ::close(fd);
        if (svxbench::now() - start > kGiveUpAfter)
            return false;
        ::usleep(50);
    }
    qlm::FrameHeader header;
    header.flags = qlm::kFrameFlagWantsReply;
    header.messageID = 1;
    const Value::Data frame = *qlm::encodeFrame(header,
                                                {{"setup-request", Value(true)},
                                                 {"portName", Value("bench-client")},
                                                 {"setupInfo", Value(Value::Dict{})}},
                                                {});
    bool replied = ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    while (replied) {
        std::uint8_t head[qlm::kFrameHeaderSize];
        if (!readAll(fd, head, sizeof head)) {
            replied = false;
            break;
        }
        std::uint16_t flags;
        std::uint32_t length;
        std::memcpy(&flags, head + 6, 2);
        std::memcpy(&length, head + 12, 4);
        if (flags & qlm::kFrameFlagReply)
            break;
        Value::Data body(length);
        if (!readAll(fd, body.data(), length))
            replied = false;
    }
    ::close(fd);
    return replied;
}

// A root the daemon has started on once and had time to store what a first start makes.
std::string seededRoot() {
    static const std::string seeded = [] {
        char root[] = "/tmp/svx-start-bench-seed-XXXXXX";
        if (::mkdtemp(root) == nullptr)
            return std::string();
        ::setenv("SORVEX_ROOT", root, 1);
        svxbench::ChildProcess child(daemonPath(), {});
        if (!child.started() ||
            !firstReply(std::string(root) + "/run/qlm/com.orvale.svx.daemon.auth", svxbench::now()))
            return std::string();
        // The key pair and identities are made off the main queue after the first reply.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::string(root);
    }();
    return seeded;
}

// Starts `program` kStartsPerRound times on a fresh root, or on a copy of the seeded root; the
// mean seconds to the first reply.
std::optional<double> startToFirstReply(const std::string& program, bool passRoot, const std::string& service,
                                        bool stored = false) {
    double total = 0;
    for (int i = 0; i < kStartsPerRound; ++i) {
        char root[] = "/tmp/svx-start-bench-XXXXXX";
        if (::mkdtemp(root) == nullptr)
            return std::nullopt;
        if (stored) {
            std::error_code error;
            std::filesystem::copy(seededRoot(), root, std::filesystem::copy_options::recursive, error);
            std::filesystem::remove_all(std::string(root) + "/run", error);
            if (seededRoot().empty() || error)
                return std::nullopt;
        }
        ::setenv("SORVEX_ROOT", root, 1);
        const std::string socketPath = std::string(root) + "/run/qlm/" + service;
        bool ok;
        {
            const double start = svxbench::now();
            svxbench::ChildProcess child(
                program, passRoot ? std::vector<std::string>{root, service} : std::vector<std::string>{});
            ok = child.started() && firstReply(socketPath, start);
            total += svxbench::now() - start;
        }
        std::filesystem::remove_all(root);
        if (!ok)
            return std::nullopt;
    }
    return total / kStartsPerRound;
}

// Context switches of all of `pid`'s threads so far.
long contextSwitches(pid_t pid) {
    long total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    return total;
}

// The wake-ups of `program`, idle after its first reply, over `seconds`.
std::optional<long> idleWakeUps(const std::string& program, bool passRoot, const std::string& service,
                                double seconds) {
    char root[] = "/tmp/svx-start-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr || seededRoot().empty())
        return std::nullopt;
    std::error_code error;
    std::filesystem::copy(seededRoot(), root, std::filesystem::copy_options::recursive, error);
    std::filesystem::remove_all(std::string(root) + "/run", error);
    ::setenv("SORVEX_ROOT", root, 1);
    std::optional<long> wakeUps;
    {
        svxbench::ChildProcess child(
            program, passRoot ? std::vector<std::string>{root, service} : std::vector<std::string>{});
        if (child.started() && firstReply(std::string(root) + "/run/qlm/" + service, svxbench::now())) {
            // What the start set going (loads off the main queue, first timers) settles first.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            const long before = contextSwitches(child.pid());
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            wakeUps = contextSwitches(child.pid()) - before;
        }
    }
    std::filesystem::remove_all(root);
    return wakeUps;
}

}  // namespace

int main() {
    svxbench::run({"daemon start to first reply", "a bare C listener",
                   [] { return startToFirstReply(daemonPath(), false, "com.orvale.svx.daemon.auth"); },
                   [] { return startToFirstReply(BARE_LISTENER_PATH, true, "bench.bare"); }});
    svxbench::run({"daemon start to first reply, stored state", "a bare C listener",
                   [] { return startToFirstReply(daemonPath(), false, "com.orvale.svx.daemon.auth", true); },
                   [] { return startToFirstReply(BARE_LISTENER_PATH, true, "bench.bare"); }});

    const char* value = std::getenv("SVX_BENCH_IDLE_SECONDS");
    const double seconds = value && std::atof(value) > 0 ? std::atof(value) : 20;
    const auto ours = idleWakeUps(daemonPath(), false, "com.orvale.svx.daemon.auth", seconds);
    const auto theirs = idleWakeUps(BARE_LISTENER_PATH, true, "bench.bare", seconds);
    const std::string what =
        "idle wake-ups in " + std::to_string(static_cast<int>(seconds)) + " s, stored state";
    if (!ours || !theirs)
        svxbench::printRow(what, "-", "a bare C listener", "failed", "-");
    else
        svxbench::printRow(what, std::to_string(*ours), "a bare C listener, " + std::to_string(*theirs), "-",
                           "-");
    if (!seededRoot().empty())
        std::filesystem::remove_all(seededRoot());
}
