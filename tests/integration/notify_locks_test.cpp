// Another user can read the notify files, and so lock them; the daemon must not wait for that.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_capabilities.h"
#include "platform/brimmond.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 20;
constexpr uid_t kOtherUser = 65534;

bool becomeOtherUser() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
           ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

bool reachableByOtherUser(const fs::path& directory) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0)
        ::_exit(becomeOtherUser() && ::access(directory.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens `name` in `directory` read-only, as any user who may read it can, and takes LOCK_EX on it.
// The descriptor stays open so that the lock is kept.
bool lockAt(int directory, const char* name) {
    const int fd = ::openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// A process of another user that holds LOCK_EX on each of `names` in `directory` it can open, and
// on every file created or renamed into the directory afterwards, until it is ended. The child only
// makes system calls, so it is safe to fork from a process with threads.
class ForeignLockHolder {
  public:
    struct Report {
        int locked = -1;   // of `names`
        int refused = -1;  // of `names`, could not be opened
    };

    ForeignLockHolder(const fs::path& directory, const std::vector<std::string>& names) {
        int ready[2];
        int stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            std::abort();
        m_pid = ::fork();
        if (m_pid < 0)
            std::abort();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            if (!becomeOtherUser())
                ::_exit(2);
            const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int events = ::inotify_init1(IN_CLOEXEC);
            if (dir < 0 || events < 0 ||
                ::inotify_add_watch(events, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
                ::_exit(3);
            Report report{0, 0};
            for (const std::string& name : names)
                ++(lockAt(dir, name.c_str()) ? report.locked : report.refused);
            if (::write(ready[1], &report, sizeof report) != sizeof report)
                ::_exit(4);
            alignas(inotify_event) char buffer[8192];
            for (;;) {
                pollfd fds[] = {{events, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                    ::_exit(5);
                if (fds[1].revents != 0)
                    ::_exit(0);
                const ssize_t n = ::read(events, buffer, sizeof buffer);
                for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                    inotify_event event;
                    std::memcpy(&event, buffer + at, sizeof event);
                    if (event.len > 0)
                        lockAt(dir, buffer + at + sizeof(inotify_event));
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                }
            }
        }
        ::close(ready[1]);
        ::close(stop[0]);
        m_stop = stop[1];
        ssize_t n;
        do {
            n = ::read(ready[0], &m_report, sizeof m_report);
        } while (n < 0 && errno == EINTR);
        ::close(ready[0]);
    }
    ~ForeignLockHolder() {
        ::close(m_stop);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

    const Report& report() const { return m_report; }

  private:
    pid_t m_pid = -1;
    int m_stop = -1;
    Report m_report;
};

TEST(DaemonNotifyLockTest, AnotherUsersLocksOnEveryNotifyFileStopNeitherStartNorPostsNorQuit) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hold the locks as another user";
    platform::ScopedTestRoot root;
    const fs::path notify = platform::Roots::runtimeDir() / "notify";
    // The other user must reach the notify files, as on the device.
    fs::create_directories(notify);
    for (fs::path p = notify; p.native().rfind(root.path().native(), 0) == 0; p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    if (!reachableByOtherUser(notify)) {
        GTEST_SKIP() << "user " << kOtherUser << " cannot reach " << root.path()
                     << " (a directory above it is closed to other users)";
    }

    // A first run makes the files the daemon uses; the carrier's is made by its poster.
    {
        platform::FileBrimmond carrier;
        ASSERT_TRUE(carrier.post(kSVXNewCarrierNotification).ok());
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
        ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    }
    std::vector<std::string> names;
    int records = 0;
    for (const auto& entry : fs::directory_iterator(notify)) {
        names.push_back(entry.path().filename());
        records += names.back().front() != '.';
    }
    ASSERT_GE(records, 3);

    ForeignLockHolder holder(notify, names);
    // Every record is locked; the writers' lock is the one file the other user cannot open.
    EXPECT_EQ(holder.report().locked, records);
    EXPECT_EQ(holder.report().refused, 1);
    EXPECT_EQ(static_cast<int>(names.size()), records + 1);

    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    // A carrier change makes the daemon read its notification and post its own again.
    std::mutex mutex;
    std::condition_variable changed;
    bool posted = false;
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("test.notify");
    platform::FileBrimmond brimmond;
    auto token = brimmond.registerDispatch(kQuilloAllowedNotifyRegister, *queue, [&](int) {
        std::lock_guard lock(mutex);
        posted = true;
        changed.notify_all();
    });
    ASSERT_TRUE(token.ok()) << token.error().description();
    ASSERT_TRUE(brimmond.post(kSVXNewCarrierNotification).ok());
    EXPECT_TRUE(daemon.waitForOutput("Carrier Changed", kTimeout)) << daemon.output();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(static_cast<int>(kTimeout)), [&] { return posted; }));
    }
    EXPECT_EQ(brimmond.getState(*token).valueOr(2), 1u);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    // No notify call failed: their errors name the file.
    EXPECT_EQ(daemon.output().find(notify.string()), std::string::npos) << daemon.output();
    EXPECT_TRUE(brimmond.cancel(*token).ok());
}

}  // namespace
}  // namespace svx
