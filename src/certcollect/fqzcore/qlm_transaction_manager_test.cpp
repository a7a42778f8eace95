#include "certcollect/fqzcore/qlm_transaction_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx::certcollect {
namespace {

struct Fixture {
    platform::ManualDispatcher dispatcher;
    platform::Transactions transactions;
    platform::Raskend raskend{transactions};
    int exits = 0;
    FqzQLMTransactionManager manager{transactions, raskend, [this] { ++exits; }};
};

// Names nest: each end closes the latest of its name, and the process's count follows.
TEST(FqzQLMTransactionManagerTest, NamedTransactionsNestAndEndByName) {
    Fixture f;
    f.manager.beginTransaction("A");
    f.manager.beginTransaction("B");
    f.manager.beginTransaction("A");
    EXPECT_EQ(f.manager.openTransactionCount("A"), 2u);
    EXPECT_EQ(f.transactions.openCount(), 3u);
    f.manager.endTransaction("A");
    EXPECT_EQ(f.manager.openTransactionNames(), (std::vector<std::string>{"A", "B"}));

    // An end without a begin is a mistake of the caller: logged, nothing else closes.
    platform::CapturedLog log;
    f.manager.endTransaction("C");
    EXPECT_TRUE(log.contains("No open transaction C to end"));
    EXPECT_EQ(f.transactions.openCount(), 2u);
}

// The clean exit waits for every transaction of the process, also those of the activities.
TEST(FqzQLMTransactionManagerTest, ExitCleanWaitsForTheLastTransaction) {
    Fixture f;
    f.manager.setLaunchOnRebootActivity("com.orvale.test.launch", "com.orvale.test.keepAlive");
    f.manager.registerActivity("com.orvale.test.retry",
                               platform::Value::Dict{{platform::kQLMActivityDelay, 10}}, nullptr);
    f.manager.beginTransaction("A");
    f.manager.exitClean();
    f.manager.exitClean();
    f.manager.endTransaction("A");
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.exits, 0);  // the activity still waits
    f.manager.unregisterActivity("com.orvale.test.retry");
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.exits, 1);
    EXPECT_TRUE(f.manager.isExiting());
}

TEST(FqzQLMTransactionManagerTest, ExitCleanWithNothingOpenExitsAtOnce) {
    Fixture f;
    f.manager.exitClean();
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.exits, 1);
}

}  // namespace
}  // namespace svx::certcollect
