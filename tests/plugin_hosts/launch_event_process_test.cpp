// yestreld.events in the launch service's process and the location daemon in another, as on the
// device: registration on connect, wakes, a daemon of another user, a killed and restarted daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/scoped_test_root.h"
#include "plugins/events/yestreld_events.h"

namespace svx::testing {
namespace {

// A child with its stdin, stdout and stderr on pipes; killed when dropped.
class Child {
  public:
    // If a pipe cannot be made, the pid and descriptors stay at -1: kill() then does nothing, and
    // a wait runs to its time limit and returns false, because poll ignores a negative descriptor.
    explicit Child(std::vector<std::string> arguments) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these pipe ends out of other children started later; a copy held
        // there would hide the end of file when this child dies. The dup2 copies below do not
        // carry the flag, so the child keeps its three standard streams.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // The pointers refer to the strings in `arguments`, which stay alive until exec
            // replaces the process. If exec fails, _exit ends the child with 127 without running
            // the exit handlers inherited from the test program.
            std::vector<char*> argv;
            for (auto& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~Child() {
        kill();
        for (int fd : {m_in, m_out, m_err})
            if (fd >= 0)
                ::close(fd);
    }

    void kill() {
        // A failed fork leaves -1 here, and kill(-1) would signal every process the user may
        // signal, so the test for a positive pid matters.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // The pid may be reused once it has been waited for. Clearing it lets the destructor
            // run after an explicit kill() without signalling another process.
            m_pid = -1;
        }
    }
    void write(const std::string& line) { (void)!::write(m_in, (line + "\n").data(), line.size() + 1); }

    // Waits (for at most 20 s of the child's work) until stdout, or stderr, has shown `text`.
    bool waitForOutput(const std::string& text) { return waitFor(m_out, m_outText, text); }
    bool waitForLog(const std::string& text) { return waitFor(m_err, m_errText, text); }
    const std::string& output() const { return m_outText; }

  private:
    // Output is gathered in `seen` and never trimmed, so text that has already been read matches
    // at once. To wait for a new occurrence, a test needs a line that has not appeared before or a
    // new Child.
    static bool waitFor(int fd, std::string& seen, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find(text) == std::string::npos) {
            // Polling for what is left of one fixed deadline keeps a child that prints steadily
            // from extending the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[4096];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // Zero means that the child's end is closed, usually because it exited, so the wait
            // fails at once instead of using up its time.
            if (got <= 0)
                return false;
            // Searching the whole gathered text finds a match even when it was split between two
            // reads.
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_outText, m_errText;
};

const std::string kRegistered =
    std::string("received ") + events::kYqlConnectionMessageRegisterRaskendManagedClients;

class LaunchEventProcessTest : public ::testing::Test {
  protected:
    Child daemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{FAKE_LOCATION_DAEMON};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The returned temporary is built directly in the caller's variable. A real copy would
        // share the pid and descriptors, and its destructor would kill the running child.
        return Child(std::move(arguments));
    }
    Child host() {
        return Child({LAUNCH_EVENT_HOST, YESTRELD_EVENTS_MODULE, "init_yestreld_events",
                      events::kYestreldEventsProviderName, "alpha", "beta"});
    }

    // A fixture member outlives the variables of the test body, so the children are killed before
    // this root goes away.
    platform::ScopedTestRoot m_root;
};

// The host adds its clients in argument order, so alpha has token 1 and beta token 2, and the
// "fired" lines below are matched against these numbers.
TEST_F(LaunchEventProcessTest, WakesReachTheirClientsAcrossADaemonRestart) {
    auto first = daemon();
    ASSERT_TRUE(first.waitForOutput("ready\n"));
    auto provider = host();
    ASSERT_TRUE(provider.waitForOutput("added alpha 1\nadded beta 2\n"));
    // Waiting for the registration first means that the wake is sent to a daemon that already
    // knows the clients.
    ASSERT_TRUE(first.waitForOutput(kRegistered));

    first.write("wake beta");
    EXPECT_TRUE(provider.waitForOutput("fired 2\n"));
    // A malformed wake is expected to be logged and survived: the same provider process must still
    // reconnect and fire further down.
    first.write("wake-invalid");
    EXPECT_TRUE(provider.waitForLog("the received data object is invalid."));

    first.kill();
    EXPECT_TRUE(provider.waitForLog("event was QLM_ERROR_CONNECTION_INVALID"));
    auto second = daemon();
    ASSERT_TRUE(second.waitForOutput("ready\n"));
    EXPECT_TRUE(provider.waitForLog("yestreld started"));
    // The second daemon is a new Child with empty gathered output, so this match can only come
    // from a registration made after the restart.
    ASSERT_TRUE(second.waitForOutput(kRegistered));
    // Alpha has not fired yet, so "fired 1" must be a new line; "fired 2" would match the text
    // kept from the first wake.
    second.write("wake alpha");
    EXPECT_TRUE(provider.waitForOutput("fired 1\n"));
}

TEST_F(LaunchEventProcessTest, ADaemonOfAnotherUserIsRefused) {
    const passwd* nobody = ::getpwnam("nobody");
    // Handing a directory to another user and running the daemon as that user both take root, so
    // other runs skip the test.
    if (::geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root to run the daemon as another user";
    // The other user's daemon must reach the runtime directory and own the services' directory.
    const auto services = m_root.path() / "run/qlm";
    std::filesystem::create_directories(services);
    for (const auto& directory : {m_root.path(), m_root.path() / "run"})
        std::filesystem::permissions(
            directory, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                           std::filesystem::perms::others_exec);
    ASSERT_EQ(::chown(services.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto stranger = daemon({"--as-user", "nobody"});
    ASSERT_TRUE(stranger.waitForOutput("ready\n"));
    auto provider = host();
    // Beta is added last, so this line shows that both events were added even though the daemon is
    // refused.
    ASSERT_TRUE(provider.waitForOutput("added beta 2\n"));
    EXPECT_TRUE(provider.waitForLog("refusing com.orvale.yestreld.registration served by uid " +
                                    std::to_string(nobody->pw_uid)));
    EXPECT_TRUE(provider.waitForLog("failed to establish connection"));
    EXPECT_EQ(stranger.output().find(kRegistered), std::string::npos);
}

// The device-property provider as the launch service loads it: its entry makes its provider, which
// is told of the events processes declare.
TEST_F(LaunchEventProcessTest, TheDevicePropertyModuleServesItsProvider) {
    // No daemon is started here. The host's descriptors carry a client name but no queries, so the
    // complaint about missing queries shows that the added event reached this module's provider.
    Child provider({LAUNCH_EVENT_HOST, QUENDAL_EVENTS_MODULE, "init_quendor_plugin",
                    "com.orvale.Quendal.QuendalEvents", "client"});
    ASSERT_TRUE(provider.waitForOutput("added client 1\n"));
    EXPECT_TRUE(provider.waitForLog("no queries specified"));
}

}  // namespace
}  // namespace svx::testing
