// What one local user can take from the running daemon: connections, and memory for replies it
// does not read. The daemon must stay answering for everybody else.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/file_util.h"
#include "platform/plist_test_documents.h"
#include "platform/qlm.h"
#include "platform/qlm_frame.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;
using Clock = std::chrono::steady_clock;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 20;
constexpr double kAtOnce = 5;  // "answered at once", with room for a loaded sanitizer build

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Resident set of a process, in bytes.
std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

platform::qlm::UniqueFd connectTo(const char* service) {
    platform::qlm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::qlm::serviceSocketPath(service).value().native();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fd.reset();
    }
    return fd;
}

class ConnectionLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the registry trusts only files owned by root";
        }
        daemontest::grantThisProgram(
            {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    }
    platform::ScopedTestRoot root;
};

// Another program of the test's user holds 200 idle connections: the daemon keeps 64 of them,
// refuses the rest with one log line, and the entitled test program is still answered.
TEST_F(ConnectionLimitsTest, OneUsersIdleFloodIsCappedAndAnEntitledClientIsStillAnswered) {
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    // Connects in order, then reports which connections the daemon closed, and stays.
    const char* flood = R"(
import select, socket, sys, time
path, n, keep = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
socks = []
for i in range(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    socks.append(s)
closed = set()
deadline = time.monotonic() + 15
while len(closed) < n - keep and time.monotonic() < deadline:
    ready, _, _ = select.select([s for i, s in enumerate(socks) if i not in closed], [], [], 0.5)
    for s in ready:
        if s.recv(1) == b'':
            closed.add(socks.index(s))
print('closed %d first %d' % (len(closed), min(closed) if closed else -1), file=sys.stderr, flush=True)
time.sleep(120)
)";
    const std::string path = platform::qlm::serviceSocketPath(kSVXDaemonAuthGrantPortName).value().native();
    testing::ProcessRunner flooder("/usr/bin/python3", {"-c", flood, path, "200", "64"}, {});
    ASSERT_TRUE(flooder.waitForOutput("closed ", kTimeout)) << flooder.output() << daemon.output();
    ASSERT_TRUE(flooder.waitForOutput("\n", kTimeout));
    EXPECT_NE(flooder.output().find("closed 136 first 64"), std::string::npos) << flooder.output();

    testing::GrantedClient granted;
    const auto asked = Clock::now();
    ASSERT_TRUE(granted.requestGrant(kAtOnce)) << daemon.output();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), kAtOnce);
    EXPECT_EQ(granted.info["serviceInfo"],
              Value(Value::Dict{{testing::kEntitledService, Value(Value::Array{})}}));

    daemon.waitForOutput("\x01", 0.5);  // take in what it logged meanwhile
    EXPECT_EQ(countOf(daemon.output(), "refuses a connection of uid"), 1u) << daemon.output();
    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

// A client sends requests for replies it never reads: the daemon stops reading it once the
// replies queue up, answers another client meanwhile, stays small, and reads it again once it
// takes its replies.
TEST_F(ConnectionLimitsTest, AClientThatDoesNotReadItsRepliesStopsBeingReadAndTheDaemonStaysSmall) {
    // Freed memory that the address sanitizer holds back to catch use-after-free is not the
    // daemon's: keep that small so that what is measured is what the daemon keeps.
    std::string asan = "ASAN_OPTIONS=";
    if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited != '\0') {
        asan += std::string(inherited) + ":";
    }
    asan += "quarantine_size_mb=4";
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {asan});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    const std::size_t idle = residentBytes(daemon.pid());
    ASSERT_GT(idle, 0u);

    platform::qlm::UniqueFd hog = connectTo(kSVXDaemonQueryAuthGrantPortName);
    ASSERT_TRUE(hog.valid());
    platform::qlm::FrameHeader header;
    header.flags = platform::qlm::kFrameFlagWantsReply;
    header.messageID = 1;
    const Value::Data frame =
        platform::qlm::encodeFrame(header,
                                   {{kSVXQueryServiceCacheRequestKey, Value(true)},
                                    {kSVXQueryServiceKey, Value(testing::kEntitledService)}},
                                   {})
            .value();
    // Sends until the daemon has taken nothing for 3 s (it no longer reads), at most 890,000
    // requests or 90 s, draining the daemon's log meanwhile so that it never waits for us.
    std::size_t sent = 0;
    std::size_t offset = 0;
    bool stopped = false;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    auto blockedSince = Clock::now();
    while (!stopped && sent < 890000 && Clock::now() < deadline) {
        ssize_t n =
            ::send(hog.get(), frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            if (offset == frame.size()) {
                offset = 0;
                ++sent;
            }
            blockedSince = Clock::now();
            if (sent % 256 == 0) {
                daemon.waitForOutput("\x01", 0);
            }
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno) << daemon.output();
        daemon.waitForOutput("\x01", 0.05);
        stopped = Clock::now() - blockedSince > std::chrono::seconds(3);
    }
    ASSERT_TRUE(stopped) << "sent " << sent;
    EXPECT_LT(sent, 890000u);

    testing::GrantedClient other;
    ASSERT_TRUE(other.requestGrant(kAtOnce)) << daemon.output();
    const std::size_t resident = residentBytes(daemon.pid());
    EXPECT_LT(resident, idle + 64 * 1024 * 1024)
        << "idle " << idle << " now " << resident << " after " << sent;

    // Taking the replies lets the daemon read again: the next request goes out.
    std::vector<char> buffer(1 << 16);
    bool writable = false;
    const auto drainDeadline = Clock::now() + std::chrono::seconds(30);
    while (!writable && Clock::now() < drainDeadline) {
        while (::recv(hog.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
        daemon.waitForOutput("\x01", 0.01);
        ssize_t n =
            ::send(hog.get(), frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            offset = (offset + static_cast<std::size_t>(n)) % frame.size();
            writable = true;
        }
    }
    EXPECT_TRUE(writable);

    other.queue->sync([&] { other.client.reset(); });
    hog.reset();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output().substr(0, 4000);
}

// Another program sends each client service a frame of a few hundred bytes that stands for 2^81
// values: it is refused as it is read, the daemon answers an entitled client at once, and its
// log grows by a line or two, not by millions.
TEST_F(ConnectionLimitsTest, ASharedReferenceBombIsRefusedAndTheDaemonGoesOnAnswering) {
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    daemon.waitForOutput("\x01", 0.2);  // take in the start-up lines
    const std::size_t bytesBefore = daemon.output().size();

    const Value::Data bomb = platform::plist::testing::sharedReferenceBomb();
    platform::qlm::FrameHeader header;
    header.flags = platform::qlm::kFrameFlagWantsReply;
    header.messageID = 1;
    Value::Data frame = platform::qlm::encodeFrame(header, {{"k", Value("v")}}, {}).value();
    frame.resize(platform::qlm::kFrameHeaderSize);
    for (int i = 0; i < 4; ++i) {
        frame[12 + i] = static_cast<std::uint8_t>(bomb.size() >> (8 * i));
    }
    frame.insert(frame.end(), bomb.begin(), bomb.end());
    const auto framePath = root.path() / "bomb.frame";
    ASSERT_TRUE(platform::files::writeAtomically(framePath, frame, 0644));

    // Sends the frame to each service and reports once the daemon has hung up on both.
    const char* sender = R"(
import socket, sys
frame = open(sys.argv[1], 'rb').read()
socks = []
for path in sys.argv[2:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(frame)
    socks.append(s)
for s in socks:
    s.settimeout(20)
    while s.recv(4096):
        pass
print('hung up', file=sys.stderr, flush=True)
)";
    const auto path = [](const char* service) {
        return platform::qlm::serviceSocketPath(service).value().native();
    };
    const auto sent = Clock::now();
    testing::ProcessRunner bomber("/usr/bin/python3",
                                  {"-c", sender, framePath.native(), path(kSVXDaemonAuthGrantPortName),
                                   path(kSVXDaemonQueryAuthGrantPortName)},
                                  {});
    ASSERT_TRUE(bomber.waitForOutput("hung up", kTimeout)) << bomber.output() << daemon.output();
    daemon.waitForOutput("\x01", 0.5);
    // One line a connection; the start-up's last lines may still come meanwhile, but not millions.
    EXPECT_EQ(countOf(daemon.output(), "pid " + std::to_string(bomber.pid()) + " "), 2u) << daemon.output();
    EXPECT_EQ(countOf(daemon.output(), "document stands for too many values"), 2u);
    EXPECT_LT(daemon.output().size() - bytesBefore, 64u * 1024);

    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant(kAtOnce)) << daemon.output();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), kAtOnce);
    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output().substr(0, 4000);
}

// Out of descriptors (a low limit, the per-user cap raised), the daemon stops accepting with one
// log line instead of ending, also in the sanitizer build, and accepts again once they are back.
TEST_F(ConnectionLimitsTest, RunningOutOfDescriptorsPausesAcceptingAndNeverEndsTheDaemon) {
    testing::ProcessRunner daemon("/bin/sh", {"-c", "ulimit -n 160 && exec \"$0\"", SORVEXD_PATH},
                                  {"SORVEX_QLM_MAX_CONNECTIONS_PER_USER=100000"});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    const char* flood = R"(
import socket, sys, time
socks = []
for i in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    socks.append(s)
print('connected', file=sys.stderr, flush=True)
time.sleep(120)
)";
    const std::string path = platform::qlm::serviceSocketPath(kSVXDaemonAuthGrantPortName).value().native();
    {
        testing::ProcessRunner flooder("/usr/bin/python3", {"-c", flood, path, "300"}, {});
        ASSERT_TRUE(flooder.waitForOutput("connected", kTimeout)) << flooder.output();
        ASSERT_TRUE(daemon.waitForOutput("cannot accept a connection", kTimeout)) << daemon.output();
    }  // its connections close
    ASSERT_TRUE(daemon.waitForOutput("accepts connections again", kTimeout)) << daemon.output();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant(kTimeout)) << daemon.output();
    EXPECT_EQ(countOf(daemon.output(), "cannot accept a connection"), 1u) << daemon.output();
    granted.queue->sync([&] { granted.client.reset(); });
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

}  // namespace
}  // namespace svx
