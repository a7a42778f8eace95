/*
 * Checks on the real file system what createOrLookupContainerForUser makes: layout, owners, modes,
 * who can get in, how long a transient container lives, and what remains after a failure. The
 * fixture's create() opens a connection and forwards the request, and the tests then inspect the
 * returned container's directory themselves. Owners are given as device user numbers and pass
 * through host() before they are compared with what lstat reports. The fixture's tests are skipped
 * unless they run as root.
 */
#include "containers/client_connection.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "containers/test_environment.h"
#include "platform/device_users.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;

struct StatResult {
    uid_t owner;
    mode_t mode;
};
// Describes a link itself, not its target. After a failed lstat the fields are zero, and a mode of
// 0 is a valid expectation below, so it is the EXPECT here that reports a missing path.
StatResult statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}
// A device user without a host number gives the highest uid_t value, which Linux reserves as "no
// user", so the comparison with a real owner fails.
uid_t host(std::uint32_t deviceUser) {
    return platform::DeviceUsers::shared().hostUid(deviceUser).value_or(static_cast<uid_t>(-1));
}
// A missing directory gives the same empty list as an empty one. The order is that of the
// directory, so callers compare lists of one entry at most.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().native());
        }
    }
    return names;
}

class KqmCreateOrLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }
    // Opens a new connection for each call, so a container found by a second call comes from the
    // shared environment and not from the connection. The sort of failure is seen only through the
    // error pointer, which may be left null.
    std::shared_ptr<KqmMetadata> create(const std::string& identifier, KqmContainerClass containerClass,
                                        std::uint32_t user, bool transient = false,
                                        bool createIfNecessary = true, std::uint64_t* error = nullptr) {
        KqmClientConnection client = test.client("com.orvale.installer", 0, true);
        return client.createOrLookupContainerForUser(user, identifier, createIfNecessary, containerClass,
                                                     transient, true, error);
    }
    KqmTestEnvironment test;
};

// Each case creates a container, compares its directory tree, owners and modes with the table, and
// then finds the same container again, once through a new cache and once through a new connection.
TEST_F(KqmCreateOrLookupTest, NewContainersGetTheirClassesLayoutOwnersAndModes) {
    const std::string wellKnown = KqmWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    struct Case {
        const char* name;
        std::string identifier;
        KqmContainerClass containerClass;
        std::uint32_t user;
        std::vector<std::string> subdirectories;
        std::uint32_t subdirectoryOwner;
        mode_t subdirectoryMode;
        std::optional<std::string> directoryName;  // none: a fresh UUID
    };
    // The subdirectories are listed in sorted order because they are compared with a sorted list.
    // The system container's are expected with mode 0 and the owner kNobodyId, not the user it was
    // created for.
    const Case cases[] = {
        {"application bundle", "com.example.app", kKqmContainerClassApplicationBundle, 33, {}, 33, 0755},
        {"application data",
         "com.example.app",
         kKqmContainerClassApplicationData,
         501,
         {"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"},
         501,
         0755},
        {"well-known system container",
         wellKnown,
         kKqmContainerClassSystem,
         499,
         {"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"},
         platform::DeviceUsers::kNobodyId,
         0,
         *KqmWhitelist::sharedWhitelist().wellknownSystemContainerForId(wellKnown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t error = 1;
        auto record = create(c.identifier, c.containerClass, c.user, false, true, &error);
        ASSERT_TRUE(record) << error;
        EXPECT_FALSE(record->existed());
        const fs::path url = record->url();
        EXPECT_EQ(url.parent_path(),
                  *test.configuration.containerDirectoryURLForUser(c.user, c.containerClass, false));
        if (c.directoryName) {
            EXPECT_EQ(url.filename(), *c.directoryName);
        } else {
            ASSERT_TRUE(platform::UUID::parse(url.filename().native()));
            // The UUID in the directory's name and the container's own UUID are two different
            // values, so neither may be used in place of the other.
            EXPECT_NE(url.filename().native(), record->uuid().string());
        }
        EXPECT_TRUE(fs::is_regular_file(KqmMetadata::metadataFileURL(url)));
        // A system container's directories carry an access list: Linux shows the list's mask as
        // the group bits of their modes.
        const mode_t shownBits = KqmIsSystemContainerClass(c.containerClass) ? 07707 : 07777;
        std::vector<std::string> found;
        // Only directories are collected, so the metadata file does not show up in the comparison.
        for (const auto& entry : fs::recursive_directory_iterator(url)) {
            if (entry.is_directory()) {
                found.push_back(fs::relative(entry.path(), url).native());
                EXPECT_EQ(statOf(entry.path()).owner, host(c.subdirectoryOwner)) << entry.path();
                // A system container's subdirectory with mode 000 and an access-list mask of rwx
                // shows as 0070; masked with 07707 this gives the expected 0. For other classes
                // 07777 keeps all bits.
                EXPECT_EQ(statOf(entry.path()).mode & shownBits, c.subdirectoryMode) << entry.path();
            }
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.subdirectories);
        // The expected value is masked in the same way: 0755 stays 0755 for ordinary classes and
        // becomes 0705 for system containers.
        EXPECT_EQ(statOf(url).mode & shownBits, 0755u & shownBits);
        if (!KqmIsSystemContainerClass(c.containerClass)) {
            EXPECT_EQ(statOf(url).owner, host(c.user));
        }
        // A new instance over the same files, as after a restart, finds the same container.
        KqmGlobalConfiguration configuration(test.fileManager);
        KqmContainerCache cache(configuration, test.fileManager);
        auto again = cache.containerForUser(c.user, c.containerClass, c.identifier, false);
        // Two levels are tested: the lookup must have succeeded, and it must have found a
        // container.
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->url(), url);
        EXPECT_EQ((*again)->uuid(), record->uuid());
        auto lookedUp = create(c.identifier, c.containerClass, c.user);
        ASSERT_TRUE(lookedUp);
        EXPECT_TRUE(lookedUp->existed());
    }
    // Everything built above must have left staging by now.
    EXPECT_TRUE(entries(test.configuration.stagingDirectory()).empty());
}

// The second lookup must give a new UUID and directory and remove the first. The third may not
// create, so it removes the second container and reports error 21; the fourth finds nothing left
// and reports the same.
TEST_F(KqmCreateOrLookupTest, ATransientContainerIsMadeAfreshAtEachLookupAndGoneAfterOneWithoutCreation) {
    auto first = create("com.example.transient", kKqmContainerClassApplicationData, 501, true);
    auto second = create("com.example.transient", kKqmContainerClassApplicationData, 501, true);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->uuid(), second->uuid());
    EXPECT_NE(first->url(), second->url());
    EXPECT_FALSE(fs::exists(first->url()));
    EXPECT_TRUE(fs::exists(second->url()));
    std::uint64_t error = 1;
    EXPECT_FALSE(
        create("com.example.transient", kKqmContainerClassApplicationData, 501, true, false, &error));
    EXPECT_EQ(error, 21u);
    EXPECT_FALSE(fs::exists(second->url()));
    // Reset so that the 21 expected next must have been written by this call and is not left from
    // the one before.
    error = 1;
    EXPECT_FALSE(
        create("com.example.transient", kKqmContainerClassApplicationData, 501, true, false, &error));
    EXPECT_EQ(error, 21u);
}

// What a process of `uid` in the groups `gids` may do in `dir` (a forked child): bit 1 list it,
// bit 2 make a file in it, bit 4 read `readable` (a file below it that root wrote).
int accessAs(uid_t uid, std::vector<gid_t> gids, const fs::path& dir, const fs::path& readable) {
    // The identity is changed in a child because the test process has to remain root for the later
    // cases. The child leaves through _exit, so it runs none of the parent's exit handlers or test
    // code.
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups and the group id are set before the user id, since a process that has given
        // up root may no longer change them. The list must not be empty, as its first entry
        // becomes the group id. The exit code 64 lies outside the results 0 to 7.
        if (::setgroups(gids.size(), gids.data()) != 0 || ::setresgid(gids[0], gids[0], gids[0]) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(64);
        }
        int reached = 0;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            reached |= 1;
            // O_EXCL makes sure that the file is a new one, and it is unlinked again so that the
            // next identity can make its own. This is tried only once the directory could be
            // opened.
            const int made = ::openat(fd, "probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (made >= 0) {
                reached |= 2;
                ::close(made);
                ::unlinkat(fd, "probe", 0);
            }
        }
        // Opened by its full path and not through the directory's descriptor, so reading is tested
        // even where listing is refused.
        const int file = ::open(readable.c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            char byte;
            reached |= ::read(file, &byte, 1) == 1 ? 4 : 0;
        }
        ::_exit(reached);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal gives -1, which matches no expected set of bits.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The subdirectories of system containers belong to a user no process runs as, mode 000: only the
// members of "systemusers" reach them, through the access list, and neither the host's nobody nor
// any other user does.
TEST_F(KqmCreateOrLookupTest, OnlyMembersOfSystemUsersReachWhatSystemContainersHold) {
    const std::string system = KqmWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    const std::string group = KqmWhitelist::sharedWhitelist().wellknownSystemGroupContainers().front();
    auto systemContainer = create(system, kKqmContainerClassSystem, 499);
    auto groupContainer = create(group, kKqmContainerClassSystemGroup, 499);
    ASSERT_TRUE(systemContainer && groupContainer);
    // Every directory above the containers lets anybody pass, as on an installed system.
    ASSERT_EQ(::chmod(test.root.path().c_str(), 0711), 0);
    const fs::path items[] = {systemContainer->url() / "Documents", systemContainer->url() / "Library",
                              systemContainer->url() / "tmp", groupContainer->url() / "Library"};
    // Written by root before any child runs, so reading it as another user depends on the access
    // rules alone.
    for (const fs::path& item : items) {
        std::ofstream(item / "root-written.plist") << "secret";
    }
    const gid_t systemUsers =
        platform::DeviceUsers::shared().hostGid(platform::DeviceUsers::kSystemUsersGroupId).value();
    const uid_t owner = host(platform::DeviceUsers::kNobodyId);
    const struct passwd* hostNobody = ::getpwnam("nobody");
    ASSERT_NE(owner, hostNobody ? hostNobody->pw_uid : owner);
    // Numbers of no user of the table: a member and a stranger.
    constexpr uid_t kMember = 61900, kStranger = 61901;
    struct Case {
        const char* name;
        uid_t uid;
        std::vector<gid_t> gids;
        int reached;
    };
    // The member is expected to list, create and read, which is 1 + 2 + 4 = 7. The owner gets 0
    // because an access check that matches the owner uses the owner's bits, here 000, and does not
    // go on to the group entries.
    std::vector<Case> cases = {
        {"a member of systemusers", kMember, {kMember, systemUsers}, 1 | 2 | 4},
        {"another user", kStranger, {kStranger}, 0},
        {"the owner, -2, itself", owner, {static_cast<gid_t>(owner)}, 0},
    };
    if (hostNobody) {
        cases.push_back({"the host's nobody", hostNobody->pw_uid, {hostNobody->pw_gid}, 0});
    }
    // Each directory is tried by each identity in a child of its own: four directories and up to
    // four identities make at most 16 children.
    for (const fs::path& item : items) {
        for (const Case& c : cases) {
            SCOPED_TRACE(item.string() + " as " + c.name);
            EXPECT_EQ(accessAs(c.uid, c.gids, item, item / "root-written.plist"), c.reached);
        }
    }
}

// A stray directory where a well-known container goes makes the move into place fail.
TEST_F(KqmCreateOrLookupTest, AFailureWhileBuildingLeavesNothingBehind) {
    const std::string wellKnown = KqmWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    const fs::path classDirectory =
        *test.configuration.containerDirectoryURLForUser(499, kKqmContainerClassSystem, false);
    const fs::path blocker =
        classDirectory / *KqmWhitelist::sharedWhitelist().wellknownSystemContainerForId(wellKnown);
    // The child directory matters: a POSIX rename may replace an empty directory but refuses one
    // that has entries.
    fs::create_directories(blocker / "stray");
    std::uint64_t error = 1;
    EXPECT_FALSE(create(wellKnown, kKqmContainerClassSystem, 499, false, true, &error));
    EXPECT_EQ(error, 8u);
    // The blocker must be the only entry and keep its contents: the failed attempt may neither add
    // a container beside it nor clear it away.
    EXPECT_EQ(entries(classDirectory), std::vector<std::string>{blocker.filename().native()});
    EXPECT_EQ(entries(blocker), std::vector<std::string>{"stray"});
    // Staging must be empty as soon as the call returns, while death row is checked only after the
    // queued work has run.
    EXPECT_TRUE(entries(test.configuration.stagingDirectory()).empty());
    test.dispatcher.runUntilIdle();
    EXPECT_TRUE(entries(test.configuration.deathrowDirectory()).empty());
}

}  // namespace
}  // namespace svx::containers
