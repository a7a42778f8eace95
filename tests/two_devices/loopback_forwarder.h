// Makes a port of the test's loopback reachable on the loopback of another network namespace: it
// listens on 127.0.0.1 at the same port inside that namespace and joins each connection it accepts
// to a new one to the test's port, passing bytes both ways on a thread of its own. Plain http
// goes only to a loopback host, and the test's servers bind 127.0.0.1; this is how a daemon in a
// namespace reaches them. Cutting the namespace's other interfaces leaves this path up.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace svx::testing {

class LoopbackForwarder {
  public:
    // `namespacePath` names the namespace (e.g. /run/netns/NAME); needs root.
    LoopbackForwarder(const std::string& namespacePath, int port);
    ~LoopbackForwarder();
    LoopbackForwarder(const LoopbackForwarder&) = delete;
    LoopbackForwarder& operator=(const LoopbackForwarder&) = delete;

    // Empty when it listens, or why it cannot.
    const std::string& failure() const { return m_failure; }

  private:
    struct Joined {
        int inside = -1;
        int outside = -1;
    };
    void run();
    // Joins a connection accepted inside to a new one to the test's port.
    void join(int accepted);

    const int m_port;
    std::string m_failure;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};
    std::vector<Joined> m_joined;  // only the thread touches it once it runs
    std::thread m_thread;
};

}  // namespace svx::testing
