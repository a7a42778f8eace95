#include "platform/timer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace svx::platform {
namespace {

using namespace std::chrono_literals;

// Records what ran and the manual clock when it ran.
class TimelineTest : public ::testing::Test {
  protected:
    std::function<void()> note(std::string what) {
        return [this, what] { events.push_back(what + "@" + std::to_string(int(Clock::monotonicNow()))); };
    }

    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("test.timers");
    std::vector<std::string> events;
};

TEST_F(TimelineTest, DelayedWorkRunsInDueOrderWithTiesInSubmissionOrder) {
    auto other = Queue::createSerial("test.other");
    queue->asyncAfter(3, note("c"));
    other->asyncAfter(1, [this] {
        note("b")();
        // Ready work made by a due task runs before the next due task at the same time.
        queue->async(note("b-child"));
    });
    queue->asyncAfter(1, note("a"));
    auto timer = Timer::create(*queue, 2, false, note("timer"));
    other->asyncAfter(2, note("after-timer"));

    dispatcher.advance(0.5);
    EXPECT_TRUE(events.empty());
    dispatcher.advance(9.5);
    EXPECT_EQ(events,
              (std::vector<std::string>{"b@1", "b-child@1", "a@1", "timer@2", "after-timer@2", "c@3"}));
    EXPECT_EQ(Clock::monotonicNow(), 10);
    EXPECT_EQ(Clock::now(), Date{800000010.0});
    EXPECT_EQ(dispatcher.pendingCount(), 0u);
}

TEST_F(TimelineTest, AdvanceToNextStopsAtEachDueTime) {
    queue->asyncAfter(4, note("x"));
    queue->asyncAfter(7, note("y"));
    EXPECT_TRUE(dispatcher.advanceToNext());
    EXPECT_EQ(dispatcher.monotonicNow(), 4);
    EXPECT_TRUE(dispatcher.advanceToNext());
    EXPECT_FALSE(dispatcher.advanceToNext());
    EXPECT_EQ(events, (std::vector<std::string>{"x@4", "y@7"}));
}

TEST_F(TimelineTest, OneShotTimerFiresOnceThenIsInvalid) {
    auto timer = Timer::create(*queue, 5, false, note("t"), Timer::Options{0.5, "retry", true});
    EXPECT_EQ(timer->options().name, "retry");
    EXPECT_EQ(timer->options().leeway, 0.5);
    EXPECT_TRUE(timer->options().wakesDevice);
    EXPECT_DOUBLE_EQ(timer->secondsUntilFire(), 5);
    dispatcher.advance(2);
    EXPECT_DOUBLE_EQ(timer->secondsUntilFire(), 3);
    dispatcher.advance(10);
    EXPECT_EQ(events, (std::vector<std::string>{"t@5"}));
    EXPECT_FALSE(timer->isValid());
    EXPECT_LT(timer->secondsUntilFire(), 0);
    timer->setNextFire(1);  // invalid is final
    dispatcher.advance(10);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(TimelineTest, SetNextFireMovesTheFireEarlierOrLater) {
    auto early = Timer::create(*queue, 10, false, note("early"));
    auto late = Timer::create(*queue, 2, false, note("late"));
    early->setNextFire(1);
    late->setNextFire(6);
    EXPECT_EQ(dispatcher.pendingCount(), 2u);  // the moved fires replace the old ones
    dispatcher.advance(20);
    EXPECT_EQ(events, (std::vector<std::string>{"early@1", "late@6"}));
}

TEST_F(TimelineTest, RepeatingTimerKeepsItsRhythmFromDueTimesAndFromAMovedFire) {
    auto timer = Timer::create(*queue, 3, true, note("r"));
    dispatcher.advance(30);
    EXPECT_EQ(events.size(), 10u);
    EXPECT_EQ(events.back(), "r@30");
    EXPECT_TRUE(timer->isValid());
    EXPECT_DOUBLE_EQ(timer->secondsUntilFire(), 3);

    events.clear();
    timer->setNextFire(1);
    dispatcher.advance(7);
    EXPECT_EQ(events, (std::vector<std::string>{"r@31", "r@34", "r@37"}));
}

TEST_F(TimelineTest, InvalidatedOrDroppedTimersNeverFire) {
    auto invalidated = Timer::create(*queue, 1, true, note("invalidated"));
    auto dropped = Timer::create(*queue, 1, true, note("dropped"));
    // Due at the same time as the victim and created first, so it runs just before it.
    auto killer = Timer::create(*queue, 2, false, [&] { dropped.reset(); });
    auto victim = Timer::create(*queue, 2, false, note("victim"));
    auto owner = Timer::create(*queue, 1.5, false, [&] { victim.reset(); });
    (void)killer;
    invalidated->invalidate();
    EXPECT_FALSE(invalidated->isValid());
    dispatcher.advance(10);
    EXPECT_EQ(events, (std::vector<std::string>{"dropped@1"}));
    EXPECT_EQ(dispatcher.pendingCount(), 0u);
}

TEST_F(TimelineTest, TimerInvalidatedFromItsOwnHandlerStopsAndReleasesTheHandler) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    std::shared_ptr<Timer> timer;
    timer = Timer::create(*queue, 1, true, [this, token, &timer] {
        note("fire")();
        if (++*token == 3) {
            timer->invalidate();
        }
    });
    token.reset();
    dispatcher.advance(10);
    EXPECT_EQ(events, (std::vector<std::string>{"fire@1", "fire@2", "fire@3"}));
    EXPECT_TRUE(weakToken.expired());
}

TEST(ManualDispatcher, DeliversSignalsToEverySourceOfThatSignalOnItsQueue) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("test.signals");
    int terminate = 0, hangUp = 0;
    bool onQueue = true;
    auto first = SignalSource::create(*queue, Signal::Terminate, [&] {
        ++terminate;
        onQueue = onQueue && queue->isCurrent();
    });
    auto second = SignalSource::create(Queue::main(), Signal::Terminate, [&] { ++terminate; });
    auto other = SignalSource::create(*queue, Signal::HangUp, [&] { ++hangUp; });
    dispatcher.deliverSignal(Signal::Terminate);
    dispatcher.deliverSignal(Signal::Terminate);  // merged with the call still waiting
    dispatcher.runUntilIdle();
    EXPECT_EQ(terminate, 2);
    EXPECT_EQ(hangUp, 0);
    EXPECT_TRUE(onQueue);
    second->cancel();
    dispatcher.deliverSignal(Signal::Terminate);
    dispatcher.runUntilIdle();
    EXPECT_EQ(terminate, 3);
}

TEST(SignalNames, MapToTheLinuxSignals) {
    struct Case {
        Signal signal;
        int number;
        const char* name;
    };
    for (const Case& c :
         {Case{Signal::Quit, SIGQUIT, "SIGQUIT"}, Case{Signal::Terminate, SIGTERM, "SIGTERM"},
          Case{Signal::HangUp, SIGHUP, "SIGHUP"}, Case{Signal::Info, SIGPWR, "SIGPWR"},
          Case{Signal::User1, SIGUSR1, "SIGUSR1"}, Case{Signal::User2, SIGUSR2, "SIGUSR2"},
          Case{Signal::BrokenPipe, SIGPIPE, "SIGPIPE"}, Case{Signal::Interrupt, SIGINT, "SIGINT"}}) {
        EXPECT_EQ(signalNumber(c.signal), c.number) << c.name;
        EXPECT_STREQ(signalName(c.signal), c.name);
    }
}

class Count {
  public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_cv.notify_all();
    }
    bool waitFor(int count, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_count >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

bool hasDefaultDisposition(int signo) {
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

TEST(RealSignalSource, RaisedSignalRunsTheHandlerAndCancelRestoresTheDisposition) {
    ASSERT_TRUE(hasDefaultDisposition(SIGUSR2));
    auto queue = Queue::createSerial("test.signals");
    Count received;
    bool onQueue = false;
    auto source = SignalSource::create(*queue, Signal::User2, [&] {
        onQueue = queue->isCurrent();
        received.add();
    });
    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_TRUE(received.waitFor(1));
    queue->sync([&] { EXPECT_TRUE(onQueue); });
    source->cancel();
    EXPECT_TRUE(hasDefaultDisposition(SIGUSR2));
}

TEST(RealSignalSource, BrokenPipeSourceKeepsTheProcessAliveOnWritesToAClosedSocket) {
    auto queue = Queue::createSerial("test.signals");
    Count received;
    auto source = SignalSource::create(*queue, Signal::BrokenPipe, [&] { received.add(); });
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    char byte = 'x';
    EXPECT_EQ(write(fds[0], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
    EXPECT_TRUE(received.waitFor(1));
}

TEST(RealTimer, RepeatingTimerFiresOnItsQueueUntilInvalidated) {
    auto queue = Queue::createSerial("test.timers");
    Count fired;
    int calls = 0;  // on the queue only
    std::shared_ptr<Timer> timer;
    queue->sync([&] {  // assigned on the queue, where the handler reads it
        timer = Timer::create(*queue, 0.005, true, [&] {
            EXPECT_TRUE(queue->isCurrent());
            if (++calls == 3) {
                timer->invalidate();
            }
            fired.add();
        });
    });
    ASSERT_TRUE(fired.waitFor(3));
    // Invalidated on its own queue: nothing can be left to run after this sync's predecessors.
    queue->sync([&] { EXPECT_EQ(calls, 3); });
    EXPECT_FALSE(timer->isValid());
}

// The real dispatcher keeps timers' arms in a heap: arms taken out of its middle (invalidated,
// moved, dropped) must leave the rest firing in due order, and none of the removed ones.
TEST(RealTimer, ArmsRemovedFromAmongOthersLeaveTheRestFiringInDueOrder) {
    auto queue = Queue::createSerial("test.timers.order");
    constexpr int kTimers = 24;
    constexpr double kSpacing = 0.004;
    std::vector<int> order;  // on the queue only
    Count fired;
    std::vector<std::shared_ptr<Timer>> timers(kTimers);
    for (int step = 0; step < kTimers; ++step) {
        const int i = (step * 7) % kTimers;  // made out of due order
        timers[i] = Timer::create(*queue, 0.02 + kSpacing * i, false, [&order, &fired, i] {
            order.push_back(i);
            fired.add();
        });
    }
    std::vector<int> expected;
    for (int i = 0; i < kTimers; ++i) {
        if (i % 3 == 1) {
            timers[i]->invalidate();
        } else if (i % 3 == 2) {
            timers[i].reset();
        } else {
            expected.push_back(i);
        }
    }
    // Moved to fire last, past every other.
    timers[0]->setNextFire(0.02 + kSpacing * kTimers);
    expected.erase(expected.begin());
    expected.push_back(0);

    ASSERT_TRUE(fired.waitFor(static_cast<int>(expected.size())));
    queue->sync([&] { EXPECT_EQ(order, expected); });
}

// Invalidated while its handler runs on another thread: the running call keeps what the handler
// holds until it returns, and no later call starts.
TEST(RealTimer, InvalidatedDuringAFireReleasesTheHandlerWhenTheCallReturns) {
    auto queue = Queue::createSerial("test.timers.release");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    std::promise<void> entered, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    auto timer = Timer::create(*queue, 0.001, true, [token, &entered, resumed] {
        if (++*token == 1) {
            entered.set_value();
            resumed.wait();
        }
    });
    token.reset();
    entered.get_future().wait();
    timer->invalidate();
    EXPECT_FALSE(weakToken.expired()) << "released under the running call";
    resume.set_value();
    queue->sync([] {});  // the call has returned
    EXPECT_TRUE(weakToken.expired());
    EXPECT_FALSE(timer->isValid());
}

// Threads making, moving and invalidating timers at once, from their queues and from other
// threads, while the timers fall due: a handler that starts after invalidate() has returned (an
// invalidation lost to a concurrent arm or fire) is counted, and so is a timer left alone that
// does not fire exactly once (an arm lost between the threads and the timer thread, or a wake-up
// missed, would leave it waiting for ever).
TEST(RealTimer, ConcurrentInvalidationsAreNeverLostAndTimersLeftAloneFireOnce) {
    constexpr int kThreads = 4;
    constexpr int kTimersPerThread = 400;
    enum Kind { ByItsMaker, OnItsQueue, ByANeighbour, LeftAlone };
    struct Tracked {
        std::shared_ptr<Timer> timer;
        std::atomic<bool> made{false};         // `timer` is set
        std::atomic<bool> invalidated{false};  // invalidate() has returned
        void invalidate() {
            timer->invalidate();
            invalidated.store(true);
        }
    };
    std::atomic<int> lateFires{0};
    Count leftAloneFired;
    std::vector<std::shared_ptr<Queue>> queues;
    std::vector<std::vector<Tracked>> tracked;
    for (int t = 0; t < kThreads; ++t) {
        queues.push_back(Queue::createSerial("test.timers.concurrent"));
        tracked.emplace_back(kTimersPerThread);
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Queue& queue = *queues[t];
            std::vector<Tracked>& neighbours = tracked[(t + 1) % kThreads];
            for (int i = 0; i < kTimersPerThread; ++i) {
                Tracked& entry = tracked[t][i];
                const auto kind = static_cast<Kind>(i % 4);
                const bool repeats = kind != LeftAlone && (i / 4) % 2 == 0;
                // Due within a few milliseconds, so that arms and fires meet the invalidations.
                const double interval = 0.0005 * (i % 7);
                entry.timer =
                    Timer::create(queue, interval, repeats, [&entry, &lateFires, &leftAloneFired, kind] {
                        if (entry.invalidated.load()) {
                            ++lateFires;
                        }
                        if (kind == LeftAlone) {
                            leftAloneFired.add();
                        }
                    });
                entry.made.store(true);
                if (kind == ByItsMaker) {
                    entry.invalidate();
                } else if (kind == OnItsQueue) {
                    queue.async([&entry] { entry.invalidate(); });
                } else if (kind == LeftAlone) {
                    entry.timer->setNextFire(interval);  // re-armed while its first arm may be due
                }
                Tracked& other = neighbours[i];
                if (i % 4 == ByANeighbour && other.made.load()) {
                    other.invalidate();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& row : tracked) {  // those a neighbour had not made yet when it looked
        for (int i = ByANeighbour; i < kTimersPerThread; i += 4) {
            row[i].invalidate();
        }
    }
    const int leftAlone = kThreads * kTimersPerThread / 4;
    ASSERT_TRUE(leftAloneFired.waitFor(leftAlone));
    // The timer thread fires in due order and each queue runs in order: a last timer per queue, due
    // after all the others, runs behind any fire still to come of the ones above.
    Count lastFired;
    std::vector<std::shared_ptr<Timer>> last;
    for (auto& queue : queues) {
        last.push_back(Timer::create(*queue, 0.01, false, [&lastFired] { lastFired.add(); }));
    }
    ASSERT_TRUE(lastFired.waitFor(kThreads));
    EXPECT_EQ(lateFires.load(), 0);
    EXPECT_TRUE(leftAloneFired.waitFor(leftAlone));
    EXPECT_FALSE(leftAloneFired.waitFor(leftAlone + 1, 0s)) << "a timer left alone fired twice";
}

}  // namespace
}  // namespace svx::platform
