#include "platform/timer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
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
    bool waitFor(int count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return m_count >= count; });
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

}  // namespace
}  // namespace svx::platform
