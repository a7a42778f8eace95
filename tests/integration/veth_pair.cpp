#include "veth_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace svx::testing {

namespace {

// Runs a command line of our own making (no outside text in it): empty, or its output on failure.
std::string run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return "cannot run " + command;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = ::pclose(pipe);
    return status == 0 ? std::string() : command + ": " + (output.empty() ? "failed" : output);
}

}  // namespace

std::string VethPair::inNamespaceOf(int end, const std::string& command) const {
    if (m_namespaces[end] < 0)
        return command;
    return "nsenter --net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(m_namespaces[end]) +
           " " + command;
}

VethPair::VethPair(const std::string& prefix) {
    const std::string stem = prefix + std::to_string(::getpid());
    m_names[0] = stem + "a";
    m_names[1] = stem + "b";
}

VethPair::~VethPair() {
    // Deleting one end deletes both.
    if (m_created)
        (void)run(inNamespaceOf(0, "ip link del " + m_names[0]));
    for (int fd : m_namespaces)
        if (fd >= 0)
            ::close(fd);
}

std::string VethPair::skipReason() {
    if (::geteuid() != 0)
        return "needs root to make a veth pair";
    for (const char* tool : {"ip -V", "nsenter -V"})
        if (!run(tool).empty())
            return std::string("no ") + tool;
    return {};
}

std::string VethPair::create() {
    std::string failed = run("ip link add " + m_names[0] + " type veth peer name " + m_names[1]);
    m_created = failed.empty();
    return failed;
}

std::string VethPair::moveInto(int end, pid_t pid, const std::string& address) {
    return moveInto(end, "/proc/" + std::to_string(pid) + "/ns/net", std::to_string(pid), address);
}

std::string VethPair::moveInto(int end, const std::string& name, const std::string& address) {
    return moveInto(end, "/run/netns/" + name, name, address);
}

std::string VethPair::setUp(int end, bool up) {
    return run(inNamespaceOf(end, "ip link set " + m_names[end] + (up ? " up" : " down")));
}

std::string VethPair::setAddress(int end, const std::string& address) {
    if (std::string failed = run(inNamespaceOf(end, "ip addr flush dev " + m_names[end])); !failed.empty())
        return failed;
    return address.empty() ? std::string()
                           : run(inNamespaceOf(end, "ip addr add " + address + " dev " + m_names[end]));
}

std::string VethPair::moveInto(int end, const std::string& path, const std::string& target,
                               const std::string& address) {
    const std::string& name = m_names[end];
    if (m_namespaces[end] >= 0)
        return name + " was moved already";
    // nsenter reaches it through this process's descriptor table, so close-on-exec is fine.
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0)
        return "cannot open " + path;
    if (std::string failed = run("ip link set " + name + " netns " + target); !failed.empty()) {
        ::close(held);
        return failed;
    }
    m_namespaces[end] = held;
    // Up before the address, so that the address event finds a usable interface.
    for (const std::string& step : {"ip link set " + name + " up", "ip addr add " + address + " dev " + name})
        if (std::string failed = run(inNamespaceOf(end, step)); !failed.empty())
            return failed;
    return {};
}

}  // namespace svx::testing
