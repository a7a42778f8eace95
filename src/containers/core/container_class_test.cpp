#include "containers/core/container_class.h"

#include <gtest/gtest.h>

#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;

TEST(KqmContainerClassTest, UserIdsValidForEachClass) {
    struct Case {
        KqmContainerClass containerClass;
        std::uint32_t userId;
        bool valid;
    };
    const Case cases[] = {
        {8, 501, false}, {8, 33, true},   {7, 501, true},   {2, 500, false},
        {2, 501, true},  {12, 0, false},  {12, 499, true},  {13, 499, true},
        {1, 499, false}, {0, 501, false}, {14, 501, false}, {15, 501, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.containerClass << "/" << c.userId);
        EXPECT_EQ(KqmIsUserIdValidForContainerClass(c.containerClass, c.userId), c.valid);
    }
}

TEST(KqmContainerClassTest, OwnersAndPermissions) {
    for (KqmContainerClass c = 0; c <= 15; ++c) {
        SCOPED_TRACE(c);
        const bool system = c == 12 || c == 13;
        const bool bundle = c == 1 || c == 3 || c == 5 || c == 8;
        EXPECT_EQ(KqmPermissionsForContainerClass(c), system ? 0 : 0755);
        EXPECT_EQ(KqmPosixOwnerForContainerClass(c, 501), bundle ? 33u : system ? 0u : 501u);
        EXPECT_EQ(KqmPosixOwnerForContainerSubdirectories(c, 501), bundle   ? 33u
                                                                   : system ? 4294967294u
                                                                            : 501u);
        EXPECT_EQ(KqmUserIdForContainerClass(c, 501), bundle ? 33u : system ? 499u : 501u);
    }
    std::vector<std::pair<KqmContainerClass, std::uint32_t>> global;
    KqmRunBlockForEveryGlobalContainerClass(
        [&](KqmContainerClass c, std::uint32_t u) { global.emplace_back(c, u); });
    EXPECT_EQ(global, (std::vector<std::pair<KqmContainerClass, std::uint32_t>>{
                          {1, 33}, {3, 33}, {5, 33}, {8, 33}, {12, 499}, {13, 499}}));
    std::vector<KqmContainerClass> data;
    KqmRunBlockForEveryUserDataContainerClass([&](KqmContainerClass c) { data.push_back(c); });
    EXPECT_EQ(data, (std::vector<KqmContainerClass>{2, 4, 6, 7, 9, 10, 11}));
    EXPECT_FALSE(KqmIsConfiguredForMultiUser());
    KqmSetMultiUserFlagsForTesting(0x80000000u);
    EXPECT_TRUE(KqmIsConfiguredForMultiUser());
    KqmSetMultiUserFlagsForTesting(std::nullopt);
    EXPECT_TRUE(KqmArrayContainsOnlyClass({}, platform::Value::Kind::String));
    EXPECT_FALSE(
        KqmArrayContainsOnlyClass({platform::Value("a"), platform::Value(1)}, platform::Value::Kind::String));
}

class KqmConfigurationTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    KqmFileManager fileManager;
    KqmGlobalConfiguration configuration{fileManager};
};

TEST_F(KqmConfigurationTest, ClassDirectoriesLieWhereTheClassSaysAndAreMade) {
    EXPECT_EQ(configuration.currentMobileUserId(), 501u);
    struct Case {
        std::uint32_t userId;
        KqmContainerClass containerClass;
        bool transient;
        const char* expected;  // below the root
    };
    const Case cases[] = {
        {33, 1, false, "var/containers/Bundle/Application"},
        {33, 1, true, "var/gorrund/Library/Caches/com.orvale.kestrind/Bundle/Application"},
        {499, 12, false, "var/containers/Data/System"},
        {499, 13, true, "var/root/Library/Caches/com.orvale.kestrind/Temp/Shared/SystemGroup"},
        {501, 2, false, "var/mobile/Containers/Data/Application"},
        {501, 7, true, "var/mobile/Library/Caches/com.orvale.kestrind/Temp/Shared/AppGroup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto dir = configuration.containerDirectoryURLForUser(c.userId, c.containerClass, c.transient);
        ASSERT_TRUE(dir);
        EXPECT_EQ(dir->lexically_relative(fs::canonical(root.path())), fs::path(c.expected));
        EXPECT_TRUE(fs::is_directory(*dir));
    }
    EXPECT_FALSE(configuration.getPerUserConfigurationForUserId(500));
    auto unknown = configuration.getPerUserConfigurationForUserId(502);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->userHomeDirectory());
    EXPECT_FALSE(
        configuration.getPerUserConfigurationForUserId(501)->containerDirectoryURLForContentClass(12, false));
}

TEST_F(KqmConfigurationTest, ADirectoryRemovedAtRunTimeComesBackAtItsNextUse) {
    const fs::path staging = configuration.stagingDirectory();
    EXPECT_EQ(staging, root.path() / "var/root/Library/Caches/com.orvale.kestrind/Staging");
    fs::remove_all(staging);
    EXPECT_EQ(configuration.stagingDirectory(), staging);
    EXPECT_TRUE(fs::is_directory(staging));
}

}  // namespace
}  // namespace svx::containers
