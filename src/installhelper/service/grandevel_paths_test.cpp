// The requests that act as root on paths the installation user or the mobile user can change:
// staging and the content migration, against links planted on the way before the request, and
// against a process of that user that keeps swapping links into the paths while requests run.
// Whatever the user does, nothing it has no right to changes owner, mode, content or place, and
// every request is answered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/service/grandevel.h"
#include "platform/device_users.h"
#include "platform/path_race_test_tool.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"
#include "platform/thread_identity.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Error;

// A host user other than root that every Linux host has: the mobile user here.
constexpr uid_t kMobile = 65534;

struct Item {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string content;  // a file's bytes, a link's target
    friend bool operator==(const Item&, const Item&) = default;
};

// Everything below `root`, links not followed: what a test compares before and after.
std::map<fs::path, Item> snapshot(const fs::path& root) {
    std::map<fs::path, Item> items;
    auto add = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return;
        }
        std::string content;
        if (S_ISREG(st.st_mode)) {
            std::ostringstream bytes;
            bytes << std::ifstream(path).rdbuf();
            content = bytes.str();
        } else if (S_ISLNK(st.st_mode)) {
            content = fs::read_symlink(path);
        }
        items[path.lexically_relative(root)] = {st.st_uid, st.st_gid, st.st_mode, content};
    };
    add(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        add(it->path());
    }
    return items;
}

void writeFile(const fs::path& path, const std::string& content, uid_t owner, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void chownTree(const fs::path& root, uid_t uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

class GrandevelPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "acting as other users needs root";
        }
        // The other users must reach their homes below the root.
        ::chmod(root.path().c_str(), 0755);
        installer = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kInstallerId);
        installerGroup = GrandevelPrimaryGroup(installer);
        for (const char* dir : {"var/mobile/Library/Logs", "var/mobile/Media", "var/gorrund/Library/Caches"}) {
            fs::create_directories(root.path() / dir);
        }
        chownTree(root.path() / "var/mobile", kMobile);
        ASSERT_EQ(::chown(home().c_str(), installer, installerGroup), 0);
        chownTree(home() / "Library", installer);
        fs::create_directories(handoff() / "incoming");
        chownTree(handoff(), installer);
        // What neither user may touch: root's own, readable by all, with a part only root reads.
        for (const char* file : {"Plenthor/secret", "Library/Plenthor/secret", "Library/Logs/Plenthor/old.log",
                                 "Logs/Plenthor/old.log", "Media/ApplicationArchives/precious",
                                 "com.orvale.mobile.gorrund.staging/precious", "incoming/App.ipa"}) {
            writeFile(victim() / file, "root's", 0, 0600);
        }
        writeFile(victim() / "incoming/Theirs.ipa", "installer's, out of reach", installer);
        collaborators.configuration = &configuration;
        collaborators.mobileUser = [] { return std::optional<uid_t>(kMobile); };
        collaborators.bundleContainerLookup = [](const std::string&, Error*) -> std::optional<fs::path> {
            return std::nullopt;
        };
        collaborators.createSafeHarbor = [](const std::string&, std::int32_t, const std::optional<fs::path>&) {
            return std::optional<Error>();
        };
        collaborators.migrateSystemAppData = [] { return std::optional<Error>(); };
        before = snapshot(victim());
    }

    fs::path mobile() const { return root.path() / "var/mobile"; }
    fs::path home() const { return root.path() / "var/gorrund"; }
    fs::path handoff() const { return root.path() / "handoff"; }
    fs::path victim() const { return root.path() / "victim"; }

    // The mobile user's old content, made as that user (through whatever links it has planted).
    void makeOldContent(int n = 0) {
        (void)platform::runOnThreadAsUser(kMobile, kMobile, [&] {
            std::error_code ec;
            fs::create_directories(mobile() / "Library/Plenthor", ec);
            std::ofstream(mobile() / "Library/Plenthor/state") << "state " << n;
            fs::create_directories(mobile() / "Library/Logs/Plenthor", ec);
            std::ofstream(mobile() / "Library/Logs/Plenthor" / ("log" + std::to_string(n))) << "log";
            fs::create_directories(mobile() / "Media/ApplicationArchives/A", ec);
        });
    }
    // An item the installation daemon hands over, made as its user.
    fs::path makeItem(const std::string& name) {
        (void)platform::runOnThreadAsUser(installer, installerGroup, [&] {
            std::ofstream(handoff() / "incoming" / name) << "payload " << name;
        });
        return handoff() / "incoming" / name;
    }

    std::optional<Error> migrate() {
        std::optional<std::optional<Error>> reply;
        Grandevel(collaborators).migrateMobileContentWithCompletion([&](std::optional<Error> e) { reply = e; });
        EXPECT_TRUE(reply) << "no reply";
        return reply ? *reply : std::nullopt;
    }
    std::pair<std::optional<fs::path>, std::optional<Error>> stage(const fs::path& item) {
        std::optional<std::pair<std::optional<fs::path>, std::optional<Error>>> reply;
        Grandevel(collaborators).stageItemAtURL(item, [&](std::optional<fs::path> url, std::optional<Error> e) {
            reply.emplace(url, e);
        });
        EXPECT_TRUE(reply) << "no reply";
        return reply ? *reply : std::make_pair(std::optional<fs::path>(), std::optional<Error>());
    }

    // A staged item as staging promises it: the installation user's, in a temporary directory of
    // that user in the real staging root (`stagingRoot`, where the racer has left it).
    void expectStaged(const fs::path& staged, const std::string& content, const fs::path& stagingRoot) {
        struct stat st {};
        ASSERT_EQ(::lstat(staged.c_str(), &st), 0) << staged;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, installer);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        std::ostringstream bytes;
        bytes << std::ifstream(staged).rdbuf();
        EXPECT_EQ(bytes.str(), content);
        ASSERT_EQ(::lstat(staged.parent_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, installer);
        EXPECT_EQ(staged.parent_path().parent_path(), stagingRoot);
    }

    platform::ScopedTestRoot root;
    platform::InMemoryPreferences preferences;
    PqiFileManager fileManager;
    PqiGlobalConfiguration configuration{fileManager, preferences};
    Grandevel::Collaborators collaborators;
    uid_t installer = 0;
    gid_t installerGroup = 0;
    std::map<fs::path, Item> before;
};

TEST_F(GrandevelPathsTest, ALinkPlantedInTheMigrationsPathsReachesNothingBehindIt) {
    struct Case {
        const char* link;    // below the root, replaced by a link
        const char* target;  // below the victim
        std::optional<std::int64_t> code;
    } cases[] = {
        {"var/mobile/Library", "Library", 109},
        {"var/mobile/Library/Logs", "Logs", 109},
        {"var/mobile/Library/Logs/Plenthor", "Logs/Plenthor", 109},
        {"var/mobile/Library/Plenthor", "Plenthor", std::nullopt},
        {"var/mobile/Media", "Media", std::nullopt},
        {"var/mobile/Media/ApplicationArchives", "Media/ApplicationArchives", std::nullopt},
        {"var/gorrund/Library", "Library", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        makeOldContent();
        const fs::path link = root.path() / c.link;
        const fs::path moved = link.parent_path() / "moved-away";
        fs::rename(link, moved);
        fs::create_directory_symlink(victim() / c.target, link);
        ASSERT_EQ(::lchown(link.c_str(), kMobile, kMobile), 0);

        const auto error = migrate();
        EXPECT_EQ(error ? std::optional<std::int64_t>(error->code()) : std::nullopt, c.code);
        EXPECT_EQ(snapshot(victim()), before);

        fs::remove(link);  // when the removal of an old directory has not removed it already
        fs::rename(moved, link);
        fs::remove_all(home() / "Library/Plenthor");
        fs::remove_all(home() / "Library/Logs");
    }
}

TEST_F(GrandevelPathsTest, ALinkPlantedInTheStagingPathsReachesNothingBehindIt) {
    struct Case {
        const char* link;    // below the root, replaced by a link
        const char* target;  // below the victim
        const char* item;    // the item asked for, below the root
        std::int64_t code;
    } cases[] = {
        {"handoff/incoming", "incoming", "handoff/incoming/App.ipa", 107},
        {"handoff/incoming", "incoming", "handoff/incoming/Theirs.ipa", 107},
        {"handoff/incoming/App.ipa", "incoming/App.ipa", "handoff/incoming/App.ipa", 107},
        {"var/gorrund/Library/Caches", "", "handoff/incoming/App.ipa", 105},
        {"var/gorrund/Library/Caches/com.orvale.mobile.gorrund.staging", "com.orvale.mobile.gorrund.staging",
         "handoff/incoming/App.ipa", 105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // The staging root as its getter makes it, then handed to its user.
        fs::create_directories(configuration.stagingRoot());
        chownTree(home() / "Library/Caches", installer);
        makeItem("App.ipa");
        const fs::path link = root.path() / c.link;
        const fs::path moved = link.parent_path() / "moved-away";
        fs::rename(link, moved);
        fs::create_symlink(victim() / c.target, link);
        ASSERT_EQ(::lchown(link.c_str(), installer, installer), 0);

        const auto [url, error] = stage(root.path() / c.item);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(snapshot(victim()), before);

        fs::remove(link);
        fs::rename(moved, link);
    }
    // With the links gone, the same item stages.
    const auto [url, error] = stage(handoff() / "incoming/App.ipa");
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(url);
    expectStaged(*url, "payload App.ipa", configuration.stagingRoot());

    // Wiping through a link on the way removes nothing behind it, and says so.
    const fs::path caches = home() / "Library/Caches";
    fs::rename(caches, home() / "Library/moved-away");
    fs::create_directory_symlink(victim(), caches);
    std::optional<std::optional<Error>> reply;
    Grandevel(collaborators).wipeStagingRootWithCompletion([&](std::optional<Error> e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply);
    EXPECT_EQ(snapshot(victim()), before);
    fs::remove(caches);
    fs::rename(home() / "Library/moved-away", caches);
    reply.reset();
    Grandevel(collaborators).wipeStagingRootWithCompletion([&](std::optional<Error> e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
    EXPECT_FALSE(fs::exists(*url));
}

// The race runs: a process of the user keeps exchanging directories of the request's paths with
// links to the victim, a few thousand requests long (bounded in time as well).
constexpr int kRaceTries = 2000;
constexpr auto kRaceTime = std::chrono::seconds(15);

TEST_F(GrandevelPathsTest, MigrationsRacedByTheMobileUserChangeNothingOutsideItsRights) {
    for (const char* decoy : {"Library/PlenthorDecoy", "Library/LogsDecoy", "MediaDecoy"}) {
        const fs::path target = std::string(decoy) == "MediaDecoy" ? victim() / "Media"
                                : std::string(decoy) == "Library/LogsDecoy" ? victim() / "Logs"
                                                                            : victim() / "Plenthor";
        fs::create_directory_symlink(target, mobile() / decoy);
        ASSERT_EQ(::lchown((mobile() / decoy).c_str(), kMobile, kMobile), 0);
    }
    makeOldContent();
    platform::testing::PathRacer racer(kMobile, kMobile, mobile(),
                                       {{"Library/Plenthor", "Library/PlenthorDecoy"},
                                        {"Library/Logs", "Library/LogsDecoy"},
                                        {"Media", "MediaDecoy"}});
    ASSERT_TRUE(racer.started());
    int replies = 0;
    int tries = 0;
    const auto end = std::chrono::steady_clock::now() + kRaceTime;
    for (; tries < kRaceTries && std::chrono::steady_clock::now() < end; ++tries) {
        makeOldContent(tries);
        std::optional<std::optional<Error>> reply;
        Grandevel(collaborators).migrateMobileContentWithCompletion([&](std::optional<Error> e) { reply = e; });
        replies += reply ? 1 : 0;
        // The installation daemon's side is no one else's to swap: it is reset for the next try.
        fs::remove_all(home() / "Library/Plenthor");
        fs::remove_all(home() / "Library/Logs");
    }
    racer.stop();
    EXPECT_EQ(replies, tries);
    EXPECT_EQ(snapshot(victim()), before);
    RecordProperty("tries", tries);
}

TEST_F(GrandevelPathsTest, StagingRacedByTheInstallationUserChangesNothingOutsideItsRights) {
    fs::create_directories(configuration.stagingRoot());
    chownTree(home() / "Library/Caches", installer);
    const fs::path caches = home() / "Library/Caches";
    // Root's files of the very names the requests ask for, behind the link the racer swaps in.
    for (int i = 0; i < kRaceTries; ++i) {
        writeFile(victim() / "incoming" / ("App" + std::to_string(i) + ".ipa"), "root's", 0, 0600);
    }
    before = snapshot(victim());
    fs::create_directory_symlink(victim(), home() / "Library/CachesDecoy");
    fs::create_directory_symlink(victim() / "incoming", handoff() / "incomingDecoy");
    for (const fs::path& decoy : {home() / "Library/CachesDecoy", handoff() / "incomingDecoy"}) {
        ASSERT_EQ(::lchown(decoy.c_str(), installer, installerGroup), 0);
    }
    platform::testing::PathRacer racer(installer, installerGroup, root.path(),
                                       {{"var/gorrund/Library/Caches", "var/gorrund/Library/CachesDecoy"},
                                        {"handoff/incoming", "handoff/incomingDecoy"}});
    ASSERT_TRUE(racer.started());
    int replies = 0;
    int staged = 0;
    int tries = 0;
    const auto end = std::chrono::steady_clock::now() + kRaceTime;
    for (; tries < kRaceTries && std::chrono::steady_clock::now() < end; ++tries) {
        const std::string name = "App" + std::to_string(tries) + ".ipa";
        const fs::path item = makeItem(name);
        const auto [url, error] = stage(item);
        replies += 1;
        if (!error) {
            ASSERT_TRUE(url);
            ++staged;
            EXPECT_EQ(url->filename(), name);
        }
    }
    racer.stop();
    EXPECT_EQ(replies, tries);
    EXPECT_EQ(snapshot(victim()), before);
    // Each item that staged lies, as staging promises, in the real staging root.
    const fs::path stagingRoot =
        (fs::is_symlink(caches) ? home() / "Library/CachesDecoy" : caches) / "com.orvale.mobile.gorrund.staging";
    int found = 0;
    for (const auto& temporary : fs::directory_iterator(stagingRoot)) {
        for (const auto& entry : fs::directory_iterator(temporary.path())) {
            expectStaged(entry.path(), "payload " + entry.path().filename().string(), stagingRoot);
            ++found;
        }
    }
    EXPECT_EQ(found, staged);
    RecordProperty("tries", tries);
    RecordProperty("staged", staged);
}

// The staging directory itself swapped: a process of the installation user watches the staging
// root and, the moment a temporary directory appears, renames it away and puts a link to root's
// directory in its place, where root's files have the very names being staged.
TEST_F(GrandevelPathsTest, AStagingDirectorySwappedForALinkAsSoonAsItIsMadeReceivesTheItemOrNothing) {
    const fs::path stagingRoot = configuration.stagingRoot();
    chownTree(home() / "Library/Caches", installer);
    constexpr int kTries = 300;
    for (int i = 0; i < kTries; ++i) {
        writeFile(victim() / "incoming" / ("Swapped" + std::to_string(i) + ".ipa"), "root's", 0, 0600);
    }
    before = snapshot(victim());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on; bounded in time by itself as well.
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        const int root = ::open(stagingRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (watch < 0 || root < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(installerGroup, installerGroup, installerGroup) != 0 ||
            ::setresuid(installer, installer, installer) != 0 ||
            ::inotify_add_watch(watch, stagingRoot.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
            ::_exit(2);
        }
        (void)!::write(ready[1], "x", 1);
        const std::string target = (victim() / "incoming").string();
        const time_t end = ::time(nullptr) + 30;
        alignas(inotify_event) char buffer[4096];
        while (::time(nullptr) < end) {
            // Read without waiting: the swap must come between the directory's making and its use.
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::strncmp(event->name, "temp.", 5) == 0 && !std::strchr(event->name, '-')) {
                    char away[300];
                    std::snprintf(away, sizeof away, "%s-away", event->name);
                    if (::renameat(root, event->name, root, away) == 0) {
                        (void)::symlinkat(target.c_str(), root, event->name);
                    }
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the watcher did not start";
    ::close(ready[0]);
    int replies = 0;
    for (int i = 0; i < kTries; ++i) {
        const auto [url, error] = stage(makeItem("Swapped" + std::to_string(i) + ".ipa"));
        replies += 1;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(replies, kTries);
    EXPECT_EQ(snapshot(victim()), before);
}

}  // namespace
}  // namespace svx::installhelper
