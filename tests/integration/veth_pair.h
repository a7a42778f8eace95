// A virtual Ethernet cable between the network namespaces of two processes, for the process tests
// of links that need a network between two daemons: made in the test's namespace, each end moved
// into one process's namespace, brought up and given an address there. Made and removed with the
// system's `ip` and `nsenter` tools (as root). The pair holds each end's namespace open, so that
// the death of the process leaves its network standing, as the death of one program leaves a
// device's; the pair removes itself and lets the namespaces go when it goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace svx::testing {

class VethPair {
  public:
    // Names unique to this process: "<prefix><pid>a" and "<prefix><pid>b" (at most 15 characters).
    explicit VethPair(const std::string& prefix);
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // Why the pair cannot be made here; empty when it can.
    static std::string skipReason();
    // Makes the pair: empty, or what failed.
    std::string create();
    // Moves end `end` (0 or 1) into `pid`'s network namespace, brings it up and gives it
    // `address` (with its prefix length, e.g. "198.51.100.1/24"): empty, or what failed.
    std::string moveInto(int end, pid_t pid, const std::string& address);
    // The same into the named network namespace `name` (one of /run/netns).
    std::string moveInto(int end, const std::string& name, const std::string& address);
    // Sets end `end` up or down in its namespace, as a radio in or out of range: empty, or what
    // failed.
    std::string setUp(int end, bool up);
    // Takes every address off end `end`, then gives it `address` when one is given (the kernel
    // reports each change to the processes of its namespace): empty, or what failed.
    std::string setAddress(int end, const std::string& address);
    const std::string& name(int end) const { return m_names[end]; }

  private:
    // Moves end `end` into the namespace at `path`, which `ip` names `target`, and sets it up there.
    std::string moveInto(int end, const std::string& path, const std::string& target,
                         const std::string& address);
    // The command that runs `command` in end `end`'s namespace (the test's before it moved).
    std::string inNamespaceOf(int end, const std::string& command) const;

    std::string m_names[2];
    int m_namespaces[2] = {-1, -1};  // the namespace each end was moved into, held open
    bool m_created = false;
};

}  // namespace svx::testing
