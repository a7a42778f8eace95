/*
 * Drops or delays a test host's packets by running system tools against network namespaces that
 * are given by path. setLoss loads a complete nftables table into the host's namespace, and
 * droppedPackets reads back that table's counters. attach builds a bridge in a namespace of its
 * own on first use and connects hosts to it by veth pairs, directly or through the helper
 * processes that delayPath starts. Each step that succeeds is recorded in a member at once, and
 * the destructor works from those records, so a chain of steps that broke off halfway is undone
 * too. Methods that can fail return an empty string on success and a message otherwise.
 */
#include "network_faults.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

#include "run_command.h"

namespace svx::testing {

namespace fs = std::filesystem;

namespace {

// The process id follows this prefix, so test processes running side by side get different
// namespaces. Within one process only one object at a time can have a network, since a second `ip
// netns add` of the same name fails.
constexpr const char* kNetworkPrefix = "svxnf";
constexpr const char* kBridge = "net";
constexpr double kReadySeconds = 10;

// Only the network namespace is switched: the command still sees the test's own file system, so
// its tools and `/run/netns` names resolve there. `netns` is a path, not a bare name.
std::string inNamespace(const std::string& netns, const std::string& command) {
    return "nsenter --net=" + netns + " " + command;
}

// Where `tool` is installed; empty when it is not.
std::string toolPath(const std::string& tool) {
    std::string directories = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char* path = std::getenv("PATH"))
        directories += std::string(":") + path;
    // `<=` lets the last entry through: `find` gives npos there, `min` turns it into the size, and
    // `from` then steps past the end. With "/a:/b", the entries are 0 to 2 and 3 to 5, and `from`
    // = 6 ends the loop. Empty entries are skipped.
    for (std::size_t from = 0; from <= directories.size();) {
        const std::size_t to = std::min(directories.find(':', from), directories.size());
        const std::string candidate = directories.substr(from, to - from) + "/" + tool;
        if (to > from && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to + 1;
    }
    return {};
}

// The nftables table of ours for `interface`: table names take letters, digits and '_' only.
std::string lossTable(const std::string& interface) {
    // For example, "wl-a" gives "svx_loss_wl_a". setLoss, droppedPackets and the destructor all
    // derive the name here, so they agree on the table without storing it.
    std::string name = "svx_loss_";
    for (char c : interface)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// A file that cannot be opened reads as empty, so a missing log merely shortens an error message.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until `ready()` holds, asking again every few milliseconds; false after `seconds`.
template <typename Ready>
bool waitUntil(Ready&& ready, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so it is asked at least once even when
    // `seconds` is 0.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

NetworkFaults::NetworkFaults() = default;

NetworkFaults::~NetworkFaults() {
    // Results are discarded throughout, so that one failed removal does not keep the later ones
    // from being tried.
    for (const auto& [netns, interface] : m_lossTables)
        (void)runCommand(inNamespace(netns, "nft delete table netdev " + lossTable(interface)));
    for (Helper& helper : m_helpers)
        stop(helper);
    // The name is set only once the namespace exists, and `m_ports` counts only veths that were
    // made, so p0 to p(m_ports - 1) are the ends to delete.
    if (!m_networkName.empty()) {
        // Deleting our end of each veth takes the host's end with it, at once (the namespace
        // itself may go later).
        for (int port = 0; port < m_ports; ++port)
            (void)runCommand("ip -n " + m_networkName + " link del p" + std::to_string(port));
        (void)runCommand("ip netns del " + m_networkName);
    }
    if (!m_directory.empty()) {
        // With an error code, a failed removal is reported here instead of thrown, as an exception
        // leaving a destructor would end the program.
        std::error_code error;
        fs::remove_all(m_directory, error);
    }
}

std::string NetworkFaults::skipReason(Kind kind) {
    if (::geteuid() != 0)
        return "needs root to change a host's network";
    std::vector<std::string> tools{"ip", "nsenter"};
    if (kind == Kind::Loss)
        tools.push_back("nft");
    else
        tools.insert(tools.end(), {"vde_switch", "wirefilter"});
    for (const std::string& tool : tools)
        if (toolPath(tool).empty())
            return "no " + tool + " (scripts/bootstrap installs it)";
    // The delay path creates tap interfaces, which need this device; loss does without it.
    if (kind == Kind::Delay && ::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun";
    return {};
}

std::string NetworkFaults::setLoss(const std::string& netns, const std::string& interface, int percent) {
    if (percent < 0 || percent > 100)
        return "no such share: " + std::to_string(percent);
    const std::string table = lossTable(interface);
    const auto known = std::make_pair(netns, interface);
    // Made and emptied in one transaction, so that the old share never mixes with the new one.
    // On the device's own hooks, as a lossy radio: the sender's stack never hears of a drop (the
    // output hook would fail its send), and neighbour discovery is spared.
    std::string script = "table netdev " + table + " { } ; delete table netdev " + table;
    // At 0 the script ends with the deletion, so no table is left. Declaring the empty table first
    // lets the deletion succeed even when there was none.
    if (percent > 0) {
        // `numgen` yields 0 to 99, so 20 matches the values 0 to 19, and 100 matches every one.
        // The counter stands after the match and so counts dropped packets only; as the table is
        // new, it starts from zero at each setLoss.
        const std::string rule = " device \"" + interface +
                                 "\" priority 0 ; meta protocol { ip, ip6 } numgen random mod 100 < " +
                                 std::to_string(percent) + " counter drop ; } ; ";
        script += " ; table netdev " + table + " { chain in { type filter hook ingress" + rule +
                  "chain out { type filter hook egress" + rule + "}";
    }
    if (std::string failed = runCommand(inNamespace(netns, "nft '" + script + "'")); !failed.empty())
        return failed;
    // Each pair is kept once, however often its share changes. It stays listed after a later 0;
    // the destructor's deletion then finds no table, and that failure is ignored.
    if (percent > 0 && std::find(m_lossTables.begin(), m_lossTables.end(), known) == m_lossTables.end())
        m_lossTables.push_back(known);
    return {};
}

std::optional<std::uint64_t> NetworkFaults::droppedPackets(const std::string& netns,
                                                           const std::string& interface) const {
    const auto listed = commandOutput(inNamespace(netns, "nft list table netdev " + lossTable(interface)));
    if (!listed)
        return std::nullopt;
    // One counter a direction: "counter packets N bytes M".
    std::optional<std::uint64_t> dropped;
    constexpr std::string_view kCounter = "counter packets ";
    // Sums the counters of both chains: "counter packets 12 bytes 900" and "counter packets 30
    // bytes 2400" give 42. `strtoull` stops at the space after the number. A counter at 0 yields
    // 0, while a listing without counters yields no value.
    for (std::size_t at = listed->find(kCounter); at != std::string::npos;
         at = listed->find(kCounter, at + 1))
        dropped = dropped.value_or(0) + std::strtoull(listed->c_str() + at + kCounter.size(), nullptr, 10);
    return dropped;
}

std::string NetworkFaults::makeNetwork() {
    removeNamespacesOfDeadProcesses(kNetworkPrefix);
    const std::string name = kNetworkPrefix + std::to_string(::getpid());
    if (std::string failed = runCommand("ip netns add " + name); !failed.empty())
        return failed;
    // Recorded before the remaining steps, so that the destructor removes the namespace even if
    // one of them fails.
    m_networkName = name;
    m_network = "/run/netns/" + name;
    const fs::path base = fs::temp_directory_path() / "svx-faults-XXXXXX";
    // `mkdtemp` replaces the X's in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string pattern = base.string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return "cannot make " + pattern;
    m_directory = pattern;
    for (const std::string& step :
         {std::string("link set lo up"), "link add " + std::string(kBridge) + " type bridge",
          "link set " + std::string(kBridge) + " up"})
        if (std::string failed = runCommand("ip -n " + m_networkName + " " + step); !failed.empty())
            return failed;
    return {};
}

std::string NetworkFaults::attach(const std::string& netns, const std::string& interface,
                                  const std::string& address, Delay delay) {
    if (m_networkName.empty())
        if (std::string failed = makeNetwork(); !failed.empty())
            return failed;
    const int index = m_ports;
    const std::string port = "p" + std::to_string(index);
    // The peer is created directly in the network's namespace, so the host never sees it.
    if (std::string failed = runCommand(inNamespace(
            netns, "ip link add " + interface + " type veth peer name " + port + " netns " + m_networkName));
        !failed.empty())
        return failed;
    // Counted as soon as the veth exists: if a step below fails, for instance on a malformed
    // address, the destructor still deletes the pair.
    ++m_ports;
    // Up before the address, so that the address event finds a usable interface.
    for (const std::string& step :
         {"ip link set " + interface + " up", "ip addr add " + address + " dev " + interface})
        if (std::string failed = runCommand(inNamespace(netns, step)); !failed.empty())
            return failed;
    // A jitter without milliseconds has no effect, as the port then joins the bridge directly.
    if (delay.milliseconds > 0)
        return delayPath(port, index, delay);
    return runCommand("ip -n " + m_networkName + " link set " + port + " master " + kBridge + " up");
}

std::string NetworkFaults::delayPath(const std::string& port, int index, Delay delay) {
    // The host's port shares a bridge with tap A; tap B is on the network's bridge. The hub on A
    // and the wirefilter between the hub and B carry the frames between the two, late.
    const std::string n = std::to_string(index);
    // For index 0 a frame from the host passes p0, bridge d0, tap a0, the hub, the wirefilter, tap
    // b0 and then the shared bridge; replies take the same way back.
    const std::string bridge = "d" + n, tapA = "a" + n, tapB = "b" + n;
    for (const std::string& step :
         {"link add " + bridge + " type bridge", "tuntap add dev " + tapA + " mode tap",
          "tuntap add dev " + tapB + " mode tap", "link set " + port + " master " + bridge,
          "link set " + tapA + " master " + bridge, "link set " + tapB + " master " + kBridge,
          "link set " + bridge + " up", "link set " + tapA + " up", "link set " + tapB + " up",
          "link set " + port + " up"})
        if (std::string failed = runCommand("ip -n " + m_networkName + " " + step); !failed.empty())
            return failed;

    const fs::path hub = m_directory / ("hub" + n);  // made by the hub
    if (std::string failed = start({"vde_switch", "--hub", "--tap", tapA, "--sock", hub.string()},
                                   m_directory / ("hub" + n + ".log"));
        !failed.empty())
        return failed;
    // The wirefilter connects to the hub's socket, so it must not be started before that socket
    // exists.
    if (!waitUntil([&] { return fs::exists(hub / "ctl"); }, kReadySeconds))
        return "the hub on " + tapA + " did not start: " + readFile(m_directory / ("hub" + n + ".log"));
    // A delay of 40 with jitter 10 becomes "40+10"; without jitter it is "40".
    std::string amount = std::to_string(delay.milliseconds);
    if (delay.jitter > 0)
        amount += "+" + std::to_string(delay.jitter);
    const fs::path filterLog = m_directory / ("filter" + n + ".log");
    if (std::string failed =
            start({"wirefilter", "-v", hub.string() + ":tap://" + tapB, "-d", amount}, filterLog);
        !failed.empty())
        return failed;
    // A tap has its carrier once a program holds it: then frames pass.
    const std::string show = "ip -n " + m_networkName + " link show " + tapB;
    const bool carried = waitUntil(
        [&] {
            const auto shown = commandOutput(show);
            // The flags are listed like `<BROADCAST,MULTICAST,UP,LOWER_UP>`. A failed `ip` call
            // counts as not ready yet and is repeated until the time is up.
            return shown && shown->find(",LOWER_UP") != std::string::npos;
        },
        kReadySeconds);
    if (!carried)
        return "the wirefilter on " + tapB + " did not start: " + readFile(filterLog);
    return {};
}

std::string NetworkFaults::start(const std::vector<std::string>& argv, const fs::path& log) {
    // Looked up before the fork, because `execv` does not search PATH and the child should not
    // allocate memory.
    const std::string program = toolPath(argv[0]);
    if (program.empty())
        return "no " + argv[0];
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Close-on-exec keeps these descriptors out of the helpers. It matters most for the pipe's
    // write end: a helper that inherited it would hold an input open, and the end of file would
    // not come when the test process dies.
    const int space = ::open(m_network.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int input[2] = {-1, -1};
    // The pipe is made last, so on any failure here there is no pipe to close, only the two files.
    if (space < 0 || out < 0 || ::pipe2(input, O_CLOEXEC) != 0) {
        for (int fd : {space, out})
            if (fd >= 0)
                ::close(fd);
        return "cannot start " + argv[0];
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after a fork. Its input stays open while the test process
        // lives: both tools end at its end of file.
        if (::setns(space, CLONE_NEWNET) != 0)
            ::_exit(126);
        ::setsid();
        ::dup2(input[0], 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    for (int fd : {space, out, input[0]})
        ::close(fd);
    if (pid < 0) {
        ::close(input[1]);
        return "cannot start " + argv[0];
    }
    // Success means only that the child was forked. If it cannot enter the namespace or run the
    // program, delayPath notices when its wait times out.
    m_helpers.push_back({pid, input[1]});
    return {};
}

void NetworkFaults::stop(Helper& helper) {
    // This guard also matters for `kill`, which takes -1 as every process it may signal.
    if (helper.pid <= 0)
        return;
    ::close(helper.input);
    ::kill(helper.pid, SIGTERM);
    // `waitpid` returns 0 while the child runs. Any other result ends the wait: the child was
    // reaped, or there is none to wait for.
    const auto ended = [&] { return ::waitpid(helper.pid, nullptr, WNOHANG) != 0; };
    if (!waitUntil(ended, kReadySeconds)) {
        ::kill(helper.pid, SIGKILL);
        (void)::waitpid(helper.pid, nullptr, 0);
    }
    // The reset makes a second stop do nothing and drops the entry from helpers().
    helper = {};
}

// Lists helpers that were started and not yet stopped, without asking whether they still run; each
// delayed host adds two, its hub and its wirefilter.
std::vector<pid_t> NetworkFaults::helpers() const {
    std::vector<pid_t> pids;
    for (const Helper& helper : m_helpers)
        if (helper.pid > 0)
            pids.push_back(helper.pid);
    return pids;
}

}  // namespace svx::testing
