// The daemon's stand-in for the radio: a Bluetooth pipe is a Unix stream socket. One daemon
// listens on a socket, another connects to it; each side first sends its Bluetooth identifier on
// a line of its own, and from then on the socket is the pipe of the endpoint "com.orvale.svx",
// reported to the pipe manager it serves. A connection that closes is reported as the pipe's
// disconnection; the connecting side tries again every half second.
//
// The radio would only join two devices that paired, so only this daemon's user and root may stand
// for the other side: the socket lies in a directory of this user's alone (mode 0700), and each
// side refuses a peer the kernel names as another user. Each connection gets a few seconds in
// all for the identifiers, on its own: one that is slow never holds up the next.
//
// Settings, in the preferences domain "com.orvale.svx" (strings):
//   "PipeLoopbackSocket": where to listen; a plain name lies in the folder "pipe" of the runtime
//     directory, which is made private. An absolute path's directory must be this user's and
//     private already (it is made so when missing); the socket is not made otherwise.
//   "PipeLoopbackConnect": the absolute path of the other daemon's socket.
//   "PipeLoopbackIdentifier": the identifier this side gives the other.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/halder.h"

namespace svx::platform {

class HalderLoopback {
  public:
    struct Settings {
        std::optional<std::filesystem::path> listenPath;
        std::optional<std::filesystem::path> connectPath;
        std::string identifier;
    };
    // None when neither socket is named.
    static std::optional<Settings> settingsFromPreferences();

    explicit HalderLoopback(Settings settings);
    ~HalderLoopback();
    HalderLoopback(const HalderLoopback&) = delete;
    HalderLoopback& operator=(const HalderLoopback&) = delete;

    // Serves this pipe manager from now on: reports it powered on and hands it every open pipe.
    void attach(const std::shared_ptr<HzqScalablePipeManager>& manager);

    // The whole exchange of identifiers, per connection.
    static constexpr std::chrono::seconds kHandshakeTimeout{5};

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Connection {
        HzqScalablePipePtr pipe;
        int watchFd = -1;  // a duplicate, watched for the peer's hang-up
        bool outgoing = false;
    };
    // A connection whose identifier has not come yet.
    struct Handshake {
        int fd = -1;
        TimePoint deadline;
        bool outgoing = false;
    };
    enum class Outgoing { Idle, Handshaking, Connected };

    void listen();
    void run();
    // Checks the peer, sends this side's identifier and starts waiting for the other's; false
    // (the socket closed) when the peer is refused or the line cannot be sent.
    bool beginHandshake(int fd, bool outgoing);
    // Hands the pipe on once its identifier came.
    void addConnection(int fd, std::string identifier, bool outgoing);
    bool peerIsTrusted(int fd);
    std::shared_ptr<HzqScalablePipeManager> manager() const;

    const Settings m_settings;
    int m_wake[2] = {-1, -1};
    int m_listenFd = -1;
    mutable std::mutex m_mutex;
    std::weak_ptr<HzqScalablePipeManager> m_manager;  // guarded by m_mutex
    std::vector<Connection> m_connections;            // guarded by m_mutex
    std::vector<Handshake> m_handshakes;              // the loop's thread alone, as the two below
    std::optional<TimePoint> m_lastRefusalReport;
    std::size_t m_refusedSinceReport = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace svx::platform
