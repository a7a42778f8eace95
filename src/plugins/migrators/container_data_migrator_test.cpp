/*
 * Checks the container migrator's estimate and the container class rules it ships with. The
 * estimate test replaces the marker lookup with a set of names, so no marker files are needed. The
 * rules are tested in two ways: through symbols looked up in the loaded module, and by calling the
 * linked functions directly.
 */
#include "plugins/migrators/container_data_migrator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "containers/core/container_class.h"

namespace svx::migrators {
namespace {

TEST(ContainerDataMigratorTest, TheEstimateCountsTheMissingMarkers) {
    struct Case {
        std::set<std::string> markers;
        float estimate;
    };
    // A missing bundle marker adds 20 and each of the other two adds 3, so the group marker alone
    // leaves 20 + 3 = 23.
    const std::vector<Case> cases = {
        {{"kqm_bundle_migration_complete.plist", "kqm_group_id_migration_complete.plist",
          "kqm_code_signing_migration_complete.plist"},
         0.0f},
        {{}, 26.0f},
        {{"kqm_bundle_migration_complete.plist"}, 6.0f},
        {{"kqm_group_id_migration_complete.plist"}, 23.0f},
        {{"kqm_code_signing_migration_complete.plist", "kqm_group_id_migration_complete.plist"}, 20.0f},
    };
    for (const auto& each : cases) {
        KqmContainerDataMigrator migrator(
            [&](const std::string& name) { return each.markers.contains(name); });
        EXPECT_EQ(migrator.estimatedDuration(), each.estimate) << each.markers.size();
        EXPECT_EQ(migrator.migrationProgress(), -1.0f);
        EXPECT_EQ(migrator.dataClassName(), "KqmContainerDataMigrator");
    }
}

// The rules as the module exports them.
class LarkspelModuleTest : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
    void SetUp() override {
        // RTLD_NOW makes an unresolved function fail at this call instead of at its first use.
        m_module = ::dlopen(LARKSPEL_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << ::dlerror();
    }
    void TearDown() override {
        if (m_module)
            ::dlclose(m_module);
    }
    template <typename Function>
    Function* find(const char* mangled) {
        // The cast is unchecked: Function must match the parameters in the mangled name, where m
        // is unsigned long and j unsigned int, and the return type, which the name does not carry.
        // A missing symbol gives null.
        return reinterpret_cast<Function*>(::dlsym(m_module, mangled));
    }
    void* m_module = nullptr;
};

TEST_F(LarkspelModuleTest, TheModuleExportsItsPrincipalAndTheContainerClassRules) {
    EXPECT_NE(::dlsym(m_module, kTelvanePrincipalSymbol), nullptr);
    using Owner = std::uint32_t(std::uint64_t, std::uint32_t);
    auto* owner = find<Owner>("_ZN3svx10containers30KqmPosixOwnerForContainerClassEmj");
    auto* subdirectories = find<Owner>("_ZN3svx10containers39KqmPosixOwnerForContainerSubdirectoriesEmj");
    auto* userId = find<Owner>("_ZN3svx10containers26KqmUserIdForContainerClassEmj");
    auto* permissions =
        find<std::uint16_t(std::uint64_t)>("_ZN3svx10containers31KqmPermissionsForContainerClassEm");
    // Must be fatal, because the loop below calls through these pointers.
    ASSERT_TRUE(owner && subdirectories && userId && permissions);
    struct Case {
        std::uint64_t cls;
        std::uint32_t owner, subdirectories, userId, mode;
    };
    // Classes 12 and 13 stand apart: owner 0, user 499 and mode 0, with 4294967294, which is -2 as
    // an unsigned 32-bit number, for subdirectories.
    const std::vector<Case> cases = {
        {0, 501, 501, 501, 0755},  {1, 33, 33, 33, 0755},        {2, 501, 501, 501, 0755},
        {8, 33, 33, 33, 0755},     {12, 0, 4294967294u, 499, 0}, {13, 0, 4294967294u, 499, 0},
        {14, 501, 501, 501, 0755},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.cls);
        EXPECT_EQ(owner(each.cls, 501), each.owner);
        EXPECT_EQ(subdirectories(each.cls, 501), each.subdirectories);
        EXPECT_EQ(userId(each.cls, 501), each.userId);
        EXPECT_EQ(permissions(each.cls), each.mode);
    }
    EXPECT_NE(::dlsym(m_module, "_ZN3svx10containers27KqmIsConfiguredForMultiUserEv"), nullptr);
}

TEST(ContainerClassRulesTest, TheBlockRulesVisitTheirGroupsInOrder) {
    std::vector<std::uint64_t> userData, bundles;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> globals;
    std::vector<std::uint32_t> users;
    containers::KqmRunBlockForEveryUserDataContainerClass(
        [&](std::uint64_t cls) { userData.push_back(cls); });
    containers::KqmRunBlockForEveryBundleContainerClass([&](std::uint64_t cls) { bundles.push_back(cls); });
    containers::KqmRunBlockForEveryGlobalContainerClass(
        [&](std::uint64_t cls, std::uint32_t uid) { globals.emplace_back(cls, uid); });
    containers::KqmRunBlockForAllValidUsers([&](std::uint32_t uid) { users.push_back(uid); });
    // Vectors compare element by element, so the order of the visits counts as well as the set.
    // Classes 0 and 14 appear in none of the three groups, and the global group holds the bundle
    // classes plus 12 and 13.
    EXPECT_EQ(userData, (std::vector<std::uint64_t>{2, 4, 6, 7, 9, 10, 11}));
    EXPECT_EQ(bundles, (std::vector<std::uint64_t>{1, 3, 5, 8}));
    EXPECT_EQ(globals, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                           {1, 33}, {3, 33}, {5, 33}, {8, 33}, {12, 499}, {13, 499}}));
    EXPECT_EQ(users, std::vector<std::uint32_t>{501});
    // An empty array passes, as it holds no element of another kind.
    EXPECT_TRUE(containers::KqmArrayContainsOnlyClass({}, platform::Value::Kind::String));
}

}  // namespace
}  // namespace svx::migrators
