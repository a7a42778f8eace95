#include "installhelper/executable_bundle.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "installhelper/bundle_fixtures.h"
#include "installhelper/global_configuration.h"
#include "platform/roots.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;

// Internal validation accepts ad hoc signatures: only the built-in places get it, compared by
// whole path components.
TEST(PqiExecutableBundleTest, InternalValidationOnlyForTheTrustedPlacesThemselves) {
    if (!testing::hasPython()) {
        GTEST_SKIP() << "python3 writes the Info.plists";
    }
    PqiGlobalConfiguration& configuration = PqiGlobalConfiguration::sharedInstance();
    const fs::path root = platform::Roots::root();
    const fs::path system = configuration.systemAppsDirectory();
    const fs::path frameworks = configuration.systemFrameworksRootDirectory() / "Frameworks";
    const fs::path tag = "internal-" + std::to_string(::getpid());
    struct Case {
        fs::path parent;
        const char* name;
        PqiBundleType type;
        bool internal;
    } cases[] = {
        {system, "A.app", PqiBundleTypeSystemApp, true},
        {system.string() + "2", "A.app", PqiBundleTypeUserApp, false},
        {configuration.internalAppsDirectory(), "A.app", PqiBundleTypeInternalApp, true},
        {configuration.internalAppsDirectory().string() + "2", "A.app", PqiBundleTypeUserApp, false},
        {configuration.developerAppsDirectory(), "A.app", PqiBundleTypeDiskImageApp, true},
        {configuration.factoryMountDirectory() / tag, "A.app", PqiBundleTypeDiskImageApp, true},
        {configuration.factoryMountDirectory().parent_path() / "factory_mount2" / tag, "A.app",
         PqiBundleTypeUserApp, false},
        {configuration.coreServicesDirectory(), "A.app", PqiBundleTypeSystemServicesApp, true},
        {configuration.coreServicesDirectory() / tag, "A.app", PqiBundleTypeSystemServicesApp, false},
        {system / tag / "A.app/PlugIns", "E.appex", PqiBundleTypeAppExtension, true},
        {system.string() + "2/" + tag.string() + "/A.app/PlugIns", "E.appex", PqiBundleTypeAppExtension,
         false},
        {frameworks / "F.framework/PlugIns", "E.appex", PqiBundleTypeAppExtension, true},
        {root / "var/containers/Bundle" / tag / "A.app/PlugIns", "E.appex", PqiBundleTypeAppExtension, false},
        {frameworks, "F.framework", PqiBundleTypeFramework, true},
        {configuration.systemFrameworksRootDirectory() / "PrivateLibraries" / tag, "F.framework",
         PqiBundleTypeFramework, true},
        {frameworks.string() + "2", "F.framework", PqiBundleTypeFramework, false},
        {root / "var/containers/Bundle" / tag / "A.app/Frameworks", "F.framework", PqiBundleTypeFramework,
         false},
        {system, "V.vpnplugin", PqiBundleTypeVPNPlugin, false},
        {system, "Q.qlm", PqiBundleTypeQLMService, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path bundle = c.parent / c.name;
        ASSERT_TRUE(testing::makeBundle(bundle, "com.example.internal" + std::to_string(++n)));
        platform::Error error;
        auto opened = PqiBundle::bundleForURL<PqiExecutableBundle>(bundle, &error);
        ASSERT_TRUE(opened) << error.description();
        EXPECT_EQ(opened->bundleType(), c.type) << bundle;
        EXPECT_EQ(opened->useInternalValidation(), c.internal) << bundle;
        fs::remove_all(bundle);
    }
}

class PqiWatchAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::hasPython()) {
            GTEST_SKIP() << "python3 writes the Info.plists";
        }
        scratch = platform::Roots::root() / ("watch-" + std::to_string(::getpid()) +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch);
    }
    void TearDown() override { fs::remove_all(scratch); }
    std::shared_ptr<PqiExecutableBundle> open(const fs::path& bundle, const std::string& extra = "") {
        EXPECT_TRUE(testing::makeBundle(bundle, "com.example.w", extra));
        return PqiBundle::bundleForURL<PqiExecutableBundle>(bundle, nullptr);
    }
    fs::path scratch;
};

TEST_F(PqiWatchAppTest, TheSecondGenerationAppIsTheOneAppInWatch) {
    struct Case {
        std::vector<const char*> entries;  // "name/" a directory bundle, "name" a plain file
        bool watchIsFile;
        std::int64_t code;
    } cases[] = {
        {{"W.app/"}, false, 0}, {{"W.app/", "notes.txt"}, false, 0}, {{}, false, 85},
        {{}, true, 85},         {{"W.app/", "X.app/"}, false, 91},   {{"Broken.app"}, false, 92},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path app = scratch / (std::to_string(++n) + ".app");
        auto bundle = open(app);
        ASSERT_TRUE(bundle);
        if (c.watchIsFile) {
            std::ofstream(app / "Watch") << "x";
        }
        for (const std::string entry : c.entries) {
            if (entry.back() == '/') {
                ASSERT_TRUE(testing::makeBundle(app / "Watch" / entry.substr(0, entry.size() - 1),
                                                "com.example.w.watch"));
            } else {
                fs::create_directories(app / "Watch");
                std::ofstream(app / "Watch" / entry) << "x";
            }
        }
        platform::Error error;
        auto watch = bundle->pindrelV2AppBundleWithError(&error);
        EXPECT_EQ(watch != nullptr, c.code == 0) << n;
        if (c.code) {
            EXPECT_EQ(error.code(), c.code) << n;
        } else if (watch) {
            EXPECT_EQ(watch->identifier(), "com.example.w.watch");
        }
    }
}

TEST_F(PqiWatchAppTest, InfoPlistKeysAllowedPerGenerationAndResources) {
    auto plain = open(scratch / "P.app", R"("UIDeviceFamily": [4])");
    auto background = open(scratch / "B.app", R"("UIBackgroundModes": ["audio"])");
    platform::Error error;
    EXPECT_TRUE(plain->hasOnlyAllowedPindrelAppInfoPlistKeysForPindrelVersion(1, &error));
    EXPECT_FALSE(background->hasOnlyAllowedPindrelAppInfoPlistKeysForPindrelVersion(1, &error));
    EXPECT_EQ(error.code(), 99);
    EXPECT_TRUE(background->hasOnlyAllowedPindrelAppInfoPlistKeysForPindrelVersion(2, &error));

    EXPECT_FALSE(plain->hasWatchGlance());
    std::ofstream(scratch / "outside.plist") << "x";
    fs::create_symlink(scratch / "outside.plist", scratch / "P.app/Interface-glance.plist");
    EXPECT_FALSE(plain->hasWatchGlance());  // a link out of the bundle is not its resource
    fs::create_directories(scratch / "P.app/en.lproj");
    std::ofstream(scratch / "P.app/en.lproj/Interface-notification.plist") << "x";
    EXPECT_TRUE(plain->hasWatchCustomNotification());
    EXPECT_FALSE(plain->hasWatchGlance());
}

}  // namespace
}  // namespace svx::installhelper
