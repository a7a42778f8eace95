/*
 * Runs the start-up and data migrator migrations in a test environment and checks what they leave
 * on disk. Each test has a KqmTestEnvironment, arranges what an older system would have left
 * there, runs a migration and then compares markers, directories, owners or container places.
 * Tests that loop over cases replace the environment for each round, because markers and the kept
 * build version would otherwise carry over. The multi-user flags and the shared device users lie
 * outside the environment, so whatever changes them has to put them back.
 */
#include "containers/larkspel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "containers/core/errors.h"
#include "containers/core/property_lists.h"
#include "containers/legacy_entitlements_file.h"
#include "containers/test_environment.h"
#include "platform/device_users.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::DeviceUsers;
using platform::Value;

// The marker test parses property lists with Python, so a machine lacking the module skips that
// test instead of failing it.
bool havePlistlib() {
    return std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
}

// The device users as they are, without the installer: nothing can be given to it.
DeviceUsers withoutInstaller() {
    // Copies each mapping that has a host id, except the installer's. A later hostUid lookup for
    // the installer then finds nothing, which is how the ownership step is made to fail.
    std::vector<DeviceUsers::Mapping> users, groups;
    for (const DeviceUsers::User& user : DeviceUsers::users()) {
        if (auto host = DeviceUsers::shared().hostUid(user.deviceId);
            host && user.deviceId != kKqmInstallerUserId) {
            users.push_back({user.deviceId, *host});
        }
    }
    for (const DeviceUsers::Group& group : DeviceUsers::groups()) {
        // The installer's group is recognised by the same number as its user id, so one constant
        // filters both lists.
        if (auto host = DeviceUsers::shared().hostGid(group.deviceId);
            host && group.deviceId != kKqmInstallerUserId) {
            groups.push_back({group.deviceId, *host});
        }
    }
    return DeviceUsers(std::move(users), std::move(groups));
}

// The fixture owns one environment per test. Its helpers resolve paths through the current
// environment, so a path taken before the environment is replaced must not be used afterwards.
class KqmLarkspelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs with no
        // environment made; resetting the empty pointer does nothing.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
        test = std::make_unique<KqmTestEnvironment>();
    }
    void TearDown() override {
        // Cleared here as well as in the test, because a failed assertion can leave the test body
        // before it reaches its own clean-up.
        KqmSetMultiUserFlagsForTesting(std::nullopt);
        test.reset();
    }

    fs::path library() { return test->configuration.libraryDirectory(); }
    bool marker(const char* name) { return fs::exists(library() / name); }
    fs::path device(const char* path) { return platform::Roots::devicePath(path).value(); }
    // Must run before the migration asks for the build version, which is read once and then kept.
    // The stream is a temporary, so the file is closed before its mode is set.
    void writeInstallSettings(const Value::Dict& settings) {
        const fs::path file = device("/etc/sorvex/install.plist");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << platform::plist::encodeXML(Value(settings)).value();
        ::chmod(file.c_str(), 0644);
    }
    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }

    std::unique_ptr<KqmTestEnvironment> test;
};

// Runs the whole data migration for each source of the build version, then has an independent
// parser check all four markers.
TEST_F(KqmLarkspelTest, EveryMarkerHoldsExactlyTheBuildVersionAndTheTime) {
    if (!havePlistlib()) {
        GTEST_SKIP() << "no python3 with plistlib";
    }
    struct Case {
        const char* name;
        std::optional<std::string> build;
        const char* expected;
    };
    // An empty version and a missing settings file must both end as "Unknown"; only a real value
    // such as "4A18x" is passed through unchanged.
    const Case cases[] = {{"the install's build", "4A18x", "4A18x"},
                          {"an empty build", "", "Unknown"},
                          {"no install settings", std::nullopt, "Unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test.reset();  // one dispatcher at a time
        test = std::make_unique<KqmTestEnvironment>();
        if (c.build) {
            writeInstallSettings({{"ProductBuildVersion", Value(*c.build)}});
        }
        ASSERT_TRUE(test->larkspel.performDataMigratorMigrationWithError().ok());
        for (const char* name : {kKqmBundleMigrationMarker, kKqmACLMigrationMarker,
                                 kKqmGroupIdMigrationMarker, kKqmCodeSigningMigrationMarker}) {
            SCOPED_TRACE(name);
            // The script gets the marker's path and the expected version as arguments. It demands
            // the binary property list header, exactly the two known keys, the version, and a time
            // made of date, clock and signed four-digit zone offset. A failed assert makes Python
            // exit with a non-zero status, which the expectation below turns into a test failure.
            const std::string check =
                "python3 -c 'import plistlib, re, sys; raw = open(sys.argv[1], \"rb\").read(); "
                "assert raw[:8] == b\"bplist00\"; d = plistlib.loads(raw); "
                "assert sorted(d) == [\"KqmMigrationTime\", \"KqmMigrationVersionNumber\"], d; "
                "assert d[\"KqmMigrationVersionNumber\"] == sys.argv[2], d; "
                "assert re.fullmatch(r\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\", "
                "d[\"KqmMigrationTime\"]), d' '" +
                (library() / name).native() + "' '" + c.expected + "'";
            EXPECT_EQ(std::system(check.c_str()), 0);
        }
    }
}

// One failing step must neither stop the later ones nor be lost: the error comes back at the end,
// while the other steps leave their results and markers.
TEST_F(KqmLarkspelTest, AnOwnershipFailureGives62AndTheCodeSigningMigrationsStillRun) {
    const fs::path legacy = library() / kKqmLegacyEntitlementsFileName;
    ASSERT_TRUE(
        Kqm_writeToURL({{"com.example.legacy", Value(Value::Dict{{"e", Value(true)}})}}, legacy).ok());
    touch(test->configuration.bundleDirectory() / "Application/X/file");
    // The shared users are swapped only around the call and restored before the first assertion,
    // since a failing ASSERT returns at once and would leave the installer missing for later
    // tests.
    const DeviceUsers previous = DeviceUsers::exchangeSharedForTesting(withoutInstaller());
    platform::Result<void> migrated = test->larkspel.performDataMigratorMigrationWithError();
    DeviceUsers::exchangeSharedForTesting(previous);
    ASSERT_FALSE(migrated.ok());
    EXPECT_EQ(migrated.error().domain(), KqmErrorDomain);
    EXPECT_EQ(migrated.error().code(), kKqmErrorBundleOwnerChangeFailed);
    // Without this marker the ownership step counts as not done, which is what lets the second run
    // below repeat it.
    EXPECT_FALSE(marker(kKqmBundleMigrationMarker));
    EXPECT_TRUE(marker(kKqmACLMigrationMarker));
    // The legacy file is gone only because its entry has reached the code-signing map, so both
    // sides of the move are checked.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(test->codeSigningMapping.codeSigningInfoExistForIdentifier("com.example.legacy"));
    EXPECT_TRUE(marker(kKqmGroupIdMigrationMarker) && marker(kKqmCodeSigningMigrationMarker));

    // Next time the owner is there: the step runs again and gives the bundles to the installer.
    ASSERT_TRUE(test->larkspel.performDataMigratorMigrationWithError().ok());
    EXPECT_TRUE(marker(kKqmBundleMigrationMarker));
    struct stat st {};
    ASSERT_EQ(::lstat((test->configuration.bundleDirectory() / "Application/X/file").c_str(), &st), 0);
    // The file lies two levels below the bundle directory, so this shows that the change of owner
    // reaches the contents and not just the top directory.
    EXPECT_EQ(st.st_uid, DeviceUsers::shared().hostUid(kKqmInstallerUserId).value());
}

// With one user the old directories go and the plain log is moved; in multi-user mode the same
// planted files must stay untouched.
TEST_F(KqmLarkspelTest, TheStartUpMigrationMovesTheMobileUsersOldLogsAndRemovesItsOldDirectories) {
    struct Case {
        const char* name;
        bool multiUser;
    };
    for (const Case& c : {Case{"one user", false}, Case{"multi-user mode", true}}) {
        SCOPED_TRACE(c.name);
        test.reset();
        test = std::make_unique<KqmTestEnvironment>();
        // Set after the new environment is built and before the set-up runs, so that the start-up
        // migration sees the mode of this case.
        KqmSetMultiUserFlagsForTesting(c.multiUser ? std::optional<std::uint32_t>(0x80000000u)
                                                   : std::nullopt);
        const fs::path home = DeviceUsers::homeDirectory(kKqmMobileUserId).value();
        touch(home / "Library/Kestrin/old.plist");
        touch(home / "Library/Logs/Kestrin/old.log");
        fs::create_symlink("/etc/passwd", home / "Library/Logs/Kestrin/link.log");
        const fs::path logs = test->configuration.logDirectory();
        // Goes through the daemon's own set-up instead of calling the migration directly, so this
        // also covers that the set-up starts it.
        test->ownConnection.rebootContainerManagerSetup();
        EXPECT_EQ(fs::exists(home / "Library/Kestrin"), c.multiUser);
        EXPECT_EQ(fs::exists(home / "Library/Logs/Kestrin"), c.multiUser);
        EXPECT_EQ(fs::is_regular_file(logs / "old.log"), !c.multiUser);
        // symlink_status looks at the link itself, so a link that had been moved would be noticed
        // whether or not its target exists.
        EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "link.log"))) << "only plain files move";
        KqmSetMultiUserFlagsForTesting(std::nullopt);
    }
}

// The mobile user owns its home: what it plants there leads the daemon nowhere.
TEST_F(KqmLarkspelTest, LinksAndDirectoriesTheMobileUserPlantedAreLeftAlone) {
    // Either the two old directories are links of their own, or the parent Library is one, in
    // which case the old paths look like ordinary directories behind it.
    struct Case {
        const char* name;
        bool linkedLibrary;  // else the old directories themselves are links
    };
    for (const Case& c : {Case{"old directories as links", false}, Case{"its Library a link", true}}) {
        SCOPED_TRACE(c.name);
        test.reset();
        test = std::make_unique<KqmTestEnvironment>();
        const fs::path home = DeviceUsers::homeDirectory(kKqmMobileUserId).value();
        const fs::path elsewhere = test->root.path() / "elsewhere";
        touch(elsewhere / "kestrind.log");
        // This file is reached through the planted links, so its survival shows that the removal
        // of old directories did not follow them.
        touch(library() / "kqm_code_signing_info.plist");
        const fs::path log = test->configuration.logDirectory() / "kestrind.log";
        touch(log);
        // Whatever the environment made here has to go first, because a link cannot be created
        // where a directory already stands.
        fs::remove_all(home / "Library");
        fs::create_directories(home);
        if (c.linkedLibrary) {
            // Its old directories are then the daemon's own.
            fs::create_directory_symlink(test->configuration.homeDirectory() / "Library", home / "Library");
        } else {
            fs::create_directories(home / "Library/Logs");
            fs::create_directory_symlink(library(), home / "Library/Kestrin");
            fs::create_directory_symlink(elsewhere, home / "Library/Logs/Kestrin");
        }
        // All of it the user's, as what it plants in its home is.
        const uid_t mobile = DeviceUsers::shared().hostUid(kKqmMobileUserId).value();
        ASSERT_EQ(::chown(home.c_str(), mobile, mobile), 0);
        const std::vector<const char*> planted = c.linkedLibrary ? std::vector<const char*>{"Library"}
                                                                 : std::vector<const char*>{
                                                                       "Library", "Library/Logs", "Library/Kestrin",
                                                                       "Library/Logs/Kestrin"};
        for (const char* item : planted) {
            // lchown changes the link and not its target; plain chown would hand the daemon's own
            // directories to the mobile user and change what is tested.
            ASSERT_EQ(::lchown((home / item).c_str(), mobile, mobile), 0);
        }
        const fs::path oldBundles = device(kKqmOldBundleContainersDevicePath);
        touch(oldBundles / "Application/Y/file");
        // The old bundle location counts only when root or the installer owns it. Given to the
        // mobile user, it must be left where it is.
        ASSERT_EQ(::chown(oldBundles.c_str(), DeviceUsers::shared().hostUid(kKqmMobileUserId).value(), 0), 0);

        // Leaving planted items alone is not an error: the migration still reports success.
        EXPECT_TRUE(test->larkspel.performSynchronousDaemonStartupMigrationWithError().ok());
        EXPECT_TRUE(fs::exists(library() / "kqm_code_signing_info.plist"));
        EXPECT_TRUE(fs::exists(elsewhere / "kestrind.log"));
        // The whole listing is compared, so a log brought in from elsewhere under another name
        // would show too.
        EXPECT_EQ(KqmDirectoryEntriesForTesting(log.parent_path()), std::vector<std::string>{"kestrind.log"});
        EXPECT_TRUE(fs::exists(oldBundles / "Application/Y/file"));
        EXPECT_TRUE(fs::is_empty(test->configuration.bundleDirectory()));
    }
}

// A free target takes over the old tree. When the target already holds something, the migration
// fails and the old tree keeps its place, so neither set of bundles is merged or overwritten.
TEST_F(KqmLarkspelTest, TheOldBundleLocationMovesToTheSystemOneUnlessThatIsTaken) {
    struct Case {
        const char* name;
        bool taken;
    };
    for (const Case& c : {Case{"free", false}, Case{"taken", true}}) {
        SCOPED_TRACE(c.name);
        test.reset();
        test = std::make_unique<KqmTestEnvironment>();
        const fs::path oldBundles = device(kKqmOldBundleContainersDevicePath);
        touch(oldBundles / "Application/Y/file");
        const fs::path bundles = test->configuration.bundleDirectory();
        if (c.taken) {
            touch(bundles / "Application/Z/file");
        }
        platform::Result<void> migrated = test->larkspel.performSynchronousDaemonStartupMigrationWithError();
        EXPECT_EQ(migrated.ok(), !c.taken);
        EXPECT_EQ(fs::exists(bundles / "Application/Y/file"), !c.taken);
        EXPECT_EQ(fs::exists(oldBundles), c.taken);
    }
}

// Moves a listed container aside, starts fresh instances and expects it back at its fixed place,
// both on disk and in the cache.
TEST_F(KqmLarkspelTest, AWellKnownSystemContainerElsewhereMovesToItsFixedPlace) {
    std::uint64_t error = 0;
    const std::string identifier = "com.orvale.lumbrecd";
    auto made = test->ownConnection.createOrLookupContainerForUser(
        kKqmSystemContainerUserId, identifier, true, kKqmContainerClassSystem, false, true, &error);
    ASSERT_TRUE(made) << error;
    const fs::path fixed = made->url();
    // A precondition: the fixed place is the one named after the identifier, so the rename below
    // really takes the container away from it.
    ASSERT_EQ(fixed.filename(), identifier);
    const fs::path aside = fixed.parent_path() / "0E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B";
    fs::rename(fixed, aside);
    // The control: a system container that is not well known, whose directory must be the same
    // after the migration.
    auto other = test->ownConnection.createOrLookupContainerForUser(
        kKqmSystemContainerUserId, "com.example.system", true, kKqmContainerClassSystem, false, true, &error);
    ASSERT_TRUE(other) << error;
    // A new daemon finds the container where it lies.
    auto restarted = std::make_unique<KqmTestInstances>();
    ASSERT_TRUE(restarted->larkspel.performSynchronousDaemonStartupMigrationWithError().ok());
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(KqmMetadata::metadataFileURL(fixed)));
    // The cache is asked as well, because moving the directory without updating the cached URL
    // would leave callers with a path that no longer exists.
    auto found = restarted->cache.containerForUser(kKqmSystemContainerUserId, kKqmContainerClassSystem,
                                                   identifier, false);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->url(), fixed);
    EXPECT_TRUE(fs::exists(other->url())) << "a container not on the list stays where it is";
}

}  // namespace
}  // namespace svx::containers
