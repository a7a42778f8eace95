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

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/message_conversions.h"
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
        std::ofstream(m_directory / "passwords");
        std::ofstream(m_directory / "acl") << "pattern read svx/+/%u/+\npattern write svx/+/+/%u\n";
        std::ofstream(m_directory / "mosquitto.conf")
            << "listener " << m_port << " 127.0.0.1\n"
            << "allow_anonymous false\n"
            << "password_file " << (m_directory / "passwords").string() << "\n"
            << "acl_file " << (m_directory / "acl").string() << "\n"
            << "use_username_as_clientid true\n"
            << "persistence true\n"
            << "persistence_location " << (m_directory / "").string() << "\n"
            << "max_packet_size " << (kMaxPushPayloadSize + 4096) << "\n"
            << "log_dest none\n"
            // Started by root, it would otherwise become a user that cannot write its sessions.
            << "user " << (user ? user->pw_name : "root") << "\n";
    }

    struct Credentials {
        std::string username;
        std::string password;
    };
    struct Device {
        Value::Data token;
        Credentials credentials;
    };
    // A device's account: a random token, whose lower-case hex is its user name, and a password.
    Device provisionDevice() {
        Value::Data token(kPushTokenSize);
        RAND_bytes(token.data(), static_cast<int>(token.size()));
        return {token, provision(VroHexStringFromData(token))};
    }
    // An account of `username` with a random password. A running broker reloads its password
    // file; this returns once it takes the account.
    Credentials provision(const std::string& username) {
        unsigned char secret[18];
        RAND_bytes(secret, sizeof secret);
        Credentials credentials{username, base64(secret, sizeof secret)};
        unsigned char salt[12];
        RAND_bytes(salt, sizeof salt);
        unsigned char hash[64];
        constexpr int kIterations = 101;
        PKCS5_PBKDF2_HMAC(credentials.password.data(), static_cast<int>(credentials.password.size()), salt,
                          sizeof salt, kIterations, EVP_sha512(), sizeof hash, hash);
        std::ofstream(m_directory / "passwords", std::ios::app)
            << username << ":$7$" << kIterations << "$" << base64(salt, sizeof salt) << "$"
            << base64(hash, sizeof hash) << "\n";
        if (m_pid > 0) {
            ::kill(m_pid, SIGHUP);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline && !accepts(&credentials))
                std::this_thread::yield();
        }
        return credentials;
    }
    PushConnectionSettings settingsFor(const Credentials& credentials) const {
        PushConnectionSettings settings;
        settings.host = "127.0.0.1";
        settings.port = m_port;
        settings.username = credentials.username;
        settings.password = credentials.password;
        return settings;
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
    static std::string base64(const unsigned char* bytes, std::size_t size) {
        std::string out(4 * ((size + 2) / 3) + 1, '\0');
        out.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size))));
        return out;
    }
    // Whether the broker takes connections, and with `credentials`, that account: a plain MQTT
    // 3.1.1 connect, answered with a CONNACK whose return code is 0.
    bool accepts(const Credentials* credentials = nullptr) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (accepted && credentials) {
            std::string body{0, 4, 'M', 'Q', 'T', 'T', 4, static_cast<char>(0xC2), 0, 10, 0, 0};
            for (const std::string* field : {&credentials->username, &credentials->password}) {
                body += static_cast<char>(field->size() >> 8);
                body += static_cast<char>(field->size() & 0xff);
                body += *field;
            }
            std::string packet{0x10};
            for (std::size_t length = body.size();;) {
                const auto digit = static_cast<unsigned char>(length % 128);
                length /= 128;
                packet += static_cast<char>(length ? digit | 0x80 : digit);
                if (!length)
                    break;
            }
            packet += body;
            unsigned char connack[4] = {};
            std::size_t got = 0;
            accepted =
                ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
            while (accepted && got < sizeof connack) {
                const ssize_t n = ::recv(fd, connack + got, sizeof connack - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            accepted = accepted && got == sizeof connack && connack[0] == 0x20 && connack[3] == 0;
            const unsigned char disconnect[2] = {0xE0, 0};
            if (accepted)
                (void)::send(fd, disconnect, sizeof disconnect, MSG_NOSIGNAL);
        }
        ::close(fd);
        return accepted;
    }

    std::filesystem::path m_directory;
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace svx::platform
