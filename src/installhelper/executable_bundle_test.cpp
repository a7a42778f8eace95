#include "installhelper/executable_bundle.h"

#include <unistd.h>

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

}  // namespace
}  // namespace svx::installhelper
