// The installation daemon's view of the installer model: only the shared library is linked, and a
// bundle opened through it is the one the helper's own program would see.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "installhelper/bundle.h"
#include "installhelper/bundle_fixtures.h"
#include "installhelper/errors.h"
#include "installhelper/global_configuration.h"
#include "platform/roots.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Error;

TEST(PqiInstallerLibraryTest, TheModelComesFromTheSharedLibrary) {
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&PqiBundle::bundleIsBlacklisted), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    // Named by its SONAME, as the loader finds it for a program built against it.
    EXPECT_EQ(fs::path(info.dli_fname).filename(), "libsvx_installer.so.1");
}

TEST(PqiInstallerLibraryTest, OpensAndChecksABundle) {
    if (!testing::hasPython())
        GTEST_SKIP() << "python3 writes the Info.plists";
    const fs::path apps = PqiGlobalConfiguration::sharedInstance().systemAppsDirectory();
    const fs::path good = apps / ("Good-" + std::to_string(::getpid()) + ".app");
    ASSERT_TRUE(testing::makeBundle(good, "com.example.library"));
    Error error;
    auto bundle = PqiBundle::bundleForURL(good, &error);
    ASSERT_TRUE(bundle) << error.description();
    EXPECT_EQ(bundle->identifier(), "com.example.library");
    EXPECT_EQ(bundle->bundleType(), PqiBundleTypeSystemApp);

    const fs::path bad = apps / ("Bad-" + std::to_string(::getpid()) + ".app");
    ASSERT_TRUE(testing::writeInfoPlist(bad, R"({"DwBundleIdentifier": "com.example/app"})"));
    EXPECT_FALSE(PqiBundle::bundleForURL(bad, &error));
    EXPECT_EQ(error.domain(), PqiInstallerErrorDomain);
    EXPECT_EQ(error.code(), 69);
    fs::remove_all(good);
    fs::remove_all(bad);
}

}  // namespace
}  // namespace svx::installhelper
