// For tests: passes TCP connections on from a port of its own on 127.0.0.1 to a target port there,
// both ways, on a thread of its own, as a network path between two hosts would. cut() ends every
// joined connection and refuses new ones (its port closed), as a path that went down; restore()
// opens the same port again. (A connection accepted and closed at once in the middle of a TLS
// handshake can leave a client spinning on the dead socket, which no real cut does.) It notes
// when it accepted each connection, so that a test sees how often a client tried.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace svx::testing {

class TcpRelay {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TcpRelay(int targetPort) : m_targetPort(targetPort) {
        if (!listenOn(0) || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            closeAll();
            return;
        }
        m_thread = std::thread([this] { run(); });
    }
    ~TcpRelay() {
        m_ending = true;
        wake();
        if (m_thread.joinable())
            m_thread.join();
        closeAll();
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // The port it listens on; 0 when it could not.
    int port() const { return m_port; }
    // Ends what it joined and refuses what comes, until restore().
    void cut() {
        {
            std::lock_guard lock(m_mutex);
            m_cut = true;
        }
        wake();
    }
    void restore() {
        {
            std::lock_guard lock(m_mutex);
            m_cut = false;
        }
        wake();
    }
    // When it accepted each connection so far, in order.
    std::vector<Clock::time_point> accepted() const {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    // Listens on `port` (0: any free one), noted in m_port: false when it cannot.
    bool listenOn(int port) {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        sockaddr_in address = loopback(port);
        socklen_t length = sizeof address;
        if (m_listenFd < 0 || ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listenFd, 16) != 0 ||
            ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (m_listenFd >= 0)
                ::close(m_listenFd);
            m_listenFd = -1;
            return false;
        }
        m_port = ntohs(address.sin_port);
        return true;
    }
    void wake() {
        if (m_wake[1] >= 0)
            (void)!::write(m_wake[1], "x", 1);
    }
    void closeAll() {
        for (int* fd : {&m_listenFd, &m_wake[0], &m_wake[1]})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
    void dropJoined() {
        for (const auto& [a, b] : m_joined) {
            ::close(a);
            ::close(b);
        }
        m_joined.clear();
    }
    // Writes all of `size` bytes; false when the other end is gone.
    static bool writeAll(int fd, const char* data, ssize_t size) {
        while (size > 0) {
            const ssize_t written = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            size -= written;
        }
        return true;
    }
    void accept() {
        const int accepted = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_accepted.push_back(Clock::now());
        }
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(m_targetPort);
        if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (target >= 0)
                ::close(target);
            ::close(accepted);
            return;
        }
        m_joined.emplace_back(accepted, target);
    }
    void run() {
        while (!m_ending) {
            {
                std::lock_guard lock(m_mutex);
                if (m_cut && m_listenFd >= 0) {
                    dropJoined();
                    ::close(m_listenFd);
                    m_listenFd = -1;
                } else if (!m_cut && m_listenFd < 0) {
                    // Its port again; tried each turn until it is free.
                    (void)listenOn(m_port);
                }
            }
            std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            for (const auto& [a, b] : m_joined) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            // The slice bounds how long an end of the test waits for the thread.
            if (::poll(fds.data(), fds.size(), 200) <= 0)
                continue;
            if (fds[1].revents) {
                char drained[64];
                while (::read(m_wake[0], drained, sizeof drained) > 0) {
                }
            }
            if (m_listenFd >= 0 && (fds[0].revents & POLLIN))
                accept();
            // Each pair's bytes on; a pair one end of which is gone goes whole.
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < fds.size() / 2 - 1 && i < m_joined.size(); ++i) {
                const auto [a, b] = m_joined[i];
                bool open = true;
                for (const auto& [from, to, events] :
                     {std::tuple{a, b, fds[2 + 2 * i].revents}, std::tuple{b, a, fds[3 + 2 * i].revents}}) {
                    if (!open || !events)
                        continue;
                    char buffer[64 * 1024];
                    const ssize_t got = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
                        (got > 0 && !writeAll(to, buffer, got)))
                        open = false;
                }
                if (open) {
                    kept.emplace_back(a, b);
                } else {
                    ::close(a);
                    ::close(b);
                }
            }
            // Pairs joined during this turn were not polled yet.
            for (std::size_t i = fds.size() / 2 - 1; i < m_joined.size(); ++i)
                kept.push_back(m_joined[i]);
            m_joined = std::move(kept);
        }
        dropJoined();
    }

    const int m_targetPort;
    std::atomic<int> m_port{0};
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_ending{false};
    mutable std::mutex m_mutex;
    bool m_cut = false;                    // guarded by m_mutex
    std::vector<Clock::time_point> m_accepted;  // guarded by m_mutex
    std::vector<std::pair<int, int>> m_joined;  // only the thread touches it once it runs
    std::thread m_thread;
};

}  // namespace svx::testing
