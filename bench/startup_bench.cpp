// How long a client waits when its request starts the daemon: from the daemon's spawn, on a
// fresh root, until its grant service has answered a grant request. The floor is a bare C
// listener doing the least a listener can (bench/bare_listener.c). The client is the same for
// both: it connects until the socket takes it, sends one frame and reads frames until the reply.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "comparison.h"
#include "platform/qlm_frame.h"

namespace qlm = svx::platform::qlm;
using svx::platform::Value;

namespace {

constexpr int kStartsPerRound = 3;
constexpr double kGiveUpAfter = 20;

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

// Starts `program` on a fresh root kStartsPerRound times; the mean seconds to the first reply.
std::optional<double> startToFirstReply(const std::string& program, bool passRoot,
                                        const std::string& service) {
    double total = 0;
    for (int i = 0; i < kStartsPerRound; ++i) {
        char root[] = "/tmp/svx-start-bench-XXXXXX";
        if (::mkdtemp(root) == nullptr)
            return std::nullopt;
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

}  // namespace

int main() {
    svxbench::run({"daemon start to first reply", "a bare C listener",
                   [] { return startToFirstReply(SORVEXD_PATH, false, "com.orvale.svx.daemon.auth"); },
                   [] { return startToFirstReply(BARE_LISTENER_PATH, true, "bench.bare"); }});
}
