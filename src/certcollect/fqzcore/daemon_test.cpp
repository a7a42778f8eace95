#include "certcollect/fqzcore/daemon.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/brimmond.h"
#include "platform/launch.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"
#include "platform/raskend.h"

namespace svx::certcollect {
namespace {

constexpr const char* kSetupDone = "com.orvale.test.setupdone";

class TestDaemon : public FqzDaemon {
  public:
    using FqzDaemon::FqzDaemon;

    std::function<void(Completion)> onStartup;
    std::vector<std::string> received;
    int startups = 0;

  protected:
    void startupWithCompletion(Completion completion) override {
        ++startups;
        if (onStartup)
            onStartup(std::move(completion));
        else
            completion();
    }
    std::map<std::string, EventHandler> qlmMellikEventHandlers() override {
        return {{kSetupDone, [this](const std::string& name) { received.push_back(name); }}};
    }
};

struct Fixture {
    platform::ManualDispatcher dispatcher;
    platform::Transactions transactions;
    platform::Raskend raskend{transactions};
    FqzQLMTransactionManager manager{transactions, raskend};
    platform::InProcessBrimmond brimmond;
    TestDaemon daemon{{.brimmond = &brimmond, .transactionManager = &manager}};
};

// Notifications reach the handlers only once the daemon said it is set up, on the main queue.
TEST(FqzDaemonTest, HandlersObserveOnceStartUpCompleted) {
    Fixture f;
    FqzDaemon::Completion completion;
    f.daemon.onStartup = [&](FqzDaemon::Completion c) { completion = std::move(c); };
    f.daemon.start();
    f.daemon.start();
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.daemon.startups, 1);
    ASSERT_TRUE(f.brimmond.post(kSetupDone));
    f.dispatcher.runUntilIdle();
    EXPECT_TRUE(f.daemon.received.empty());
    EXPECT_FALSE(f.daemon.isStarted());

    // The completion may come from another queue.
    platform::Queue::global(platform::QoS::Utility).async([&] { completion(); });
    f.dispatcher.runUntilIdle();
    EXPECT_TRUE(f.daemon.isStarted());
    ASSERT_TRUE(f.brimmond.post(kSetupDone));
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.daemon.received, std::vector<std::string>{kSetupDone});
}

// A posted notification reaches observers outside the daemon.
TEST(FqzDaemonTest, PostsReachOtherObservers) {
    Fixture f;
    int seen = 0;
    ASSERT_TRUE(f.brimmond.registerDispatch("com.orvale.test.completed", platform::Queue::main(),
                                            [&](int) { ++seen; }));
    f.daemon.postNotification("com.orvale.test.completed");
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(seen, 1);
}

// run() returns once a clean exit was asked for and the last transaction ended.
TEST(FqzDaemonTest, RunReturnsAfterTheCleanExitOnceTransactionsEnd) {
    Fixture f;
    auto work = platform::Queue::createSerial("FqzDaemonTest");
    f.daemon.onStartup = [&](FqzDaemon::Completion completion) {
        f.manager.beginTransaction("Work");
        completion();
        work->asyncAfter(5, [&] { f.manager.endTransaction("Work"); });
        f.manager.exitClean();
    };
    f.daemon.run();
    EXPECT_EQ(f.dispatcher.monotonicNow(), 5.0);
    EXPECT_FALSE(f.transactions.anyOpen());
}

}  // namespace
}  // namespace svx::certcollect
