#include "containers/client_connection.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "containers/test_environment.h"
#include "platform/device_users.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;

struct StatResult {
    uid_t owner;
    mode_t mode;
};
StatResult statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}
uid_t host(std::uint32_t deviceUser) {
    return platform::DeviceUsers::shared().hostUid(deviceUser).value_or(static_cast<uid_t>(-1));
}
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().native());
        }
    }
    return names;
}

class KqmCreateOrLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }
    std::shared_ptr<KqmMetadata> create(const std::string& identifier, KqmContainerClass containerClass,
                                        std::uint32_t user, bool transient = false,
                                        bool createIfNecessary = true, std::uint64_t* error = nullptr) {
        KqmClientConnection client = test.client("com.orvale.installer", 0, true);
        return client.createOrLookupContainerForUser(user, identifier, createIfNecessary, containerClass,
                                                     transient, true, error);
    }
    KqmTestEnvironment test;
};

TEST_F(KqmCreateOrLookupTest, NewContainersGetTheirClassesLayoutOwnersAndModes) {
    const std::string wellKnown = KqmWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    struct Case {
        const char* name;
        std::string identifier;
        KqmContainerClass containerClass;
        std::uint32_t user;
        std::vector<std::string> subdirectories;
        std::uint32_t subdirectoryOwner;
        mode_t subdirectoryMode;
        std::optional<std::string> directoryName;  // none: a fresh UUID
    };
    const Case cases[] = {
        {"application bundle", "com.example.app", kKqmContainerClassApplicationBundle, 33, {}, 33, 0755},
        {"application data",
         "com.example.app",
         kKqmContainerClassApplicationData,
         501,
         {"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"},
         501,
         0755},
        {"well-known system container",
         wellKnown,
         kKqmContainerClassSystem,
         499,
         {"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"},
         platform::DeviceUsers::kNobodyId,
         0,
         *KqmWhitelist::sharedWhitelist().wellknownSystemContainerForId(wellKnown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t error = 1;
        auto record = create(c.identifier, c.containerClass, c.user, false, true, &error);
        ASSERT_TRUE(record) << error;
        EXPECT_FALSE(record->existed());
        const fs::path url = record->url();
        EXPECT_EQ(url.parent_path(),
                  *test.configuration.containerDirectoryURLForUser(c.user, c.containerClass, false));
        if (c.directoryName) {
            EXPECT_EQ(url.filename(), *c.directoryName);
        } else {
            ASSERT_TRUE(platform::UUID::parse(url.filename().native()));
            EXPECT_NE(url.filename().native(), record->uuid().string());
        }
        EXPECT_TRUE(fs::is_regular_file(KqmMetadata::metadataFileURL(url)));
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(url)) {
            if (entry.is_directory()) {
                found.push_back(fs::relative(entry.path(), url).native());
                EXPECT_EQ(statOf(entry.path()).owner, host(c.subdirectoryOwner)) << entry.path();
                EXPECT_EQ(statOf(entry.path()).mode, c.subdirectoryMode) << entry.path();
            }
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.subdirectories);
        EXPECT_EQ(statOf(url).mode, 0755u);
        if (!KqmIsSystemContainerClass(c.containerClass)) {
            EXPECT_EQ(statOf(url).owner, host(c.user));
        }
        // A new instance over the same files, as after a restart, finds the same container.
        KqmGlobalConfiguration configuration(test.fileManager);
        KqmContainerCache cache(configuration, test.fileManager);
        auto again = cache.containerForUser(c.user, c.containerClass, c.identifier, false);
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->url(), url);
        EXPECT_EQ((*again)->uuid(), record->uuid());
        auto lookedUp = create(c.identifier, c.containerClass, c.user);
        ASSERT_TRUE(lookedUp);
        EXPECT_TRUE(lookedUp->existed());
    }
    EXPECT_TRUE(entries(test.configuration.stagingDirectory()).empty());
}

TEST_F(KqmCreateOrLookupTest, ATransientContainerIsMadeAfreshAtEachLookupAndGoneAfterOneWithoutCreation) {
    auto first = create("com.example.transient", kKqmContainerClassApplicationData, 501, true);
    auto second = create("com.example.transient", kKqmContainerClassApplicationData, 501, true);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->uuid(), second->uuid());
    EXPECT_NE(first->url(), second->url());
    EXPECT_FALSE(fs::exists(first->url()));
    EXPECT_TRUE(fs::exists(second->url()));
    std::uint64_t error = 1;
    EXPECT_FALSE(
        create("com.example.transient", kKqmContainerClassApplicationData, 501, true, false, &error));
    EXPECT_EQ(error, 21u);
    EXPECT_FALSE(fs::exists(second->url()));
    error = 1;
    EXPECT_FALSE(
        create("com.example.transient", kKqmContainerClassApplicationData, 501, true, false, &error));
    EXPECT_EQ(error, 21u);
}

// A stray directory where a well-known container goes makes the move into place fail.
TEST_F(KqmCreateOrLookupTest, AFailureWhileBuildingLeavesNothingBehind) {
    const std::string wellKnown = KqmWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    const fs::path classDirectory =
        *test.configuration.containerDirectoryURLForUser(499, kKqmContainerClassSystem, false);
    const fs::path blocker =
        classDirectory / *KqmWhitelist::sharedWhitelist().wellknownSystemContainerForId(wellKnown);
    fs::create_directories(blocker / "stray");
    std::uint64_t error = 1;
    EXPECT_FALSE(create(wellKnown, kKqmContainerClassSystem, 499, false, true, &error));
    EXPECT_EQ(error, 8u);
    EXPECT_EQ(entries(classDirectory), std::vector<std::string>{blocker.filename().native()});
    EXPECT_EQ(entries(blocker), std::vector<std::string>{"stray"});
    EXPECT_TRUE(entries(test.configuration.stagingDirectory()).empty());
    test.dispatcher.runUntilIdle();
    EXPECT_TRUE(entries(test.configuration.deathrowDirectory()).empty());
}

}  // namespace
}  // namespace svx::containers
