// Two built daemons, each in a network namespace of its own, joined by the relayed Bluetooth
// stand-in pipe and by a veth cable whose ends serve as their Wi-Fi interfaces: they tell each
// other their Wi-Fi addresses over the pipe, carry their traffic over the UDP link once the pipe
// goes, the tester's install reports its links to a reader of its FIFO, and the death of one ends
// the other's UDP link. Observed through the daemons' output, the relayed bytes, the report's
// reader and client sockets, as root (skipped otherwise).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "namespaced_daemons.h"
#include "veth_pair.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::hasLineWith;
using testing::NamespacedDaemons;
using testing::occurrences;
using testing::receive;

constexpr auto kWatch = NamespacedDaemons::kWatch;
constexpr auto kPhone = NamespacedDaemons::kPhone;
constexpr double kTimeout = NamespacedDaemons::kTimeout;
constexpr const char* kAddresses[2] = {"198.51.100.1", "198.51.100.2"};
constexpr const char* kNowConnected = "_connectivityChangedForDefaultDevice: NO -> YES";
constexpr const char* kReportSeparator = "=======================================================\n";

// The FIFOs of the link report in a device's per-user temporary directory.
std::vector<fs::path> reportFifos(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "var/mobile/Library/Sorvex/tmp", error))
        if (entry.path().filename().string().rfind("svx-report.", 0) == 0)
            found.push_back(entry.path());
    return found;
}

// Waits until one line of `side`'s output holds every one of `parts` (reading the other's output
// meanwhile); false after the harness's time-out.
bool waitForLineWith(NamespacedDaemons& daemons, NamespacedDaemons::Side side,
                     const std::vector<std::string>& parts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
    for (;;) {
        const std::string& output = daemons.daemon(side).output();
        if (hasLineWith(output, parts))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        (void)daemons.waitForOutput(side, "\n", 0.5, occurrences(output, "\n") + 1);
    }
}

TEST(LinkManagerProcessTest, TheDaemonsTradeWiFiAddressesMoveToUdpWithoutThePipeReportAndSeeTheOtherDie) {
    for (const std::string& why : {testing::namespacedDaemonsSkipReason(), testing::VethPair::skipReason()})
        if (!why.empty())
            GTEST_SKIP() << why;
    testing::VethPair cable("svxlm");
    // Each cable end is its side's Wi-Fi, associated with one network (an interface without a
    // network has no address to offer). The watch is a tester's install (it keeps a report FIFO);
    // the phone is not.
    const Value network(Value::Data{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01});
    NamespacedDaemons daemons(std::array<NamespacedDaemons::DeviceSetup, 2>{
        NamespacedDaemons::DeviceSetup{{{"WiFiInterface", Value(cable.name(kWatch))}, {"WiFiBSSID", network}},
                                       true},
        NamespacedDaemons::DeviceSetup{{{"WiFiInterface", Value(cable.name(kPhone))}, {"WiFiBSSID", network}},
                                       false}});
    ASSERT_EQ(daemons.start(), "") << daemons.output();
    ASSERT_EQ(daemons.bringUpPairedLink(), "") << daemons.output();

    // Only the tester's install made its FIFO, named after its process, readable by all.
    const auto watchFifos = reportFifos(daemons.root(kWatch));
    ASSERT_EQ(watchFifos.size(), 1u);
    EXPECT_EQ(watchFifos[0].filename().string(),
              "svx-report." + std::to_string(daemons.daemon(kWatch).pid()));
    struct stat status {};
    ASSERT_EQ(::stat(watchFifos[0].c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_TRUE(reportFifos(daemons.root(kPhone)).empty());
    testing::ProcessRunner reader("/bin/sh", {"-c", "exec cat \"$1\" >&2", "report-reader", watchFifos[0]},
                                  {});

    // Each end of the cable gets its address in its daemon's namespace; the kernel's address
    // event makes each tell the other its Wi-Fi address over the pipe, and each aims its UDP
    // link at the other's.
    ASSERT_EQ(cable.create(), "");
    for (auto side : {kWatch, kPhone})
        ASSERT_EQ(cable.moveInto(side, daemons.daemon(side).pid(), std::string(kAddresses[side]) + "/24"),
                  "");
    for (auto side : {kWatch, kPhone}) {
        const std::string own = std::string("<") + kAddresses[side] + ":";
        const std::string other = std::string("<") + kAddresses[1 - side] + ":";
        for (const std::vector<std::string>& line :
             {std::vector<std::string>{"_handleNetworkChanges State:/Network/Interface/en0/IPv4"},
              {"transmitting UDPLink interface address", own, "/en0/"},
              {"received remote UDPLink interface address", other, "/en0/"},
              {"setDestinationAddress new destination set to " + std::string(kAddresses[1 - side]) + ":"}})
            ASSERT_TRUE(waitForLineWith(daemons, side, line)) << line.front() << "\n" << daemons.output();
    }
    // The pipe stays the current link while it lasts.
    for (auto side : {kWatch, kPhone})
        EXPECT_FALSE(hasLineWith(daemons.daemon(side).output(), {"current link: InfraWiFi"}));

    // The pipe goes: each moves to its UDP link, brings Wi-Fi up and, once the other's address
    // came over it, has the paired device connected again.
    std::size_t connections[2];
    for (auto side : {kWatch, kPhone})
        connections[side] = occurrences(daemons.daemon(side).output(), kNowConnected);
    ASSERT_TRUE(daemons.relay().cut(kTimeout));
    const std::size_t relayed = daemons.relay().size();
    for (auto side : {kWatch, kPhone}) {
        ASSERT_TRUE(daemons.waitForOutput(side, "current link: InfraWiFi")) << daemons.output();
        ASSERT_TRUE(daemons.waitForOutput(side, kNowConnected, kTimeout, connections[side] + 1))
            << daemons.output();
        EXPECT_TRUE(hasLineWith(daemons.daemon(side).output(), {"enable AutoAssociation and WoW now"}));
    }

    // Sockets of the local link now cross over UDP, both ways, with nothing on the pipe.
    auto watchClient = daemons.startClient(kWatch, "com.orvale.private.xqc", "acct", "over-udp", "tcp");
    auto phoneClient = daemons.startClient(kPhone, "com.orvale.private.xqc", "acct", "over-udp", "tcp");
    ASSERT_EQ(daemons.waitForSocket(*watchClient), "") << daemons.output();
    ASSERT_EQ(daemons.waitForSocket(*phoneClient), "") << daemons.output();
    ASSERT_GE(watchClient->socket(), 0) << watchClient->process().output() << daemons.output();
    ASSERT_GE(phoneClient->socket(), 0) << phoneClient->process().output() << daemons.output();
    for (const auto& [from, to, payload] :
         {std::tuple{watchClient->socket(), phoneClient->socket(), std::string("from the watch over UDP")},
          std::tuple{phoneClient->socket(), watchClient->socket(), std::string("from the phone over UDP")}}) {
        ASSERT_EQ(::send(from, payload.data(), payload.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(payload.size()));
        EXPECT_EQ(receive(to, payload.size(), kTimeout), payload) << daemons.output();
    }
    EXPECT_EQ(daemons.relay().size(), relayed);

    // The reader gets the watch's report once 30 s of sending passed (logged then), and forced
    // ones every 5 s after it (not logged). Traffic keeps the send path calling meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(45);
    while (occurrences(reader.output(), kReportSeparator) < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        (void)reader.waitForOutput(kReportSeparator, 0.2, 2);
        daemons.daemon(kWatch).drain();
        daemons.daemon(kPhone).drain();
        (void)::send(watchClient->socket(), "t", 1, MSG_NOSIGNAL);
    }
    const std::string report = reader.output();
    ASSERT_GE(occurrences(report, kReportSeparator), 2u) << report << daemons.output();
    for (const char* part : {"LocalDelivery", "Since last report (for ", "  Combined              Tx ",
                             "Streaming Usage Statistics:", "InfraWiFi"})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    const std::string& watchOutput = daemons.daemon(kWatch).output();
    EXPECT_TRUE(hasLineWith(watchOutput, {"opened FIFO file", watchFifos[0].string(), "for writing"}));
    EXPECT_EQ(occurrences(watchOutput, "  Combined              Tx "), 1u) << watchOutput;
    EXPECT_EQ(occurrences(daemons.daemon(kPhone).output(), "  Combined              Tx "), 0u);

    // The phone's daemon dies while its network stays: what the watch sends over its UDP link is
    // refused there, which ends that link (it drops what it is given from then on). The watch's
    // client keeps writing meanwhile.
    testing::ProcessRunner& watch = daemons.daemon(kWatch);
    const char* const kRefused = "_processIncomingPacket recvmsg failed errno=111";
    const char* const kDropped = "dropped data for device";
    const std::size_t refused = occurrences(watch.output(), kRefused);
    const std::size_t dropped = occurrences(watch.output(), kDropped);
    daemons.daemon(kPhone).signal(SIGKILL);
    daemons.daemon(kPhone).waitForExit(kTimeout);
    const auto refusedBy = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
    while (!watch.waitForOutput(kDropped, 0.2, dropped + 1) && std::chrono::steady_clock::now() < refusedBy)
        (void)::send(watchClient->socket(), "k", 1, MSG_NOSIGNAL);
    ASSERT_GT(occurrences(watch.output(), kDropped), dropped) << watch.output();
    EXPECT_GT(occurrences(watch.output(), kRefused), refused) << watch.output();
    watchClient.reset();
    phoneClient.reset();
    daemons.daemon(kWatch).signal(SIGTERM);
    EXPECT_EQ(daemons.daemon(kWatch).waitForExit(kTimeout), 0) << daemons.output();
}

}  // namespace
}  // namespace svx
