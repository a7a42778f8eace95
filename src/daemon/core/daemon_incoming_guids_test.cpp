#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/service_properties.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kDuplicatesService = "com.example.duplicates";

std::vector<Value::Dict> services() {
    auto duplicates = daemontest::serviceDefinition(kDuplicatesService);
    duplicates[SVXServicePropertyAllowsDuplicates] = Value(true);
    return {daemontest::serviceDefinition("com.example.plain"), duplicates};
}

class IncomingGUIDsTest : public ::testing::Test {
  protected:
    IncomingGUIDsTest() : harness(services()) {
        daemon = SVXDaemon::create(harness.neighbours, harness.environment());
    }

    // Notes `count` distinct GUIDs "<prefix><n>" on a road; true when none was a duplicate.
    bool noteFresh(const std::string& prefix, int from, int to, bool local) {
        bool allNew = true;
        for (int n = from; n <= to; ++n)
            allNew &= !daemon->checkIfDupeAndNoteGuid(prefix + std::to_string(n), local, std::nullopt);
        return allNew;
    }

    daemontest::DaemonHarness harness;
    std::shared_ptr<SVXDaemon> daemon;
};

TEST_F(IncomingGUIDsTest, DuplicatesAreFoundByRoadAndGeneration) {
    struct Step {
        std::optional<std::string> guid;
        bool local;
        std::optional<std::string> topic;
        bool duplicate;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"remote twice is accepted twice", {{"g", false, {}, false}, {"g", false, {}, false}}},
        {"local then remote", {{"g", true, {}, false}, {"g", false, {}, true}}},
        {"remote then local", {{"g", false, {}, false}, {"g", true, {}, true}}},
        {"local twice", {{"g", true, {}, false}, {"g", true, {}, true}}},
        {"an empty GUID is never noted",
         {{"", true, {}, false}, {"", true, {}, false}, {{}, true, {}, false}}},
        {"a service allowing duplicates neither finds nor notes",
         {{"g", true, kDuplicatesService, false},
          {"g", true, kDuplicatesService, false},
          {"g", true, {}, false}}},
        {"another service's topic changes nothing",
         {{"g", true, "com.example.plain", false}, {"g", false, "com.example.plain", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon = SVXDaemon::create(harness.neighbours, harness.environment());
        for (const auto& step : c.steps)
            EXPECT_EQ(daemon->checkIfDupeAndNoteGuid(step.guid, step.local, step.topic), step.duplicate);
    }
}

// What clients took before a restart counts as seen, by the rule of its road; the history is
// asked for once.
TEST_F(IncomingGUIDsTest, WhatClientsTookInAnEarlierRunIsADuplicateByTheRuleOfItsRoad) {
    harness.neighbours.takenEarlier = {{"local", true}, {"remote", false}};
    struct Case {
        const char* guid;
        bool local;
        std::optional<std::string> topic;
        bool duplicate;
    };
    const Case cases[] = {
        {"local", true, {}, true},
        {"local", false, {}, true},
        {"remote", true, {}, true},
        // The push service may deliver its own copy again.
        {"remote", false, {}, false},
        {"other", true, {}, false},
        {"local", true, kDuplicatesService, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.guid) + (c.local ? " local" : " remote"));
        harness.neighbours.takenEarlierAsked = 0;
        daemon = SVXDaemon::create(harness.neighbours, harness.environment());
        EXPECT_EQ(daemon->checkIfDupeAndNoteGuid(c.guid, c.local, c.topic), c.duplicate);
        EXPECT_FALSE(daemon->checkIfDupeAndNoteGuid("fresh", true, std::nullopt));
        EXPECT_EQ(harness.neighbours.takenEarlierAsked, 1);
    }
}

TEST_F(IncomingGUIDsTest, AGenerationHolds500AndTheOneBeforeIsKeptUntilTheNextRollsOver) {
    ASSERT_TRUE(noteFresh("l", 1, 500, true));
    // The 501st starts a new generation; the first 500 are still found.
    EXPECT_FALSE(daemon->checkIfDupeAndNoteGuid("l501", true, std::nullopt));
    EXPECT_TRUE(daemon->checkIfDupeAndNoteGuid("l1", true, std::nullopt));
    EXPECT_TRUE(daemon->checkIfDupeAndNoteGuid("l500", false, std::nullopt));
    // The 1,001st rolls over again: the first 500 are forgotten, 501 to 1,000 are not.
    ASSERT_TRUE(noteFresh("l", 502, 1001, true));
    EXPECT_FALSE(daemon->checkIfDupeAndNoteGuid("l2", false, std::nullopt));
    EXPECT_TRUE(daemon->checkIfDupeAndNoteGuid("l501", false, std::nullopt));
    EXPECT_TRUE(daemon->checkIfDupeAndNoteGuid("l1000", true, std::nullopt));
}

TEST_F(IncomingGUIDsTest, TwoThreadsNotingTheSameGUIDsFindEachOnceADuplicate) {
    constexpr int kCount = 400;
    std::vector<char> firstSaw(kCount), secondSaw(kCount);
    const auto run = [&](std::vector<char>& saw) {
        for (int n = 0; n < kCount; ++n)
            saw[n] = daemon->checkIfDupeAndNoteGuid("t" + std::to_string(n), true, std::nullopt);
    };
    std::thread first(run, std::ref(firstSaw));
    std::thread second(run, std::ref(secondSaw));
    first.join();
    second.join();
    for (int n = 0; n < kCount; ++n)
        EXPECT_NE(firstSaw[n], secondSaw[n]) << n;
}

}  // namespace
}  // namespace svx
