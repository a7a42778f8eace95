// Two built daemons, a watch and a phone, each in a network namespace of its own (so that each
// makes its own virtual interfaces), paired with each other, their Bluetooth stand-in pipe passed
// on by a relay of the test that keeps every byte. For the process tests of the local link.
// Everything it makes (namespaces, processes, files) goes with it, also when a step fails.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/scoped_test_root.h"
#include "platform/value.h"
#include "process_runner.h"

namespace svx::testing {

// Why two daemons in network namespaces of their own cannot run here; empty when they can.
std::string namespacedDaemonsSkipReason();
// What arrives on `fd` within `seconds`: up to `size` bytes of a stream, or one datagram.
std::string receive(int fd, std::size_t size, double seconds);

// Passes the bytes of a Unix stream on, both ways: it listens at one path and joins each
// connection it accepts to a new connection to the other path, on a thread of its own, keeping
// what passed. A connection whose other end is not there yet is closed (the connecting side
// tries again).
class PipeRelay {
  public:
    PipeRelay(std::filesystem::path listenPath, std::filesystem::path targetPath);
    ~PipeRelay();
    PipeRelay(const PipeRelay&) = delete;
    PipeRelay& operator=(const PipeRelay&) = delete;

    // Every byte passed on so far, both ways, in order of arrival.
    std::string relayed() const;
    // How many bytes passed on so far.
    std::size_t size() const;
    bool listening() const { return m_listenFd >= 0; }
    // Stops passing bytes on, as a radio out of range would: the joined connection is closed and
    // every later one is closed as it comes. True once the relay has done so.
    bool cut(double seconds);
    // Passes bytes on again after a cut, as a radio back in range would: the next connection
    // the connecting side makes is joined.
    void restore();

  private:
    void run();
    bool pass(int from, int to);
    // Reads why the relay was woken: true for a cut (then recorded), false for the end.
    bool takeWake();

    const std::filesystem::path m_targetPath;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_relayed;  // guarded by m_mutex
    bool m_cut = false;     // guarded by m_mutex
    std::thread m_thread;
};

// A client process of one daemon that asks it for a socket to the paired device with the given
// (account, service, name) and hands the descriptor it gets to the test.
class NamespacedSocketClient {
  public:
    NamespacedSocketClient(std::unique_ptr<ProcessRunner> process, int handOff);
    ~NamespacedSocketClient();
    NamespacedSocketClient(const NamespacedSocketClient&) = delete;
    NamespacedSocketClient& operator=(const NamespacedSocketClient&) = delete;

    // Whether the daemon has answered the open (see NamespacedDaemons::waitForSocket).
    bool answered() const { return m_control >= 0; }
    // The socket the daemon handed over (-1 before, or when it answered with an error).
    int socket() const { return m_socket; }
    // Asks the daemon to close the socket, through the client; true once the request went out.
    bool close(double seconds);
    // Ends the client with SIGKILL and waits for it.
    void kill(double seconds);
    ProcessRunner& process() { return *m_process; }

  private:
    friend class NamespacedDaemons;
    // Takes the client's answer when it has come within `seconds`.
    bool takeAnswer(double seconds);

    std::unique_ptr<ProcessRunner> m_process;
    int m_handOff = -1;  // where the client connects once it has its answer
    int m_control = -1;
    int m_socket = -1;
};

class NamespacedDaemons {
  public:
    enum Side : int { kWatch = 0, kPhone = 1 };
    static constexpr double kTimeout = 20;
    // What a daemon writes when a Hello of the other's control channel reached it.
    static constexpr const char* kHelloReceived = "got control message: hello";

    // What a test adds to one device: more settings of "com.orvale.svx", and whether the install
    // is marked as a tester's (written by python3's plistlib).
    struct DeviceSetup {
        platform::Value::Dict settings;
        bool internalInstall = false;
    };

    // Writes both roots: settings naming the other side of the pipe, the paired-device list (by
    // python3's plistlib) and the entitlements of the test and of its client program.
    NamespacedDaemons() : NamespacedDaemons(std::array<DeviceSetup, 2>{}) {}
    explicit NamespacedDaemons(const std::array<DeviceSetup, 2>& setup);
    ~NamespacedDaemons();
    NamespacedDaemons(const NamespacedDaemons&) = delete;
    NamespacedDaemons& operator=(const NamespacedDaemons&) = delete;

    // Starts both daemons, each in a namespace of its own, and waits until each sees the other
    // connected over the pipe: empty, or what failed.
    std::string start();
    // Kills `side`'s daemon with SIGKILL, starts it again on the same files and waits until both
    // see each other connected again: empty, or what failed. Its earlier output stays in output().
    std::string restart(Side side);
    // Kills `side`'s daemon with SIGKILL and starts it again on the same files, waiting for its
    // set-up only (the other need not be reachable): empty, or what failed.
    std::string relaunch(Side side);
    // From the next start on, each side's daemon runs in the network namespace at its path (e.g.
    // /run/netns/NAME, made and kept by the caller) instead of a new one of its own, so that a
    // restarted daemon comes back to the same network.
    void enterNamespaces(const std::array<std::string, 2>& paths) { m_namespaces = paths; }
    // Waits until `side`'s output holds `text` `count` times, reading the other daemon's output
    // meanwhile; false after `seconds`.
    bool waitForOutput(Side side, const std::string& text, double seconds = kTimeout, std::size_t count = 1);
    // Hands each daemon the other's local device info (keys included) through the client
    // requests, as pairing does: empty, or what failed.
    std::string pair();
    // Brings the local link up as its clients would and pairs it: a client of each daemon asks
    // for a socket ("link-up", kept until the end), which makes each daemon's record of the other
    // with its interface and control channel; once the Hellos crossed, pair(); then waits until
    // the channel has started over protected (a second Hello each way). Empty, or what failed.
    std::string bringUpPairedLink();
    // Ends the clients of bringUpPairedLink and closes their sockets (a socket a daemon made keeps
    // that daemon's namespace alive after it died).
    void endLinkClients() { m_linkClients.clear(); }
    // Starts a client process of `side` that asks for a socket to the paired device. Both ends
    // have to ask before either is answered: start both, then wait for each.
    std::unique_ptr<NamespacedSocketClient> startClient(Side side, const std::string& service,
                                                        const std::string& account, const std::string& name,
                                                        const std::string& protocol);
    // Waits until the daemon answered `client`'s open (its socket() is -1 when it refused): empty,
    // or what failed.
    std::string waitForSocket(NamespacedSocketClient& client);
    // Stops both daemons with SIGTERM: empty, or what failed (a status other than 0).
    std::string stop();

    ProcessRunner& daemon(Side side) { return *m_devices[side].daemon; }
    bool hasDaemon(Side side) const { return m_devices[side].daemon != nullptr; }
    const std::filesystem::path& root(Side side) const { return m_devices[side].root; }
    PipeRelay& relay() { return *m_relay; }
    // Both daemons' output, for a failure message.
    std::string output();

  private:
    struct Device {
        std::filesystem::path root;
        std::unique_ptr<ProcessRunner> daemon;
        std::string earlierOutput;  // of the runs before a restart
        std::vector<std::string> environment() const;
    };
    // Starts `side`'s daemon and waits until its set-up is complete.
    std::string launch(Side side);
    std::optional<platform::Value::Dict> localDeviceInfo(Side side, std::string& failure);
    std::string setPairedDeviceInfo(Side side, const platform::Value::Dict& info);

    platform::ScopedTestRoot m_root;
    Device m_devices[2];
    std::unique_ptr<PipeRelay> m_relay;
    std::vector<std::unique_ptr<NamespacedSocketClient>> m_linkClients;
    int m_clients = 0;
    std::array<std::string, 2> m_namespaces;  // empty: a namespace of its own
};

}  // namespace svx::testing
