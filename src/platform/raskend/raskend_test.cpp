#include "platform/raskend.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/launch.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

constexpr const char* kName = "com.orvale.test.activity";

Value::Dict oneShot(double delay) {
    return {{kQLMActivityRepeating, Value(false)},
            {kQLMActivityDelay, Value(delay)},
            {kQLMActivityInterval, Value(delay)},
            {kQLMActivityGracePeriod, Value(60)},
            {kQLMActivityPriority, Value(kQLMActivityPriorityUtility)}};
}

struct Fixture {
    ManualDispatcher dispatcher;
    Transactions transactions;
    Raskend raskend{transactions};
    std::vector<QLMActivityState> seen;
};

// A one-shot activity runs once its delay has passed, not before, and is gone once done.
TEST(RaskendTest, OneShotRunsAfterItsDelayAndIsRemovedWhenDone) {
    Fixture f;
    bool changed = false;
    f.raskend.registerActivity(kName, oneShot(180), [&](const std::shared_ptr<QLMActivity>& activity) {
        f.seen.push_back(activity->state());
        changed = activity->setState(QLMActivityState::Done);
    });
    EXPECT_EQ(f.raskend.stateOfActivity(kName), QLMActivityState::Wait);
    EXPECT_EQ(f.raskend.secondsUntilRun(kName), 180.0);
    f.dispatcher.advance(179.5);
    EXPECT_TRUE(f.seen.empty());
    f.dispatcher.advance(0.5);
    EXPECT_EQ(f.seen, std::vector{QLMActivityState::Run});
    EXPECT_TRUE(changed);
    EXPECT_FALSE(f.raskend.isRegistered(kName));
    f.dispatcher.advance(10000);
    EXPECT_EQ(f.seen.size(), 1u);
}

// What a handler leaves behind decides what comes next.
TEST(RaskendTest, TheStateAHandlerLeavesDecidesTheNextRun) {
    struct Case {
        const char* what;
        bool repeating;
        std::optional<QLMActivityState> setTo;  // none: the handler returns in Run
        std::vector<double> runTimes;           // within 400 s
    };
    const Case cases[] = {
        {"one-shot left in run is done", false, std::nullopt, {100}},
        {"repeating runs each interval", true, QLMActivityState::Done, {100, 250, 400}},
        {"repeating left in run", true, std::nullopt, {100, 250, 400}},
        {"deferred runs again soon", false, QLMActivityState::Defer, {100, 160, 220, 280, 340, 400}},
        {"continued waits for its end", false, QLMActivityState::Continue, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        Value::Dict criteria{{kQLMActivityRepeating, Value(c.repeating)},
                             {kQLMActivityDelay, Value(100)},
                             {kQLMActivityInterval, Value(150)}};
        std::vector<double> runs;
        f.raskend.registerActivity(kName, criteria, [&](const std::shared_ptr<QLMActivity>& activity) {
            runs.push_back(f.dispatcher.monotonicNow());
            if (c.setTo) {
                EXPECT_TRUE(activity->setState(*c.setTo));
            }
        });
        f.dispatcher.advance(400);
        EXPECT_EQ(runs, c.runTimes);
    }
}

// A continued activity stays until it reports its end; a state it may not take is refused.
TEST(RaskendTest, AContinuedActivityEndsWhenItSaysSo) {
    Fixture f;
    std::shared_ptr<QLMActivity> running;
    f.raskend.registerActivity(kName, oneShot(5), [&](const std::shared_ptr<QLMActivity>& activity) {
        EXPECT_FALSE(activity->setState(QLMActivityState::Wait));
        activity->setState(QLMActivityState::Continue);
        running = activity;
    });
    f.dispatcher.advance(5);
    ASSERT_TRUE(running);
    EXPECT_EQ(f.raskend.stateOfActivity(kName), QLMActivityState::Continue);
    f.raskend.askToDefer(kName);
    EXPECT_TRUE(running->shouldDefer());
    EXPECT_TRUE(running->setState(QLMActivityState::Done));
    EXPECT_FALSE(f.raskend.isRegistered(kName));
    EXPECT_FALSE(running->setState(QLMActivityState::Done));
}

// A check-in tells the handler it has no criteria yet; the criteria it sets schedule it.
TEST(RaskendTest, ACheckInGetsCriteriaFromItsHandler) {
    Fixture f;
    f.raskend.registerActivity(kName, std::nullopt, [&](const std::shared_ptr<QLMActivity>& activity) {
        f.seen.push_back(activity->state());
        if (activity->state() == QLMActivityState::CheckIn) {
            EXPECT_FALSE(activity->criteria());
            activity->setCriteria(oneShot(30));
        }
    });
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.seen, std::vector{QLMActivityState::CheckIn});
    f.dispatcher.advance(30);
    EXPECT_EQ(f.seen, (std::vector{QLMActivityState::CheckIn, QLMActivityState::Run}));
}

// Registering a name again replaces the activity; unregistering stops it, also from its own
// handler's successor.
TEST(RaskendTest, ReRegisteringReplacesAndUnregisteringStops) {
    Fixture f;
    int first = 0;
    int second = 0;
    f.raskend.registerActivity(kName, oneShot(10), [&](const std::shared_ptr<QLMActivity>&) { ++first; });
    f.raskend.registerActivity(kName, oneShot(20), [&](const std::shared_ptr<QLMActivity>&) { ++second; });
    f.dispatcher.advance(15);
    EXPECT_EQ(f.raskend.secondsUntilRun(kName), 5.0);
    f.raskend.unregisterActivity(kName);
    f.dispatcher.advance(100);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);

    // A handler that registers its own successor under its name: the successor stays.
    f.raskend.registerActivity(kName, oneShot(1), [&](const std::shared_ptr<QLMActivity>& activity) {
        ++first;
        activity->setState(QLMActivityState::Done);
        f.raskend.registerActivity(kName, oneShot(50),
                                   [&](const std::shared_ptr<QLMActivity>&) { ++second; });
    });
    f.dispatcher.advance(1);
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(f.raskend.isRegistered(kName));
    f.dispatcher.advance(50);
    EXPECT_EQ(second, 1);
}

// With a keep-alive activity set, the program is kept from idling out while an activity waits.
TEST(RaskendTest, KeepAliveHoldsATransactionWhileAnActivityWaits) {
    Fixture f;
    f.raskend.registerActivity(kName, oneShot(10), nullptr);
    EXPECT_FALSE(f.transactions.anyOpen());
    f.raskend.setLaunchOnRebootActivity("com.orvale.test.launch", "com.orvale.test.keepAlive");
    EXPECT_EQ(f.raskend.launchOnRebootActivity(), "com.orvale.test.launch");
    EXPECT_EQ(f.transactions.openCount(), 1u);
    f.dispatcher.advance(10);
    EXPECT_FALSE(f.raskend.isRegistered(kName));
    EXPECT_FALSE(f.transactions.anyOpen());
}

// With last runs kept, a repeating activity never completed is due at once, and a restarted
// program (a new scheduler on the same directory) waits only what is left of the interval.
TEST(RaskendTest, KeptLastRunsCarryTheDueTimeAcrossARestart) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    const Value::Dict repeating{{kQLMActivityRepeating, Value(true)}, {kQLMActivityInterval, Value(7200)}};
    int runs = 0;
    auto done = [&](const std::shared_ptr<QLMActivity>& activity) {
        ++runs;
        activity->setState(QLMActivityState::Done);
    };
    {
        Transactions transactions;
        Raskend first(transactions);
        first.keepLastRuns(root.path());
        first.registerActivity(kName, repeating, done);
        EXPECT_EQ(first.secondsUntilRun(kName), 0.0);
        dispatcher.runUntilIdle();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(first.secondsUntilRun(kName), 7200.0);
    }
    dispatcher.advance(3000);
    Transactions transactions;
    Raskend second(transactions);
    second.keepLastRuns(root.path());
    second.registerActivity(kName, repeating, done);
    EXPECT_EQ(second.secondsUntilRun(kName), 4200.0);
    dispatcher.advance(4200);
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace svx::platform
