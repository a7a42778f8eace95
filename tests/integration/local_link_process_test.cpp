// Two built daemons, each in a network namespace of its own, joined by a relayed pipe: each
// brings up a virtual interface and a control channel to the other, protects it once both are
// paired, and carries its clients' sockets to the other's clients. Observed through the daemons'
// output, the client protocol, the relayed bytes and /proc, as root (skipped otherwise).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "namespaced_daemons.h"
#include "platform/format.h"

namespace svx {
namespace {

using testing::hasLineWith;
using testing::NamespacedDaemons;
using testing::occurrences;
using testing::receive;

constexpr const char* kService = "com.orvale.private.xqc";
constexpr const char* kAccount = "acct";
constexpr const char* kHello = NamespacedDaemons::kHelloReceived;

// The text between `before` and the next `after` in `output`, at its first `before`.
std::string between(const std::string& output, const std::string& before, const std::string& after) {
    const auto start = output.find(before);
    if (start == std::string::npos)
        return {};
    const auto end = output.find(after, start + before.size());
    return end == std::string::npos ? std::string()
                                    : output.substr(start + before.size(), end - start - before.size());
}

// Whether the stream on `fd` ends (end of file or a reset) within `seconds`.
bool ends(int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// The lines of the daemon's /proc/<pid>/net/if_inet6 (the addresses of its own namespace) for
// interfaces named `name`.
std::string addressesOf(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/if_inet6");
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
            found += line + "\n";
    return found;
}

// `address` as /proc/net/if_inet6 writes it (32 hexadecimal digits); empty when it is none.
std::string procForm(const std::string& address) {
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
        return {};
    std::string hex;
    for (const std::uint8_t byte : parsed.s6_addr)
        hex += platform::format("%02x", static_cast<unsigned>(byte));
    return hex;
}

// A client of each daemon asking for a socket with the same (account, service, name).
struct ClientPair {
    std::unique_ptr<testing::NamespacedSocketClient> watch;
    std::unique_ptr<testing::NamespacedSocketClient> phone;
};

ClientPair openBoth(NamespacedDaemons& daemons, const std::string& name, const std::string& protocol) {
    ClientPair pair{daemons.startClient(NamespacedDaemons::kWatch, kService, kAccount, name, protocol),
                    daemons.startClient(NamespacedDaemons::kPhone, kService, kAccount, name, protocol)};
    EXPECT_EQ(daemons.waitForSocket(*pair.watch), "") << name;
    EXPECT_EQ(daemons.waitForSocket(*pair.phone), "") << name;
    EXPECT_GE(pair.watch->socket(), 0) << name << "\n" << pair.watch->process().output() << daemons.output();
    EXPECT_GE(pair.phone->socket(), 0) << name << "\n" << pair.phone->process().output() << daemons.output();
    return pair;
}

TEST(LocalLinkProcessTest, EachDaemonBringsUpTheOthersInterfaceAndControlChannelAndProtectsItOncePaired) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    ASSERT_EQ(daemons.start(), "") << daemons.output();

    // A client's socket makes the device's record: its interface, and the channel, whose Hellos
    // cross before either side is paired.
    ClientPair before = openBoth(daemons, "opened-before-pairing", "tcp");
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone}) {
        ASSERT_TRUE(daemons.waitForOutput(side, kHello)) << daemons.output();
        const std::string& output = daemons.daemon(side).output();
        EXPECT_TRUE(hasLineWith(output, {"utun0: set mtu=1500 1 (0)"})) << output;
        const std::string address = procForm(between(output, "utun0: addaddress [", "%utun0]"));
        ASSERT_EQ(address.rfind("fe80", 0), 0u) << output;
        // The interface lives in the daemon's own namespace, with only that link-local address.
        const std::string addresses = addressesOf(daemons.daemon(side).pid(), "utun0");
        EXPECT_EQ(occurrences(addresses, "\n"), 1u) << addresses;
        EXPECT_EQ(addresses.rfind(address, 0), 0u) << addresses;
    }
    const std::string productVersion =
        between(daemons.daemon(NamespacedDaemons::kWatch).output(), "productVersion: [", "]");
    ASSERT_FALSE(productVersion.empty()) << daemons.output();
    // Unpaired, the Hellos and set-ups travel in the clear.
    EXPECT_EQ(occurrences(daemons.relay().relayed(), productVersion), 2u);
    EXPECT_GE(occurrences(daemons.relay().relayed(), "opened-before-pairing"), 2u);

    // Paired, the channel starts over protected: two more Hellos cross, and a set-up after them.
    ASSERT_EQ(daemons.pair(), "") << daemons.output();
    ASSERT_TRUE(daemons.waitForOutput(NamespacedDaemons::kWatch, kHello, NamespacedDaemons::kTimeout, 2))
        << daemons.output();
    ASSERT_TRUE(daemons.waitForOutput(NamespacedDaemons::kPhone, kHello, NamespacedDaemons::kTimeout, 2))
        << daemons.output();
    ClientPair after = openBoth(daemons, "opened-after-pairing", "tcp");
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone}) {
        ASSERT_TRUE(daemons.waitForOutput(side, "name[opened-after-pairing]")) << daemons.output();
        EXPECT_TRUE(
            hasLineWith(daemons.daemon(side).output(),
                        {"got control message: setup encrypted channel", "name[opened-after-pairing]"}))
            << daemons.output();
    }
    const std::string relayed = daemons.relay().relayed();
    EXPECT_EQ(occurrences(relayed, productVersion), 2u);
    EXPECT_EQ(occurrences(relayed, "opened-after-pairing"), 0u);

    before = {};
    after = {};
    EXPECT_EQ(daemons.stop(), "") << daemons.output();
}

TEST(LocalLinkProcessTest, SocketsOfTheSameIdCarryTcpAndUdpBothWaysAndGoWithACloseOrTheirClient) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    ASSERT_EQ(daemons.start(), "") << daemons.output();
    ASSERT_EQ(daemons.bringUpPairedLink(), "") << daemons.output();
    ClientPair stream = openBoth(daemons, "stream", "tcp");
    ClientPair datagrams = openBoth(daemons, "datagrams", "udp");
    ClientPair killed = openBoth(daemons, "stream-of-a-killed-client", "tcp");
    ASSERT_FALSE(::testing::Test::HasFailure());

    // Each end has the header compression of every connection agreed (the link's own and these
    // three) before anything is sent.
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone})
        ASSERT_TRUE(daemons.waitForOutput(side, ") acknowledged!", NamespacedDaemons::kTimeout, 4))
            << daemons.output();

    // Both ways over each, the payload never in the clear on the pipe.
    struct Crossing {
        int from;
        int to;
        std::string payload;
    };
    const Crossing crossings[] = {
        {stream.watch->socket(), stream.phone->socket(), "a stream from the watch to the phone"},
        {stream.phone->socket(), stream.watch->socket(), "a stream from the phone to the watch"},
        {datagrams.watch->socket(), datagrams.phone->socket(), "a datagram from the watch to the phone"},
        {datagrams.phone->socket(), datagrams.watch->socket(), "a datagram from the phone to the watch"},
    };
    for (const auto& crossing : crossings) {
        ASSERT_EQ(::send(crossing.from, crossing.payload.data(), crossing.payload.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(crossing.payload.size()))
            << crossing.payload << ": " << std::strerror(errno);
        EXPECT_EQ(receive(crossing.to, crossing.payload.size(), NamespacedDaemons::kTimeout),
                  crossing.payload)
            << daemons.output();
    }
    const std::string relayed = daemons.relay().relayed();
    for (const auto& crossing : crossings)
        EXPECT_EQ(occurrences(relayed, crossing.payload), 0u) << crossing.payload;
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone}) {
        const std::string& output = daemons.daemon(side).output();
        for (const char* name : {"stream", "datagrams"}) {
            const std::string named = std::string("name[") + name + "]";
            ASSERT_TRUE(daemons.waitForOutput(side, named)) << daemons.output();
            EXPECT_TRUE(hasLineWith(output, {"got control message: setup encrypted channel", named}))
                << name << "\n"
                << output;
        }
    }

    // A close, or the death of the client, removes both ends; a stream's sockets see it end.
    struct Ending {
        ClientPair* pair;
        bool kill;
        const char* name;
        bool isStream;
    };
    const Ending endings[] = {
        {&stream, false, "stream", true},
        {&datagrams, false, "datagrams", false},
        {&killed, true, "stream-of-a-killed-client", true},
    };
    std::map<std::string, std::size_t> seen;
    for (const auto& ending : endings) {
        const std::string watchLine = ending.kill
                                          ? "Cleaning up all connections for service: closing connection"
                                          : "closeSocketWithOptions called: closing connection";
        const std::string phoneLine = "remote close: closing connection";
        if (ending.kill)
            ending.pair->watch->kill(NamespacedDaemons::kTimeout);
        else
            ASSERT_TRUE(ending.pair->watch->close(NamespacedDaemons::kTimeout)) << ending.name;
        ASSERT_TRUE(daemons.waitForOutput(NamespacedDaemons::kWatch, watchLine, NamespacedDaemons::kTimeout,
                                          ++seen[watchLine]))
            << ending.name << "\n"
            << daemons.output();
        ASSERT_TRUE(daemons.waitForOutput(NamespacedDaemons::kPhone, phoneLine, NamespacedDaemons::kTimeout,
                                          ++seen[phoneLine]))
            << ending.name << "\n"
            << daemons.output();
        const std::string id = std::string(",") + ending.name + "]";
        EXPECT_TRUE(hasLineWith(daemons.daemon(NamespacedDaemons::kWatch).output(), {watchLine, id}))
            << ending.name;
        EXPECT_TRUE(hasLineWith(daemons.daemon(NamespacedDaemons::kPhone).output(), {phoneLine, id}))
            << ending.name;
        if (ending.isStream) {
            EXPECT_TRUE(ends(ending.pair->phone->socket(), NamespacedDaemons::kTimeout)) << ending.name;
            EXPECT_TRUE(ends(ending.pair->watch->socket(), NamespacedDaemons::kTimeout)) << ending.name;
        }
    }

    stream = {};
    datagrams = {};
    killed = {};
    EXPECT_EQ(daemons.stop(), "") << daemons.output();
}

// Either daemon killed and started again on its files: once a client of the restarted one asks for
// a socket, its new control channel reaches the other, which starts over with it, and sockets opened
// then cross again.
TEST(LocalLinkProcessTest, AfterEitherDaemonIsKilledAndStartedAgainSocketsCrossAgain) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    ASSERT_EQ(daemons.start(), "") << daemons.output();
    ASSERT_EQ(daemons.bringUpPairedLink(), "") << daemons.output();
    for (auto restarted : {NamespacedDaemons::kPhone, NamespacedDaemons::kWatch}) {
        const auto other =
            restarted == NamespacedDaemons::kWatch ? NamespacedDaemons::kPhone : NamespacedDaemons::kWatch;
        const std::string name = restarted == NamespacedDaemons::kWatch ? "after-the-watch-restarted"
                                                                        : "after-the-phone-restarted";
        const std::string restartLine = "Control channel reestablishment request from";
        const std::size_t restarts = occurrences(daemons.daemon(other).output(), restartLine);
        ASSERT_EQ(daemons.restart(restarted), "") << daemons.output();

        // The restarted side's client comes first: the other starts over with its new channel
        // (resetting what it had) before its own client asks.
        auto first = daemons.startClient(restarted, kService, kAccount, name, "tcp");
        ASSERT_TRUE(daemons.waitForOutput(other, restartLine, NamespacedDaemons::kTimeout, restarts + 1))
            << daemons.output();
        auto second = daemons.startClient(other, kService, kAccount, name, "tcp");
        ASSERT_EQ(daemons.waitForSocket(*first), "") << daemons.output();
        ASSERT_EQ(daemons.waitForSocket(*second), "") << daemons.output();
        ASSERT_GE(first->socket(), 0) << first->process().output() << daemons.output();
        ASSERT_GE(second->socket(), 0) << second->process().output() << daemons.output();
        for (const auto& [from, to] :
             {std::pair{first->socket(), second->socket()}, std::pair{second->socket(), first->socket()}}) {
            ASSERT_EQ(::send(from, name.data(), name.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(name.size()));
            EXPECT_EQ(receive(to, name.size(), NamespacedDaemons::kTimeout), name) << daemons.output();
        }
    }
    EXPECT_EQ(daemons.stop(), "") << daemons.output();
}

}  // namespace
}  // namespace svx
