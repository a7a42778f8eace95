#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/launch.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 20;

// Whether `expected` occur in `output` in this order.
bool containsInOrder(const std::string& output, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& line : expected) {
        at = output.find(line, at);
        if (at == std::string::npos) {
            return false;
        }
        at += line.size();
    }
    return true;
}

struct QuitCase {
    int signal;
    const char* name;
    friend void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonQuitTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(DaemonQuitTest, StartsAndShutsDownWithStatusZero) {
    platform::ScopedTestRoot root;
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    daemon.signal(GetParam().signal);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_TRUE(containsInOrder(
        daemon.output(),
        {"sorvexd launched", "Opening up the grant port", kSetupComplete, "Quit - notifying about shutdown",
         "Quit - shutting down daemon", "Shutting down", "No more listeners terminating"}))
        << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonQuitTest,
                         ::testing::Values(QuitCase{SIGTERM, "Terminate"}, QuitCase{SIGQUIT, "Quit"},
                                           QuitCase{SIGHUP, "HangUp"}, QuitCase{SIGINT, "Interrupt"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RunningCase {
    int signal;
    const char* name;
    const char* logged;
    friend void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonRunningSignalTest : public ::testing::TestWithParam<RunningCase> {};

TEST_P(DaemonRunningSignalTest, ActsAndKeepsRunning) {
    platform::ScopedTestRoot root;
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    daemon.signal(GetParam().signal);
    ASSERT_TRUE(daemon.waitForOutput(GetParam().logged, kTimeout)) << daemon.output();
    // Still there: a quit signal is handled as such afterwards.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_TRUE(containsInOrder(daemon.output(), {GetParam().logged, "Quit - notifying about shutdown"}))
        << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DaemonRunningSignalTest,
    ::testing::Values(RunningCase{SIGUSR1, "User1", "*** Clearing ID status cache ***"},
                      RunningCase{SIGUSR2, "User2", "*** Reloading Logging Settings ***"},
                      // The device's information signal.
                      RunningCase{SIGPWR, "Info",
                                  "===== Listener Information ==========================================="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonStartTest, EndsWithStatusZeroWhileTheSystemShutsDown) {
    platform::ScopedTestRoot root;
    std::filesystem::create_directories(platform::Roots::runtimeDir());
    std::ofstream(platform::Roots::runtimeDir() / "shutting-down").put('\n');

    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("System is shutting down, not creating daemon"), std::string::npos)
        << daemon.output();
    EXPECT_EQ(daemon.output().find("sorvexd launched"), std::string::npos) << daemon.output();
}

// A second daemon on a root that one already runs on ends before its start-up touches anything,
// naming the first, which runs on undisturbed.
TEST(DaemonStartTest, ASecondDaemonOnTheSameRootEndsAtOnceNamingTheFirst) {
    platform::ScopedTestRoot root;
    testing::ProcessRunner first(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(first.waitForOutput(kSetupComplete, kTimeout)) << first.output();

    testing::ProcessRunner second(SORVEXD_PATH, {}, {});
    EXPECT_EQ(second.waitForExit(kTimeout), EXIT_FAILURE) << second.output();
    EXPECT_TRUE(testing::hasLineWith(
        second.output(), {"another sorvexd (pid " + std::to_string(first.pid()) + ") runs on this root"}))
        << second.output();
    EXPECT_EQ(second.output().find("sorvexd launched"), std::string::npos) << second.output();

    ASSERT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(kTimeout), 0) << first.output();
    // Its lock ended with it: the next daemon starts.
    testing::ProcessRunner next(SORVEXD_PATH, {}, {});
    EXPECT_TRUE(next.waitForOutput(kSetupComplete, kTimeout)) << next.output();
}

TEST(DaemonStartTest, DirectoryModesDoNotFollowTheUmask) {
    namespace fs = std::filesystem;
    platform::ScopedTestRoot root;
    const fs::path run = platform::Roots::runtimeDir();
    const fs::path library = root.path() / "var/mobile/Library";
    // Left world-writable by an earlier start under umask 000: put right at start. (A runtime
    // directory so left is refused instead: see below.)
    fs::create_directories(library / "Preferences");
    for (const fs::path& dir : {root.path() / "var", library, library / "Preferences"}) {
        fs::permissions(dir, fs::perms::all);
    }

    const mode_t oldMask = ::umask(0);
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ::umask(oldMask);
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();

    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            return std::string("missing");
        }
        char text[8];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(text);
    };
    const struct {
        fs::path dir;
        const char* mode;
    } expected[] = {
        {run, "0755"},
        {run / "qlm", "0755"},
        {run / "notify", "0755"},
        {root.path() / "var", "0700"},
        {library, "0700"},
        {library / "Preferences", "0700"},
        {library / "Sorvex/IncomingFiles", "0700"},
        {library / "Sorvex/CredentialStore", "0700"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(modeOf(e.dir), e.mode) << e.dir;
    }
    // And whatever else it made: no directory anyone but its owner can write.
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (entry.is_directory() && !entry.is_symlink()) {
            EXPECT_EQ(entry.status().permissions() & (fs::perms::group_write | fs::perms::others_write),
                      fs::perms::none)
                << entry.path() << " is " << modeOf(entry.path());
        }
    }

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

// Which directory a case spoils.
enum class Spoiled { Parent, Root, Runtime, RuntimeBesideRoot };

struct OwnershipCase {
    const char* name;
    Spoiled which;
    mode_t mode;
    bool ofAnotherUser;  // given to another user, which only root can do
    const char* why;     // follows the directory's name in the refusal; nullptr when the daemon starts
    friend void PrintTo(const OwnershipCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonOwnershipTest : public ::testing::TestWithParam<OwnershipCase> {};

// Another user who may rename, replace or add to the root, the runtime directory or a parent of
// theirs decides what the daemon reads and where its sockets are: it does not start there, and
// says which directory and why before it has written anything.
TEST_P(DaemonOwnershipTest, RunsOnlyWhereNoOtherUserCanChangeItsDirectories) {
    namespace fs = std::filesystem;
    constexpr uid_t kOtherUser = 65534;
    const OwnershipCase& c = GetParam();
    if (c.ofAnotherUser && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a directory to another user";
    }
    platform::ScopedTestRoot scratch;
    const fs::path parent = scratch.path() / "parent";
    const fs::path root = parent / "root";
    fs::path runtime = c.which == Spoiled::RuntimeBesideRoot ? parent / "other-run" : root / "run";
    for (const fs::path& dir : {parent, root, runtime}) {
        fs::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), dir == root ? 0700 : 0755), 0);
    }
    const fs::path spoiled = c.which == Spoiled::Parent ? parent : c.which == Spoiled::Root ? root : runtime;
    ASSERT_EQ(::chmod(spoiled.c_str(), c.mode), 0);
    if (c.ofAnotherUser) {
        ASSERT_EQ(::chown(spoiled.c_str(), kOtherUser, kOtherUser), 0);
    }

    testing::ProcessRunner daemon(SORVEXD_PATH, {},
                                  {"SORVEX_ROOT=" + root.string(), "SORVEX_RUNTIME_DIR=" + runtime.string()});
    if (c.why == nullptr) {
        ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
        return;
    }
    // Set up so, it would be refused at every restart: the service manager is told not to try.
    EXPECT_EQ(daemon.waitForExit(kTimeout), platform::kExitConfigurationError) << daemon.output();
    EXPECT_NE(daemon.output().find("Cannot prepare the state directories, not starting: Refusing "),
              std::string::npos)
        << daemon.output();
    EXPECT_NE(daemon.output().find(" " + spoiled.string() + c.why), std::string::npos) << daemon.output();
    EXPECT_EQ(daemon.output().find("sorvexd launched"), std::string::npos) << daemon.output();
    EXPECT_FALSE(fs::exists(root / "var")) << "state written below a refused root";
}

constexpr const char* kOfAnotherUser = ": owned by user 65534, neither root nor this user";

INSTANTIATE_TEST_SUITE_P(
    Directories, DaemonOwnershipTest,
    ::testing::Values(
        OwnershipCase{"RootOfAnotherUser", Spoiled::Root, 0700, true, kOfAnotherUser},
        OwnershipCase{"RootOpenToAll", Spoiled::Root, 0777, false,
                      ": writable by group or others (mode 0777)"},
        // Sticky or not: others could make in it what the daemon has not made yet.
        OwnershipCase{"StickyRoot", Spoiled::Root, 01777, false, ": writable by group or others (mode 1777)"},
        OwnershipCase{"ParentWritableByGroup", Spoiled::Parent, 0775, false, ", a parent of the state root"},
        OwnershipCase{"RuntimeDirectoryOfAnotherUser", Spoiled::RuntimeBesideRoot, 0755, true,
                      kOfAnotherUser},
        OwnershipCase{"RuntimeDirectoryWritableByGroup", Spoiled::Runtime, 0775, false,
                      ": writable by group or others (mode 0775)"},
        // As /tmp: there, only an entry's owner may rename or remove it.
        OwnershipCase{"StickyParentIsAccepted", Spoiled::Parent, 01777, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The device name is a file the daemon watches: a new name reaches the registration controller
// while the daemon runs, without a restart.
TEST(DaemonDeviceNameTest, ANameWrittenWhileRunningIsSeen) {
    platform::ScopedTestRoot root;
    testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
    ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
    const std::filesystem::path directory = root.path() / "etc/sorvex";
    std::filesystem::create_directories(directory);
    // Written aside and renamed into place, as an editor or an installer would.
    { std::ofstream(directory / "device-name.new") << "Integration Watch\n"; }
    ASSERT_EQ(::chmod((directory / "device-name.new").c_str(), 0644), 0);
    std::filesystem::rename(directory / "device-name.new", directory / "device-name");
    EXPECT_TRUE(daemon.waitForOutput(" to Integration Watch", kTimeout)) << daemon.output();
    EXPECT_NE(daemon.output().find("Device name changed from "), std::string::npos);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
}

}  // namespace
}  // namespace svx
