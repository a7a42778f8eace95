#include "media_analysis/zentara_daemon.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "media_analysis/light_background_analysis.h"
#include "media_analysis/test_environment.h"
#include "media_analysis/zentara_wiring.h"
#include "platform/manual_dispatcher.h"

namespace svx::media_analysis {
namespace {

using platform::Value;
using testing::sqlite;

// The production wiring leaves no collaborator empty.
TEST(ZentaraWiringTest, NoCollaboratorIsEmpty) {
    platform::ScopedTestRoot root;
    PxqZentaraWiring wiring;
    EXPECT_EQ(wiring.collaborators().missing(), std::vector<std::string>{});
    EXPECT_FALSE(PxqCollaborators{}.missing().empty());
}

struct ZentaraDaemonTest : ::testing::Test {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::TestWiring wiring;
    PxqZentaraDaemon daemon{wiring.collaborators()};
    const Value::Dict record{{platform::ZentaraVersionKey, Value(platform::ZentaraVersion)},
                             {platform::ZentaraDateModifiedKey, Value(platform::Date{1000})},
                             {platform::ZentaraAnalysisTypesKey, Value(4)},
                             {platform::ZentaraResultsKey, Value(Value::Dict{{"QualityResults", Value(3)}})}};
};

TEST_F(ZentaraDaemonTest, AStoreRepliesOnceWhetherOrNotTheAssetIsKnown) {
    testing::writeLibrary({testing::photo("known", 1), testing::photo("twin", 1)});
    int replies = 0;
    daemon.storeAnalysis(record, "unknown", [&] { ++replies; });
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(std::filesystem::exists(platform::ZentaraDatabaseFilepath())) << "nothing written";
    daemon.storeAnalysis(record, "known", [&] { ++replies; });
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(sqlite("SELECT localIdentifier, analysisTypes FROM Assets;"), "known|4\n");
}

TEST_F(ZentaraDaemonTest, StartingRegistersTheFullAnalysisOnly) {
    ASSERT_TRUE(daemon.start());
    dispatcher.runUntilIdle();
    EXPECT_TRUE(wiring.raskend.isRegistered(kPxqFullAnalysisActivity));
    EXPECT_FALSE(wiring.raskend.isRegistered(kPxqLightAnalysisActivity));
    EXPECT_EQ(wiring.raskend.secondsUntilRun(kPxqFullAnalysisActivity), 7200.0);
}

// Clients' stores run one after another on the writer's queue: of two at once for one asset, the
// second merges into what the first stored, whichever comes first.
TEST(ZentaraDaemonConcurrencyTest, TwoClientsStoringAtOnceAreSerialized) {
    platform::ScopedTestRoot root;
    testing::TestWiring wiring;
    PxqZentaraDaemon daemon(wiring.collaborators());
    testing::writeLibrary({testing::photo("shared", 1)});
    auto record = [](std::uint32_t types, const char* key, int value) {
        return Value::Dict{{platform::ZentaraVersionKey, Value(platform::ZentaraVersion)},
                           {platform::ZentaraDateModifiedKey, Value(platform::Date{1000})},
                           {platform::ZentaraAnalysisTypesKey, Value(types)},
                           {platform::ZentaraResultsKey, Value(Value::Dict{{key, Value(value)}})}};
    };
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(wiring.writer.deleteAll(), 0);
        std::atomic<int> replies = 0;
        std::thread first(
            [&] { daemon.storeAnalysis(record(4, "QualityResults", 1), "shared", [&] { ++replies; }); });
        std::thread second(
            [&] { daemon.storeAnalysis(record(0x80, "SceneResults", 2), "shared", [&] { ++replies; }); });
        first.join();
        second.join();
        EXPECT_EQ(replies, 2);
        std::optional<Value::Dict> stored;
        ASSERT_EQ(wiring.writer.analysisForAsset("shared", stored), 0);
        ASSERT_TRUE(stored);
        EXPECT_EQ(Value(*stored)[platform::ZentaraAnalysisTypesKey], Value(4 | 0x80));
        EXPECT_EQ(Value(*stored)[platform::ZentaraResultsKey],
                  Value(Value::Dict{{"QualityResults", Value(1)}, {"SceneResults", Value(2)}}));
    }
}

class EnabledLightAnalysis : public PxqLightBackgroundAnalysis {
  public:
    using PxqLightBackgroundAnalysis::PxqLightBackgroundAnalysis;
    bool analysisEnabled() const override { return enabled; }
    bool enabled = true;
};

TEST_F(ZentaraDaemonTest, TheLightAnalysisLooksAtTheNewestThousandWhenSwitchedOn) {
    std::vector<platform::PzqAsset> assets;
    for (int i = 0; i < 1005; ++i) {
        platform::PzqAsset asset = testing::photo("p" + std::to_string(i), i);
        asset.hasThumbnail = i != 1004;
        assets.push_back(asset);
    }
    testing::writeLibrary(assets);
    std::vector<std::string> analysed;
    testing::ScopedScript script([&](const platform::PzqAsset& asset, std::uint32_t types, bool) {
        EXPECT_EQ(types, PxqLightBackgroundAnalysis::kTypes);
        analysed.push_back(asset.localIdentifier);
        return std::optional(platform::PrasselTesting::Outcome{.status = platform::kPxqAnalyzerStatusFailed});
    });
    EnabledLightAnalysis light(wiring.collaborators());
    EXPECT_FALSE(PxqLightBackgroundAnalysis(wiring.collaborators()).analysisEnabled());
    platform::Raskend raskend(wiring.transactions);
    std::shared_ptr<platform::QLMActivity> handle;
    raskend.registerActivity("light", std::nullopt, [&](const auto& activity) { handle = activity; });
    dispatcher.runUntilIdle();
    ASSERT_TRUE(handle);

    light.enabled = false;
    light.execute(handle);
    EXPECT_TRUE(analysed.empty());
    light.enabled = true;
    light.execute(handle);
    ASSERT_EQ(analysed.size(), 999u) << "1000 looked at, the newest has no thumbnail";
    EXPECT_EQ(analysed.front(), "p1003");
    EXPECT_EQ(analysed.back(), "p5");
}

}  // namespace
}  // namespace svx::media_analysis
