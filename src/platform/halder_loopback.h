// The daemon's stand-in for the radio: a Bluetooth pipe is a Unix stream socket. One daemon
// listens on a socket, another connects to it; each side first sends its Bluetooth identifier on
// a line of its own, and from then on the socket is the pipe of the endpoint "com.orvale.svx",
// reported to the pipe manager it serves. A connection that closes is reported as the pipe's
// disconnection; the connecting side tries again every half second.
//
// Settings, in the preferences domain "com.orvale.svx" (strings):
//   "PipeLoopbackSocket": where to listen; a relative name lies in the runtime directory.
//   "PipeLoopbackConnect": the absolute path of the other daemon's socket.
//   "PipeLoopbackIdentifier": the identifier this side gives the other.
#pragma once

#include <atomic>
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

  private:
    struct Connection {
        HzqScalablePipePtr pipe;
        int watchFd = -1;  // a duplicate, watched for the peer's hang-up
    };
    void run();
    // Exchanges the identifiers and hands the pipe on; false when the exchange failed (the socket
    // is closed then).
    bool addConnection(int fd);
    std::shared_ptr<HzqScalablePipeManager> manager() const;

    const Settings m_settings;
    int m_wake[2] = {-1, -1};
    int m_listenFd = -1;
    mutable std::mutex m_mutex;
    std::weak_ptr<HzqScalablePipeManager> m_manager;  // guarded by m_mutex
    std::vector<Connection> m_connections;            // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace svx::platform
