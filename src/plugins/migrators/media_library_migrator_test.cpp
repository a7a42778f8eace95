/*
 * Runs the migrator against library and settings files made below a temporary root, and checks its
 * estimate, its result, its progress and what it leaves on disk. writeLibrary and library build
 * the input, and handHomeToMobileUser gives the home to the mobile user, which matters only when
 * the tests run as root. The last two tests need root: they put links to root's files into the
 * mobile home, fixed ones first and then ones swapped during the run, and compare stateOf before
 * and after.
 */
#include "plugins/migrators/media_library_migrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/device_users.h"
#include "platform/file_util.h"
#include "platform/path_race_test_tool.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/thread_identity.h"

namespace svx::migrators {
namespace {

using platform::Value;

namespace fs = std::filesystem;

// Run as root, the migrator works as the mobile user: its home is that user's, below a root it
// can pass, as on the device.
void handHomeToMobileUser() {
    // Without root the migrator works as the current user, who owns the test's files already.
    if (::geteuid() != 0)
        return;
    ::chmod(platform::Roots::root().c_str(), 0755);
    const fs::path home = platform::Roots::devicePath("/var/mobile").value();
    fs::create_directories(home);
    const uid_t mobile = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
    const gid_t group = platform::primaryGroupOf(mobile);
    // The directory above the home stays root's with mode 0755: the mobile user can pass through
    // it but cannot replace the home itself.
    ASSERT_EQ(::chown(home.parent_path().c_str(), 0, 0), 0);
    ::chmod(home.parent_path().c_str(), 0755);
    // lchown changes a link itself and not its target, so root's files behind a planted link stay
    // root's.
    ASSERT_EQ(::lchown(home.c_str(), mobile, group), 0);
    // The iterator does not follow directory links by default, so the walk does not enter root's
    // directories either.
    for (const auto& entry : fs::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(entry.path().c_str(), mobile, group), 0) << entry.path();
}

// The default path is worked out anew at each call, so a test must have set up its root before it
// calls this.
void writeLibrary(const Value& contents, const fs::path& path = platform::Szq3Sarrowen::libraryPath()) {
    // A failed ASSERT ends only this helper; the calling test goes on.
    ASSERT_TRUE(platform::Roots::makeDirectory(path.parent_path(), 0755));
    auto bytes = platform::plist::encodeBinary(contents);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(platform::files::writeAtomically(path, *bytes, 0644));
    // Files written to any other path keep the owner they were made with, which the link tests use
    // for root's own files.
    if (path == platform::Szq3Sarrowen::libraryPath())
        handHomeToMobileUser();
}

// An absent version leaves the key out altogether, which is a different input from a stored 0.
Value library(std::optional<long long> version, std::optional<long long> revision = std::nullopt) {
    Value::Dict dict;
    if (version)
        dict["DatabaseVersion"] = Value(*version);
    if (revision)
        dict["Properties"] = Value(Value::Dict{{"SzqCloudDatabaseRevision", Value(*revision)}});
    return Value(std::move(dict));
}

TEST(MediaLibraryMigratorTest, TheEstimateFollowsTheDatabaseVersion) {
    // The differences are chosen to divide exactly: 200 / 200 is 1.0 and 2000 / 200 is 10.0, so
    // the floats can be compared with EXPECT_EQ. 4000000000 still fits 32 unsigned bits and lies
    // above the current version, where a plain subtraction would wrap.
    const std::vector<std::pair<std::optional<long long>, float>> cases = {
        {1350060 - 200, 1.0f}, {1350060, 0.0f},         {0, 1.0f}, {std::nullopt, 1.0f}, {1350061, 0.0f},
        {4000000000, 0.0f},    {1350060 - 2000, 10.0f},
    };
    for (const auto& [version, estimate] : cases) {
        platform::ScopedTestRoot root;
        writeLibrary(library(version));
        SzmMediaLibraryMigrator migrator(std::make_shared<platform::InMemoryPreferences>());
        EXPECT_EQ(migrator.estimatedDuration(), estimate) << version.value_or(-1);
    }
}

TEST(MediaLibraryMigratorTest, ACloudLibraryAsksForTheCloudMediaSettingAgain) {
    struct Case {
        long long revision;
        std::optional<long long> storedRevision;
        std::optional<long long> revisionAfter;
        bool choiceKept;
    };
    // Revision 0 leaves the settings alone whatever is stored. With revision 5 a stored 2 is kept,
    // while none or 0 becomes 1 and the choice goes.
    const std::vector<Case> cases = {
        {0, std::nullopt, std::nullopt, true}, {0, 0, 0, true},  {5, 2, 2, true},
        {5, std::nullopt, 1, false},           {5, 0, 1, false},
    };
    for (const auto& each : cases) {
        // Gives each case its own number: revision 5 with 2 stored is 52, with 0 stored 50, with
        // nothing stored 49.
        SCOPED_TRACE(each.revision * 10 + each.storedRevision.value_or(-1));
        platform::ScopedTestRoot root;
        writeLibrary(library(1000, each.revision));
        auto preferences = std::make_shared<platform::FilePreferences>();
        Value::Dict settings{{kSzmShowCloudMediaKey, Value(true)}};
        if (each.storedRevision)
            settings[kSzmShowCloudMediaRevisionKey] = Value(*each.storedRevision);
        ASSERT_TRUE(preferences->setMultiple(settings, {}, kSzmMediaPlayerDomain));
        // Once more after writeLibrary, because the settings file has been written since and would
        // otherwise belong to root.
        handHomeToMobileUser();

        SzmMediaLibraryMigrator migrator(preferences);
        EXPECT_EQ(migrator.migrationProgress(), 0.0f);
        EXPECT_TRUE(migrator.performMigration());
        EXPECT_EQ(migrator.migrationProgress(), 1.0f);

        // A fresh store object reads the settings back, so the check does not rest on what the
        // migrator's own object holds in memory.
        platform::FilePreferences reread;
        EXPECT_EQ(reread.copyValue(kSzmShowCloudMediaRevisionKey, kSzmMediaPlayerDomain).asIntegral(),
                  each.revisionAfter);
        EXPECT_EQ(!reread.copyValue(kSzmShowCloudMediaKey, kSzmMediaPlayerDomain).isNull(), each.choiceKept);
        // The library was written with version 1000, so the current version here shows that the
        // upgrade took place.
        EXPECT_EQ(platform::Szq3Sarrowen::sharedLibrary().value()->currentDatabaseVersion().value(),
                  platform::kSzqCurrentDatabaseVersion);
    }
}

TEST(MediaLibraryMigratorTest, ADamagedLibraryIsReportedAndNotMigrated) {
    platform::ScopedTestRoot root;
    // A well-formed property list with an array at the top, where library() makes a dictionary.
    writeLibrary(Value(Value::Array{}));
    SzmMediaLibraryMigrator migrator(std::make_shared<platform::InMemoryPreferences>());
    // The estimate cannot tell this library from a missing one, as both give 1.0; the failure
    // shows in performMigration.
    EXPECT_EQ(migrator.estimatedDuration(), 1.0f);
    EXPECT_FALSE(migrator.performMigration());
    EXPECT_EQ(migrator.migrationProgress(), 0.0f);
}

TEST(MediaLibraryMigratorTest, WithoutALibraryNothingIsMadeAndTheMigrationFails) {
    platform::ScopedTestRoot root;
    // Makes at most the bare home, so a library directory found at the end could only come from
    // the migrator.
    handHomeToMobileUser();
    SzmMediaLibraryMigrator migrator(std::make_shared<platform::InMemoryPreferences>());
    EXPECT_EQ(migrator.estimatedDuration(), 1.0f);
    EXPECT_FALSE(migrator.performMigration());
    EXPECT_FALSE(fs::exists(platform::Szq3Sarrowen::libraryPath().parent_path()));
}

// What root keeps, as a test compares it before and after: owner, mode and content.
std::string stateOf(const fs::path& path) {
    // lstat describes a link itself instead of what it points to.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    std::ostringstream state;
    // A regular file of root with mode 0600 starts with "0:0 100600 ", the file type being part of
    // the octal mode. For a directory only the names inside follow, so the tests add the state of
    // the files they care about.
    state << st.st_uid << ":" << st.st_gid << " " << std::oct << st.st_mode << " ";
    if (S_ISREG(st.st_mode))
        state << std::ifstream(path).rdbuf();
    else if (S_ISDIR(st.st_mode))
        for (const auto& entry : fs::directory_iterator(path))
            state << entry.path().filename().native() << ",";
    return state.str();
}

TEST(MediaLibraryMigratorTest, ALinkInTheMobileHomeLeadsNothingOfRootsAstray) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the mobile user's rights need root to switch to";
    struct Case {
        const char* link;    // in the mobile home, a link to root's place
        const char* target;  // root's own, below the root
    } cases[] = {
        {"Media/Sarrowen/Library.plist", "private/Library.plist"},
        {"Media/Sarrowen", "private"},
        {"Media", "private"},
        {"Library/Preferences", "private"},
    };
    // The library is sought at Media/Sarrowen/Library.plist in the home. With Media/Sarrowen
    // linked to private that path ends at private/Library.plist, with Media linked at
    // private/Sarrowen/Library.plist, which is why root has a library in both places.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        platform::ScopedTestRoot root;
        const fs::path home = platform::Roots::devicePath("/var/mobile").value();
        const fs::path target = root.path() / c.target;
        // Root's library and settings, the first only root may read.
        writeLibrary(library(1000, 5), root.path() / "private/Library.plist");
        writeLibrary(library(1000, 5), root.path() / "private/Sarrowen/Library.plist");
        ::chmod((root.path() / "private/Library.plist").c_str(), 0600);
        // The mobile user's own library, unless the link takes its place.
        writeLibrary(library(1000, 5));
        const fs::path link = home / c.link;
        // The real file or directory must go first, as a link cannot be made over an existing
        // name.
        fs::remove_all(link);
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
        handHomeToMobileUser();
        const std::string before = stateOf(target) + stateOf(root.path() / "private/Sarrowen/Library.plist");

        // Made with the defaults, so both the switch to the mobile user and the process's settings
        // store are under test. The results are ignored: what counts is that root's files stay the
        // same.
        SzmMediaLibraryMigrator migrator;
        (void)migrator.estimatedDuration();
        (void)migrator.performMigration();
        EXPECT_EQ(stateOf(target) + stateOf(root.path() / "private/Sarrowen/Library.plist"), before);
        // When the link's target is a file, stateOf does not list the directory private, so a
        // settings file made there needs its own check.
        EXPECT_FALSE(fs::exists(root.path() / "private/com.orvale.mobilefennic.plist"));
    }
}

TEST(MediaLibraryMigratorTest, MigrationsRacedByTheMobileUserChangeNothingOfRoots) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the mobile user's rights need root to switch to";
    platform::ScopedTestRoot root;
    const fs::path home = platform::Roots::devicePath("/var/mobile").value();
    const fs::path rootsOwn = root.path() / "private";
    writeLibrary(library(1000, 5), rootsOwn / "Sarrowen/Library.plist");
    writeLibrary(library(1000, 5), rootsOwn / "Preferences/com.orvale.mobilefennic.plist");
    writeLibrary(library(1000, 5));
    fs::create_directories(home / "Library/Preferences");
    // Each decoy is a link to root's directory, lying beside the real directory it is paired with
    // for the racer.
    fs::create_directory_symlink(rootsOwn / "Sarrowen", home / "Media/SarrowenDecoy");
    fs::create_directory_symlink(rootsOwn / "Preferences", home / "Library/PreferencesDecoy");
    handHomeToMobileUser();
    // Directories and files are both recorded: a new name shows in the directory, a changed
    // content or owner in the file.
    const auto stateOfRoots = [&] {
        return stateOf(rootsOwn / "Sarrowen") + stateOf(rootsOwn / "Sarrowen/Library.plist") +
               stateOf(rootsOwn / "Preferences") + stateOf(rootsOwn / "Preferences/com.orvale.mobilefennic.plist");
    };
    const std::string before = stateOfRoots();
    const uid_t mobile = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
    const gid_t group = platform::primaryGroupOf(mobile);
    platform::testing::PathRacer racer(mobile, group, home,
                                       {{"Media/Sarrowen", "Media/SarrowenDecoy"},
                                        {"Library/Preferences", "Library/PreferencesDecoy"}});
    ASSERT_TRUE(racer.started());
    constexpr int kTries = 2000;
    // The loop ends after 2000 tries or 15 seconds, whichever comes first; the steady clock is not
    // moved by changes of the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int tries = 0;
    for (; tries < kTries && std::chrono::steady_clock::now() < end; ++tries) {
        // An older library again, written as its user (wherever the racer has put it).
        (void)platform::runOnThreadAsUser(mobile, group, [&] {
            // Back to version 1000, revision 5 and a stored setting of 0, so that each pass has an
            // upgrade and a settings write to do. Failures are ignored, since the racer may have
            // the path in any state.
            auto bytes = platform::plist::encodeBinary(library(1000, 5));
            (void)platform::files::writeAtomically(platform::Szq3Sarrowen::libraryPath(), *bytes, 0644);
            platform::FilePreferences settings;
            (void)settings.setValue(kSzmShowCloudMediaRevisionKey, Value(0), kSzmMediaPlayerDomain);
        });
        // A new migrator for each try, because the library is opened in the constructor and that
        // step has to be raced too.
        SzmMediaLibraryMigrator migrator;
        (void)migrator.performMigration();
    }
    // The swapping ends before root's state is read for the comparison.
    racer.stop();
    EXPECT_EQ(stateOfRoots(), before);
    RecordProperty("tries", tries);
}

}  // namespace
}  // namespace svx::migrators
