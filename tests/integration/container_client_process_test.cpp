// The platform's container client against the built kestrind on the test's own root: this test
// program is the client, named to the entitlement registry by its executable.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "containers/client/container.h"
#include "containers/client/container_functions.h"
#include "kestrind_harness.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using containers::KqmAppContainer;
using containers::KqmAppDataContainer;
using containers::KqmContainer;
using platform::Error;
using platform::Value;

constexpr const char* kOwnIdentifier = "com.example.installer";

class ContainerClientProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = testing::KestrindHarness::whyUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        harness = std::make_unique<testing::KestrindHarness>();
        harness->entitle("client", fs::read_symlink("/proc/self/exe"), kOwnIdentifier,
                         {{"com.orvale.private.Kestrin.allowed", Value(true)}});
    }

    std::unique_ptr<testing::KestrindHarness> harness;
};

TEST_F(ContainerClientProcessTest, BothLookupFormsFindTheContainerTheyCreatedAlsoAfterARestart) {
    ASSERT_TRUE(harness->start()) << harness->output();
    Error error;
    bool existed = true;
    EXPECT_EQ(KqmAppDataContainer::containerWithIdentifier("com.example.app", false, &existed, &error),
              nullptr);
    EXPECT_EQ(error.domain(), containers::kKqmClientErrorDomain);
    EXPECT_EQ(error.code(), 21) << harness->output();

    auto created = KqmAppDataContainer::containerWithIdentifier("com.example.app", true, &existed, &error);
    ASSERT_TRUE(created) << error.description() << harness->output();
    EXPECT_FALSE(existed);
    EXPECT_EQ(created->containerClass(), 2u);
    EXPECT_EQ(created->identifier(), "com.example.app");
    EXPECT_TRUE(fs::is_directory(created->url() / "Library/Preferences"));
    EXPECT_EQ(created->url().native().rfind(harness->root().native(), 0), 0u) << created->url();

    // The full form, with the caller's own identifier when none is named.
    auto own = KqmContainer::createOrLookupContainerForUser(1, std::nullopt, true, 2, false, &error);
    ASSERT_TRUE(own) << error.description();
    EXPECT_EQ(own->identifier(), kOwnIdentifier);
    EXPECT_NE(own->url(), created->url());

    harness->kill();
    ASSERT_TRUE(harness->start()) << harness->output();
    auto found = KqmContainer::createOrLookupContainerForUser(1, std::string("com.example.app"), false, 2,
                                                              false, &error);
    ASSERT_TRUE(found) << error.description() << harness->output();
    EXPECT_TRUE(found->existed());
    EXPECT_EQ(found->url(), created->url());
    EXPECT_EQ(found->uuid(), created->uuid());
}

TEST_F(ContainerClientProcessTest, ATransientContainerIsFreshEachTime) {
    ASSERT_TRUE(harness->start()) << harness->output();
    Error error;
    auto first = KqmContainer::createOrLookupContainerForUser(1, std::string("com.example.app"), true, 2,
                                                              true, &error);
    ASSERT_TRUE(first) << error.description() << harness->output();
    auto second = KqmContainer::createOrLookupContainerForUser(1, std::string("com.example.app"), true, 2,
                                                               true, &error);
    ASSERT_TRUE(second) << error.description() << harness->output();
    EXPECT_FALSE(second->existed());
    EXPECT_TRUE(second->transient());
    EXPECT_NE(second->uuid(), first->uuid());
}

TEST_F(ContainerClientProcessTest, ATemporaryContainerReplacesTheLiveOneAndADestroyedOneIsGone) {
    ASSERT_TRUE(harness->start()) << harness->output();
    Error error;
    auto live = KqmAppDataContainer::containerWithIdentifier("com.example.app", true, nullptr, &error);
    ASSERT_TRUE(live) << error.description();
    std::ofstream(live->url() / "old-file") << "x";
    auto fresh = KqmContainer::createOrLookupContainerForUser(1, std::string("com.example.app"), true, 2,
                                                              true, &error);
    ASSERT_TRUE(fresh) << error.description();
    ASSERT_TRUE(fresh->replaceContainer(live.get(), &error)) << error.description() << harness->output();

    auto found = KqmAppDataContainer::containerWithIdentifier("com.example.app", false, nullptr, &error);
    ASSERT_TRUE(found) << error.description();
    EXPECT_EQ(found->uuid(), fresh->uuid());
    EXPECT_FALSE(fs::exists(found->url() / "old-file"));

    std::optional<Error> destroyed = Error();
    found->destroyContainerWithCompletion(
        [&](std::optional<Error> result) { destroyed = std::move(result); });
    EXPECT_FALSE(destroyed) << destroyed->description() << harness->output();
    EXPECT_FALSE(fs::exists(found->url()));
    EXPECT_EQ(KqmAppDataContainer::containerWithIdentifier("com.example.app", false, nullptr, &error),
              nullptr);
    EXPECT_EQ(error.code(), 21);
}

TEST_F(ContainerClientProcessTest, ABundleContainerBelongsToTheInstaller) {
    ASSERT_TRUE(harness->start()) << harness->output();
    Error error;
    bool existed = true;
    auto bundle = KqmAppContainer::containerWithIdentifier("com.example.app", true, &existed, &error);
    ASSERT_TRUE(bundle) << error.description() << harness->output();
    EXPECT_EQ(bundle->userId(), 33u);
    EXPECT_FALSE(existed);
}

TEST_F(ContainerClientProcessTest, NothingStoredForAnIdentifierIsNotFound) {
    ASSERT_TRUE(harness->start()) << harness->output();
    std::uint64_t result = 0;
    EXPECT_FALSE(containers::container_copy_code_signing_info_for_identifier("com.example.app", &result));
    EXPECT_EQ(result, containers::kKqmClientErrorNotFound) << harness->output();
    EXPECT_FALSE(containers::container_copy_code_signing_info_for_identifier(nullptr, &result));
    EXPECT_EQ(result, 11u);
}

// With no daemon to answer, every call fails with the no-reply code, never with success.
TEST_F(ContainerClientProcessTest, AnUnreachableDaemonIsNoReply) {
    Error error;
    EXPECT_EQ(KqmAppDataContainer::containerWithIdentifier("com.example.app", true, nullptr, &error),
              nullptr);
    EXPECT_EQ(error.code(), static_cast<std::int64_t>(containers::kKqmClientErrorNoReply));
    std::uint64_t result = 1;
    EXPECT_FALSE(containers::container_perform_data_migration(&result));
    EXPECT_EQ(result, containers::kKqmClientErrorNoReply);
    EXPECT_EQ(containers::container_set_code_signing_info_for_identifier("com.example.app", {}, {}),
              containers::kKqmClientErrorNoReply);
}

}  // namespace
}  // namespace svx
