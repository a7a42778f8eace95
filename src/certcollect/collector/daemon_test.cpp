#include "certcollect/collector/daemon.h"

#include <gtest/gtest.h>

#include "certcollect/collector/brevand_test_support.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/session_manager.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/collector/transaction_manager_certificate_collection.h"
#include "platform/device_users.h"
#include "platform/log.h"

namespace svx::certcollect {
namespace {

using platform::Error;
using platform::Value;

class BrvDaemonTest : public testing::BrevandTest {
  protected:
    void SetUp() override {
        testing::BrevandTest::SetUp();
        if (IsSkipped())
            return;
        m_daemon = std::make_shared<BrvDaemon>(
            FqzDaemon::Collaborators{.brimmond = m_brimmond.get(), .transactionManager = m_manager.get()});
        BrvDaemon::setSharedForTesting(m_daemon);
        m_completed = m_brimmond->registerCheck(kBrvCompletedNotification).value();
        (void)m_brimmond->check(m_completed);  // the first check is always true
    }
    void TearDown() override {
        BrvDaemon::setSharedForTesting(nullptr);
        testing::BrevandTest::TearDown();
    }
    bool completedPosted() { return m_brimmond->check(m_completed).value(); }

    std::shared_ptr<BrvDaemon> m_daemon;
    int m_completed = 0;
};

// Success and the server's invalid reason end the daemon's work: completion is posted, no retry
// waits and the process exits cleanly; the stored status tells the two apart.
TEST_F(BrvDaemonTest, AnAttemptThatEndsTheWorkPostsCompletionAndExits) {
    const struct {
        std::optional<Error> error;
        const char* status;
    } cases[] = {{std::nullopt, "Complete"},
                 {Error(kBrvSessionManagerErrorDomain, kBrvSessionInvalidReason), "Complete-Partial"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        BrvStatusWriter::resetStatus();
        m_scheduler->scheduleRetry();
        m_daemon->taskFinished(c.error);
        m_dispatcher->runUntilIdle();
        EXPECT_EQ(BrvStatusWriter::currentStatus(), std::optional<std::string>(c.status));
        EXPECT_TRUE(completedPosted());
        EXPECT_FALSE(m_raskend->isRegistered(kBrvRetryScheduleActivity));
        EXPECT_TRUE(m_manager->isExiting());
        EXPECT_EQ(m_manager->openTransactionNames(), std::vector<std::string>{});
    }
    EXPECT_EQ(*m_exits, 1);  // the clean exit is asked for once per process
}

// Every other end schedules a retry and keeps the process; a server delay counts nothing.
TEST_F(BrvDaemonTest, AFailedAttemptSchedulesARetry) {
    platform::CapturedLog log;
    m_daemon->taskFinished(Error(kBrvSessionManagerErrorDomain, kBrvSessionTaskFailed,
                                 Value::Dict{{kBrvErrorRetryAfterKey, Value("120")}}));
    EXPECT_EQ(m_scheduler->currentRetryAttempt(), 0);
    EXPECT_EQ(m_raskend->secondsUntilRun(kBrvRetryScheduleActivity), 120.0);
    m_daemon->taskFinished(Error(kBrvFederateRequestErrorDomain, 2));
    EXPECT_EQ(BrvStatusWriter::currentStatus(),
              std::optional<std::string>("WaitingForRetry-0-InsufficientData-2"));
    EXPECT_EQ(m_scheduler->currentRetryAttempt(), 1);
    EXPECT_EQ(m_raskend->secondsUntilRun(kBrvRetryScheduleActivity), 180.0);
    EXPECT_TRUE(log.contains("Failed to generate the ZMV Request. Log sent."));
    m_dispatcher->runUntilIdle();
    EXPECT_FALSE(completedPosted());
    EXPECT_EQ(*m_exits, 0);

    // An attempt that ends after completion changes nothing.
    BrvStatusWriter::writeStatus(std::nullopt);
    m_daemon->taskFinished(Error(kBrvSessionManagerErrorDomain, kBrvSessionTaskFailed));
    EXPECT_TRUE(BrvStatusWriter::tessivarComplete());
    EXPECT_EQ(m_scheduler->currentRetryAttempt(), 1);
}

TEST(BrvDaemonFatalTest, OnlySuccessAndTheInvalidReasonAreNotRetried) {
    EXPECT_FALSE(BrvDaemon::taskErrorIsFatal(std::nullopt));
    EXPECT_FALSE(BrvDaemon::taskErrorIsFatal(Error(kBrvSessionManagerErrorDomain, 4)));
    EXPECT_TRUE(BrvDaemon::taskErrorIsFatal(Error(kBrvSessionManagerErrorDomain, 3)));
    EXPECT_TRUE(BrvDaemon::taskErrorIsFatal(Error(kBrvFederateRequestErrorDomain, 4)));
    EXPECT_TRUE(BrvDaemon::taskErrorIsFatal(Error(kBrvReplyErrorDomain, 4)));
}

TEST(BrvDaemonLogLevelTest, TheSettingIsCappedAndBuildsDiffer) {
    EXPECT_EQ(BrvDaemon::logLevelFromSetting(Value(12), false), 7);
    EXPECT_EQ(BrvDaemon::logLevelFromSetting(Value(3), false), 3);
    EXPECT_EQ(BrvDaemon::logLevelFromSetting(Value(), true), 6);
    EXPECT_EQ(BrvDaemon::logLevelFromSetting(Value(), false), 0);
    EXPECT_EQ(BrvDaemon::logLevelFromSetting(Value("7"), false), 0);
}

// Started by the mobile user, or once complete, the daemon ends right after its start-up
// transaction: no state is written and nothing is sent.
TEST_F(BrvDaemonTest, StartedAsMobileOrOnceCompleteItExitsAtOnce) {
    platform::DeviceUsers previous = platform::DeviceUsers::exchangeSharedForTesting(
        platform::DeviceUsers({{platform::DeviceUsers::kMobileId, ::getuid()}}, {}));
    platform::CapturedLog log;
    m_daemon->start();
    m_dispatcher->runUntilIdle();
    platform::DeviceUsers::exchangeSharedForTesting(std::move(previous));
    EXPECT_EQ(*m_exits, 1);
    EXPECT_FALSE(log.contains("Log settings"));
    EXPECT_FALSE(std::filesystem::exists(BrvPreferencesUtil::groupContainerURL()));
    EXPECT_TRUE(m_manager->openTransactionNames().empty());
}

TEST_F(BrvDaemonTest, OnceCompleteItExitsAndSetupDoneOnlyLogs) {
    BrvStatusWriter::writeStatus(std::nullopt);
    platform::CapturedLog log;
    m_daemon->start();
    m_dispatcher->runUntilIdle();
    EXPECT_EQ(*m_exits, 1);
    ASSERT_TRUE(m_brimmond->post(kBrvSetupDoneNotification).ok());
    m_dispatcher->runUntilIdle();
    EXPECT_TRUE(log.contains("Received com.orvale.gandrel.setupdone notification"));
    EXPECT_FALSE(log.contains("Forcing a Federate Request immediately"));
}

}  // namespace
}  // namespace svx::certcollect
