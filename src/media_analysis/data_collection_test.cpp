#include "media_analysis/data_collection.h"

#include <gtest/gtest.h>

#include "media_analysis/analyzed_assets.h"
#include "media_analysis/fingerprint.h"
#include "media_analysis/queue_additions.h"
#include "media_analysis/test_environment.h"
#include "platform/manual_dispatcher.h"
#include "platform/metrics.h"

namespace svx::media_analysis {
namespace {

TEST(DataCollectionTest, TruncateKeepsTwoSignificantDigits) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0},       {99, 99},     {100, 100},     {101, 100},
        {4567, 4500}, {1999, 1900}, {12345, 12000}, {4294967295u, 4200000000u}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(PxqDataCollection::truncate(in), out) << in;
}

TEST(DataCollectionTest, CoverageOfTheLibraryBySizeClass) {
    platform::ScopedTestRoot root;
    std::vector<platform::PzqAsset> assets;
    for (int i = 0; i < 15; ++i)
        assets.push_back(testing::photo("p" + std::to_string(i), i));
    testing::writeLibrary(assets);
    const char* movieKeys[] = {kPxqMetricMoviesInLibrary, kPxqMetricMoviesAnalyzed,
                               kPxqMetricMoviesPercentAnalyzed};
    for (const char* key : movieKeys)
        platform::VqaClientSetValueForScalarKey(key, -1);

    PxqDataCollection collection;
    collection.reportPhotoMetrics(10);
    collection.reportMovieMetrics(0);
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricPhotosInLibrary), 15);
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricPhotosAnalyzed), 10);
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricPhotosPercentAnalyzed), 67);
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricSmallLibraryPhotosPercentAnalyzed), 67);
    for (const char* key : movieKeys)
        EXPECT_EQ(platform::VqaClientScalarValueForKey(key), -1) << "no movies, no movie metric: " << key;
}

TEST(FingerprintTest, EqualityNeedsBothParts) {
    const auto a = PxqFingerprint::fingerprintWithMaster("m", std::nullopt);
    const auto b = PxqFingerprint::fingerprintWithMaster("m", "adjusted");
    const auto c = PxqFingerprint::fingerprintWithMaster("m", "adjusted");
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(a->isEqualToFingerprint(*b));
    EXPECT_FALSE(b->isEqualToFingerprint(*a));
    EXPECT_TRUE(b->isEqualToFingerprint(*c));
    EXPECT_FALSE(PxqFingerprint::fingerprintWithMaster(std::nullopt, "adjusted"));
    EXPECT_EQ(b->description(), "m | adjusted");
}

TEST(FingerprintTest, TheLibraryDigestsTheOriginalAndTheAdjustedResource) {
    platform::ScopedTestRoot root;
    platform::PzqAsset asset = testing::photo("p", 1);
    asset.resources = {{platform::kPzqResourceTypePhoto, testing::writeResource("o.jpg", "abc"), true},
                       {platform::kPzqResourceTypeAdjusted, testing::writeResource("a.jpg", "abd"), true}};
    const auto print = fingerprint(asset);
    ASSERT_TRUE(print);
    EXPECT_EQ(print->master(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(print->adjusted());
    asset.resources.pop_back();
    EXPECT_FALSE(fingerprint(asset)->adjusted());
    // A resource that would lie outside the media directory is not read.
    asset.resources = {{platform::kPzqResourceTypePhoto, "../../etc/passwd", true}};
    EXPECT_FALSE(fingerprint(asset));
}

TEST(AnalyzedAssetsTest, TheCursorOverMissingEmptyAndFilledDatabases) {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    EXPECT_FALSE(PxqAnalyzedAssets::assets()) << "no database file";
    PxqDataCollection collection;
    PxqDatabaseWriter writer(collection);
    bool contained = false;
    ASSERT_EQ(writer.containsAsset("x", contained), 0);
    auto empty = PxqAnalyzedAssets::assets();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);
    std::optional<PxqAnalyzedAsset> item;
    EXPECT_EQ(empty->next(item), 0);
    EXPECT_FALSE(item);

    const platform::Value::Dict record{
        {platform::ZentaraDateModifiedKey, platform::Value(platform::Date{42})}};
    ASSERT_EQ(writer.storeAnalysisForAsset(testing::photo("a", 1), record), 0);
    ASSERT_EQ(writer.storeAnalysisForAsset(testing::photo("b", 1), record), 0);
    const auto print = PxqFingerprint::fingerprintWithMaster("master", std::nullopt);
    ASSERT_EQ(writer.updateFingerprint(&*print, testing::photo("a", 1)), 0);
    auto missing = PxqAnalyzedAssets::assetsWithoutFingerprints();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->count(), 1u);
    ASSERT_EQ(missing->next(item), 0);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->localIdentifier(), "b");
    EXPECT_EQ(item->modificationDate(), platform::Date{42});
    EXPECT_FALSE(item->fingerprint());
}

TEST(QueueAdditionsTest, FrontAndBack) {
    std::vector<int> queue;
    EXPECT_FALSE(QueueAdditions::popFront(queue));
    QueueAdditions::pushBack(queue, 2);
    QueueAdditions::pushFront(queue, 1);
    EXPECT_EQ(QueueAdditions::popFront(queue), 1);
    EXPECT_EQ(queue, std::vector<int>{2});
}

}  // namespace
}  // namespace svx::media_analysis
