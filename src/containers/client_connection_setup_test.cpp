/*
 * Runs the daemon's start sequence over a prepared root and checks on disk what was installed,
 * cleared away or left alone. PreparedRoot builds the live containers, the orphans, the leftovers
 * and the backup; its start() then makes the connection's calls in the daemon's order, and the
 * tests read the files back. prepare() has to succeed before start(), because it fills in the
 * paths that the checks use. Work queued on the dispatcher must be run before death row is looked
 * at.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "containers/client_connection.h"
#include "containers/core/errors.h"
#include "containers/test_environment.h"
#include "platform/log.h"
#include "platform/plist.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

// A file that cannot be opened gives an empty string, so comparing with a text such as "backup"
// also proves that the file exists.
std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parents and replaces earlier contents. The stream is a temporary, so it is flushed
// and closed by the end of the statement.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Examines the link itself and not its target. A missing path gives 0, which cannot pass for the
// 0700 expected below.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A root as a boot finds it: a live system container whose "a" the backup replaces and whose "b"
// cannot be removed (its entries are append-only), orphans in two class directories (one holding
// a link to a file outside), transient and staging leftovers, and the user's backup.
struct PreparedRoot {
    // The destructor's body runs before the members are destroyed, so the append-only flag is
    // cleared while the root still exists. With the flag set, not even root could delete what "b"
    // holds. An empty path means that prepare() never got as far as setting the flag.
    ~PreparedRoot() {
        if (!live.empty()) {
            (void)KqmSetAppendOnlyForTesting(live / "b", false);
        }
    }

    std::shared_ptr<KqmMetadata> create(KqmTestInstances& instances, std::uint32_t user,
                                        const std::string& identifier, KqmContainerClass containerClass) {
        std::uint64_t code = kKqmSuccess;
        return instances.ownConnection.createOrLookupContainerForUser(user, identifier, true, containerClass,
                                                                      false, true, &code);
    }

    // A failed ASSERT only returns from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void prepare(KqmTestInstances& instances) {
        auto system =
            create(instances, kKqmSystemContainerUserId, "com.example.system", kKqmContainerClassSystem);
        auto app = create(instances, kKqmMobileUserId, "com.example.app", kKqmContainerClassApplicationData);
        auto wellKnown =
            create(instances, kKqmSystemContainerUserId, "com.orvale.lumbrecd", kKqmContainerClassSystem);
        ASSERT_TRUE(system && app && wellKnown);
        live = system->url();
        appPath = app->url();
        wellKnownPath = wellKnown->url();
        write(live / "a", "live");
        write(live / "b/inside", "live");
        // From here on "b/inside" cannot be deleted, so clearing "b" for the backup's entry fails
        // and the path for failed entries is taken.
        ASSERT_TRUE(KqmSetAppendOnlyForTesting(live / "b", true));
        write(test.root.path() / "outside", "outside");
        dataClass = appPath.parent_path();
        // No group container is created here, so the path comes from the configuration and not
        // from a container's parent.
        groupClass = *instances.configuration.containerDirectoryURLForUser(
            kKqmSystemContainerUserId, kKqmContainerClassSystemGroup, false);
        plantOrphans();
        user = instances.configuration.getPerUserConfigurationForCurrentMobileUser();
        ASSERT_TRUE(user);
        backupBase = *user->systemContainerBackupBaseDirectory();
        plantBackup();
        write(instances.configuration.transientDirectory() / "left", "x");
        write(*user->transientDirectory() / "left", "x");
        write(instances.configuration.stagingDirectory() / "left/x", "x");
    }
    // Covers each reason to be cleared away: a UUID name without metadata, a link with a foreign
    // name, and plain names in two global classes. The link cannot be created twice, so a second
    // call works only after a clean-up has removed "junk".
    void plantOrphans() {
        write(dataClass / platform::UUID::random().string() / "Documents/d", "orphan");
        fs::create_symlink(test.root.path() / "outside", dataClass / "junk");
        write(live.parent_path() / "not-a-uuid/x", "orphan");
        // The installed tmpfiles lines make the certificate collector's group directory here.
        write(groupClass / "systemgroup.com.orvale.nubra.brevand/status.plist", "collector");
        write(groupClass / "systemgroup.com.example.other/x", "orphan");
    }
    // Three outcomes are set up: "a" replaces a live file, "b" meets a directory that cannot be
    // removed, and com.example.restored has no live container and must be created.
    void plantBackup() {
        write(backupBase / "Data/com.example.system/a", "backup");
        write(backupBase / "Data/com.example.system/b", "backup");
        write(backupBase / "Data/com.example.restored/c", "backup");
    }
    std::vector<std::string> dataClassEntries() { return KqmDirectoryEntriesForTesting(dataClass); }

    // The daemon's order on the first start after a boot, or on a later one.
    static void start(KqmTestInstances& instances, bool firstAfterBoot) {
        if (firstAfterBoot) {
            instances.ownConnection.rebootContainerManagerSetup();
        }
        instances.ownConnection.containerManagerSetup();
        if (firstAfterBoot) {
            instances.ownConnection.rebootContainerManagerCleanup();
        }
        instances.ownConnection.containerManagerCleanup();
    }

    void setInternal(bool internal) {
        const fs::path file = test.root.path() / "etc/sorvex/install.plist";
        fs::create_directories(file.parent_path());
        std::ofstream(file)
            << platform::plist::encodeXML(Value(Value::Dict{{"InternalInstall", Value(internal)}})).value();
        ::chmod(file.c_str(), 0644);
    }

    // Declared first and therefore destroyed last, so the user configuration below is released
    // while the environment still exists.
    KqmTestEnvironment test;
    std::shared_ptr<KqmPerUserConfiguration> user;
    fs::path live, appPath, wellKnownPath, dataClass, groupClass, backupBase;
};

class KqmSetUpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }
};

// Each case gets a root of its own and goes through two starts, the first as after a boot and the
// second as a restart within the same boot. The umask varies to show that the 0700 of the failed
// directories does not depend on it.
TEST_F(KqmSetUpTest, TheFirstStartAfterBootCleansAndInstallsTheBackupAndALaterStartTouchesNeither) {
    struct Case {
        const char* name;
        bool internal;
        mode_t umask;
    };
    for (const Case& c : {Case{"internal, umask 000", true, 0}, Case{"internal, umask 022", true, 022},
                          Case{"not internal, umask 022", false, 022}}) {
        SCOPED_TRACE(c.name);
        PreparedRoot root;
        KqmTestEnvironment& test = root.test;
        const fs::path& live = root.live;
        const fs::path& backupBase = root.backupBase;
        root.setInternal(c.internal);
        ASSERT_NO_FATAL_FAILURE(root.prepare(test));
        // Starts capturing after the preparation, so the messages checked below come from the
        // daemon's start.
        platform::CapturedLog log;
        // The umask is changed for the start alone, so files the test writes itself are not
        // affected.
        const mode_t previous = ::umask(c.umask);
        PreparedRoot::start(test, true);
        ::umask(previous);
        test.dispatcher.runUntilIdle();

        EXPECT_EQ(contents(live / "a"), "backup");
        EXPECT_EQ(contents(live / "b/inside"), "live");
        std::uint64_t code = kKqmSuccess;
        // The lookup may not create anything (the false after the identifier), so finding the
        // container proves that the install made it.
        auto restored = test.ownConnection.createOrLookupContainerForUser(
            kKqmSystemContainerUserId, std::string("com.example.restored"), false, kKqmContainerClassSystem,
            false, true, &code);
        ASSERT_TRUE(restored);
        EXPECT_EQ(contents(restored->url() / "c"), "backup");
        // The backup held only "c", so this directory must come from recreating the default
        // structure.
        EXPECT_TRUE(fs::is_directory(restored->url() / "Library/Preferences"));
        // The name grows in two steps: "Data" is moved aside to "Data.inprogress", and entries
        // that fail go to "Data.inprogress.failed".
        const fs::path failed = backupBase / "Data.inprogress.failed";
        if (c.internal) {
            EXPECT_EQ(contents(failed / "com.example.system/b"), "backup");
            EXPECT_EQ(modeOf(failed), 0700u);
            EXPECT_EQ(modeOf(failed / "com.example.system"), 0700u);
            EXPECT_FALSE(fs::exists(backupBase / "Data"));
            EXPECT_TRUE(log.contains("***INTERNAL BUILD REQUEST:"));
            EXPECT_TRUE(log.contains("\tOrphaned File: "));
        } else {
            // Looks at the path itself, so even a dangling link left here would count as existing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(backupBase)));
            EXPECT_FALSE(log.contains("***INTERNAL BUILD REQUEST:"));
        }
        // Orphans go, the link with them and not what it names; containers stay.
        EXPECT_EQ(root.dataClassEntries(), std::vector<std::string>{root.appPath.filename().native()});
        EXPECT_EQ(contents(test.root.path() / "outside"), "outside");
        EXPECT_FALSE(fs::exists(live.parent_path() / "not-a-uuid"));
        EXPECT_FALSE(fs::exists(root.groupClass / "systemgroup.com.example.other"));
        EXPECT_EQ(contents(root.groupClass / "systemgroup.com.orvale.nubra.brevand/status.plist"),
                  "collector");
        EXPECT_TRUE(fs::exists(KqmMetadata::metadataFileURL(root.wellKnownPath)));
        EXPECT_TRUE(fs::is_empty(test.configuration.transientDirectory()));
        EXPECT_TRUE(fs::is_empty(*root.user->transientDirectory()));
        EXPECT_TRUE(fs::is_empty(test.configuration.stagingDirectory()));
        EXPECT_TRUE(fs::is_empty(test.configuration.deathrowDirectory()));

        // The same boot: a new daemon on these files leaves new orphans, backups and transient
        // items alone, and still empties staging.
        root.plantOrphans();
        // An internal build keeps its backup directory; removing it first gives the second start
        // the same fresh backup in each case. Where it is already gone this does nothing.
        fs::remove_all(backupBase);
        root.plantBackup();
        write(test.configuration.transientDirectory() / "later", "x");
        write(test.configuration.stagingDirectory() / "later/x", "x");
        // Three entries at this point: the app's container, the directory with a UUID name and the
        // link. An unchanged count after the later start shows that no orphan was cleared.
        const std::size_t orphans = root.dataClassEntries().size();
        {
            // New instances over the same files stand for the restarted daemon.
            KqmTestInstances later;
            PreparedRoot::start(later, false);
            test.dispatcher.runUntilIdle();
            EXPECT_TRUE(fs::is_empty(later.configuration.stagingDirectory()));
        }
        EXPECT_EQ(root.dataClassEntries().size(), orphans);
        EXPECT_TRUE(fs::exists(live.parent_path() / "not-a-uuid"));
        EXPECT_EQ(contents(backupBase / "Data/com.example.system/a"), "backup");
        EXPECT_EQ(contents(test.configuration.transientDirectory() / "later"), "x");
    }
}

// The backup has the same contents as in the test above and differs only in being reached through
// a link, so the link check alone must stop the install.
TEST_F(KqmSetUpTest, ABackupReachedThroughALinkIsLeftAlone) {
    PreparedRoot root;
    KqmTestEnvironment& test = root.test;
    ASSERT_NO_FATAL_FAILURE(root.prepare(test));
    const fs::path& live = root.live;
    const fs::path& backupBase = root.backupBase;
    // The user points its backup at a directory of someone else's.
    const fs::path elsewhere = test.root.path() / "elsewhere";
    fs::rename(backupBase, elsewhere);
    fs::create_symlink(elsewhere, backupBase);
    PreparedRoot::start(test, true);
    test.dispatcher.runUntilIdle();
    // Neither side may change: the live file keeps its text, and the backup is still under its
    // first name and has not been moved aside.
    EXPECT_EQ(contents(live / "a"), "live");
    EXPECT_EQ(contents(elsewhere / "Data/com.example.system/a"), "backup");
}

}  // namespace
}  // namespace svx::containers
