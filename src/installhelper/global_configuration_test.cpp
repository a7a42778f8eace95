#include "installhelper/global_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "installhelper/file_manager.h"
#include "installhelper/root_preferences.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Value;

class PqiGlobalConfigurationTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    PqiFileManager fileManager;

    void writeApp(const fs::path& bundle, const Value::Dict& info) {
        auto bytes = platform::plist::encodeXML(Value(info));
        ASSERT_TRUE(bytes.ok());
        ASSERT_TRUE(platform::files::writeAtomically(bundle / "Info.plist",
                                                     std::vector<std::uint8_t>(bytes->begin(), bytes->end()))
                        .ok());
    }
};

TEST_F(PqiGlobalConfigurationTest, TuningFromTheStoredDomainAsANewProcessReadsIt) {
    struct Case {
        Value::Dict stored;
        bool lowerPriority, skipFamily, skipThinning;
        std::int32_t simultaneous;
    };
    const Case cases[] = {
        {{}, true, false, false, 4},
        {{{"LowerInstallPriority", Value(false)},
          {"SkipDeviceFamilyCheck", Value(true)},
          {"SkipThinningCheck", Value(true)},
          {"SimultaneousInstallsNumber", Value(9)}},
         false,
         true,
         true,
         9},
        // Only stored booleans count, and only a number counts as a number.
        {{{"LowerInstallPriority", Value(0)},
          {"SkipDeviceFamilyCheck", Value(1)},
          {"SimultaneousInstallsNumber", Value("9")}},
         true,
         false,
         false,
         4},
    };
    for (const Case& c : cases) {
        platform::FilePreferences writer;
        ASSERT_TRUE(writer
                        .setMultiple({},
                                     {"LowerInstallPriority", "SkipDeviceFamilyCheck", "SkipThinningCheck",
                                      "SimultaneousInstallsNumber"},
                                     kPqiPreferencesDomain)
                        .ok());
        for (const auto& [key, value] : c.stored) {
            ASSERT_TRUE(writer.setValue(key, value, kPqiPreferencesDomain).ok());
        }
        platform::FilePreferences reader;
        PqiGlobalConfiguration configuration(fileManager, reader);
        EXPECT_EQ(configuration.lowerInstallPriority(), c.lowerPriority);
        EXPECT_EQ(configuration.skipDeviceFamilyCheck(), c.skipFamily);
        EXPECT_EQ(configuration.skipThinningCheck(), c.skipThinning);
        EXPECT_EQ(configuration.nSimultaneousInstallations(), c.simultaneous);
        EXPECT_EQ(configuration.uid(), 33u);
    }
    platform::FilePreferences store;
    PqiGlobalConfiguration configuration(fileManager, store);
    EXPECT_FALSE(configuration.haveUpdatedPluginContainersWithParentID());
    configuration.setHaveUpdatedPluginContainersWithParentID(true);
    platform::FilePreferences later;
    EXPECT_TRUE(PqiGlobalConfiguration(fileManager, later).haveUpdatedPluginContainersWithParentID());
}

TEST_F(PqiGlobalConfigurationTest, DirectoriesUnderTheRootComeBackAfterRemoval) {
    platform::InMemoryPreferences preferences;
    PqiGlobalConfiguration configuration(fileManager, preferences);
    const fs::path staging = configuration.stagingRoot();
    EXPECT_EQ(staging, root.path() / "var/gorrund/Library/Caches/com.orvale.mobile.gorrund.staging");
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_EQ(fileManager.dataProtectionClassOfItemAtURL(staging).valueOr(0), 4);
    fs::remove_all(staging);
    EXPECT_TRUE(fs::is_directory(configuration.stagingRoot()));
    EXPECT_EQ(configuration.systemAppsDirectory(), root.path() / "Applications");
    EXPECT_EQ(configuration.diskImageApplicationsDirectories(),
              std::vector<fs::path>{root.path() / "Developer/Applications"});
    // Mounted images give their applications, in order, but the debug mount's; the developer one
    // comes last unless an image gave it.
    const std::string r = root.path().string();
    EXPECT_EQ(configuration.diskImageApplicationsDirectories(
                  {r + "/mnt/b", r + "/var/debug_mount", r + "/var/debug_mount/x", r + "/mnt/a"}),
              (std::vector<fs::path>{root.path() / "mnt/b/Applications", root.path() / "mnt/a/Applications",
                                     root.path() / "Developer/Applications"}));
    EXPECT_EQ(configuration.diskImageApplicationsDirectories({r + "/Developer"}),
              std::vector<fs::path>{root.path() / "Developer/Applications"});
}

TEST_F(PqiGlobalConfigurationTest, BuiltInAppsByIdentifierWithoutLinksOrOtherExtensions) {
    platform::InMemoryPreferences preferences;
    PqiGlobalConfiguration configuration(fileManager, preferences);
    platform::CapturedLog log;
    EXPECT_EQ(configuration.systemAppBundleIDToInfoMap(), std::nullopt);  // no directory yet, no error line
    EXPECT_FALSE(log.contains("Failed to search for apps"));
    const fs::path apps = root.path() / "Applications";
    writeApp(apps / "One.app", {{"DwBundleIdentifier", Value("com.example.one")}, {"Other", Value(1)}});
    writeApp(apps / "NoID.app", {{"DwBundleVersion", Value("1")}});
    writeApp(apps / "Skip.APP", {{"DwBundleIdentifier", Value("com.example.skip")}});
    fs::create_symlink(apps / "One.app", apps / "Linked.app");
    auto map = configuration.systemAppBundleIDToInfoMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 1u);
    const Value& one = map->at("com.example.one");
    EXPECT_EQ(one[kPqiBundleURLKey], Value((apps / "One.app").string()));
    EXPECT_FALSE(one.contains("Other"));  // only the two keys asked for
    EXPECT_EQ(configuration.builtInApplicationBundleIDs(), std::set<std::string>{"com.example.one"});
}

}  // namespace
}  // namespace svx::installhelper

namespace svx::installhelper {
namespace {

// Root's tuning as the helper service reads it: only from a file that no other user could write.
class PqiRootOwnedTuningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "files of other owners need root";
        }
    }
    fs::path store() const { return platform::Roots::devicePath("/var/root/Library/Preferences").value(); }
    void writeDomain(const fs::path& file, uid_t owner, mode_t mode) {
        fs::create_directories(file.parent_path());
        auto bytes = platform::plist::encodeBinary(Value(Value::Dict{{"SkipDeviceFamilyCheck", Value(true)},
                                                                     {"SimultaneousInstallsNumber", Value(9)}}));
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(platform::files::writeAtomically(file, *bytes, mode));
        ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }

    platform::ScopedTestRoot root;
    PqiFileManager fileManager;
};

TEST_F(PqiRootOwnedTuningTest, OnlyAFileOfRootsAloneTunesTheInstaller) {
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> plant;
        bool read;
    };
    const fs::path elsewhere = root.path() / "elsewhere";
    const Case cases[] = {
        {"root's, 0600", [&](const fs::path& f) { writeDomain(f, 0, 0600); }, true},
        {"root's, 0644", [&](const fs::path& f) { writeDomain(f, 0, 0644); }, true},
        {"another user's", [&](const fs::path& f) { writeDomain(f, kOther, 0600); }, false},
        {"root's, writable by others", [&](const fs::path& f) { writeDomain(f, 0, 0666); }, false},
        {"a link to root's file",
         [&](const fs::path& f) {
             writeDomain(elsewhere / "t.plist", 0, 0600);
             fs::create_directories(f.parent_path());
             fs::create_symlink(elsewhere / "t.plist", f);
         },
         false},
        {"in a directory of another user",
         [&](const fs::path& f) {
             writeDomain(f, 0, 0600);
             ASSERT_EQ(::chown(f.parent_path().c_str(), kOther, kOther), 0);
         },
         false},
        {"behind a link on the way",
         [&](const fs::path& f) {
             writeDomain(elsewhere / "Library/Preferences" / f.filename(), 0, 0600);
             fs::create_directories(f.parent_path().parent_path().parent_path());
             fs::create_directory_symlink(elsewhere / "Library", f.parent_path().parent_path());
         },
         false},
        {"only the mobile user's",
         [&](const fs::path&) {
             writeDomain(platform::Roots::devicePath("/var/mobile/Library/Preferences").value() /
                             "com.orvale.tavelorn.plist",
                         kOther, 0600);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "var");
        fs::remove_all(elsewhere);
        PqiRootOwnedPreferences preferences;
        c.plant(preferences.pathForDomain(kPqiPreferencesDomain));
        platform::CapturedLog log;
        PqiGlobalConfiguration configuration(fileManager, preferences);
        EXPECT_EQ(configuration.skipDeviceFamilyCheck(), c.read);
        EXPECT_EQ(configuration.nSimultaneousInstallations(), c.read ? 9 : 4);
        EXPECT_EQ(log.count("Skipping device family check"), c.read ? 1u : 0u);
        // A refused file is named once, however many settings are read from it.
        const bool refusedHere = std::string(c.name) != "only the mobile user's";
        EXPECT_EQ(log.count("Ignoring the settings in"), !c.read && refusedHere ? 1u : 0u);
    }
}

TEST_F(PqiRootOwnedTuningTest, ASettingIsWrittenBeneathRootsOwnDirectoryOnly) {
    {
        PqiRootOwnedPreferences preferences;
        PqiGlobalConfiguration configuration(fileManager, preferences);
        configuration.setHaveUpdatedPluginContainersWithParentID(true);
    }
    PqiRootOwnedPreferences later;
    EXPECT_TRUE(PqiGlobalConfiguration(fileManager, later).haveUpdatedPluginContainersWithParentID());
    const fs::path file = later.pathForDomain(kPqiPreferencesDomain);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto read = platform::plist::readDictionaryFile(file, 4096);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["UpdatedPluginContainersWithParentIDWithSafeHarborFix"], Value(true));

    // A link on the way is never written through.
    fs::remove_all(root.path() / "var/root");
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(root.path() / "var");
    fs::create_directory_symlink(elsewhere, root.path() / "var/root");
    PqiRootOwnedPreferences redirected;
    PqiGlobalConfiguration(fileManager, redirected).setHaveUpdatedPluginContainersWithParentID(true);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace svx::installhelper
