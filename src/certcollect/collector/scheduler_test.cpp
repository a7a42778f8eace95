#include "certcollect/collector/scheduler.h"

#include <gtest/gtest.h>

#include <optional>

#include "certcollect/collector/brevand_test_support.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/transaction_manager_certificate_collection.h"

namespace svx::certcollect {
namespace {

using platform::Value;

class BrvSchedulerTest : public testing::BrevandTest {
  protected:
    // What the retry activity is armed for after scheduleRetry().
    std::optional<double> armedSeconds() {
        m_scheduler->scheduleRetry();
        return m_raskend->secondsUntilRun(kBrvRetryScheduleActivity);
    }
};

// Attempts without a server value count up and wait 60 * 3^n seconds, at most 1800; a server's
// retry-after is kept as it is and counts nothing, but one under a second waits the shortest delay.
TEST_F(BrvSchedulerTest, DelaysGrowUntilTheCapAndAServerDelayIsKeptWithoutCounting) {
    const struct {
        Value retryAfter;
        std::int64_t attempt;
        double delay;
    } steps[] = {
        {Value(), 1, 180},    {Value(), 2, 540},  {Value(), 3, 1620},   {Value(), 4, 1800},
        {Value("45"), 4, 45}, {Value(), 5, 1800}, {Value("0"), 5, 180},     {Value("-30"), 5, 180},
        {Value(-1), 5, 180},  {Value("0.5"), 5, 180}, {Value("1"), 5, 1}, {Value(900), 5, 900},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.retryAfter.description());
        m_scheduler->writeLastAttempt(step.retryAfter);
        EXPECT_EQ(m_scheduler->currentRetryAttempt(), step.attempt);
        ASSERT_TRUE(m_scheduler->lastScheduledFireDate());
        EXPECT_DOUBLE_EQ(m_scheduler->lastScheduledFireDate()->secondsSinceReferenceDate - now(), step.delay);
        EXPECT_EQ(armedSeconds(), step.delay);
    }
    // What was stored is what a new instance of the same build reads.
    BrvScheduler again(testing::kBuild);
    EXPECT_EQ(again.currentRetryAttempt(), 5);
    EXPECT_DOUBLE_EQ(again.lastScheduledFireDate()->secondsSinceReferenceDate - now(), 900);
}

TEST_F(BrvSchedulerTest, AFireDateInThePastArmsOneSecondAndNoneArms1800) {
    m_scheduler->writeNextAttemptDate(platform::Date{now() - 100});
    EXPECT_EQ(armedSeconds(), 1.0);
    m_scheduler->reset();
    EXPECT_FALSE(m_scheduler->lastScheduledFireDate());
    EXPECT_EQ(m_scheduler->currentRetryAttempt(), 0);
    EXPECT_EQ(armedSeconds(), 1800.0);
}

// The armed activity fires once, when due, and is done; a cancelled one never fires.
TEST_F(BrvSchedulerTest, TheRetryActivityIsOneShotAndCancelled) {
    int runs = 0;
    FqzQLMTransactionManagerCertificateCollection::scheduleRetryQLMActivityWithTimeInterval(1.9,
                                                                                            [&] { ++runs; });
    EXPECT_EQ(m_raskend->secondsUntilRun(kBrvRetryScheduleActivity), 1.0);  // truncated
    m_dispatcher->advance(1);
    EXPECT_EQ(runs, 1);
    m_dispatcher->advance(3600);
    EXPECT_EQ(runs, 1);
    m_scheduler->scheduleRetry();
    m_scheduler->cancelRetry();
    EXPECT_FALSE(m_raskend->isRegistered(kBrvRetryScheduleActivity));
}

// Records of another build read as nothing: a new build starts with no attempts and a fire date of
// its own, and the old build's fire date is gone.
TEST_F(BrvSchedulerTest, ANewBuildStartsAfresh) {
    m_scheduler->writeLastAttempt(Value());
    m_scheduler->writeLastAttempt(Value());
    m_dispatcher->advance(10);
    BrvScheduler next("20B200");
    EXPECT_EQ(next.currentRetryAttempt(), 0);
    EXPECT_EQ(next.lastScheduledFireDate(), platform::Date{now()});
    EXPECT_FALSE(m_scheduler->lastScheduledFireDate());
}

// Stored records are outside input: what is of the wrong kind reads as absent.
TEST_F(BrvSchedulerTest, RecordsOfTheWrongKindReadAsAbsent) {
    const struct {
        const char* key;
        Value record;
    } records[] = {
        {kBrvAttemptIndexKey, Value("3")},
        {kBrvAttemptIndexKey, Value(Value::Dict{{testing::kBuild, Value("3")}})},
        {kBrvAttemptIndexKey, Value(Value::Dict{{testing::kBuild, Value(-4)}})},
        {kBrvLastScheduledFireDateKey, Value(Value::Dict{{testing::kBuild, Value(12.5)}})},
        {kBrvLastScheduledFireDateKey, Value(Value::Array{})},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.record.description());
        BrvPreferencesUtil::setObject(r.record, r.key, kBrvNotBackedUpDomain, kBrvInternalContainer);
        if (std::string(r.key) == kBrvAttemptIndexKey)
            EXPECT_EQ(m_scheduler->currentRetryAttempt(), 0);
        else
            EXPECT_FALSE(m_scheduler->lastScheduledFireDate());
    }
}

}  // namespace
}  // namespace svx::certcollect
