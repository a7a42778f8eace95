/*
 * Runs two daemons, a watch and a phone, each on its own root directory, and joins them through a
 * relay on Unix sockets that a test can cut and restore. The constructor writes both roots and
 * starts the relay; start() then launches the daemons, and pairing and link set-up build on that.
 * Progress is read from the daemons' log output, so the waits depend on exact log texts and on how
 * often they occurred. Socket clients are separate processes that pass a descriptor back over a
 * Unix socket. Steps that return a string give an empty one for success and otherwise say what
 * failed.
 */
#include "namespaced_daemons.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "platform/device_properties.h"
#include "platform/network_namespace_child.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/velkor.h"
#include "python_tool.h"

namespace svx::testing {

namespace fs = std::filesystem;
using platform::Value;

namespace {

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
// Both daemons print this same text, because it names the default paired device and not a side. It
// therefore has to be looked for in one daemon's output at a time.
const std::string kConnected = std::string("Received connected change to YES for device with uniqueID ") +
                               platform::kSVXDefaultPairedDeviceID;
// This and the next two arrays are indexed by side, which relies on the two sides being 0 and 1,
// as does every "1 - side" below.
constexpr const char* kIdentifiers[2] = {"AAAAAAAA-1111-2222-3333-444444444444",
                                         "BBBBBBBB-5555-6666-7777-888888888888"};
constexpr const char* kUniqueIDs[2] = {"WATCH-ID", "PHONE-ID"};
constexpr const char* kNames[2] = {"watch", "phone"};

using Clock = std::chrono::steady_clock;

// The cast is needed because a duration in fractional seconds does not convert implicitly to the
// clock's integer ticks.
Clock::time_point deadlineIn(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Negative once the deadline has passed. Callers must check for that before polling, since poll()
// takes a negative timeout as "wait forever".
double secondsLeft(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Gives a listening or a connected stream socket that the caller owns, or -1. Binding fails when
// the path already exists, so a listening path can be used only once.
int unixSocket(const fs::path& path, bool listen) {
    const std::string text = path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL has to fit too: where sun_path has 108 bytes, as on Linux, a path of 107
    // characters is accepted and one of 108 is refused.
    if (text.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    // With the backlog, a peer can connect before anyone calls accept; both the relay and the
    // clients' hand-off sockets rely on that.
    const bool ok = listen ? ::bind(fd, raw, sizeof address) == 0 && ::listen(fd, 4) == 0
                           : ::connect(fd, raw, sizeof address) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for `fd` to be readable; false after `seconds`.
bool readable(int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    // A closed peer counts as readable too, so it is the read that follows which tells data from
    // the end. The product is cut to whole milliseconds: 0.1 becomes 100.
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1;
}

// Reads one byte and the descriptor that came with it (-1 when none).
bool receiveByte(int from, char& byte, int& descriptor) {
    descriptor = -1;
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // The buffer is read through cmsghdr pointers and so needs their alignment. It has room for
    // exactly one descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptor arrives, so a process started at that moment by
    // another thread cannot inherit it. A result of 0 means the peer closed.
    if (::recvmsg(from, &message, MSG_CMSG_CLOEXEC) != 1)
        return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    return true;
}

// Makes `root` a device: settings naming the other side of the pipe and a paired-device list,
// written by python3's plistlib, with the other device as the active paired one.
void writeDeviceRoot(const fs::path& root, int side, const Value::Dict& loopback,
                     const NamespacedDaemons::DeviceSetup& setup) {
    const int other = 1 - side;
    platform::FilePreferences preferences(root / "var/mobile/Library/Preferences");
    Value::Dict settings = setup.settings;
    // The pipe's settings go in after the test's own, so they win when both name the same key.
    for (const auto& [key, value] : loopback)
        settings[key] = value;
    // Each side names the other as its peer and itself as the loopback end: the watch gets the
    // phone's identifier here and its own on the next line.
    settings["PipePeripheralUUID"] = Value(kIdentifiers[other]);
    settings["PipeLoopbackIdentifier"] = Value(kIdentifiers[side]);
    (void)preferences.setMultiple(settings, {}, "com.orvale.svx");

    const fs::path written = root / "paired.plist";
    (void)std::system(("python3 " + std::string(TESTDATA_DIR) + "/write_paired_devices.py '" +
                       written.string() + "' " + kIdentifiers[other] + " " + kUniqueIDs[other])
                          .c_str());
    std::ifstream in(written, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Value::Data list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::SQLiteCredentialStore store(root / "var/mobile/Library/Sorvex/CredentialStore");
    (void)store.setItem("com.orvale.svx", "PairedDevice", list);
    if (setup.internalInstall)
        (void)std::system(
            ("python3 -c 'import os, plistlib, sys; os.makedirs(sys.argv[1], exist_ok=True); "
             "plistlib.dump({\"InternalInstall\": True}, open(sys.argv[1] + \"/install.plist\", "
             "\"wb\"))' '" +
             (root / "etc/sorvex").string() + "'")
                .c_str());
}

// Runs `body` with the process's roots pointing at `root` (to reach that daemon's services and
// write its files).
template <typename Body>
auto withRoot(const fs::path& root, Body&& body) {
    // The destructor of the local struct puts the previous roots back, also when the body throws.
    // The body's result is computed before that happens, so whatever depends on the roots must be
    // done inside the body and not with what it returns.
    const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
    struct Restore {
        platform::Roots::Override previous;
        ~Restore() { platform::Roots::exchangeOverrideForTesting(previous); }
    } restore{previous};
    return body();
}

// A client of one daemon in the test process, waiting on its callbacks.
struct RequestClient {
    bool connect(const fs::path& root) {
        client = withRoot(root, [&] {
            // The callback keeps a pointer to this object, which must therefore stay where it is
            // while the client exists.
            return daemontest::TestClient::connect(*queue, kSVXDaemonAuthGrantPortName, [this] {
                std::lock_guard lock(mutex);
                ++events;
                changed.notify_all();
            });
        });
        if (!client)
            return false;
        queue->sync([&] {
            client->requestGrant("namespaced-test", {{"processName", Value("namespaced_test")}});
        });
        // The count is a total since the connection was made, so callbacks that came before this
        // wait are included.
        return waitForEvents(2);
    }
    ~RequestClient() {
        // The client has to go before the mutex, the condition variable and the counter that its
        // callback uses. Members are destroyed in reverse order of declaration, which would take
        // those three first.
        queue->sync([&] { client.reset(); });
    }
    bool waitForEvents(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(NamespacedDaemons::kTimeout),
                                [&] { return events >= count; });
    }
    void call(const char* selector, std::vector<Value> arguments) {
        queue->sync([&] { (void)client->call(selector, std::move(arguments)); });
    }
    // The first argument of the first callback `selector`, waiting for it.
    std::optional<Value> firstArgumentOf(const std::string& selector) {
        for (;;) {
            std::size_t seen = 0;
            std::optional<Value> found;
            queue->sync([&] {
                // The count is taken before the callbacks are searched. If it was 3 and nothing
                // matched, the wait is for a fourth event; one that arrives during or after the
                // search satisfies it at once and is not missed. Each new event starts the timeout
                // afresh.
                seen = events;
                for (const auto& callback : client->callbacks())
                    if (!found && callback.selector == selector && !callback.arguments.empty())
                        found = callback.arguments[0];
            });
            if (found || !waitForEvents(seen + 1))
                return found;
        }
    }

    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("namespaced-test-client");
    std::unique_ptr<daemontest::TestClient> client;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t events = 0;
};

}  // namespace

// Finds out by trying: a child with nothing to do is run in a new namespace and its reason is
// passed on. Python is checked first because the device roots are written with it.
std::string namespacedDaemonsSkipReason() {
    if (!hasPython())
        return "python3 is not installed";
    // Root, a new network namespace and /dev/net/tun, as the daemons will need them.
    return platform::NetworkNamespaceChild::run([] { return std::string(); }).skipReason;
}

// May return fewer bytes than asked for, when the time runs out, the peer closes or a call fails;
// the caller has to compare the size.
std::string receive(int fd, std::size_t size, double seconds) {
    std::string received;
    const auto deadline = deadlineIn(seconds);
    while (received.size() < size) {
        const double left = secondsLeft(deadline);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000)) != 1)
            break;
        char buffer[2048];
        // Never takes more than is missing, so later bytes stay in the socket for the next call.
        // For a size of 3000, the first read takes at most 2048 bytes, and after a full one the
        // next takes at most 952.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - received.size()), 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// ----- PipeRelay -------------------------------------------------------------------------------------

PipeRelay::PipeRelay(fs::path listenPath, fs::path targetPath) : m_targetPath(std::move(targetPath)) {
    // The wake pipe must exist before the thread starts, because run() polls its read end from the
    // first round on.
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    m_listenFd = unixSocket(listenPath, true);
    if (m_listenFd >= 0)
        m_thread = std::thread([this] { run(); });
}

PipeRelay::~PipeRelay() {
    // Any byte but 'c' makes run() return. The descriptors are closed only after the join, as the
    // thread polls them until then.
    if (m_wake[1] >= 0) [[maybe_unused]]
        const ssize_t written = ::write(m_wake[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_listenFd, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

// Asks the relay thread to cut and waits until it has set the flag; the thread closes an open
// connection just after that.
bool PipeRelay::cut(double seconds) {
    if (m_wake[1] < 0 || ::write(m_wake[1], "c", 1) != 1)
        return false;
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_cut; });
}

// Only lets new connections through again. The one that was cut does not come back: the connecting
// side has to connect anew.
void PipeRelay::restore() {
    std::lock_guard lock(m_mutex);
    m_cut = false;
}

// Holds the bytes of both directions in one string, in the order the relay read them.
std::string PipeRelay::relayed() const {
    std::lock_guard lock(m_mutex);
    return m_relayed;
}

std::size_t PipeRelay::size() const {
    std::lock_guard lock(m_mutex);
    return m_relayed.size();
}

bool PipeRelay::pass(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    {
        // Recorded before it is sent on, so once a receiver reacts to some bytes they are already
        // in the record.
        std::lock_guard lock(m_mutex);
        m_relayed.append(buffer, static_cast<std::size_t>(n));
    }
    for (ssize_t sent = 0; sent < n;) {
        // send() may take only a part: of 65536 bytes it may accept 40000, and the loop then
        // offers the other 25536. Without MSG_NOSIGNAL, a peer that has closed would end the whole
        // test process with SIGPIPE.
        const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        sent += w;
    }
    return true;
}

// True for a cut, false when the relay is to stop or the pipe cannot be read.
bool PipeRelay::takeWake() {
    char reason = 'x';
    if (::read(m_wake[0], &reason, 1) != 1 || reason != 'c')
        return false;
    std::lock_guard lock(m_mutex);
    m_cut = true;
    m_changed.notify_all();
    return true;
}

// Serves one connection at a time; others wait in the backlog until it ends. An interrupted poll
// leaves no events set and simply leads to another round.
void PipeRelay::run() {
    for (;;) {
        pollfd waiting[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0 && errno != EINTR)
            return;
        // The wake pipe is looked at first, so a cut or a stop takes effect before a connection
        // that became ready at the same time.
        if (waiting[1].revents) {
            if (!takeWake())
                return;
            continue;
        }
        if (!(waiting[0].revents & POLLIN))
            continue;
        const int accepted = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            continue;
        bool isCut = false;
        {
            std::lock_guard lock(m_mutex);
            isCut = m_cut;
        }
        // While cut, connections are accepted and closed at once. Left in the backlog, they would
        // look connected to the peer and be served after restore().
        if (isCut) {
            ::close(accepted);
            continue;
        }
        // The target is connected to only now, so it need not exist when the relay is created. If
        // it cannot be reached, the loop is skipped and the accepted end is closed.
        const int target = unixSocket(m_targetPath, false);
        for (bool open = target >= 0; open;) {
            pollfd ends[3] = {{accepted, POLLIN, 0}, {target, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(ends, 3, -1) < 0 && errno != EINTR)
                break;
            if (ends[2].revents) {
                if (takeWake())
                    break;  // both ends are closed below
                ::close(accepted);
                ::close(target);
                return;
            }
            // Tests for any event, not just data: after a hang-up the read returns 0 or fails,
            // which ends the connection.
            if (ends[0].revents)
                open = pass(accepted, target);
            if (open && ends[1].revents)
                open = pass(target, accepted);
        }
        ::close(accepted);
        if (target >= 0)
            ::close(target);
    }
}

// ----- NamespacedSocketClient -------------------------------------------------------------------------

NamespacedSocketClient::NamespacedSocketClient(std::unique_ptr<ProcessRunner> process, int handOff)
    : m_process(std::move(process)), m_handOff(handOff) {}

NamespacedSocketClient::~NamespacedSocketClient() {
    for (int fd : {m_handOff, m_control, m_socket})
        if (fd >= 0)
            ::close(fd);
    // Its hand-off socket closed, the client ends by itself; the runner kills it otherwise.
    m_process->waitForExit(NamespacedDaemons::kTimeout);
}

// True means that the client answered, not that it got a socket: with any status but 'S', no
// socket is kept. Later calls return true at once.
bool NamespacedSocketClient::takeAnswer(double seconds) {
    if (m_control >= 0)
        return true;
    if (m_handOff < 0 || !readable(m_handOff, seconds))
        return false;
    const int control = ::accept4(m_handOff, nullptr, nullptr, SOCK_CLOEXEC);
    char status = 0;
    int socket = -1;
    // The caller's time limits only the wait for the connection; once that is there, the answer
    // has the full timeout.
    if (control < 0 || !readable(control, NamespacedDaemons::kTimeout) ||
        !receiveByte(control, status, socket)) {
        if (control >= 0)
            ::close(control);
        return false;
    }
    m_control = control;
    if (status == 'S')
        m_socket = socket;
    else if (socket >= 0)
        ::close(socket);
    ::close(m_handOff);
    // A client answers once, so the listening socket is no longer needed; -1 keeps the destructor
    // from closing the number again.
    m_handOff = -1;
    return true;
}

// Needs the control connection from takeAnswer(); without it the send fails and the result is
// false. The client must confirm with 'C' in time.
bool NamespacedSocketClient::close(double seconds) {
    char answer = 0;
    int none = -1;
    return ::send(m_control, "c", 1, MSG_NOSIGNAL) == 1 && readable(m_control, seconds) &&
           receiveByte(m_control, answer, none) && answer == 'C';
}

// The client gets no chance to close anything itself. The descriptors held here stay open until
// the destructor.
void NamespacedSocketClient::kill(double seconds) {
    m_process->signal(SIGKILL);
    m_process->waitForExit(seconds);
}

// ----- NamespacedDaemons ------------------------------------------------------------------------------

std::vector<std::string> NamespacedDaemons::Device::environment() const {
    // The same two paths that withRoot() sets for this process, so both sides find the same files
    // and sockets.
    return {"SORVEX_ROOT=" + root.string(), "SORVEX_RUNTIME_DIR=" + (root / "run").string()};
}

NamespacedDaemons::NamespacedDaemons(const std::array<DeviceSetup, 2>& setup) {
    for (int side : {kWatch, kPhone}) {
        Device& device = m_devices[side];
        device.root = m_root.path() / kNames[side];
        fs::create_directories(device.root / "run");
        // The watch listens for the pipe; the phone reaches it through the relay.
        writeDeviceRoot(device.root, side,
                        side == kWatch ? Value::Dict{{"PipeLoopbackSocket", Value("svx-pipe.sock")}}
                                       : Value::Dict{{"PipeLoopbackConnect",
                                                      Value((m_root.path() / "relay.sock").string())}},
                        setup[side]);
        // Run with the device's root in place, so the grants are written for that device's daemon
        // and not for the other's.
        withRoot(device.root, [] {
            daemontest::grantThisProgram({{kSVXLocalPairingAPIEntitlement, Value(true)},
                                          {kSVXEncryptionKeysEntitlement, Value(true)}});
            daemontest::grantProgram(NAMESPACED_SOCKET_CLIENT_PATH, "namespaced-socket-client",
                                     {{kSVXSelfSessionEntitlement, Value(true)}});
            return 0;
        });
    }
    m_relay = std::make_unique<PipeRelay>(m_root.path() / "relay.sock",
                                          m_devices[kWatch].root / "run/pipe/svx-pipe.sock");
}

NamespacedDaemons::~NamespacedDaemons() {
    m_linkClients.clear();
    // The daemons go first (their runners kill what still runs), then the relay; the root goes last.
    for (Device& device : m_devices)
        device.daemon.reset();
    m_relay.reset();
}

// The count covers the output of the current process only; after a relaunch it starts again from
// nothing.
bool NamespacedDaemons::waitForOutput(Side side, const std::string& text, double seconds, std::size_t count) {
    ProcessRunner* waited = m_devices[side].daemon.get();
    ProcessRunner* other = m_devices[1 - side].daemon.get();
    if (!waited)
        return false;
    const auto deadline = deadlineIn(seconds);
    for (;;) {
        // Taken before the wait, so when the time has run out the output is still checked once
        // more, without waiting, before giving up.
        const double left = secondsLeft(deadline);
        // Short slices, so that the other daemon's output is read too and its pipe never fills.
        if (waited->waitForOutput(text, left > 0.1 ? 0.1 : (left > 0 ? left : 0), count))
            return true;
        if (other)
            other->drain();
        if (left <= 0)
            return false;
    }
}

std::string NamespacedDaemons::launch(Side side) {
    const std::string& given = m_namespaces[side];
    // Replaces the previous runner and its output, which relaunch() saves beforehand. Without a
    // given namespace, the daemon gets one of its own.
    m_devices[side].daemon = std::make_unique<ProcessRunner>(
        SORVEXD_PATH, std::vector<std::string>{}, m_devices[side].environment(),
        given.empty() ? ProcessRunner::Network::OwnNamespace : ProcessRunner::Network::Given, given);
    if (!waitForOutput(side, kSetupComplete))
        return std::string(kNames[side]) + " did not start";
    return {};
}

std::string NamespacedDaemons::start() {
    if (!m_relay->listening())
        return "the relay cannot listen";
    for (int side : {kWatch, kPhone})
        if (std::string failed = launch(static_cast<Side>(side)); !failed.empty())
            return failed;
    // Waited for only when both daemons are up, since neither can see the other before that.
    for (int side : {kWatch, kPhone})
        if (!waitForOutput(static_cast<Side>(side), kConnected))
            return std::string(kNames[side]) + " did not see the other connected";
    return {};
}

std::string NamespacedDaemons::restart(Side side) {
    const Side other = side == kWatch ? kPhone : kWatch;
    // Counted before the kill, so that a quick reconnection is not taken for an old one. The
    // daemon that keeps running may already show one connection and then needs a second; the
    // relaunched one starts with empty output and needs just one.
    const std::size_t connections = occurrences(m_devices[other].daemon->output(), kConnected);
    if (std::string failed = relaunch(side); !failed.empty())
        return failed;
    if (!waitForOutput(side, kConnected) || !waitForOutput(other, kConnected, kTimeout, connections + 1))
        return std::string("the ") + kNames[side] + " and the " + kNames[other] + " did not meet again";
    return {};
}

// Ends the daemon with SIGKILL, so it cannot shut down in order. Does not wait for the two to
// connect again, which restart() adds.
std::string NamespacedDaemons::relaunch(Side side) {
    Device& device = m_devices[side];
    device.daemon->signal(SIGKILL);
    device.daemon->waitForExit(kTimeout);
    device.earlierOutput += device.daemon->output();
    return launch(side);
}

std::optional<Value::Dict> NamespacedDaemons::localDeviceInfo(Side side, std::string& failure) {
    RequestClient client;
    if (!client.connect(m_devices[side].root)) {
        failure = std::string("no grant from the ") + kNames[side];
        return std::nullopt;
    }
    client.call("getLocalDeviceInfo", {});
    const std::optional<Value> info = client.firstArgumentOf("localDeviceInfo:");
    if (!info || !info->asDict()) {
        failure = std::string("no local device info from the ") + kNames[side];
        return std::nullopt;
    }
    return *info->asDict();
}

std::string NamespacedDaemons::setPairedDeviceInfo(Side side, const Value::Dict& info) {
    RequestClient client;
    if (!client.connect(m_devices[side].root))
        return std::string("no grant from the ") + kNames[side];
    client.call("setPairedDeviceInfo:", {Value(info)});
    if (!waitForOutput(side, "Updating notify token state to: isPaired 1"))
        return std::string("the ") + kNames[side] + " did not become paired";
    return {};
}

// Reads both devices' information before setting either, then gives each side the other's. If the
// watch fails, the phone is not asked, and the watch's failure is the one returned.
std::string NamespacedDaemons::pair() {
    std::string failure;
    const auto watchInfo = localDeviceInfo(kWatch, failure);
    const auto phoneInfo = watchInfo ? localDeviceInfo(kPhone, failure) : std::nullopt;
    if (!phoneInfo)
        return failure;
    if (std::string failed = setPairedDeviceInfo(kWatch, *phoneInfo); !failed.empty())
        return failed;
    return setPairedDeviceInfo(kPhone, *watchInfo);
}

std::string NamespacedDaemons::bringUpPairedLink() {
    // Both clients are started before either is waited for. They are kept in a member so that they
    // live on after this call, until the destructor clears them.
    for (int side : {kWatch, kPhone})
        m_linkClients.push_back(
            startClient(static_cast<Side>(side), "com.orvale.private.xqc", "link", "link-up", "tcp"));
    for (auto& client : m_linkClients)
        if (std::string failed = waitForSocket(*client); !failed.empty())
            return failed;
    for (int side : {kWatch, kPhone})
        if (!waitForOutput(static_cast<Side>(side), kHelloReceived))
            return std::string("no Hello reached the ") + kNames[side];
    if (std::string failed = pair(); !failed.empty())
        return failed;
    // The Hello from before the pairing is still in the output, so it takes a second one to show
    // that another arrived.
    for (int side : {kWatch, kPhone})
        if (!waitForOutput(static_cast<Side>(side), kHelloReceived, kTimeout, 2))
            return std::string("no protected Hello reached the ") + kNames[side];
    return {};
}

std::unique_ptr<NamespacedSocketClient> NamespacedDaemons::startClient(Side side, const std::string& service,
                                                                       const std::string& account,
                                                                       const std::string& name,
                                                                       const std::string& protocol) {
    // The counter gives every client its own path, client-1.sock and then client-2.sock, since a
    // used one cannot be bound again.
    const fs::path handOff = m_root.path() / ("client-" + std::to_string(++m_clients) + ".sock");
    // Listens before the client is started, so the client finds the socket whenever it connects. A
    // failure here is reported by waitForSocket().
    const int listening = unixSocket(handOff, true);
    auto process = std::make_unique<ProcessRunner>(
        NAMESPACED_SOCKET_CLIENT_PATH,
        std::vector<std::string>{handOff.string(), service, account, name, protocol},
        m_devices[side].environment());
    return std::make_unique<NamespacedSocketClient>(std::move(process), listening);
}

std::string NamespacedDaemons::waitForSocket(NamespacedSocketClient& client) {
    if (client.m_handOff < 0 && !client.answered())
        return "cannot listen for the client's answer";
    const auto deadline = deadlineIn(kTimeout);
    // Short slices, so that both daemons' output is read meanwhile.
    while (!client.takeAnswer(0.1) && secondsLeft(deadline) > 0)
        for (Device& device : m_devices)
            if (device.daemon)
                device.daemon->drain();
    // Picks up what the client has printed, so the failure message can include it.
    client.process().drain();
    if (!client.answered())
        return "the client did not hand a socket over: " + client.process().output();
    return {};
}

// Signals both daemons before waiting for either, so they shut down at the same time. Every
// non-zero status is collected, and the runners are kept so that output() still works afterwards.
std::string NamespacedDaemons::stop() {
    std::string failure;
    for (int side : {kWatch, kPhone})
        if (m_devices[side].daemon)
            m_devices[side].daemon->signal(SIGTERM);
    for (int side : {kWatch, kPhone}) {
        if (!m_devices[side].daemon)
            continue;
        if (const int status = m_devices[side].daemon->waitForExit(kTimeout); status != 0)
            failure += std::string(kNames[side]) + " ended with " + std::to_string(status) + "; ";
    }
    return failure;
}

std::string NamespacedDaemons::output() {
    std::string text;
    for (int side : {kWatch, kPhone}) {
        if (!m_devices[side].daemon)
            continue;
        m_devices[side].daemon->drain();
        // Output saved from relaunched processes comes before that of the current one, which keeps
        // each side's log in order of time.
        text += std::string("----- ") + kNames[side] + " -----\n" + m_devices[side].earlierOutput +
                m_devices[side].daemon->output();
    }
    return text;
}

}  // namespace svx::testing
