#include "installhelper/global_configuration.h"

#include <gtest/gtest.h>

#include "installhelper/file_manager.h"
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
