// For tests and benchmarks: a mosquitto broker on a free loopback port, configured from the shipped
// data/push/mosquitto.conf and its ACL (so every test runs against the trust a deployment has),
// persisting in a directory of the caller's (a test's temporary root), stopped when the object goes.
// Nobody is anonymous on it: a device or server connects as a user provisioned here.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/crypto.h"
#include "platform/message_conversions.h"
#include "platform/push_connection.h"
#include "platform/value.h"

#if !defined(SVX_PUSH_BROKER_CONFIG) || !defined(SVX_PUSH_ACL)
#error "link the target with svx_test_push_broker, which names the shipped broker configuration"
#endif

extern char** environ;

namespace svx::platform {

class TestPushBroker {
  public:
    static constexpr const char* kMosquittoPath = "/usr/sbin/mosquitto";
    // The identity servers' user.
    static constexpr const char* kServerUsername = "server";

    struct Credentials {
        std::string username;
        std::string password;
    };
    struct Device {
        Value::Data token;
        Credentials credentials;  // its user name is the token's hex
    };

    // `overrides` (directive to its whole line) replace or add to the shipped directives, for a test
    // that shows what the shipped configuration keeps out.
    explicit TestPushBroker(std::filesystem::path directory,
                            std::map<std::string, std::string> overrides = {})
        : m_directory(std::move(directory)) {
        std::filesystem::create_directories(m_directory);
        m_port = freePort();
        std::ofstream(passwordFile()).close();
        std::filesystem::permissions(
            passwordFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::ifstream shipped(SVX_PUSH_BROKER_CONFIG);
        const std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
        const passwd* user = ::getpwuid(::geteuid());
        m_configured = !text.empty();
        overrides.merge(std::map<std::string, std::string>{
            {"listener", "listener " + std::to_string(m_port) + " 127.0.0.1"},
            {"password_file", "password_file " + passwordFile().string()},
            {"acl_file", std::string("acl_file ") + SVX_PUSH_ACL},
            {"persistence_location", "persistence_location " + (m_directory / "").string()},
            {"log_dest", "log_dest file " + (m_directory / "broker.log").string()},
            // Started by root, it would become a user that cannot write its sessions.
            {"user", std::string("user ") + (user ? user->pw_name : "root")}});
        m_config = m_directory / "mosquitto.conf";
        std::ofstream(m_config) << configFrom(text, overrides);
    }
    // A broker on a configuration made elsewhere (see TestPushBridge), listening for devices on
    // `port`, with its users in `directory`/passwords.
    TestPushBroker(std::filesystem::path directory, std::filesystem::path config, int port)
        : m_directory(std::move(directory)), m_config(std::move(config)), m_port(port),
          m_configured(std::filesystem::exists(m_config)) {}
    ~TestPushBroker() { stop(SIGKILL); }
    TestPushBroker(const TestPushBroker&) = delete;
    TestPushBroker& operator=(const TestPushBroker&) = delete;

    static bool installed() { return ::access(kMosquittoPath, X_OK) == 0; }
    int port() const { return m_port; }
    // The running broker's process; -1 when it does not run.
    pid_t pid() const { return m_pid; }

    // Starts the broker (spawned, never forked: the caller's threads stay whole) and waits,
    // bounded, until it takes connections.
    bool start() {
        if (!m_configured)
            return false;
        const std::string config = m_config.string();
        char* argv[] = {const_cast<char*>(kMosquittoPath), const_cast<char*>("-c"),
                        const_cast<char*>(config.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Not the test's output either: a broker that outlives a crashed test would keep the
        // runner waiting for the end of that output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&m_pid, kMosquittoPath, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        // A CONNACK, even a refusal, means its loop runs (and it takes SIGHUP as a reload).
        return waitUntil([&] { return connackCode(nullptr) >= 0; });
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

    // A device: a random token, its hex as user name, and a random password.
    Device provisionDevice() {
        Value::Data token(kPushTokenSize);
        secureRandomBytes(token.data(), token.size());
        Credentials credentials = provision(VroHexStringFromData(token));
        return {std::move(token), std::move(credentials)};
    }
    // `username` with a random password, in the password file; while the broker runs, it rereads
    // the file (SIGHUP) and this waits, bounded, until it accepts the user. Provision a user before
    // its client connects: the check connects as that user and so would take its session over.
    // A user the running broker did not take comes back with an empty password, which it refuses.
    Credentials provision(const std::string& username) {
        Value::Data secret(16);
        secureRandomBytes(secret.data(), secret.size());
        Credentials credentials{username, VroHexStringFromData(secret)};
        writeUser(credentials);
        if (m_pid > 0) {
            ::kill(m_pid, SIGHUP);
            if (!waitUntil([&] { return connackCode(&credentials) == 0; }))
                credentials.password.clear();
        }
        return credentials;
    }
    // Has the running broker read its users and access lists again, and waits, bounded, until it
    // takes `credentials` (when given).
    bool reload(const Credentials* credentials = nullptr) {
        if (m_pid <= 0)
            return false;
        ::kill(m_pid, SIGHUP);
        return !credentials || waitUntil([&] { return connackCode(credentials) == 0; });
    }
    // A loopback port nothing listens on now.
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
    // The push connection's settings for a client of this broker with `credentials`.
    PushConnectionSettings settingsFor(const Credentials& credentials) const {
        PushConnectionSettings settings;
        settings.host = "127.0.0.1";
        settings.port = m_port;
        settings.username = credentials.username;
        settings.password = credentials.password;
        return settings;
    }

  private:
    std::filesystem::path passwordFile() const { return m_directory / "passwords"; }

    // The shipped configuration with each directive of `replaced` (by its first word) in place of the
    // shipped one, or added when it has none.
    static std::string configFrom(const std::string& shipped,
                                  const std::map<std::string, std::string>& replaced) {
        std::istringstream lines(shipped);
        std::ostringstream out;
        std::set<std::string> written;
        for (std::string line; std::getline(lines, line);) {
            const std::string directive = line.substr(0, line.find(' '));
            if (const auto it = replaced.find(directive); it != replaced.end()) {
                if (written.insert(directive).second)
                    out << it->second << "\n";
            } else {
                out << line << "\n";
            }
        }
        for (const auto& [directive, line] : replaced)
            if (!written.contains(directive))
                out << line << "\n";
        return out.str();
    }

    // The user's line as mosquitto_passwd writes it: "$7$" is PBKDF2 with SHA-512, its iterations,
    // salt and hash in Base64. A user provisioned again gets the new password.
    void writeUser(const Credentials& credentials) const {
        constexpr int kIterations = 101;
        Value::Data salt(12), hash(64);
        secureRandomBytes(salt.data(), salt.size());
        PKCS5_PBKDF2_HMAC(credentials.password.data(), static_cast<int>(credentials.password.size()),
                          salt.data(), static_cast<int>(salt.size()), kIterations, EVP_sha512(),
                          static_cast<int>(hash.size()), hash.data());
        std::ifstream existing(passwordFile());
        std::string kept;
        for (std::string line; std::getline(existing, line);)
            if (!line.starts_with(credentials.username + ":"))
                kept += line + "\n";
        const std::filesystem::path written = passwordFile().string() + ".new";
        std::ofstream(written) << kept << credentials.username << ":$7$" << kIterations << "$"
                               << VroBase64StringFromData(salt) << "$" << VroBase64StringFromData(hash)
                               << "\n";
        std::filesystem::permissions(
            written, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::filesystem::rename(written, passwordFile());
    }

    // A socket connected to the broker, or -1; replies wait at most a second.
    int connectSocket() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // The return code of the broker's CONNACK to an MQTT 3.1.1 CONNECT, with `credentials` when
    // given, and a clean session, so nothing of it stays; -1 without one.
    int connackCode(const Credentials* credentials) const {
        const auto field = [](const std::string& text) {
            return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)} +
                   text;
        };
        // Protocol "MQTT" level 4; flags: clean session, and user name and password when given;
        // keep-alive 60 s; an empty client ID (the broker uses the user name).
        const char flags = static_cast<char>(credentials ? 0xC2 : 0x02);
        std::string body = field("MQTT") + std::string{4, flags, 0, 60} + field("");
        if (credentials)
            body += field(credentials->username) + field(credentials->password);
        std::string packet{0x10};
        std::size_t left = body.size();
        do {
            const char byte = static_cast<char>(left & 0x7f);
            left >>= 7;
            packet += static_cast<char>(left ? byte | 0x80 : byte);
        } while (left);
        packet += body;
        const int fd = connectSocket();
        if (fd < 0)
            return -1;
        std::uint8_t connack[4] = {};
        const bool answered =
            ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size()) &&
            ::recv(fd, connack, sizeof connack, MSG_WAITALL) == sizeof connack && connack[0] == 0x20;
        if (answered && connack[3] == 0)
            ::send(fd, "\xE0\x00", 2, MSG_NOSIGNAL);  // DISCONNECT
        ::close(fd);
        return answered ? connack[3] : -1;
    }
    // Waits up to 10 s for `condition`, giving up at once when the broker has ended.
    template <typename Condition>
    bool waitUntil(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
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

    std::filesystem::path m_directory;
    std::filesystem::path m_config;
    int m_port = 0;
    bool m_configured = false;
    pid_t m_pid = -1;
};

}  // namespace svx::platform
