#include "platform/roots.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/file_util.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

TEST(ScopedTestRootTest, PointsEverythingAtAPrivateDirectoryAndRemovesIt) {
    fs::path outerPath;
    {
        ScopedTestRoot outer;
        outerPath = outer.path();
        ASSERT_TRUE(fs::is_directory(outerPath));
        EXPECT_EQ(Roots::root(), outerPath);
        EXPECT_EQ(Roots::runtimeDir(), outerPath / "run");
        EXPECT_TRUE(fs::is_directory(Roots::runtimeDir()));
        EXPECT_EQ(std::getenv("SORVEX_ROOT"), outerPath.string());  // for child processes

        fs::path innerPath;
        {
            ScopedTestRoot inner;
            innerPath = inner.path();
            EXPECT_NE(innerPath, outerPath);
            EXPECT_EQ(Roots::root(), innerPath);
            fs::create_directories(innerPath / "var/mobile/deep");
        }
        EXPECT_FALSE(fs::exists(innerPath));
        EXPECT_EQ(Roots::root(), outerPath);  // the outer root is back
        EXPECT_EQ(std::getenv("SORVEX_ROOT"), outerPath.string());
    }
    EXPECT_FALSE(fs::exists(outerPath));
    EXPECT_NE(Roots::root(), outerPath);
}

TEST(RootsTest, DevicePathsMapBelowTheRootOrAreRefused) {
    ScopedTestRoot root;
    struct Case {
        const char* device;
        const char* expected;  // below the root; nullptr when refused
    };
    const Case cases[] = {
        {"/var/mobile/Library/Sorvex", "var/mobile/Library/Sorvex"},
        {"/", ""},
        {"/var//mobile/./Library/", "var/mobile/Library"},
        {"/var/mobile/../tmp", "var/tmp"},
        {"/var/..", ""},
        {"/..", nullptr},
        {"/var/../../etc/passwd", nullptr},
        {"/var/mobile/../../../x", nullptr},
        {"var/mobile", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        auto p = Roots::devicePath(c.device);
        if (c.expected == nullptr) {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().domain(), files::kFileErrorDomain);
        } else {
            ASSERT_TRUE(p.ok()) << p.error().description();
            EXPECT_EQ(*p, *c.expected ? root.path() / c.expected : root.path());
        }
    }
    EXPECT_FALSE(Roots::devicePath(std::string_view("/var/a\0b", 8)).ok());
    EXPECT_EQ(Roots::homeDirectory(), root.path() / "var/mobile");
}

}  // namespace
}  // namespace svx::platform
