#include "containers/group_manager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "containers/test_environment.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

class KqmGroupManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }
    std::uint64_t registerGroups(const std::string& identifier, std::vector<std::string> groups,
                                 const char* key = kKqmEntitlementApplicationGroups) {
        Value::Array list(groups.begin(), groups.end());
        return env().codeSigningMapping.processCodeSigningInfo(
            Value::Dict{{kKqmCodeSigningEntitlementsKey, Value(Value::Dict{{key, Value(std::move(list))}})}},
            identifier, std::nullopt);
    }
    bool exists(const std::string& group, std::uint32_t user = kKqmMobileUserId,
                KqmContainerClass containerClass = kKqmContainerClassAppGroup) {
        auto found = env().cache.containerForUser(user, containerClass, group, false);
        return found && *found && fs::exists((*found)->url());
    }
    std::size_t inDirectory(std::uint32_t user = kKqmMobileUserId,
                            KqmContainerClass containerClass = kKqmContainerClassAppGroup) {
        auto dir = env().configuration.containerDirectoryURLForUser(user, containerClass, false);
        return dir ? static_cast<std::size_t>(
                         std::distance(fs::directory_iterator(*dir), fs::directory_iterator()))
                   : 0;
    }
    std::optional<Value::Dict> paths(const std::string& identifier, bool otherIdLookup = false,
                                     std::uint32_t user = kKqmMobileUserId, std::uint64_t* error = nullptr) {
        KqmClientConnection client = env().client("x", kKqmMobileUserId, otherIdLookup);
        return env().groupManager.groupContainerPathsForUser(user, client, identifier, error);
    }
    KqmTestEnvironment& env() { return *m_env; }
    std::unique_ptr<KqmTestEnvironment> m_env = std::make_unique<KqmTestEnvironment>();
};

TEST_F(KqmGroupManagerTest, AGroupGivenUpLosesItsContainerOnlyWithItsLastReference) {
    struct Case {
        const char* name;
        std::vector<std::string> alsoNamedByAnother;
        bool keepsA;
    };
    const Case cases[] = {{"A named by no other identifier", {}, false},
                          {"A named by another too", {"A"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_env.reset();  // one dispatcher at a time
        m_env = std::make_unique<KqmTestEnvironment>();
        ASSERT_EQ(registerGroups("x", {"A", "B"}), 1u);
        if (!c.alsoNamedByAnother.empty()) {
            ASSERT_EQ(registerGroups("y", c.alsoNamedByAnother), 1u);
        }
        auto made = paths("x");
        ASSERT_TRUE(made);
        EXPECT_EQ(made->size(), 2u);
        EXPECT_TRUE(exists("A") && exists("B"));
        // The same groups in another order drop nothing.
        ASSERT_EQ(registerGroups("x", {"B", "A"}), 1u);
        EXPECT_TRUE(exists("A") && exists("B"));

        ASSERT_EQ(registerGroups("x", {"B", "C"}), 1u);
        EXPECT_EQ(exists("A"), c.keepsA);
        EXPECT_TRUE(exists("B"));
        EXPECT_FALSE(exists("C")) << "made only when asked for";
        EXPECT_EQ(inDirectory(), c.keepsA ? 2u : 1u);
        EXPECT_EQ(fs::is_empty(env().configuration.deathrowDirectory()), c.keepsA);
        env().dispatcher.runUntilIdle();
    }
}

TEST_F(KqmGroupManagerTest, ReconcilingApplicationGroupsStagesWhatNoEntryNamesInvalidAndPlaceholderIncluded) {
    ASSERT_EQ(registerGroups("invalid", {"A"}), 1u);
    ASSERT_TRUE(
        env().codeSigningMapping.invalidateCodeSigningInfoForIdentifierAndItsChildren("invalid").ok());
    ASSERT_EQ(env().codeSigningMapping.processCodeSigningInfo(
                  Value::Dict{{kKqmCodeSigningEntitlementsKey,
                               Value(Value::Dict{{kKqmEntitlementApplicationGroups, Value("B")}})}},
                  "placeholder", Value::Dict{{kKqmCodeSigningOptionPlaceholderEntitlements, Value(true)}}),
              1u);
    for (const char* group : {"A", "B", "C"}) {
        std::uint64_t error = 1;
        ASSERT_TRUE(env().ownConnection.createOrLookupContainerForUser(
            kKqmMobileUserId, group, true, kKqmContainerClassAppGroup, false, true, &error));
    }
    {
        KqmAllIdentifiersLock lock(*env().environment.locks, true);
        env().groupManager.reconcileGroupContainersOfType(kKqmGroupTypeApplication);
    }
    EXPECT_TRUE(exists("A"));
    EXPECT_TRUE(exists("B"));
    EXPECT_FALSE(exists("C"));
    EXPECT_EQ(inDirectory(), 2u);
}

TEST_F(KqmGroupManagerTest, AnotherIdentifiersGroupsNeedOtherIdentifierLookupAndARefusalCreatesNothing) {
    ASSERT_EQ(registerGroups("y", {"A"}), 1u);
    ASSERT_EQ(registerGroups("x", {"systemgroup.s", "plain"}, kKqmEntitlementSystemGroups), 1u);
    std::uint64_t error = 1;
    EXPECT_EQ(paths("y", false, kKqmMobileUserId, &error), std::nullopt);
    EXPECT_EQ(error, 55u);
    EXPECT_EQ(inDirectory(), 0u);

    error = 1;
    auto allowed = paths("y", true, kKqmMobileUserId, &error);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(allowed->size(), 1u);
    EXPECT_TRUE(exists("A"));

    // User 499 means the prefixed system groups, as class 13; an identifier without groups gets none.
    auto system = paths("x", false, kKqmSystemContainerUserId);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->size(), 1u);
    EXPECT_TRUE(exists("systemgroup.s", kKqmSystemContainerUserId, kKqmContainerClassSystemGroup));
    EXPECT_EQ(paths("x"), Value::Dict{});
    EXPECT_EQ(env().groupManager.groupContainerIdentifiersForUser(kKqmMobileUserId, std::string("x"), &error),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace svx::containers
