/*
 * Drives KqmLocks through its public calls and checks who may hold a lock beside whom, the order
 * within a multi-identifier call, queueing, and how long a record lives. A request that may have
 * to wait runs on another thread as an Attempt, while the test's own thread holds the conflicting
 * lock, releases it and looks again. Log lines, record lookups and the testing counts show what
 * the lock calls themselves do not return. One test drops this script and lets eight threads
 * compare the lock with counts they keep themselves.
 */
#include "containers/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace svx::containers {
namespace {

using namespace std::chrono_literals;

// A lock taken on another thread, and whether it got it. Waiting is bounded only so that a broken
// lock fails the test rather than hanging it; a lock that must wait is checked after the holder
// lets go, so no timing decides a pass.
class Attempt {
  public:
    explicit Attempt(std::function<void()> take)
        : m_future(std::async(std::launch::async, [take, this] {
              take();
              m_got = true;
          })) {}
    // The thread writes to this object, so it must finish before the members go. This wait has no
    // bound: whatever blocks the request has to be released before the Attempt leaves its scope.
    ~Attempt() { m_future.wait(); }
    // Whether it got the lock in a moment: for "proceeds", a generous bound.
    bool gotWithin(std::chrono::milliseconds bound) {
        return m_future.wait_for(bound) == std::future_status::ready;
    }
    bool got() const { return m_got; }

  private:
    // Declared before m_future because members are built in this order: the thread that m_future
    // starts writes m_got, which must exist by then.
    std::atomic<bool> m_got{false};
    std::future<void> m_future;
};

// Waits until the counts show `waiting` callers queued (they count from the moment they pass the
// all-identifiers check), so that a later check of "still waits" is not a race.
void waitForCounts(KqmLocks& locks, std::function<bool(const KqmLocks::Counts&)> done) {
    for (int i = 0; i < 20000 && !done(locks.countsForTesting()); ++i) {
        std::this_thread::yield();
    }
}

enum class Kind { IdReader, IdWriter, AllReader, AllWriter };

// `id` matters for the two identifier kinds only; the all-identifiers kinds ignore it.
void take(KqmLocks& locks, Kind kind, const std::string& id) {
    switch (kind) {
        case Kind::IdReader:
            locks.take_one_lock(id, false);
            break;
        case Kind::IdWriter:
            locks.take_one_lock(id, true);
            break;
        case Kind::AllReader:
            locks.lock_all_identifiers(false);
            break;
        case Kind::AllWriter:
            locks.lock_all_identifiers(true);
            break;
    }
}

void release(KqmLocks& locks, Kind kind, const std::string& id) {
    if (kind == Kind::IdReader || kind == Kind::IdWriter) {
        locks.unlock_one_lock(id);
    } else {
        locks.unlock_all_identifiers();
    }
}

TEST(KqmLocksTest, CompatibilityOfEveryHeldLockWithEveryRequestedOne) {
    struct Case {
        Kind held;
        bool sameIdentifier;
        Kind requested;
        bool shares;
    };
    // The held identifier is A, the requested one A or B. Locks on different identifiers share
    // even when both write, while an all-identifiers reader still excludes a writer of either one.
    // sameIdentifier has no effect on the outcome once one side is an all-identifiers lock.
    const Case cases[] = {
        {Kind::IdReader, true, Kind::IdReader, true},     {Kind::IdReader, true, Kind::IdWriter, false},
        {Kind::IdReader, true, Kind::AllReader, true},    {Kind::IdReader, true, Kind::AllWriter, false},
        {Kind::IdReader, false, Kind::IdReader, true},    {Kind::IdReader, false, Kind::IdWriter, true},
        {Kind::IdWriter, true, Kind::IdReader, false},    {Kind::IdWriter, true, Kind::IdWriter, false},
        {Kind::IdWriter, true, Kind::AllReader, false},   {Kind::IdWriter, true, Kind::AllWriter, false},
        {Kind::IdWriter, false, Kind::IdReader, true},    {Kind::IdWriter, false, Kind::IdWriter, true},
        {Kind::AllReader, false, Kind::IdReader, true},   {Kind::AllReader, false, Kind::IdWriter, false},
        {Kind::AllReader, false, Kind::AllReader, true},  {Kind::AllReader, false, Kind::AllWriter, false},
        {Kind::AllWriter, false, Kind::IdReader, false},  {Kind::AllWriter, false, Kind::IdWriter, false},
        {Kind::AllWriter, false, Kind::AllReader, false}, {Kind::AllWriter, false, Kind::AllWriter, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << int(c.held) << " same " << c.sameIdentifier
                                        << " requested " << int(c.requested));
        KqmLocks locks;
        const std::string requestedId = c.sameIdentifier ? "A" : "B";
        take(locks, c.held, "A");
        {
            Attempt attempt([&] { take(locks, c.requested, requestedId); });
            if (c.shares) {
                ASSERT_TRUE(attempt.gotWithin(10s));
            } else {
                // A timeout alone could also mean a slow thread, so the holder then lets go and
                // the same request has to come through.
                EXPECT_FALSE(attempt.gotWithin(50ms));
                release(locks, c.held, "A");
                ASSERT_TRUE(attempt.gotWithin(10s));
            }
        }
        if (c.shares) {
            release(locks, c.held, "A");
        }
        // Taken on the attempt's thread but released on this one: the test relies on a lock not
        // being tied to the thread that took it.
        release(locks, c.requested, requestedId);
        EXPECT_FALSE(locks.hasRecordForTesting("A"));
        EXPECT_FALSE(locks.hasRecordForTesting("B"));
        const auto counts = locks.countsForTesting();
        EXPECT_EQ(counts.identifierReaderCount, 0);
        EXPECT_EQ(counts.identifierWriterCount, 0);
        EXPECT_EQ(counts.allReaderWriterState, 0);
    }
}

TEST(KqmLocksTest, AnArrayIsLockedInAscendingOrderOnceEachAndUnlockedInDescendingOrder) {
    KqmLocks locks;
    platform::CapturedLog log;
    // B is named twice and for writing: locked once per mention, the second would wait for the
    // first, held by this same thread, and the call would not return.
    locks.lock_identifier(std::vector<std::string>{"B", "A", "B"}, true);
    locks.unlock_identifier(std::vector<std::string>{"B", "A", "B"});
    std::vector<std::string> events;
    for (const auto& record : log.records()) {
        if (record.message.rfind("Got lock on identifier ", 0) == 0 ||
            record.message.rfind("Unlocked identifier ", 0) == 0) {
            events.push_back(record.message);
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"Got lock on identifier A", "Got lock on identifier B",
                                                "Unlocked identifier B", "Unlocked identifier A"}));
    EXPECT_FALSE(locks.hasRecordForTesting("A"));
}

// Locked in the order given, one thread could hold A and wait for B while the other holds B and
// waits for A. Sorted, both go for A first, and the one that loses waits without holding B.
TEST(KqmLocksTest, OppositeOrdersOnTwoThreadsNeverDeadlock) {
    KqmLocks locks;
    auto worker = [&locks](std::vector<std::string> ids) {
        for (int i = 0; i < 2000; ++i) {
            locks.lock_identifier(ids, true);
            locks.unlock_identifier(ids);
        }
    };
    auto one = std::async(std::launch::async, worker, std::vector<std::string>{"A", "B"});
    auto two = std::async(std::launch::async, worker, std::vector<std::string>{"B", "A"});
    ASSERT_EQ(one.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(two.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(locks.hasRecordForTesting("A"));
    EXPECT_FALSE(locks.hasRecordForTesting("B"));
}

TEST(KqmLocksTest, AnIdentifierWriterQueuedBehindAReaderHoldsOffAnAllIdentifiersWriter) {
    KqmLocks locks;
    locks.take_one_lock("A", false);
    Attempt writer([&] { locks.take_one_lock("A", true); });
    // The writer is now past the all-identifiers check and waits for A itself. Without this step
    // `all` could be let in ahead of it when the reader leaves.
    waitForCounts(locks, [](const auto& c) { return c.identifierWriterCount == 1; });
    Attempt all([&] { locks.lock_all_identifiers(true); });
    EXPECT_FALSE(all.gotWithin(50ms));
    locks.unlock_one_lock("A");
    ASSERT_TRUE(writer.gotWithin(10s));
    // The writer now has A and the writer count is still 1, so the all-identifiers writer stays
    // out until the next unlock.
    EXPECT_FALSE(all.gotWithin(50ms));
    locks.unlock_one_lock("A");
    ASSERT_TRUE(all.gotWithin(10s));
    locks.unlock_all_identifiers();
}

TEST(KqmLocksTest, ReleasingOneOfTwoAllIdentifiersReadersLeavesIdentifierWritersWaiting) {
    KqmLocks locks;
    locks.lock_all_identifiers(false);
    locks.lock_all_identifiers(false);
    Attempt writer([&] { locks.take_one_lock("A", true); });
    // Two readers become one, which is enough to keep a writer out. It does not matter whether the
    // writer's thread has started yet: it meets the remaining reader either way.
    locks.unlock_all_identifiers();
    EXPECT_FALSE(writer.gotWithin(50ms));
    locks.unlock_all_identifiers();
    ASSERT_TRUE(writer.gotWithin(10s));
    locks.unlock_one_lock("A");
}

TEST(KqmLocksTest, TheLastUnlockDropsTheRecordAndTheNextLockMakesANewOne) {
    KqmLocks locks;
    locks.take_one_lock("A", false);
    locks.take_one_lock("A", false);
    locks.unlock_one_lock("A");
    EXPECT_TRUE(locks.hasRecordForTesting("A"));
    locks.unlock_one_lock("A");
    EXPECT_FALSE(locks.hasRecordForTesting("A"));
    locks.take_one_lock("A", true);
    EXPECT_TRUE(locks.hasRecordForTesting("A"));
    locks.unlock_one_lock("A");
}

// Many threads mixing every kind of lock never see two holders that exclude each other, and
// every count is back to zero at the end.
TEST(KqmLocksTest, MixedHoldersUnderContentionNeverOverlapWhereTheyExclude) {
    KqmLocks locks;
    constexpr int kIdentifiers = 3;
    const std::string ids[kIdentifiers] = {"A", "B", "C"};
    // The test's own picture of who is inside. A thread counts itself in after it gets a lock and
    // out before it lets go, so these counts do not outlast the hold.
    std::atomic<int> readers[kIdentifiers] = {};
    std::atomic<int> writers[kIdentifiers] = {};
    std::atomic<int> identifierWriters{0}, identifierHolders{0}, allReaders{0}, allWriters{0};
    std::atomic<int> violations{0};
    auto worker = [&](unsigned seed) {
        for (int i = 0; i < 3000; ++i) {
            // Each thread walks its own repeatable sequence; unsigned overflow wraps. From 7919
            // the first step gives 2773757436, so pick is 42324 % 100 = 24 and id is 10834989 % 3
            // = 0: a read lock on A. Picks 0-59 read one identifier, 60-89 write one, 90-96 read
            // all and 97-99 write all.
            seed = seed * 1103515245u + 12345u;
            const unsigned pick = (seed >> 16) % 100;
            const int id = static_cast<int>((seed >> 8) % kIdentifiers);
            if (pick < 90) {
                const bool write = pick >= 60;
                locks.take_one_lock(ids[id], write);
                ++identifierHolders;
                if (write)
                    ++identifierWriters;
                // A writer must find no other writer or reader of its identifier and no
                // all-identifiers reader. A reader looks for a writer of its identifier, since
                // other readers may be inside with it.
                if (write) {
                    if (writers[id].fetch_add(1) != 0 || readers[id].load() != 0 || allReaders.load() != 0)
                        ++violations;
                } else if (writers[id].load() != 0 || readers[id].fetch_add(1) < 0) {
                    ++violations;
                }
                if (allWriters.load() != 0)
                    ++violations;
                std::this_thread::yield();
                (write ? writers[id] : readers[id]).fetch_sub(1);
                if (write)
                    --identifierWriters;
                --identifierHolders;
                // The counts are already down here: the unlock may let the next holder in at once,
                // and it would take a leftover count for an overlap.
                locks.unlock_one_lock(ids[id]);
            } else {
                const bool write = pick >= 97;
                locks.lock_all_identifiers(write);
                if (write) {
                    // This writer excludes identifier readers too, so it checks identifierHolders.
                    // The all-identifiers reader below shares with them and checks
                    // identifierWriters instead.
                    if (allWriters.fetch_add(1) != 0 || allReaders.load() != 0 || identifierHolders.load() != 0)
                        ++violations;
                } else {
                    ++allReaders;
                    if (allWriters.load() != 0 || identifierWriters.load() != 0)
                        ++violations;
                }
                std::this_thread::yield();
                (write ? allWriters : allReaders).fetch_sub(1);
                locks.unlock_all_identifiers();
            }
        }
    };
    std::vector<std::future<void>> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.push_back(std::async(std::launch::async, worker, 7919u * (t + 1)));
    }
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(120s), std::future_status::ready);
    }
    EXPECT_EQ(violations.load(), 0);
    const auto counts = locks.countsForTesting();
    EXPECT_EQ(counts.identifierReaderCount, 0);
    EXPECT_EQ(counts.identifierWriterCount, 0);
    EXPECT_EQ(counts.allReaderWriterState, 0);
    for (const std::string& id : ids) {
        EXPECT_FALSE(locks.hasRecordForTesting(id));
    }
}

// EXPECT_DEATH runs its statement in a child process, so `locks` here is untouched and the second
// check also starts with nothing held. GoogleTest runs suites whose name ends in DeathTest ahead
// of the others.
TEST(KqmLocksDeathTest, UnlockingWhatIsNotHeldStopsTheProcess) {
    KqmLocks locks;
    EXPECT_DEATH(locks.unlock_one_lock("A"), "assertion failed");
    EXPECT_DEATH(locks.unlock_all_identifiers(), "assertion failed");
}

}  // namespace
}  // namespace svx::containers
