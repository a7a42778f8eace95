// The network faults between two test hosts, each a network namespace of its own joined to the
// faults' network, seen by plain UDP and TCP sockets of the test in the two namespaces: the share of
// datagrams lost each way is about the one set, a delay adds its time to each way, a TCP stream
// still arrives whole through both, and nothing made stays behind. As root (skipped otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network_faults.h"

namespace svx {
namespace {

using testing::NetworkFaults;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddresses[2] = {"198.51.100.1", "198.51.100.2"};
constexpr std::uint16_t kPort = 47001;

// A test host: a named network namespace of its own, removed with it.
struct Host {
    explicit Host(char side)
        : name("svxnh" + std::to_string(::getpid()) + side),
          path("/run/netns/" + name),
          interface(std::string("wl") + side) {
        made = std::system(("ip netns add " + name + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~Host() {
        if (made)
            (void)std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
    }
    // Whether `command` succeeds in the host's namespace.
    bool runs(const std::string& command) const {
        return std::system(("nsenter --net=" + path + " " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A socket of `type` in the host's namespace, bound to its address and kPort.
    int socket(int type, const char* address) const {
        const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int host = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (own >= 0 && host >= 0 && ::setns(host, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (::setns(own, CLONE_NEWNET) != 0)
                std::abort();  // the test would go on in the host's network
        }
        for (int held : {own, host})
            if (held >= 0)
                ::close(held);
        const int on = 1;
        const int buffer = 4 << 20;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        const sockaddr_in bound = endpoint(address);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    }
    static sockaddr_in endpoint(const char* address) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        return at;
    }

    std::string name, path, interface;
    bool made = false;
};

struct Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

bool readable(int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1;
}

bool sendTo(int fd, const char* address, const std::string& datagram) {
    const sockaddr_in to = Host::endpoint(address);
    return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(datagram.size());
}

// Reads every datagram that comes before `quiet` seconds pass without one.
std::size_t drain(int fd, double quiet) {
    std::size_t count = 0;
    char buffer[2048];
    while (readable(fd, quiet) && ::recv(fd, buffer, sizeof buffer, 0) > 0)
        ++count;
    return count;
}

// Sends a datagram each way again and again until one has crossed (the first ones wait for the
// neighbours' addresses): true once both have.
bool reachEachOther(int a, int b) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool crossed = true;
        for (auto [from, to, address] : {std::tuple{a, b, kAddresses[1]}, std::tuple{b, a, kAddresses[0]}})
            crossed = sendTo(from, address, "hello") && readable(to, 0.2) && drain(to, 0.2) > 0 && crossed;
        if (crossed)
            return true;
    }
    return false;
}

class NetworkFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto kind : {NetworkFaults::Kind::Loss, NetworkFaults::Kind::Delay})
            if (const std::string why = NetworkFaults::skipReason(kind); !why.empty())
                GTEST_SKIP() << why;
        ASSERT_TRUE(hosts[0].made && hosts[1].made);
    }
    // Joins both hosts to the faults' network, the first through `delay`.
    void attach(NetworkFaults::Delay delay = {}) {
        ASSERT_EQ(faults.attach(hosts[0].path, hosts[0].interface, std::string(kAddresses[0]) + "/24", delay),
                  "");
        ASSERT_EQ(faults.attach(hosts[1].path, hosts[1].interface, std::string(kAddresses[1]) + "/24"), "");
    }

    Host hosts[2] = {Host('a'), Host('b')};
    NetworkFaults faults;
};

TEST_F(NetworkFaultsTest, AboutTheSetShareOfDatagramsIsLostEachWayAndNoneOnceTheShareIsZero) {
    attach();
    Socket a(hosts[0].socket(SOCK_DGRAM, kAddresses[0]));
    Socket b(hosts[1].socket(SOCK_DGRAM, kAddresses[1]));
    ASSERT_TRUE(a.fd >= 0 && b.fd >= 0);
    ASSERT_TRUE(reachEachOther(a.fd, b.fd));

    constexpr int kDatagrams = 2000;
    for (int percent : {5, 20, 0}) {
        // The rules sit on the first host's interface only, in both its directions.
        ASSERT_EQ(faults.setLoss(hosts[0].path, hosts[0].interface, percent), "");
        for (auto [from, to, address] :
             {std::tuple{a.fd, b.fd, kAddresses[1]}, std::tuple{b.fd, a.fd, kAddresses[0]}}) {
            std::size_t arrived = 0;
            // In rounds small enough for the receiver's buffer.
            for (int sent = 0; sent < kDatagrams; sent += 100) {
                for (int i = 0; i < 100; ++i)
                    ASSERT_TRUE(sendTo(from, address, "datagram " + std::to_string(sent + i)));
                arrived += drain(to, 0.02);
            }
            arrived += drain(to, 0.3);  // the last ones of a busy machine
            const double lost = 100.0 * (kDatagrams - static_cast<double>(arrived)) / kDatagrams;
            EXPECT_NEAR(lost, percent, percent == 0 ? 0 : 3.5)
                << "to " << address << " at " << percent << " %";
        }
    }
}

TEST_F(NetworkFaultsTest, ADelayAddsItsTimeToEachWayOfTheHostsPath) {
    constexpr int kDelay = 40, kJitter = 10;
    attach({kDelay, kJitter});
    Socket a(hosts[0].socket(SOCK_DGRAM, kAddresses[0]));
    Socket b(hosts[1].socket(SOCK_DGRAM, kAddresses[1]));
    ASSERT_TRUE(a.fd >= 0 && b.fd >= 0);
    ASSERT_TRUE(reachEachOther(a.fd, b.fd));

    // Both ends are sockets of this process, so one clock times each way.
    for (auto [from, to, address] :
         {std::tuple{a.fd, b.fd, kAddresses[1]}, std::tuple{b.fd, a.fd, kAddresses[0]}}) {
        std::vector<double> ways;
        for (int i = 0; i < 20; ++i) {
            const auto sent = Clock::now();
            ASSERT_TRUE(sendTo(from, address, "timed"));
            if (!readable(to, 2))
                continue;
            ways.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            (void)drain(to, 0);
        }
        ASSERT_GE(ways.size(), 18u) << "to " << address;
        std::sort(ways.begin(), ways.end());
        // Never earlier than the delay less its jitter; the median near the delay (a busy machine
        // adds to it, never takes away).
        EXPECT_GE(ways.front(), kDelay - kJitter - 1) << "to " << address;
        EXPECT_GE(ways[ways.size() / 2], kDelay - kJitter / 2) << "to " << address;
        EXPECT_LT(ways[ways.size() / 2], kDelay + kJitter + 200) << "to " << address;
        // The jitter spreads them.
        EXPECT_GT(ways.back() - ways.front(), 2) << "to " << address;
    }
}

TEST_F(NetworkFaultsTest, ATcpStreamArrivesWholeThroughLossAndDelay) {
    attach({20, 5});
    ASSERT_EQ(faults.setLoss(hosts[0].path, hosts[0].interface, 20), "");
    Socket listening(hosts[1].socket(SOCK_STREAM, kAddresses[1]));
    Socket client(hosts[0].socket(SOCK_STREAM, kAddresses[0]));
    ASSERT_TRUE(listening.fd >= 0 && client.fd >= 0);
    ASSERT_EQ(::listen(listening.fd, 1), 0);

    std::string sent(100'000, '\0');
    std::mt19937 random(58);
    std::generate(sent.begin(), sent.end(), [&] { return static_cast<char>(random()); });
    std::thread writer([&] {
        const sockaddr_in to = Host::endpoint(kAddresses[1]);
        if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            return;
        for (std::size_t at = 0; at < sent.size();) {
            const ssize_t n = ::send(client.fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(client.fd, SHUT_WR);
    });
    std::string received;
    if (readable(listening.fd, 30)) {
        Socket accepted(::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC));
        const auto deadline = Clock::now() + std::chrono::seconds(90);
        char buffer[65536];
        while (Clock::now() < deadline && readable(accepted.fd, 5)) {
            const ssize_t n = ::recv(accepted.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::shutdown(client.fd, SHUT_RDWR);  // ends a writer that is still stuck
    writer.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST_F(NetworkFaultsTest, NothingItMadeStaysBehindAlsoAfterAFailedStep) {
    std::string network;
    std::vector<pid_t> helpers;
    {
        NetworkFaults made;
        ASSERT_EQ(made.attach(hosts[0].path, hosts[0].interface, std::string(kAddresses[0]) + "/24", {30, 0}),
                  "");
        ASSERT_EQ(made.setLoss(hosts[0].path, hosts[0].interface, 5), "");
        // Fails after its veth was made.
        EXPECT_NE(made.attach(hosts[1].path, hosts[1].interface, "not-an-address"), "");
        network = made.networkNamespace();
        helpers = made.helpers();
        ASSERT_EQ(helpers.size(), 2u);
        ASSERT_TRUE(std::filesystem::exists(network));
        ASSERT_TRUE(hosts[1].runs("ip link show " + hosts[1].interface));
    }
    EXPECT_FALSE(std::filesystem::exists(network));
    for (pid_t pid : helpers)
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;
    for (const Host& host : hosts)
        EXPECT_FALSE(host.runs("ip link show " + host.interface)) << host.name;
    EXPECT_FALSE(hosts[0].runs("nft list table netdev svx_loss_" + hosts[0].interface));
}

}  // namespace
}  // namespace svx
