// For tests and benchmarks: a mosquitto broker on a free loopback port, configured and persisting
// in a directory of the caller's (a test's temporary root), stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/push_connection.h"

extern char** environ;

namespace svx::platform {

class TestPushBroker {
  public:
    static constexpr const char* kMosquittoPath = "/usr/sbin/mosquitto";

    explicit TestPushBroker(std::filesystem::path directory) : m_directory(std::move(directory)) {
        std::filesystem::create_directories(m_directory);
        m_port = freePort();
        const passwd* user = ::getpwuid(::geteuid());
        std::ofstream(m_directory / "mosquitto.conf")
            << "listener " << m_port << " 127.0.0.1\n"
            << "allow_anonymous true\n"
            << "persistence true\n"
            << "persistence_location " << (m_directory / "").string() << "\n"
            << "max_packet_size " << (kMaxPushPayloadSize + 4096) << "\n"
            << "log_dest none\n"
            // Started by root, it would otherwise become a user that cannot write its sessions.
            << "user " << (user ? user->pw_name : "root") << "\n";
    }
    ~TestPushBroker() { stop(SIGKILL); }
    TestPushBroker(const TestPushBroker&) = delete;
    TestPushBroker& operator=(const TestPushBroker&) = delete;

    static bool installed() { return ::access(kMosquittoPath, X_OK) == 0; }
    int port() const { return m_port; }

    // Starts the broker (spawned, never forked: the caller's threads stay whole) and waits,
    // bounded, until it takes connections.
    bool start() {
        const std::string config = (m_directory / "mosquitto.conf").string();
        char* argv[] = {const_cast<char*>(kMosquittoPath), const_cast<char*>("-c"),
                        const_cast<char*>(config.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&m_pid, kMosquittoPath, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts())
                return true;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            std::this_thread::yield();
        }
        return false;
    }
    // Stops it with `signal` (SIGTERM lets it save the sessions) and reaps it.
    void stop(int signal) {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

  private:
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }
    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    std::filesystem::path m_directory;
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace svx::platform
