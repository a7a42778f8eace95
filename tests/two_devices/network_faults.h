// Faults of the network between test hosts, for the two-device tests: packet loss by an nftables
// table of our own in a host's namespace, and delay by a network of our own whose bridge a host
// joins through a VDE hub and a wirefilter (this kernel has no netem). A host is named by the path
// of its network namespace ("/run/netns/NAME", "/proc/PID/ns/net"). As root, with the system's
// `ip`, `nsenter`, `nft`, `vde_switch` and `wirefilter`. Everything it made (tables, namespace,
// interfaces, processes, files) goes with it, also after a failed step; its processes end by
// themselves when the test process dies, since their input is a pipe that only it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace svx::testing {

class NetworkFaults {
  public:
    // What a fault needs.
    enum class Kind { Loss, Delay };
    // Added to each direction of a host's path to the network: `milliseconds` plus or minus up to
    // `jitter` per packet.
    struct Delay {
        int milliseconds;
        int jitter;
    };

    NetworkFaults();
    ~NetworkFaults();
    NetworkFaults(const NetworkFaults&) = delete;
    NetworkFaults& operator=(const NetworkFaults&) = delete;

    // Why faults of `kind` cannot be made here; empty when they can.
    static std::string skipReason(Kind kind);

    // Drops about `percent` % of the IP packets that `interface` in `netns` sends and receives,
    // in place of the share set there before; 0 removes the rules. Empty, or what failed.
    std::string setLoss(const std::string& netns, const std::string& interface, int percent);

    // How many packets the rules of setLoss dropped on `interface` in `netns` so far, both ways;
    // none without such rules.
    std::optional<std::uint64_t> droppedPackets(const std::string& netns, const std::string& interface) const;

    // Joins the host at `netns` to the network of our own (made on first use, in a namespace of
    // its own): a veth end named `interface` there, up, with `address` (with its prefix length,
    // e.g. "198.51.100.1/24"), whose other end reaches the network's bridge through `delay` when
    // it is not zero. Hosts joined so reach each other. Empty, or what failed.
    std::string attach(const std::string& netns, const std::string& interface, const std::string& address,
                       Delay delay = {});

    // The path of the network's own namespace (empty before the first attach).
    const std::string& networkNamespace() const { return m_network; }
    // The processes that carry the delays, while they run.
    std::vector<pid_t> helpers() const;

  private:
    struct Helper {
        pid_t pid = -1;
        int input = -1;  // the write end of its standard input
    };
    std::string makeNetwork();
    std::string delayPath(const std::string& port, int index, Delay delay);
    // Starts `argv` in the network's namespace with its output in `log`: empty, or what failed.
    std::string start(const std::vector<std::string>& argv, const std::filesystem::path& log);
    void stop(Helper& helper);

    std::string m_networkName;          // "svxnf<pid>", once made
    std::string m_network;              // its path
    std::filesystem::path m_directory;  // the hubs' sockets and the helpers' logs
    std::vector<Helper> m_helpers;
    std::vector<std::pair<std::string, std::string>> m_lossTables;  // (netns, interface)
    std::vector<std::pair<std::string, std::string>> m_attached;    // (netns, interface)
    int m_ports = 0;
};

}  // namespace svx::testing
