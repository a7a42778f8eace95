// The data-migration host as its boot unit runs it (root, the root in its environment, the
// migrators' directory as its argument) over the three built migrators, against the built kestrind
// on the test's own root. Marker, build and migrator files are written by python3's plistlib, and
// what the migrators stored is read back with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "kestrind_harness.h"
#include "platform/device_users.h"
#include "platform/roots.h"
#include "platform/wifi_manager.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

// Runs a python3 program with the arguments; its standard output.
std::string python(const fs::path& root, const std::string& program, const std::vector<std::string>& args) {
    const fs::path script = root / "script.py";
    std::ofstream(script) << program;
    std::string command = "python3 " + script.native();
    for (const auto& arg : args) {
        std::string quoted;
        for (const char c : arg)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, read);
        if (::pclose(pipe) != 0)
            out = "python3 failed: " + out;
    }
    return out;
}

constexpr const char* kWritePlist = R"(import os, plistlib, sys
path = sys.argv[1]
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, 'wb') as f:
    plistlib.dump(eval(sys.argv[2]), f, fmt=plistlib.FMT_BINARY)
os.chmod(path, 0o644)
)";

constexpr const char* kReadPlist = R"(import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
print(repr(eval(sys.argv[2])), end='')
)";

class DataMigrationProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = testing::KestrindHarness::whyUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        if (std::system("python3 -c pass") != 0)
            GTEST_SKIP() << "python3 is not installed";
        harness = std::make_unique<testing::KestrindHarness>();
        modules = harness->root() / "migrators";
        fs::create_directories(modules);
        ::chmod(modules.c_str(), 0755);
        for (const char* module : {LARKSPEL_MODULE, CHELVANO_MODULE, SARROWEN_MODULE})
            fs::copy_file(module, modules / fs::path(module).filename());
        write(harness->root() / "etc/sorvex/install.plist", "{'ProductBuildVersion': '21B5'}");
        const fs::path library = platform::Roots::devicePath("/private/var/root/Library/Kestrin").value();
        write(library / "kqm_bundle_migration_complete.plist", "{}");
        write(platform::WiFiManager::wifiPreferencesPath(),
              "{'List of known networks': [{'SSID_STR': 'home', 'IsEAP': True, "
              "'AcceptEAPTypes': [17, 25, 17]}], 'Properties': {'version': 1}}");
        write(platform::Roots::devicePath("/var/mobile/Media/Sarrowen/Library.plist").value(),
              "{'DatabaseVersion': 1000, 'Properties': {'SzqCloudDatabaseRevision': 4}}");
        handHomeToMobileUser();
    }

    // The mobile home as the device has it: the mobile user's, below a root that user can pass.
    void handHomeToMobileUser() {
        const fs::path home = platform::Roots::devicePath("/var/mobile").value();
        const uid_t mobile = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
        fs::create_directories(home / "Library");
        ::chmod(harness->root().c_str(), 0755);
        ::chmod(home.parent_path().c_str(), 0755);
        ASSERT_EQ(::lchown(home.c_str(), mobile, mobile), 0);
        for (const auto& entry : fs::recursive_directory_iterator(home))
            ASSERT_EQ(::lchown(entry.path().c_str(), mobile, mobile), 0) << entry.path();
    }

    void write(const fs::path& path, const std::string& contents) {
        ASSERT_EQ(python(harness->root(), kWritePlist, {path.native(), contents}), "");
    }
    std::string read(const fs::path& path, const std::string& expression) {
        return python(harness->root(), kReadPlist, {path.native(), expression});
    }

    // The host as its unit starts it; its exit status.
    int runHost(testing::ProcessRunner*& runner) {
        host = std::make_unique<testing::ProcessRunner>(
            DATA_MIGRATOR_PATH, std::vector<std::string>{modules.native()}, std::vector<std::string>{});
        runner = host.get();
        return host->waitForExit(60);
    }

    std::unique_ptr<testing::KestrindHarness> harness;
    std::unique_ptr<testing::ProcessRunner> host;
    fs::path modules;
};

TEST_F(DataMigrationProcessTest, TheMigratorsRunOnceForANewBuild) {
    harness->entitle("migrator", DATA_MIGRATOR_PATH, "com.orvale.datamigrator",
                     {{"com.orvale.private.Kestrin.dataMigration", Value(true)}});
    ASSERT_TRUE(harness->start()) << harness->output();
    testing::ProcessRunner* runner = nullptr;
    ASSERT_EQ(runHost(runner), 0) << runner->output() << harness->output();
    EXPECT_TRUE(harness->daemon().waitForOutput("Performing Data Migration on", 10)) << harness->output();

    const fs::path record =
        platform::Roots::devicePath("/var/db/datamigration/LastBuildVersion.plist").value();
    EXPECT_EQ(read(record, "d['ProductBuildVersion']"), "'21B5'");
    EXPECT_EQ(read(platform::WiFiManager::wifiPreferencesPath(),
                   "(d['Properties']['version'], d['JoinMode'], d['Power'], "
                   "d['List of known networks'][0]['AcceptEAPTypes'])"),
              "(3, 1, True, [25, 17])");
    EXPECT_EQ(read(platform::Roots::devicePath("/var/mobile/Media/Sarrowen/Library.plist").value(),
                   "d['DatabaseVersion']"),
              "1350060")
        << runner->output();
    EXPECT_EQ(
        read(platform::Roots::devicePath("/var/mobile/Library/Preferences/com.orvale.mobilefennic.plist")
                 .value(),
             "d['MusicShowCloudMediaEnabledSettingRevisionID']"),
        "1")
        << runner->output();

    // What the media migrator wrote in the mobile home, it wrote as the mobile user.
    struct stat st {};
    ASSERT_EQ(::lstat(platform::Roots::devicePath("/var/mobile/Library/Preferences/com.orvale.mobilefennic.plist")
                          .value()
                          .c_str(),
                      &st),
              0);
    EXPECT_EQ(st.st_uid, *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId));

    // The same build again: nothing runs.
    ASSERT_EQ(runHost(runner), 0) << runner->output();
    EXPECT_NE(runner->output().find("Build 21B5 already migrated"), std::string::npos) << runner->output();
}

TEST_F(DataMigrationProcessTest, WithoutAMediaLibraryItsMigrationFailsAndMakesNone) {
    harness->entitle("migrator", DATA_MIGRATOR_PATH, "com.orvale.datamigrator",
                     {{"com.orvale.private.Kestrin.dataMigration", Value(true)}});
    ASSERT_TRUE(harness->start()) << harness->output();
    const fs::path library = platform::Roots::devicePath("/var/mobile/Media/Sarrowen").value();
    fs::remove_all(library);
    testing::ProcessRunner* runner = nullptr;
    EXPECT_EQ(runHost(runner), 1) << runner->output();
    EXPECT_NE(runner->output().find("Migration of MediaLibrary failed"), std::string::npos) << runner->output();
    EXPECT_FALSE(fs::exists(library));
}

// A failed migration is not recorded as done: the next start of the same build runs the migrator
// that failed again (and only it), says so, and records the build once it succeeds.
TEST_F(DataMigrationProcessTest, AFailedDataMigrationIsLoggedAnsweredFalseAndRunAgainAtTheNextStart) {
    // No registry entry: the container manager refuses the host's request.
    ASSERT_TRUE(harness->start()) << harness->output();
    testing::ProcessRunner* runner = nullptr;
    EXPECT_EQ(runHost(runner), 1) << runner->output();
    EXPECT_NE(runner->output().find("Larkspel: Migration failed with error"), std::string::npos)
        << runner->output();
    EXPECT_NE(runner->output().find("Migration of KqmContainerDataMigrator failed"), std::string::npos)
        << runner->output();
    const fs::path record =
        platform::Roots::devicePath("/var/db/datamigration/LastBuildVersion.plist").value();
    const std::string larkspel = fs::path(LARKSPEL_MODULE).filename().string();
    EXPECT_EQ(read(record, "(d.get('ProductBuildVersion'), d['FailedBuildVersion'], d['FailedMigrators'])"),
              "(None, '21B5', ['" + larkspel + "'])");

    harness->entitle("migrator", DATA_MIGRATOR_PATH, "com.orvale.datamigrator",
                     {{"com.orvale.private.Kestrin.dataMigration", Value(true)}});
    ASSERT_EQ(runHost(runner), 0) << runner->output() << harness->output();
    const std::string again = runner->output();
    EXPECT_NE(again.find("Migrating build 21B5 again: " + larkspel + " failed at the last start"),
              std::string::npos)
        << again;
    EXPECT_NE(again.find("Migration of KqmContainerDataMigrator succeeded"), std::string::npos) << again;
    EXPECT_EQ(again.find("Migrating WiFiManager"), std::string::npos) << again;
    EXPECT_EQ(again.find("Migrating MediaLibrary"), std::string::npos) << again;
    EXPECT_EQ(read(record, "sorted(d.items())"), "[('ProductBuildVersion', '21B5')]");

    ASSERT_EQ(runHost(runner), 0) << runner->output();
    EXPECT_NE(runner->output().find("Build 21B5 already migrated"), std::string::npos) << runner->output();
}

}  // namespace
}  // namespace svx
