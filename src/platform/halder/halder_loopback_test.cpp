#include "platform/halder_loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/halder.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

extern char** environ;

namespace svx::platform {
namespace {

constexpr int kWaitMs = 5000;

int listenAt(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// The next connection to `listening`, waited for a bounded time; -1 when none came.
int acceptWithin(int listening, int milliseconds) {
    pollfd entry{listening, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) != 1)
        return -1;
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}

// The identifier line the connecting side sends first.
std::string readLine(int fd) {
    std::string line;
    for (char c = 0; line.size() < 128;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kWaitMs) != 1 || ::read(fd, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

// Connects to `path` as this process; -1 when it cannot.
int connectTo(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool hungUp(int fd, int milliseconds) {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, milliseconds) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Whether every directory down to `dir` lets other users through.
bool passableByOthers(const std::filesystem::path& dir) {
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (p == p.root_path())
            break;
    }
    return true;
}

// The identifiers of the pipes a manager was handed, as its delegate hears of them.
class PipeRecorder : public HzqScalablePipeManagerDelegate {
  public:
    void scalablePipeManagerDidUpdateState(HzqScalablePipeManager&) override {}
    void scalablePipeManagerDidRegisterEndpoint(HzqScalablePipeManager&, const std::string&,
                                                const std::optional<Error>&) override {}
    void scalablePipeManagerDidUnregisterEndpoint(HzqScalablePipeManager&, const std::string&) override {}
    void scalablePipeManagerPipeDidConnect(HzqScalablePipeManager&, const HzqScalablePipePtr& pipe) override {
        {
            std::lock_guard lock(m_mutex);
            m_connected.push_back(pipe->peer()->identifier().value_or(""));
        }
        m_changed.notify_all();
    }
    void scalablePipeManagerPipeDidDisconnect(HzqScalablePipeManager&, const HzqScalablePipePtr&,
                                              const std::optional<Error>&) override {}

    // Waits, bounded, until a pipe of `identifier` was handed over.
    bool waitForPipe(const std::string& identifier) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            return std::find(m_connected.begin(), m_connected.end(), identifier) != m_connected.end();
        });
    }
    std::vector<std::string> connected() const {
        std::lock_guard lock(m_mutex);
        return m_connected;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_connected;
};

// A listening stand-in whose pipes go to a recorder.
struct ListeningSide {
    explicit ListeningSide(const std::filesystem::path& path)
        : queue(Queue::createSerial("test.halder-loopback")),
          recorder(std::make_shared<PipeRecorder>()),
          manager(std::make_shared<HzqScalablePipeManager>(recorder, queue)),
          loopback(HalderLoopback::Settings{path, std::nullopt, "LISTENING-SIDE"}) {
        loopback.attach(manager);
    }
    ~ListeningSide() {
        queue->sync([] {});
    }
    std::shared_ptr<Queue> queue;
    std::shared_ptr<PipeRecorder> recorder;
    std::shared_ptr<HzqScalablePipeManager> manager;
    HalderLoopback loopback;
};

// Runs a connection to `socketPath` as user 65534 in a process of its own, started without fork()
// (this test has threads), and returns what it printed: "denied" when the file system kept it from
// connecting, "closed" when the other side hung up without a word, "answered <line>" otherwise.
std::string connectAsAnotherUser(const std::filesystem::path& socketPath) {
    static const char* kScript =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.settimeout(10)\n"
        "try:\n"
        "    s.connect(sys.argv[1])\n"
        "except PermissionError:\n"
        "    print('denied'); sys.exit(0)\n"
        // Refused at once, the connection may be gone before the write.
        "try:\n"
        "    s.sendall(b'STRANGER\\n')\n"
        "except (BrokenPipeError, ConnectionResetError):\n"
        "    print('closed'); sys.exit(0)\n"
        "got = b''\n"
        "try:\n"
        "    while not got.endswith(b'\\n'):\n"
        "        chunk = s.recv(256)\n"
        "        if not chunk: break\n"
        "        got += chunk\n"
        "except ConnectionResetError:\n"
        "    pass\n"
        "except socket.timeout:\n"
        "    pass\n"
        "print('answered ' + got.decode().strip() if got else 'closed')\n";
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<std::string> arguments = {"/usr/bin/setpriv",
                                          "--reuid=65534",
                                          "--regid=65534",
                                          "--clear-groups",
                                          "/usr/bin/python3",
                                          "-I",
                                          "-c",
                                          kScript,
                                          socketPath.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string printed;
    if (spawned == 0) {
        char buffer[256];
        for (pollfd entry{output[0], POLLIN, 0}; ::poll(&entry, 1, 20000) == 1;) {
            const ssize_t count = ::read(output[0], buffer, sizeof buffer);
            if (count <= 0)
                break;
            printed.append(buffer, static_cast<std::size_t>(count));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(output[0]);
    while (!printed.empty() && printed.back() == '\n')
        printed.pop_back();
    return printed;
}

// Whatever the umask, another user can't become the other side: the file system keeps them from
// the socket, and should its directory and the socket be opened up, the kernel's word on who
// connected does. Nothing of theirs becomes a pipe, and the daemon's own user still gets through.
TEST(HalderLoopbackTest, AnotherUsersConnectionIsRefusedUnderAnOpenUmask) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/setpriv and /usr/bin/python3";
    struct Case {
        const char* what;
        bool openedUp;
        const char* strangerSees;
    };
    for (const Case c : {Case{"the directory as the stand-in made it", false, "denied"},
                         Case{"the directory and the socket opened up afterwards", true, "closed"}}) {
        SCOPED_TRACE(c.what);
        ScopedTestRoot root;
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        if (!passableByOthers(root.path()))
            GTEST_SKIP() << "a directory above " << root.path() << " is closed to other users";
        const std::filesystem::path path = Roots::runtimeDir() / "pipe" / "svx-pipe.sock";
        const mode_t previousUmask = ::umask(0);
        CapturedLog log;
        {
            ListeningSide side(path);
            ::umask(previousUmask);
            if (c.openedUp) {
                ASSERT_EQ(::chmod(path.parent_path().c_str(), 0777), 0);
                ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
            }
            EXPECT_EQ(connectAsAnotherUser(path), c.strangerSees);

            const int own = connectTo(path);
            ASSERT_GE(own, 0);
            ASSERT_EQ(::write(own, "OWN-USER\n", 9), 9);
            EXPECT_TRUE(side.recorder->waitForPipe("OWN-USER"));
            EXPECT_EQ(side.recorder->connected(), std::vector<std::string>{"OWN-USER"});
            ::close(own);
        }
        ::umask(previousUmask);
        EXPECT_EQ(log.contains("pipe loopback refuses a connection of user 65534"), c.openedUp);
    }
}

// A client that connects and then says nothing, or only part of its identifier, holds up no one:
// the next connection's exchange completes while the slow one still waits for its line, which
// is dropped, without a pipe, once its few seconds are over.
TEST(HalderLoopbackTest, ASlowClientDoesNotDelayTheNextConnection) {
    struct Case {
        const char* what;
        const char* sent;
    };
    for (const Case c : {Case{"sends nothing", ""}, Case{"sends part of its identifier", "SLO"}}) {
        SCOPED_TRACE(c.what);
        ScopedTestRoot root;
        const std::filesystem::path path = Roots::runtimeDir() / "pipe" / "svx-pipe.sock";
        ListeningSide side(path);

        const int slow = connectTo(path);
        ASSERT_GE(slow, 0);
        const auto length = static_cast<ssize_t>(std::strlen(c.sent));
        ASSERT_EQ(::write(slow, c.sent, static_cast<std::size_t>(length)), length);
        EXPECT_EQ(readLine(slow), "LISTENING-SIDE");

        const int prompt = connectTo(path);
        ASSERT_GE(prompt, 0);
        ASSERT_EQ(::write(prompt, "PROMPT\n", 7), 7);
        EXPECT_EQ(readLine(prompt), "LISTENING-SIDE");
        EXPECT_TRUE(side.recorder->waitForPipe("PROMPT"));
        EXPECT_FALSE(hungUp(slow, 0)) << "the slow client's exchange was over before the next one's";

        const auto bound =
            std::chrono::duration_cast<std::chrono::milliseconds>(HalderLoopback::kHandshakeTimeout);
        EXPECT_TRUE(hungUp(slow, static_cast<int>(bound.count()) + kWaitMs));
        EXPECT_EQ(side.recorder->connected(), std::vector<std::string>{"PROMPT"});
        ::close(slow);
        ::close(prompt);
    }
}

// The connecting side tries again whenever its connection goes, also when the other side closed
// it before answering with its identifier.
TEST(HalderLoopbackTest, TheConnectingSideTriesAgainAfterAConnectionThatClosed) {
    struct Case {
        const char* what;
        bool answerFirst;
    };
    for (const Case c : {Case{"closed before the identifiers were exchanged", false},
                         Case{"closed after the identifiers were exchanged", true}}) {
        ScopedTestRoot root;
        const std::filesystem::path path = root.path() / "pipe.sock";
        const int listening = listenAt(path);
        ASSERT_GE(listening, 0) << c.what;
        HalderLoopback loopback(HalderLoopback::Settings{std::nullopt, path, "CONNECTING-SIDE"});

        const int first = acceptWithin(listening, kWaitMs);
        ASSERT_GE(first, 0) << c.what;
        EXPECT_EQ(readLine(first), "CONNECTING-SIDE") << c.what;
        if (c.answerFirst) {
            ASSERT_EQ(::write(first, "LISTENING-SIDE\n", 15), 15);
        }
        ::close(first);

        const int second = acceptWithin(listening, kWaitMs);
        EXPECT_GE(second, 0) << c.what;
        if (second >= 0) {
            EXPECT_EQ(readLine(second), "CONNECTING-SIDE") << c.what;
            ::close(second);
        }
        ::close(listening);
    }
}

}  // namespace
}  // namespace svx::platform
