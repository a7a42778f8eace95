/*
 * Exercises the queues under two dispatchers. A test that declares a ManualDispatcher has the
 * static Queue entry points routed to it, so queued tasks wait until the test runs them and time
 * moves without real waiting. The RealQueue tests declare none and use the process-wide thread
 * pool, where results come back through Completion, promises or a closing sync(). Plain, unlocked
 * locals often record what ran; that works because a serial queue runs one task at a time, and it
 * would be a data race if they were touched elsewhere meanwhile.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue_last_step.h"

namespace svx::platform {
namespace {

using namespace std::chrono_literals;

// Waits (with a generous safety timeout) for work done on the real dispatcher's threads.
class Completion {
  public:
    void add(int n = 1) {
        std::lock_guard lock(m_mutex);
        m_count += n;
        // Notified under the lock, so a waiter cannot return and destroy this object on its stack
        // while the notification is still using it.
        m_cv.notify_all();
    }
    // The count is never reset, so a second wait on the same object asks for the running total:
    // waitFor(1), then waitFor(2). Returns false after 20 seconds.
    bool waitFor(int count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return m_count >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

TEST(ManualQueue, RunsTasksInSubmissionOrderAcrossQueuesAndOnlyWhenAsked) {
    ManualDispatcher dispatcher;
    auto a = Queue::createSerial("test.a");
    auto b = Queue::createSerial("test.b", QoS::Utility);
    EXPECT_EQ(b->label(), "test.b");
    EXPECT_EQ(b->qos(), QoS::Utility);
    std::vector<std::string> ran;
    a->async([&] {
        ran.push_back("a1");
        // Submitted while a1 runs, so it lands behind the tasks already waiting, b1 included, and
        // comes last.
        b->async([&] { ran.push_back("b-from-a1"); });
    });
    b->async([&] { ran.push_back("b1"); });
    Queue::main().async([&] { ran.push_back("main"); });
    Queue::global().async([&] { ran.push_back("global"); });
    a->async([&] { ran.push_back("a2"); });

    EXPECT_TRUE(ran.empty());
    // The nested task does not exist yet: five are pending, while the run below counts six.
    EXPECT_EQ(dispatcher.pendingCount(), 5u);
    EXPECT_EQ(dispatcher.runUntilIdle(), 6u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "main", "global", "a2", "b-from-a1"}));
    EXPECT_EQ(dispatcher.pendingCount(), 0u);
}

TEST(ManualQueue, IsCurrentOnlyForTheQueueWhoseTaskRuns) {
    ManualDispatcher dispatcher;
    auto a = Queue::createSerial("test.a");
    auto b = Queue::createSerial("test.b");
    EXPECT_FALSE(a->isCurrent());
    EXPECT_FALSE(Queue::main().isCurrent());
    // Counts the tasks that ran; without it, expectations inside tasks that never started would
    // pass unnoticed.
    int checked = 0;
    a->async([&] {
        EXPECT_TRUE(a->isCurrent());
        EXPECT_FALSE(b->isCurrent());
        EXPECT_FALSE(Queue::main().isCurrent());
        a->assertCurrent("a's task");
        b->assertNotCurrent("a's task");
        ++checked;
    });
    Queue::main().async([&] {
        EXPECT_TRUE(Queue::main().isCurrent());
        EXPECT_FALSE(a->isCurrent());
        ++checked;
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(checked, 2);
    EXPECT_FALSE(a->isCurrent());
}

TEST(ManualQueue, SyncRunsInlineAndNestsBackIntoTheCallingQueue) {
    ManualDispatcher dispatcher;
    auto a = Queue::createSerial("test.a");
    auto b = Queue::createSerial("test.b");
    std::vector<std::string> ran;
    // From outside any task: inline, with the queue current.
    b->sync([&] {
        EXPECT_TRUE(b->isCurrent());
        ran.push_back("b-outside");
    });
    a->async([&] {
        b->sync([&] {
            EXPECT_TRUE(b->isCurrent());
            // Queue a is still held by the outer task, so waiting for it here would never end; it
            // must be recognised as current and run inline.
            a->sync([&] {
                EXPECT_TRUE(a->isCurrent());
                ran.push_back("a-inside-b");
            });
            ran.push_back("b");
        });
        ran.push_back("a");
    });
    dispatcher.runUntilIdle();
    // Each sync finishes before the line after it, hence innermost first: "a-inside-b", "b", then
    // "a".
    EXPECT_EQ(ran, (std::vector<std::string>{"b-outside", "a-inside-b", "b", "a"}));
    EXPECT_FALSE(b->isCurrent());
}

// A marker is seen where its queue is current, innermost first, and nowhere else.
TEST(ManualQueue, SpecificValuesAreVisibleOnlyInsideTheirQueue) {
    ManualDispatcher dispatcher;
    // The array's address serves as the key; static storage keeps it valid and distinct for the
    // whole test.
    static const char kKey[] = "test.marker";
    static const char kOtherKey[] = "test.other";
    int one = 1, two = 2;
    auto a = Queue::createSerial("test.a");
    auto b = Queue::createSerial("test.b");
    auto plain = Queue::createSerial("test.plain");
    a->setSpecific(kKey, &one);
    b->setSpecific(kKey, &two);
    EXPECT_EQ(a->specific(kKey), &one);
    EXPECT_EQ(a->specific(kOtherKey), nullptr);
    EXPECT_EQ(Queue::currentSpecific(kKey), nullptr);

    std::vector<void*> seen;
    a->async([&] {
        seen.push_back(Queue::currentSpecific(kKey));
        b->sync([&] { seen.push_back(Queue::currentSpecific(kKey)); });
        plain->sync([&] { seen.push_back(Queue::currentSpecific(kKey)); });  // a's, from outside
    });
    plain->async([&] { seen.push_back(Queue::currentSpecific(kKey)); });
    dispatcher.runUntilIdle();
    // In order: a's own value, b's hiding a's, a's seen through plain, which has none, and null
    // when plain runs with no queue around it.
    EXPECT_EQ(seen, (std::vector<void*>{&one, &two, &one, nullptr}));

    // Setting null removes the entry, so the lookup inside a's sync finds nothing either.
    a->setSpecific(kKey, nullptr);
    EXPECT_EQ(a->specific(kKey), nullptr);
    a->sync([&] { EXPECT_EQ(Queue::currentSpecific(kKey), nullptr); });
}

TEST(ManualQueue, DroppedQueueStillRunsWhatWasSubmitted) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("test.dropped");
    int ran = 0;
    queue->async([&] { ++ran; });
    queue->asyncAfter(5, [&] { ++ran; });
    // The tasks capture only the counter, so once the local pointer is reset it is the submitted
    // work that keeps the queue alive.
    std::weak_ptr<Queue> weak = queue;
    queue.reset();
    EXPECT_FALSE(weak.expired());
    // Runs the immediate task as well as the one due at 5; with the last of them gone, the queue's
    // last reference goes too.
    dispatcher.advance(5);
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(weak.expired());
}

TEST(ManualQueue, MainLoopRunsUntilStoppedMovingTheClock) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("test.a");
    int ran = 0;
    queue->asyncAfter(30, [&] {
        ++ran;
        // Stops the loop from a main-queue task, so the test also needs the loop to run work that
        // a different queue submitted.
        Queue::main().async([] { stopMainLoop(); });
    });
    runMainLoop();
    EXPECT_EQ(ran, 1);
    // The manual clock has moved exactly to the due time, with no 30 seconds of real waiting.
    EXPECT_EQ(Clock::monotonicNow(), 30);
}

TEST(ManualQueueDeathTest, AssertCurrentEndsTheProcessNamingTheQueue) {
    // Makes googletest re-execute the test binary for the death statement instead of only forking,
    // which suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("test.owner");
    EXPECT_DEATH(queue->assertCurrent("updateState"), "updateState must run on queue 'test.owner'");
}

TEST(ManualQueueDeathTest, QueueUsedAfterItsDispatcherIsGoneEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Declared outside the inner block so that the queue outlives its dispatcher.
    std::shared_ptr<Queue> queue;
    {
        ManualDispatcher dispatcher;
        queue = Queue::createSerial("test.leftover");
        queue->async([] {});  // dropped with the dispatcher
    }
    EXPECT_DEATH(queue->async([] {}),
                 "async on queue 'test.leftover' after its ManualDispatcher was destroyed");
}

TEST(RealQueue, SerialQueueRunsOneTaskAtATimeInFifoOrderUnderConcurrentProducers) {
    constexpr int kProducers = 4;
    constexpr int kTasksEach = 400;
    auto queue = Queue::createSerial("test.serial");
    std::atomic<bool> running{false};
    std::atomic<int> overlaps{0};
    // Starting at -1 makes the check hold for each producer's first task, where i - 1 is -1.
    std::vector<int> lastSeen(kProducers, -1);  // touched only on the queue
    int outOfOrder = 0;
    int ran = 0;
    auto enter = [&] {
        // exchange() returns the previous value, so true means another task was between enter()
        // and leave() at that moment.
        if (running.exchange(true)) {
            ++overlaps;
        }
    };
    auto leave = [&] { running.store(false); };

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i) {
                auto task = [&, p, i] {
                    enter();
                    EXPECT_TRUE(queue->isCurrent());
                    if (lastSeen[p] != i - 1) {
                        ++outOfOrder;
                    }
                    lastSeen[p] = i;
                    ++ran;
                    leave();
                };
                // For 400 tasks this picks i = 0, 50, ... 350: eight syncs per producer, 32 among
                // the 1600 tasks. Mixing them in checks that a sync keeps its place behind the
                // same producer's earlier asyncs.
                if (i % 50 == 0) {
                    queue->sync(task);  // runs on this thread, still exclusive and in order
                } else {
                    queue->async(task);
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    int total = 0;
    // The producers have been joined, so their tasks are queued ahead of this sync, and it reads
    // the final count while holding the queue.
    queue->sync([&] { total = ran; });
    EXPECT_EQ(total, kProducers * kTasksEach);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(outOfOrder, 0);
}

// Handing a queue to another thread costs a wake-up, so a long run of tasks stays on one thread
// while no other pool work waits for it.
TEST(RealQueue, LongQueueKeepsItsThreadWhileNothingElseWaits) {
    // Well above the 64 tasks after which a pool drain may yield, so only the lack of other
    // waiting work keeps the queue on its thread.
    constexpr int kTasks = 1000;
    auto queue = Queue::createSerial("test.long");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread::id> threads;  // touched only on the queue
    Completion done;
    // Holds the queue until the tasks are posted. The shared future is captured by value, so the
    // task has its own handle on the state.
    queue->async([released] { released.wait(); });  // the rest queue up behind it
    for (int i = 0; i < kTasks; ++i) {
        queue->async([&] {
            threads.push_back(std::this_thread::get_id());
            done.add();
        });
    }
    release.set_value();
    ASSERT_TRUE(done.waitFor(kTasks));
    // Reads the vector on the queue, after the last recorded task has ended.
    queue->sync([&] {
        ASSERT_EQ(threads.size(), static_cast<std::size_t>(kTasks));
        EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), kTasks);
    });
}

// What waits for the pool to run out of work hears of it once the last busy task is done.
Completion g_poolWentIdle;
TEST(RealQueue, ThePoolSaysWhenItsLastBusyThreadRunsOutOfWork) {
    auto queue = Queue::createSerial("test.idle");
    Completion ran;
    // The hook is a plain function pointer, so the lambda can capture nothing; that is why the
    // Completion it signals sits at namespace scope.
    Queue::setWhenPoolGoesIdle([] { g_poolWentIdle.add(); });
    for (int i = 0; i < 3; ++i)
        queue->async([&] { ran.add(); });
    EXPECT_TRUE(ran.waitFor(3));
    // Asks for at least one call, not an exact number: the three tasks may be run by one drain or
    // by several, with the pool going idle in between.
    EXPECT_TRUE(g_poolWentIdle.waitFor(1));
    // The hook is process-wide and would otherwise go on firing during later tests.
    Queue::setWhenPoolGoesIdle(nullptr);
}

TEST(RealQueue, NestedSyncBackIntoTheWaitingQueueRunsInline) {
    auto a = Queue::createSerial("test.a");
    auto b = Queue::createSerial("test.b");
    Completion done;
    std::vector<std::string> ran;  // only touched while a is held
    a->async([&] {
        b->sync([&] {
            EXPECT_TRUE(b->isCurrent());
            // The outer task still holds a, so a real wait would deadlock. The scope stack of this
            // thread contains a below b, and sync() therefore calls the task directly.
            a->sync([&] {
                EXPECT_TRUE(a->isCurrent());
                ran.push_back("inner");
            });
        });
        ran.push_back("outer");
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    a->sync([&] { EXPECT_EQ(ran, (std::vector<std::string>{"inner", "outer"})); });
}

TEST(RealQueue, AsyncAfterRunsOnTheQueueOnceTheDelayHasPassed) {
    auto queue = Queue::createSerial("test.delayed");
    Completion done;
    // Taken before asyncAfter() reads the clock, so the measured gap cannot come out shorter than
    // the delay.
    double start = Clock::monotonicNow();
    double ranAt = 0;
    bool wasCurrent = false;
    queue->asyncAfter(0.05, [&] {
        ranAt = Clock::monotonicNow();
        wasCurrent = queue->isCurrent();
        done.add();
    });
    Queue::global(QoS::Utility).asyncAfter(0.01, [&] { done.add(); });
    ASSERT_TRUE(done.waitFor(2));
    // Waits until the delayed task has fully returned, not just signalled, before its results are
    // read.
    queue->sync([] {});
    EXPECT_GE(ranAt - start, 0.05);
    EXPECT_TRUE(wasCurrent);
}

TEST(RealQueue, MainLoopRunsMainQueueOnItsThreadUntilStopped) {
    std::thread::id loopThread;
    std::promise<void> stopped;
    auto stoppedFuture = stopped.get_future();
    std::thread mainThread([&] {
        // Set before the loop starts and read by main-queue tasks, which run on this same thread,
        // so it needs no lock.
        loopThread = std::this_thread::get_id();
        runMainLoop();
        stopped.set_value();
    });
    std::vector<std::string> ran;  // touched on the main queue only
    std::atomic<bool> allOnLoopThread{true};
    auto note = [&](const char* what) {
        if (std::this_thread::get_id() != loopThread || !Queue::main().isCurrent()) {
            allOnLoopThread = false;
        }
        ran.push_back(what);
    };
    // The loop may not have started yet; the task then stays queued and the remembered drain
    // request makes the loop pick it up.
    Queue::main().async([&] { note("first"); });
    Queue::main().asyncAfter(0.02, [&] {
        note("later");
        stopMainLoop();
    });
    Queue::main().async([&] { note("second"); });
    if (stoppedFuture.wait_for(20s) != std::future_status::ready) {
        // On a timeout the thread must still be stopped and joined before leaving, since
        // destroying a joinable std::thread terminates the process.
        stopMainLoop();
        mainThread.join();
        FAIL() << "runMainLoop() did not return";
    }
    mainThread.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "later"}));
    EXPECT_TRUE(allOnLoopThread.load());
}

// asyncAsLastStep() runs the task at once only where async() would have run it next anyway: each
// case records whether its task had run when the call returned, and the order of all runs. The
// test waits without sync(), whose marker would itself be work queued ahead.
TEST(RealQueue, AsyncAsLastStepRunsAtOnceOnlyWhenNothingElseWouldRunFirst) {
    auto queue = Queue::createSerial("test.last-step");
    auto other = Queue::createSerial("test.last-step.other");
    std::vector<std::string> order;  // on `queue` only
    std::vector<std::string> atReturn;
    Completion done;
    auto step = [&order](std::string name, std::function<void()> more = {}) {
        // Copies the name and the follow-up, because the task may run long after step() has
        // returned; only the shared order vector is held by reference.
        return [&order, name, more] {
            order.push_back(name);
            if (more) {
                more();
            }
        };
    };
    auto lastStep = [&](std::string name, std::function<void()> more = {}) {
        asyncAsLastStep(*queue, step(name, more));
        // Called on the queue itself, so reading the order is not a race; finding the name means
        // the task ran inside the call.
        if (std::find(order.begin(), order.end(), name) != order.end()) {
            atReturn.push_back(name);
        }
    };
    auto finish = [&done] { done.add(); };

    // Alone on the queue: at once; a task that came so does not chain a second one.
    queue->async([&] { lastStep("idle", [&] { lastStep("chained", finish); }); });
    // The "chained" step arrives while "idle" is itself running as a continuation, so it is queued
    // instead of nested and signals only after the outer task has returned.
    ASSERT_TRUE(done.waitFor(1));

    // Behind tasks of the same batch, behind queued work, inside a sync onto another queue.
    std::promise<void> entered, release;
    queue->async([&] {
        entered.set_value();
        release.get_future().wait();
    });
    // Waits until the blocking task has started, so it was taken alone and the four tasks below
    // collect behind it as one batch.
    entered.get_future().wait();
    queue->async([&] { lastStep("behind-batch"); });
    queue->async(step("batch-mate"));
    queue->async([&] {
        queue->async(step("queued-before"));
        lastStep("behind-queued");
    });
    // The innermost current queue is the other one here, so the step is queued even though this is
    // the last task of its batch.
    queue->async([&] { other->sync([&] { lastStep("inside-sync-onto-other", finish); }); });
    release.set_value();
    ASSERT_TRUE(done.waitFor(2));

    // "behind-batch" had three batch mates unstarted and "behind-queued" had work queued before
    // it, so neither ran at once.
    EXPECT_EQ(atReturn, (std::vector<std::string>{"idle"}));
    EXPECT_EQ(order, (std::vector<std::string>{"idle", "chained", "batch-mate", "behind-batch",
                                               "queued-before", "behind-queued", "inside-sync-onto-other"}));
}

TEST(ManualQueue, ASuspendedQueueHoldsBackQueuedTasksUntilEverySuspensionIsResumed) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSuspendable("test.suspendable");
    std::vector<int> ran;
    // Submitted before the suspension but not yet started, so it is held back too.
    queue->async([&] { ran.push_back(1); });
    queue->suspend();
    queue->async([&] { ran.push_back(2); });
    queue->suspend();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(queue->isSuspended());
    // One resume against two suspensions: the queue stays suspended and the next run still
    // executes nothing.
    queue->resume();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(ran.empty());
    queue->resume();
    queue->async([&] {
        EXPECT_TRUE(queue->isCurrent());
        ran.push_back(3);
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(queue->isSuspended());
    // Both suspensions are already used up, so a third resume has nothing to undo and ends the
    // process.
    EXPECT_DEATH(queue->resume(), "resumed more often than it was suspended");
}

TEST(RealQueue, AConcurrentQueueRunsTasksSideBySideAndKnowsItIsCurrent) {
    auto queue = Queue::createConcurrent("test.concurrent");
    EXPECT_EQ(queue->label(), "test.concurrent");
    // Two tasks that each wait for the other can only finish when they run at once.
    std::promise<void> first, second;
    Completion done;
    std::atomic<bool> current{true};
    queue->async([&] {
        current = current && queue->isCurrent();
        first.set_value();
        // The bounded wait keeps a queue that ran its tasks one by one from blocking a pool thread
        // forever.
        second.get_future().wait_for(20s);
        done.add();
    });
    queue->async([&] {
        current = current && queue->isCurrent();
        second.set_value();
        first.get_future().wait_for(20s);
        done.add();
    });
    EXPECT_TRUE(done.waitFor(2));
    EXPECT_TRUE(current);
    // The test's own thread has entered no queue; being current belongs to the thread running a
    // task, not to the queue as a whole.
    EXPECT_FALSE(queue->isCurrent());
}

}  // namespace
}  // namespace svx::platform
