#include "containers/container_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::UUID;

class KqmContainerCacheTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    KqmFileManager fileManager;
    KqmGlobalConfiguration configuration{fileManager};

    // A container as the daemon leaves it: its directory in the class directory, its metadata file.
    std::shared_ptr<KqmMetadata> makeContainer(const std::string& identifier, std::uint32_t userId = 501,
                                               KqmContainerClass containerClass = 2, bool transient = false) {
        const fs::path dir = *configuration.containerDirectoryURLForUser(userId, containerClass, transient);
        const UUID uuid = UUID::random();
        const fs::path url = dir / uuid.string();
        fs::create_directories(url);
        auto record =
            std::make_shared<KqmMetadata>(userId, uuid, containerClass, identifier, std::nullopt, url);
        EXPECT_TRUE(record->writeMetadataToDisk().ok());
        return record;
    }
};

TEST_F(KqmContainerCacheTest, AClassIsReadFromDiskOnceThenKeptCurrentByAddsAndRemoves) {
    auto existing = makeContainer("com.example.one");
    fs::create_directories(existing->url().parent_path() / "junk-without-metadata");
    KqmContainerCache cache(configuration, fileManager);
    auto found = cache.containerForUser(501, 2, "com.example.one", false);
    ASSERT_TRUE(found.ok()) << found.error().description();
    EXPECT_EQ((*found)->uuid(), existing->uuid());
    EXPECT_EQ((*found)->url(), existing->url());

    // One made behind the cache's back is not seen until a restart.
    auto later = makeContainer("com.example.two");
    EXPECT_EQ(cache.containerForUser(501, 2, "com.example.two", false).error().code(), kKqmErrorNotFound);
    ASSERT_TRUE(cache.addContainerMetadata(later, 501, later->url(), false).ok());
    EXPECT_TRUE(cache.containerForUser(501, 2, "com.example.two", false).ok());
    auto ids = cache.allContainerIdentifiersForUser(501, 2, false).value();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"com.example.one", "com.example.two"}));

    ASSERT_TRUE(cache.removeContainerForUser(501, 2, "com.example.two", false).ok());
    ASSERT_TRUE(cache.removeContainerForUser(501, 2, "never.cached", false).ok());
    EXPECT_EQ(cache.containerForUser(501, 2, "com.example.two", false).error().code(), kKqmErrorNotFound);

    // A restart sees what is on disk.
    KqmContainerCache restarted(configuration, fileManager);
    EXPECT_TRUE(restarted.containerForUser(501, 2, "com.example.two", false).ok());
}

TEST_F(KqmContainerCacheTest, AMissingMetadataFileIsInconsistentForALookupAndLeftOutOfAllButStaysCached) {
    auto one = makeContainer("com.example.one");
    auto two = makeContainer("com.example.two");
    KqmContainerCache cache(configuration, fileManager);
    ASSERT_TRUE(cache.containerForUser(501, 2, "com.example.one", false).ok());
    fs::remove(KqmMetadata::metadataFileURL(one->url()));
    EXPECT_EQ(cache.containerForUser(501, 2, "com.example.one", false).error().code(),
              kKqmErrorCacheInconsistent);
    auto all = cache.allContainersForUser(501, 2, false).value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->identifier(), "com.example.two");
    EXPECT_EQ(cache.allContainerIdentifiersForUser(501, 2, false).value().size(), 2u);
}

TEST_F(KqmContainerCacheTest, InvalidClassesAndUsersAreRefusedAndAFailedListingIsTriedAgain) {
    KqmContainerCache cache(configuration, fileManager);
    for (KqmContainerClass c : {0u, 14u, 15u}) {
        EXPECT_EQ(cache.containerForUser(501, c, "x", false).error().code(), kKqmErrorCacheInvalidArguments);
    }
    auto wrongUser = cache.containerForUser(33, 2, "x", false);
    EXPECT_EQ(wrongUser.error().code(), kKqmErrorCacheRebuildFailed);

    // A class directory that cannot be listed (a file in its place after the configuration made it).
    const fs::path dir = *configuration.containerDirectoryURLForUser(499, 12, false);
    fs::remove(dir);
    { std::ofstream(dir) << "not a directory"; }
    auto failed = cache.containerForUser(499, 12, "com.example.system", false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), kKqmErrorCacheRebuildFailed);
    EXPECT_TRUE(failed.error().userInfo().count(platform::kErrorUnderlyingErrorKey));
    fs::remove(dir);
    auto system = makeContainer("com.example.system", 499, 12);
    EXPECT_TRUE(cache.containerForUser(499, 12, "com.example.system", false).ok());
}

TEST_F(KqmContainerCacheTest, TheUUIDLookupPrefersTheLiveCacheAndMarksWhereItFoundTheRecord) {
    auto live = makeContainer("com.example.app");
    auto transient = makeContainer("com.example.app", 501, 2, true);
    KqmContainerCache cache(configuration, fileManager);
    auto foundLive = cache.containerForUserWithUuidString(501, 2, "com.example.app", live->uuid().string());
    ASSERT_TRUE(foundLive);
    EXPECT_FALSE(foundLive->transient());
    auto foundTransient =
        cache.containerForUserWithUuidString(501, 2, "com.example.app", transient->uuid().string());
    ASSERT_TRUE(foundTransient);
    EXPECT_TRUE(foundTransient->transient());
    EXPECT_FALSE(cache.containerForUserWithUuidString(501, 2, "com.example.app", UUID::random().string()));
}

TEST_F(KqmContainerCacheTest, CacheKeys) {
    EXPECT_EQ(KqmContainerCache::cacheKey(501, 2), "501-Data/Application");
    EXPECT_EQ(KqmContainerCache::cacheKey(499, 13), "499-Shared/SystemGroup");
}

}  // namespace
}  // namespace svx::containers
