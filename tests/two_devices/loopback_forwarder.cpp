#include "loopback_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace svx::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Writes all of `size` bytes; false when the other end is gone.
bool sendAll(int fd, const char* data, ssize_t size) {
    for (ssize_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, data + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Passes what is readable on `from` to `to`; false at the end of either.
bool pass(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    return n > 0 && sendAll(to, buffer, n);
}

}  // namespace

LoopbackForwarder::LoopbackForwarder(const std::string& namespacePath, int port) : m_port(port) {
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        m_failure = "pipe2";
        return;
    }
    // A socket belongs to the namespace of the thread that made it: a thread of ours enters the
    // other namespace to make the listening socket, and ends there.
    std::thread inside([&] {
        const int ns = ::open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            m_failure = "cannot enter " + namespacePath + ": " + std::strerror(errno);
            if (ns >= 0)
                ::close(ns);
            return;
        }
        ::close(ns);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        const sockaddr_in address = loopback(m_port);
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0) {
            m_failure = "cannot listen on port " + std::to_string(m_port) + " in " + namespacePath + ": " +
                        std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return;
        }
        m_listenFd = fd;
    });
    inside.join();
    if (m_failure.empty())
        m_thread = std::thread([this] { run(); });
}

LoopbackForwarder::~LoopbackForwarder() {
    if (m_wake[1] >= 0) [[maybe_unused]]
        const ssize_t written = ::write(m_wake[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    for (const Joined& joined : m_joined)
        for (int fd : {joined.inside, joined.outside})
            ::close(fd);
    for (int fd : {m_listenFd, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

void LoopbackForwarder::join(int accepted) {
    const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(m_port);
    // A hop of the wire adds no wait of its own: what arrives leaves at once, however small, and
    // is never held back for the ACK of what went before.
    const int on = 1;
    for (int fd : {accepted, outside})
        if (fd >= 0)
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (outside < 0 || ::connect(outside, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The test's server is not there: the connecting side sees the connection end.
        ::close(accepted);
        if (outside >= 0)
            ::close(outside);
        return;
    }
    m_joined.push_back({accepted, outside});
}

void LoopbackForwarder::run() {
    for (;;) {
        std::vector<pollfd> waiting{{m_wake[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (const Joined& joined : m_joined) {
            waiting.push_back({joined.inside, POLLIN, 0});
            waiting.push_back({joined.outside, POLLIN, 0});
        }
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waiting[0].revents)
            return;
        std::vector<Joined> kept;
        for (std::size_t i = 0; i < m_joined.size(); ++i) {
            const Joined& joined = m_joined[i];
            const short in = waiting[2 + 2 * i].revents;
            const short out = waiting[3 + 2 * i].revents;
            const bool open =
                (!in || pass(joined.inside, joined.outside)) && (!out || pass(joined.outside, joined.inside));
            if (open) {
                kept.push_back(joined);
            } else {
                ::close(joined.inside);
                ::close(joined.outside);
            }
        }
        m_joined = std::move(kept);
        if (waiting[1].revents & POLLIN)
            if (const int accepted = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC); accepted >= 0)
                join(accepted);
    }
}

}  // namespace svx::testing
