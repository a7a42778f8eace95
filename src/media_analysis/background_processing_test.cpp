#include "media_analysis/background_processing.h"

#include <gtest/gtest.h>

#include "media_analysis/test_environment.h"
#include "platform/manual_dispatcher.h"

namespace svx::media_analysis {
namespace {

using platform::Value;
using testing::sqlite;

constexpr std::uint32_t Q = platform::ZentaraAnalysisTypeQuality;
constexpr std::uint32_t S = platform::ZentaraAnalysisTypeScene;

// An analysis of the frame's own: counts its runs and keeps what a cancelled movie left.
class CountingProcessing : public PxqBackgroundProcessing {
  public:
    using PxqBackgroundProcessing::PxqBackgroundProcessing;
    const char* activityIdentifier() const override { return "com.orvale.zentarad.test"; }
    Value::Dict activityCriteria() const override {
        return {{platform::kQLMActivityRepeating, Value(false)}, {platform::kQLMActivityDelay, Value(0)}};
    }
    void execute(const Activity&) override {
        ++runs;
        openDuringRun = m_collaborators.transactions->openCount();
    }
    void storePausedAnalysis(const Value::Dict& analysis, const platform::PzqAsset& asset) override {
        paused.emplace_back(asset.localIdentifier, analysis);
    }
    int runs = 0;
    std::size_t openDuringRun = 0;
    std::vector<std::pair<std::string, Value::Dict>> paused;
};

struct BackgroundProcessingTest : ::testing::Test {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::TestWiring wiring;
    CountingProcessing processing{wiring.collaborators()};

    Value::Dict record(std::int32_t version, double modified, std::uint32_t types, bool degraded = false) {
        return {{platform::ZentaraVersionKey, Value(version)},
                {platform::ZentaraDateModifiedKey, Value(platform::Date{modified})},
                {platform::ZentaraAnalysisTypesKey, Value(types)},
                {platform::ZentaraFlagsKey, Value(degraded ? platform::ZentaraFlagDegraded : 0)}};
    }
};

TEST_F(BackgroundProcessingTest, WhatAnAssetStillNeeds) {
    platform::PzqAsset full = testing::photo("full", 10, 1000);
    full.resources = {{platform::kPzqResourceTypePhoto, "full.jpg", true}};
    platform::PzqAsset onlyDegraded = testing::photo("degraded-only", 10, 1000);
    onlyDegraded.resources = {{platform::kPzqResourceTypeFullSizePhoto, "small.jpg", true}};
    platform::PzqAsset undated = full;
    undated.modificationDate.reset();

    struct Case {
        const char* what;
        platform::PzqAsset asset;
        std::optional<Value::Dict> stored;
        int crashes;
        std::uint32_t expected;
        bool recordKept;
        std::optional<std::string> storedVersion;
    };
    const std::int32_t now = platform::ZentaraVersion;
    const Case cases[] = {
        {"no modification date", undated, std::nullopt, 0, 0, false, std::nullopt},
        {"crashed too often", full, std::nullopt, platform::ZentaraBlacklistThreshold, 0, false,
         std::nullopt},
        {"nothing stored", full, std::nullopt, platform::ZentaraBlacklistThreshold - 1, Q | S, false,
         std::nullopt},
        {"edited since", full, record(now, 999, Q | S), 0, Q | S, false, std::nullopt},
        {"degraded, now at full quality", full, record(now, 1000, Q | S, true), 0, Q | S, true, std::nullopt},
        {"complete but older: the version is raised", full, record(3, 1000, Q | S), 0, 0, true, "4\n"},
        {"a type missing", full, record(now, 1000, Q), 0, S, true, std::nullopt},
        {"full record, only a degraded rendition now", onlyDegraded, record(now, 1000, Q), 0, 0, true,
         std::nullopt},
        {"degraded record, only degraded now", onlyDegraded, record(now, 1000, Q, true), 0, S, true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(wiring.writer.deleteAll(), 0);
        ASSERT_EQ(wiring.writer.ageOutBlacklistBefore(platform::Date{1e12}), 0);
        if (c.stored) {
            ASSERT_EQ(wiring.writer.storeAnalysisForAsset(c.asset, *c.stored), 0);
        }
        for (int i = 0; i < c.crashes; ++i)
            ASSERT_EQ(wiring.writer.addAssetToBlacklist(c.asset.localIdentifier), 0);
        EXPECT_EQ(processing.shouldAnalyzeAsset(c.asset, Q | S), c.expected) << c.what;
        bool kept = false;
        ASSERT_EQ(wiring.writer.containsAsset(c.asset.localIdentifier, kept), 0);
        EXPECT_EQ(kept, c.recordKept) << c.what;
        if (c.storedVersion) {
            EXPECT_EQ(sqlite("SELECT version FROM Assets;"), *c.storedVersion) << c.what;
        }
    }
}

// An analysis that is started is counted until it completes; what the outcome leaves behind.
TEST_F(BackgroundProcessingTest, TheCrashGuardCountsWhatDidNotFinish) {
    platform::PzqAsset photo = testing::photo("photo", 10);
    platform::PzqAsset movie = testing::movie("movie", 10);
    const Value::Dict partial{
        {platform::ZentaraResultsKey, Value(Value::Dict{{"QualityResults", Value(1)}})}};
    const Value::Dict complete{{platform::ZentaraVersionKey, Value(platform::ZentaraVersion)},
                               {platform::ZentaraDateModifiedKey, Value(platform::Date{1000})},
                               {platform::ZentaraAnalysisTypesKey, Value(Q)}};
    struct Case {
        const char* what;
        bool isMovie;
        platform::PrasselTesting::Outcome outcome;
        PxqStatus status;
        std::int32_t count;
        bool stored;
        std::size_t paused;
    };
    const Case cases[] = {
        {"photo complete",
         false,
         {.status = platform::kPxqAnalyzerStatusComplete, .record = complete},
         0,
         0,
         true,
         0},
        {"photo cancelled",
         false,
         {.status = platform::kPxqAnalyzerStatusCancelled},
         kPxqCancelled,
         1,
         false,
         0},
        {"photo failed", false, {.status = platform::kPxqAnalyzerStatusFailed}, 0, 1, false, 0},
        {"movie complete",
         true,
         {.status = platform::kPxqAnalyzerStatusComplete, .record = complete},
         0,
         0,
         true,
         0},
        {"movie cancelled",
         true,
         {.status = platform::kPxqAnalyzerStatusCancelled, .record = partial},
         kPxqCancelled,
         0,
         false,
         1},
        {"movie failed", true, {.status = platform::kPxqAnalyzerStatusFailed}, 0, 1, false, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(wiring.writer.deleteAll(), 0);
        ASSERT_EQ(wiring.writer.ageOutBlacklistBefore(platform::Date{1e12}), 0);
        processing.paused.clear();
        testing::ScopedScript script(
            [&](const platform::PzqAsset&, std::uint32_t, bool) { return c.outcome; });
        const platform::PzqAsset& asset = c.isMovie ? movie : photo;
        const PxqStatus status = c.isMovie ? processing.processMovie(asset, Q, [] { return false; })
                                           : processing.processPhoto(asset, Q, [] { return false; });
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(wiring.writer.getAssetBlacklistCount(asset.localIdentifier), c.count) << c.what;
        bool stored = false;
        ASSERT_EQ(wiring.writer.containsAsset(asset.localIdentifier, stored), 0);
        EXPECT_EQ(stored, c.stored) << c.what;
        EXPECT_EQ(processing.paused.size(), c.paused) << c.what;
    }
}

TEST_F(BackgroundProcessingTest, AnAnalysisThatCrashesLeavesItsCountRaised) {
    const platform::PzqAsset photo = testing::photo("crashing", 10);
    EXPECT_DEATH(
        {
            testing::ScopedScript script([](const platform::PzqAsset&, std::uint32_t, bool) {
                return platform::PrasselTesting::Outcome{.crash = true};
            });
            (void)processing.processPhoto(photo, Q, [] { return false; });
        },
        "");
    EXPECT_EQ(wiring.writer.getAssetBlacklistCount("crashing"), 1);
}

TEST_F(BackgroundProcessingTest, RunsAreGatedByTheDevice) {
    struct Case {
        const char* what;
        bool unlocked;
        bool multiUser;
        int runs;
    };
    const Case cases[] = {
        {"not unlocked since boot", false, false, 0},
        {"several users", true, true, 0},
        {"an unlocked single-user device", true, false, 1},
    };
    for (const Case& c : cases) {
        wiring.unlocked = c.unlocked;
        wiring.multiUser = c.multiUser;
        processing.runs = 0;
        processing.registerActivity();
        dispatcher.runUntilIdle();  // check-in: the criteria are set
        dispatcher.advance(1);      // the run
        EXPECT_EQ(processing.runs, c.runs) << c.what;
        if (c.runs) {
            EXPECT_EQ(processing.openDuringRun, 1u) << "a run holds a transaction";
        }
        EXPECT_FALSE(wiring.transactions.anyOpen()) << c.what;
    }
}

}  // namespace
}  // namespace svx::media_analysis
