#include "media_analysis/full_background_analysis.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "media_analysis/test_environment.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"
#include "platform/metrics.h"

namespace svx::media_analysis {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::sqlite;

// The handle the scheduler hands a run, as the run sees it: what it sets is what the test reads.
class RunningActivity : public platform::QLMActivity {
  public:
    const std::string& name() const override { return m_name; }
    platform::QLMActivityState state() const override { return m_state; }
    bool setState(platform::QLMActivityState state) override {
        m_state = state;
        return true;
    }
    std::optional<Value::Dict> criteria() const override { return std::nullopt; }
    void setCriteria(Value::Dict) override {}
    bool shouldDefer() const override { return false; }

  private:
    std::string m_name = kPxqFullAnalysisActivity;
    platform::QLMActivityState m_state = platform::QLMActivityState::Run;
};

struct FullAnalysisTest : ::testing::Test {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::TestWiring wiring;
    std::unique_ptr<PxqFullBackgroundAnalysis> analysis =
        std::make_unique<PxqFullBackgroundAnalysis>(wiring.collaborators());

    platform::PzqAsset withOriginal(platform::PzqAsset asset) {
        const bool isMovie = asset.mediaType == platform::kPzqMediaTypeVideo;
        asset.resources = {
            {isMovie ? platform::kPzqResourceTypeVideo : platform::kPzqResourceTypePhoto,
             testing::writeResource(asset.localIdentifier + ".bin", "bytes of " + asset.localIdentifier),
             true}};
        return asset;
    }
    std::shared_ptr<RunningActivity> run() {
        auto activity = std::make_shared<RunningActivity>();
        analysis->execute(activity);
        return activity;
    }
};

// 12,000 photos, newest first, in pages of 5000: the photos that share the 5000th one's date are
// taken with the first page, and none is taken twice.
TEST_F(FullAnalysisTest, PagesWalkTheLibraryOnceWithBoundaryTies) {
    std::vector<platform::PzqAsset> assets;
    for (int i = 0; i < 12000; ++i) {
        const double created = i >= 4990 && i <= 5010 ? 15000.0 : 20000.0 - i;
        assets.push_back(testing::photo("p" + std::to_string(i), created));
    }
    testing::writeLibrary(assets);
    analysis->setProcessingTimeout(platform::Date{1e12});
    std::size_t evaluated = 0;
    const platform::PzqPredicate counted("TRUEPREDICATE",
                                         [&](const platform::PzqAsset&, const platform::PzqPhotoLibrary&) {
                                             ++evaluated;
                                             return true;
                                         });
    std::map<std::string, int> seen;
    double last = 1e300;
    bool ordered = true;
    EXPECT_EQ(analysis->batchIterateAssetsWithPredicate(
                  counted, false,
                  [&](const platform::PzqAsset& asset) -> PxqStatus {
                      ++seen[asset.localIdentifier];
                      ordered = ordered && asset.creationDate.secondsSinceReferenceDate <= last;
                      last = asset.creationDate.secondsSinceReferenceDate;
                      return 0;
                  }),
              0);
    EXPECT_EQ(seen.size(), 12000u);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& entry) { return entry.second == 1; }));
    EXPECT_TRUE(ordered);
    EXPECT_EQ(evaluated, 3u * 12000u) << "three pages";
}

TEST_F(FullAnalysisTest, TheBudgetEndsTheWalk) {
    std::vector<platform::PzqAsset> assets;
    for (int i = 0; i < 10; ++i)
        assets.push_back(testing::photo("p" + std::to_string(i), 100.0 - i));
    testing::writeLibrary(assets);
    analysis->setProcessingTimeout(platform::Date{platform::Clock::now().secondsSinceReferenceDate +
                                                  PxqFullBackgroundAnalysis::kProcessingBudget});
    int started = 0;
    EXPECT_EQ(analysis->batchIterateAssetsWithPredicate(platform::localPhotosPredicate(), false,
                                                        [&](const platform::PzqAsset&) -> PxqStatus {
                                                            if (++started == 3)
                                                                dispatcher.advance(7200.5);
                                                            return 0;
                                                        }),
              kPxqTimeBudgetSpent);
    EXPECT_EQ(started, 3);
}

// Unplugged in the middle of a run: the photo under way is cancelled (and stays counted), the next
// is not started, the activity is deferred and the process ends soon after.
TEST_F(FullAnalysisTest, AnUnplugDuringARunDefers) {
    testing::writeLibrary({withOriginal(testing::photo("a", 300)), withOriginal(testing::photo("b", 200)),
                           withOriginal(testing::photo("c", 100))});
    int analysed = 0;
    testing::ScopedScript script([&](const platform::PzqAsset&, std::uint32_t, bool) {
        if (++analysed == 2) {
            wiring.setFact(platform::kPowerStatePluggedInNotification, 0);
            dispatcher.runUntilIdle();
        }
        return std::optional<platform::PrasselTesting::Outcome>();
    });
    const auto activity = run();
    EXPECT_EQ(analysed, 2);
    EXPECT_EQ(activity->state(), platform::QLMActivityState::Defer);
    EXPECT_EQ(sqlite("SELECT localIdentifier FROM Assets ORDER BY localIdentifier;"), "a\n");
    EXPECT_EQ(wiring.writer.getAssetBlacklistCount("b"), 1);
    EXPECT_EQ(wiring.cpuRaised, 1);
    EXPECT_EQ(wiring.cpuRestored, 1);
    EXPECT_TRUE(wiring.exits.empty());
    EXPECT_TRUE(wiring.transactions.anyOpen()) << "held until the exit";
    dispatcher.advance(20);
    EXPECT_EQ(wiring.exits, std::vector<int>{0});
}

TEST_F(FullAnalysisTest, ACompleteRunIsDoneAndAnEmptyLibraryAnalysesNothing) {
    int analysed = 0;
    testing::ScopedScript script([&](const platform::PzqAsset&, std::uint32_t, bool) {
        ++analysed;
        return std::optional<platform::PrasselTesting::Outcome>();
    });
    EXPECT_EQ(run()->state(), platform::QLMActivityState::Done);
    EXPECT_EQ(analysed, 0);

    testing::writeLibrary({withOriginal(testing::movie("m", 300)), withOriginal(testing::photo("p", 200))});
    EXPECT_EQ(run()->state(), platform::QLMActivityState::Done);
    EXPECT_EQ(analysed, 2);
    EXPECT_EQ(sqlite("SELECT count(*) FROM Assets WHERE masterFingerprint IS NOT NULL;"), "2\n");
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricMoviesInLibrary), 1);
}

// A movie cancelled in one run is kept in "paused.plist"; the next process's run resumes it before
// anything else, and the file is gone before the analysis starts.
TEST_F(FullAnalysisTest, ACancelledMovieIsResumedFirstByTheNextInstance) {
    testing::writeLibrary({withOriginal(testing::movie("m", 300)), withOriginal(testing::photo("p", 200))});
    const Value::Dict partial{{platform::ZentaraResultsKey, Value(Value::Dict{{"SceneResults", Value(7)}})}};
    {
        testing::ScopedScript script([&](const platform::PzqAsset&, std::uint32_t, bool movie) {
            return movie ? std::optional(platform::PrasselTesting::Outcome{
                               .status = platform::kPxqAnalyzerStatusCancelled, .record = partial})
                         : std::nullopt;
        });
        run();
    }
    const fs::path paused = PxqFullBackgroundAnalysis::pausedAnalysisFilepath();
    auto bytes = platform::files::readFile(paused, 1 << 20);
    ASSERT_TRUE(bytes);
    const Value kept = platform::plist::decode(bytes.value()).value();
    EXPECT_EQ(kept["localIdentifier"], Value("m"));
    EXPECT_EQ(kept["pausedAnalysis"], Value(partial));
    EXPECT_EQ(wiring.writer.getAssetBlacklistCount("m"), 0);

    analysis = std::make_unique<PxqFullBackgroundAnalysis>(wiring.collaborators());
    std::vector<std::string> order;
    bool fileGoneFirst = false;
    testing::ScopedScript script([&](const platform::PzqAsset& asset, std::uint32_t, bool) {
        if (order.empty())
            fileGoneFirst = !fs::exists(paused);
        order.push_back(asset.localIdentifier);
        return std::optional<platform::PrasselTesting::Outcome>();
    });
    run();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "m");
    EXPECT_TRUE(fileGoneFirst);
    EXPECT_FALSE(fs::exists(paused));
    std::optional<Value::Dict> stored;
    ASSERT_EQ(wiring.writer.analysisForAsset("m", stored), 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(Value(*stored)[platform::ZentaraResultsKey]["SceneResults"], Value(7))
        << "built on the partial record";
}

// Housekeeping: a record stored before its asset had a fingerprint gets one; a record whose asset
// is gone follows the asset to its new identifier when exactly one new asset matches, and goes
// when none or several do.
TEST_F(FullAnalysisTest, RecordsGainFingerprintsAndFollowReidentifiedAssets) {
    const Value::Dict record{{platform::ZentaraDateModifiedKey, Value(platform::Date{1000})}};
    auto withPrints = [](platform::PzqAsset asset, const std::string& original, const std::string& adjusted) {
        asset.resources = {
            {platform::kPzqResourceTypePhoto, testing::writeResource(original, original), true},
            {platform::kPzqResourceTypeAdjusted, testing::writeResource(adjusted, adjusted), true}};
        return asset;
    };
    ASSERT_EQ(wiring.writer.storeAnalysisForAsset(testing::photo("unprinted", 1), record), 0);
    ASSERT_EQ(
        wiring.writer.storeAnalysisForAsset(withPrints(testing::photo("moved", 2), "m.o", "m.a"), record), 0);
    ASSERT_EQ(
        wiring.writer.storeAnalysisForAsset(withPrints(testing::photo("copied", 3), "c.o", "c.a"), record),
        0);
    ASSERT_EQ(wiring.writer.storeAnalysisForAsset(testing::photo("gone", 4), record), 0);
    testing::writeLibrary({withPrints(testing::photo("unprinted", 1), "u.o", "u.a"),
                           withPrints(testing::photo("moved-to", 2), "m.o", "m.a"),
                           withPrints(testing::photo("copy-1", 3), "c.o", "c.a"),
                           withPrints(testing::photo("copy-2", 3), "c.o", "c.a")});
    const auto never = [] { return false; };
    EXPECT_EQ(analysis->populateMissingAnalysisFingerprints(never), 0);
    EXPECT_EQ(sqlite("SELECT masterFingerprint IS NOT NULL FROM Assets WHERE localIdentifier='unprinted';"),
              "1\n");
    EXPECT_EQ(analysis->removeDeletedAssets(never), 0);
    EXPECT_EQ(sqlite("SELECT localIdentifier FROM Assets ORDER BY localIdentifier;"),
              "moved-to\nunprinted\n");
    EXPECT_EQ(analysis->removeDeletedAssets([] { return true; }), kPxqCancelled);
}

}  // namespace
}  // namespace svx::media_analysis
