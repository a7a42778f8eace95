/*
 * Checks the record's timer against a manual dispatcher, whose advance() moves time on by whole
 * seconds without real waiting. The fixture's owner gives each record a real lock and writes the
 * two reports of a time-out into `blocks` and `metrics`. The tests then compare those lists with
 * the record's own fields, both after a time-out and where none may happen.
 */
#include "daemon/identity/otr_session_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "daemon/identity/otr_token.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using ::testing::ElementsAre;

struct Metric {
    std::string topic;
    std::int64_t priority;
    std::uint64_t duration;
    std::uint32_t result;
    // Lets ElementsAre compare a whole report at once, all four fields together.
    bool operator==(const Metric&) const = default;
};

// A record with an owner that records what its time-out tells it.
class OTRSessionInfoTest : public ::testing::Test {
  protected:
    // Names no timer queue, so the timers go to the main queue. The callbacks capture the fixture,
    // which outlives the records because the tests hold them in local variables.
    std::shared_ptr<SVXOTRSessionInfo> makeRecord(const std::string& token) {
        return SVXOTRSessionInfo::initWithToken(
            token, {.recordLock = &recordLock,
                    .performOTRSessionBlock =
                        [this](std::uint32_t type, const std::string& token) {
                            // The time-out tells the controller with the record lock released.
                            EXPECT_TRUE(recordLock.try_lock());
                            // A successful try_lock takes the mutex, so it has to be given back,
                            // or the next time-out in the same test would block on it.
                            recordLock.unlock();
                            blocks.push_back(std::to_string(type) + " " + token);
                        },
                    .OTRSessionNegotiation =
                        [this](const std::string& topic, std::int64_t priority, std::uint64_t duration,
                               std::uint32_t result) {
                            metrics.push_back({topic, priority, duration, result});
                        }});
    }

    platform::ManualDispatcher dispatcher;
    std::mutex recordLock;
    std::vector<std::string> blocks;
    std::vector<Metric> metrics;
};

TEST_F(OTRSessionInfoTest, StartsEmpty) {
    auto record = makeRecord("svxotr-300-1");
    EXPECT_EQ(record->token(), "svxotr-300-1");
    EXPECT_FALSE(record->isNegotiating());
    EXPECT_FALSE(record->isReady());
    EXPECT_FALSE(record->isSuspended());
    EXPECT_EQ(record->lastStartTime(), 0);
    EXPECT_EQ(record->negotiationCount(), 0u);
    EXPECT_EQ(record->negotiationTimer(), nullptr);
    EXPECT_FALSE(record->otrTestBlock());
}

TEST_F(OTRSessionInfoTest, ArmingTwiceLeavesOnlyTheSecondTimer) {
    auto record = makeRecord("svxotr-300-1");
    record->setIsNegotiating(true);
    record->setNegotiationTimer();
    // A copy, not a reference: the accessor returns the record's own field, which the second
    // arming overwrites. The copy also keeps the first timer alive so that its state can still be
    // checked.
    const auto first = record->negotiationTimer();
    dispatcher.advance(20);
    record->setNegotiationTimer();
    const auto second = record->negotiationTimer();
    EXPECT_FALSE(first->isValid());
    ASSERT_TRUE(second->isValid());
    EXPECT_EQ(second->options().name, "otr-timer-svxotr-300-1");
    EXPECT_TRUE(second->options().wakesDevice);
    EXPECT_FALSE(second->repeats());
    // Only the second one's 30 s count.
    dispatcher.advance(29);
    EXPECT_TRUE(blocks.empty());
    // The timers were armed at 0 s and 20 s. The clock stood at 49 s before this step, past the
    // first one's 30 s but short of the second one's 50 s, which this last second reaches.
    dispatcher.advance(1);
    EXPECT_THAT(blocks, ElementsAre("2 svxotr-300-1"));
    // Far longer than another 30 s, so a repeating timer would have added a second entry.
    dispatcher.advance(100);
    EXPECT_EQ(blocks.size(), 1u);
}

TEST_F(OTRSessionInfoTest, ATimeOutClearsTheNegotiationAndReportsThirtySecondsTimedOut) {
    auto record = makeRecord("svxotr-300-1");
    record->setIsNegotiating(true);
    record->setIsSuspended(true);
    // Starts from a nonzero value, so that the reset to 0 shows.
    record->setLastStartTime(12.5);
    record->setNegotiationCount(7);
    int testCalls = 0;
    record->setOtrTestBlock(
        [&](const std::string&, const std::optional<platform::Error>&, double) { ++testCalls; });
    record->setNegotiationTimer();
    // Time spent elsewhere does not change the reported duration.
    dispatcher.advance(45);

    EXPECT_FALSE(record->isNegotiating());
    EXPECT_FALSE(record->isReady());
    EXPECT_EQ(record->lastStartTime(), 0);
    EXPECT_EQ(record->negotiationTimer(), nullptr);
    // From here on, what a time-out must leave alone: the suspension, the count and the test
    // callback, which stays set and is not called.
    EXPECT_TRUE(record->isSuspended());
    EXPECT_EQ(record->negotiationCount(), 7u);
    EXPECT_TRUE(record->otrTestBlock());
    EXPECT_EQ(testCalls, 0);
    EXPECT_THAT(blocks, ElementsAre("2 svxotr-300-1"));
    // Topic and priority are read out of the token svxotr-300-1; the duration stays 30000 although
    // the clock moved 45 s.
    EXPECT_THAT(metrics, ElementsAre(Metric{"svxotr", 300, 30000, 2}));
}

TEST_F(OTRSessionInfoTest, AStoppedOrReleasedTimerNeverFires) {
    auto removed = makeRecord("svxotr-100-0");
    removed->setNegotiationTimer();
    removed->removeNegotiationTimer();
    EXPECT_EQ(removed->negotiationTimer(), nullptr);
    removed->removeNegotiationTimer();  // nothing running: nothing happens

    auto released = makeRecord("svxotr-200-2");
    released->setNegotiationTimer();
    // Drops the only strong reference, so the destructor stops the timer; the closure's weak
    // pointer does not keep the record alive.
    released.reset();
    // Twice the 30 s limit, so either timer would have fired by now if it were still armed.
    dispatcher.advance(60);
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(metrics.empty());
}

TEST_F(OTRSessionInfoTest, AMalformedTokenTimesOutWithTheMalformedReadings) {
    // One part shorter than the other tokens. The time-out is still reported, with the handler's
    // fallback topic and the priority constant for malformed tokens.
    auto record = makeRecord("svxotr-200");
    record->setNegotiationTimer();
    dispatcher.advance(30);
    EXPECT_THAT(metrics, ElementsAre(Metric{"", kSVXOTRMalformedTokenPriority, 30000, 2}));
}

}  // namespace
}  // namespace svx
