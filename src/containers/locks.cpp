/*
 * Gives reader and writer locks on single identifiers and on all identifiers at once. A single
 * atomic word counts the holders of each kind and decides which kinds may overlap; conflicts over
 * one identifier are settled by a record in a shard chosen by hash. Locking an identifier first
 * enters the word and then takes the record, and unlocking goes the other way round, so an
 * all-identifiers writer gets in only when no record is held. Threads spin briefly before they
 * sleep, and a mark in the word tells a releasing thread that someone waits.
 */
#include "containers/locks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "containers/core/logging.h"

namespace svx::containers {

// A broken invariant is a programming error: the process stops naming it.
#define KQM_LOCK_ASSERT(expression)                                                                 \
    do {                                                                                            \
        if (!(expression)) {                                                                        \
            KQM_LOG_ERROR("Assertion failed: %s", #expression);                                     \
            std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #expression); \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)

namespace {

// Layout of the word: bits 0 to 19 count identifier readers, 20 to 39 identifier writers, 40 to 61
// all-identifiers readers; bit 62 is the all-identifiers writer and bit 63 the waiters' mark. Two
// identifier readers beside one all-identifiers reader make 2 + (1 << 40). A count must stay
// within its field, since a carry would land in the next one.
constexpr std::uint64_t kIdentifierReaderUnit = 1ull;
constexpr std::uint64_t kIdentifierWriterUnit = 1ull << 20;
constexpr std::uint64_t kAllReaderUnit = 1ull << 40;
constexpr std::uint64_t kAllWriterBit = 1ull << 62;
constexpr std::uint64_t kWaitersBit = 1ull << 63;
constexpr std::uint64_t kIdentifierReaderMask = (1ull << 20) - 1;
constexpr std::uint64_t kIdentifierWriterMask = ((1ull << 20) - 1) << 20;
constexpr std::uint64_t kAllReaderMask = ((1ull << 22) - 1) << 40;
// Leaves out the waiters' mark, so that a sleeping thread does not count as a holder and keep an
// all-identifiers writer out.
constexpr std::uint64_t kHeldMask = ~kWaitersBit;

}  // namespace

// The lock of one identifier. Shards keep records by pointer, so a record stays at its address
// while the vector around it grows or is reordered, and waiters can go on using it.
struct KqmLocks::Record {
    std::string identifier;
    // 0 free, -1 one writer, n > 0 readers; under the shard's mutex.
    std::int32_t lockState = 0;
    std::uint32_t useCount = 0;  // holders plus waiters
    std::uint32_t waiters = 0;
    Condition released;
};

KqmLocks::ShardMutex::ShardMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The adaptive kind spins for a moment before sleeping, which suits the short sections run
    // under a shard's mutex.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

KqmLocks::ShardMutex::~ShardMutex() {
    pthread_mutex_destroy(&m_mutex);
}

KqmLocks::KqmLocks() = default;
KqmLocks::~KqmLocks() = default;

KqmLocks& KqmLocks::shared() {
    static KqmLocks* gKqmLocks = new KqmLocks();  // never destroyed: threads may hold it at exit
    return *gKqmLocks;
}

// An identifier maps to the same shard each time, so one mutex covers its record. Different
// identifiers may share a shard, which is why records are still compared by name.
KqmLocks::Shard& KqmLocks::shardFor(const std::string& identifier) {
    return m_shards[std::hash<std::string>{}(identifier) % kShardCount];
}

namespace {

// The index is the Holder value cast to int. This table, the masks in countOf and the cases in
// compatible must keep the same order as that enumeration.
std::uint64_t unitOf(int holder) {
    constexpr std::uint64_t units[] = {kIdentifierReaderUnit, kIdentifierWriterUnit, kAllReaderUnit,
                                       kAllWriterBit};
    return units[holder];
}

// Whether a holder of the kind may join what `state` says is held: identifier readers share with
// everyone but an all-identifiers writer; identifier writers with identifier holders only;
// all-identifiers readers with readers of either kind; the all-identifiers writer with nobody.
bool compatible(int holder, std::uint64_t state) {
    switch (holder) {
        case 0:
            return (state & kAllWriterBit) == 0;
        case 1:
            return (state & (kAllWriterBit | kAllReaderMask)) == 0;
        case 2:
            return (state & (kAllWriterBit | kIdentifierWriterMask)) == 0;
        default:
            return (state & kHeldMask) == 0;
    }
}

constexpr int kSpinsBeforeSleeping = 100;
// Each of these rounds pauses eight times with the shard unlocked, so at most 128 pauses pass
// before a thread sleeps on a record.
constexpr int kSpinsBeforeWaitingForARecord = 16;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The field is not shifted down, so the result is good for comparing with zero but is not a number
// of holders.
std::uint64_t countOf(int holder, std::uint64_t state) {
    constexpr std::uint64_t masks[] = {kIdentifierReaderMask, kIdentifierWriterMask, kAllReaderMask,
                                       kAllWriterBit};
    return state & masks[holder];
}

}  // namespace

// Adds one holder of the kind, blocking until the word allows it. The waiters' mark is not looked
// at when joining, so a thread that holds one identifier can enter for the next even while an
// all-identifiers writer waits.
void KqmLocks::enter(Holder holder) {
    const int kind = static_cast<int>(holder);
    const std::uint64_t unit = unitOf(kind);
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    // A failed exchange reloads the state, so compatibility is judged afresh before each try.
    // Acquire ordering pairs with the release in leave.
    while (compatible(kind, state)) {
        if (m_state.compare_exchange_weak(state, state + unit, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return;
        }
    }
    // Most holders let go within a moment: a short spin spares the sleep and the wake-up.
    for (int spin = 0; spin < kSpinsBeforeSleeping; ++spin) {
        cpuRelax();
        state = m_state.load(std::memory_order_relaxed);
        if (compatible(kind, state) && m_state.compare_exchange_weak(state, state + unit, std::memory_order_acquire,
                                                                     std::memory_order_relaxed)) {
            return;
        }
    }
    // Waiters announce themselves on the word under the wait mutex, so that a release that sees
    // the mark cannot wake before they sleep.
    std::unique_lock lock(m_waitMutex);
    for (;;) {
        state = m_state.load(std::memory_order_relaxed);
        if (compatible(kind, state)) {
            if (m_state.compare_exchange_weak(state, state + unit, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // The mark must be in the word before sleeping, or the last holder would leave without
        // waking anyone. If the exchange fails, the word has changed and may now let us in, so it
        // is checked again.
        if ((state & kWaitersBit) == 0 &&
            !m_state.compare_exchange_weak(state, state | kWaitersBit, std::memory_order_relaxed)) {
            continue;
        }
        // The wait has no predicate: after any wake-up, a spurious one included, the loop reads
        // the word again.
        m_waitCondition.wait(lock);
    }
}

// Removes one holder of the kind. The check is repeated for each state the exchange sees, because
// subtracting from an empty field would borrow from the ones above it.
void KqmLocks::leave(Holder holder) {
    const int kind = static_cast<int>(holder);
    const std::uint64_t unit = unitOf(kind);
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    do {
        KQM_LOCK_ASSERT(countOf(kind, state) != 0);
    } while (!m_state.compare_exchange_weak(state, state - unit, std::memory_order_release,
                                            std::memory_order_relaxed));
    // Only the last holder of a kind can let a waiter in.
    if ((state & kWaitersBit) != 0 && countOf(kind, state - unit) == 0) {
        wakeWaiters();
    }
}

void KqmLocks::wakeWaiters() {
    {
        // A waiter holds this mutex from setting the mark until it sleeps, so taking it here means
        // the notification cannot fall into that gap.
        std::lock_guard lock(m_waitMutex);
        m_state.fetch_and(~kWaitersBit, std::memory_order_relaxed);
    }
    // Everyone is woken since several waiters may fit together. Those still shut out set the mark
    // again before sleeping.
    m_waitCondition.notify_all();
}

void KqmLocks::lock_identifier(const std::string& identifier, bool forWriting) {
    take_one_lock(identifier, forWriting);
}

void KqmLocks::lock_identifier(const std::vector<std::string>& identifiers, bool forWriting) {
    // One global order for everyone, so that callers locking overlapping sets never deadlock.
    std::vector<std::string> sorted = identifiers;
    // Duplicates are dropped as well: a second write lock on the same identifier would wait for
    // the thread's own first one. {"b", "a", "b"} locks "a", then "b".
    std::sort(sorted.begin(), sorted.end());
    const auto last = std::unique(sorted.begin(), sorted.end());
    for (auto it = sorted.begin(); it != last; ++it) {
        take_one_lock(*it, forWriting);
    }
}

void KqmLocks::unlock_identifier(const std::string& identifier) {
    unlock_one_lock(identifier);
}

void KqmLocks::unlock_identifier(const std::vector<std::string>& identifiers) {
    std::vector<std::string> sorted = identifiers;
    // Releases in reverse order and drops duplicates just as locking did, so each identifier is
    // released once for the one time it was taken.
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const auto last = std::unique(sorted.begin(), sorted.end());
    for (auto it = sorted.begin(); it != last; ++it) {
        unlock_one_lock(*it);
    }
}

// Finds or makes the identifier's record and waits until it is free for the wanted use. The thread
// is already counted in the word while it waits here, so all-identifiers holders that conflict
// with it stay out.
void KqmLocks::take_one_lock(const std::string& identifier, bool forWriting) {
    enter(forWriting ? Holder::IdentifierWriter : Holder::IdentifierReader);
    KQM_LOG_DEBUG("Waiting to lock %@ for %s", identifier, forWriting ? "writing" : "reading");
    Shard& shard = shardFor(identifier);
    {
        std::unique_lock lock(shard.mutex);
        Record* record = nullptr;
        for (const auto& candidate : shard.records) {
            if (candidate->identifier == identifier) {
                record = candidate.get();
                break;
            }
        }
        if (!record) {
            if (!shard.spares.empty()) {
                // A spare was set aside with no holders or waiters, so its counts are already zero
                // and only the name has to be set.
                shard.records.push_back(std::move(shard.spares.back()));
                shard.spares.pop_back();
            } else {
                shard.records.push_back(std::make_unique<Record>());
            }
            record = shard.records.back().get();
            record->identifier = identifier;
        }
        // The record cannot go while we wait: our use count keeps it.
        ++record->useCount;
        // A writer needs the record wholly free at 0; a reader may join other readers, so 0 or
        // more will do.
        const auto free = [&] { return forWriting ? record->lockState == 0 : record->lockState >= 0; };
        // As for the all-identifiers word: a holder lets go within a moment, so a short spin with
        // the shard let go spares the sleep and the holder's wake-up call.
        for (int spin = 0; spin < kSpinsBeforeWaitingForARecord && !free(); ++spin) {
            lock.unlock();
            for (int pause = 0; pause < 8; ++pause) {
                cpuRelax();
            }
            lock.lock();
        }
        if (!free()) {
            ++record->waiters;
            record->released.wait(shard.mutex, free);
            --record->waiters;
        }
        // Readers count up from 0 to 1 to 2, while a writer sets -1. This happens under the
        // shard's mutex right after the check, so nobody can slip in between.
        record->lockState = forWriting ? -1 : record->lockState + 1;
    }
    KQM_LOG_DEBUG("Got lock on identifier %@", identifier);
}

// The caller must hold the identifier. Whether it read or wrote is taken from the record, so
// callers need not say.
void KqmLocks::unlock_one_lock(const std::string& identifier) {
    Shard& shard = shardFor(identifier);
    bool writer = false;
    {
        std::lock_guard lock(shard.mutex);
        auto it = std::find_if(shard.records.begin(), shard.records.end(),
                               [&](const auto& record) { return record->identifier == identifier; });
        KQM_LOCK_ASSERT(it != shard.records.end());
        Record& record = **it;
        KQM_LOCK_ASSERT(record.lockState != 0);
        writer = record.lockState == -1;
        record.lockState = writer ? 0 : record.lockState - 1;
        // Readers can join other readers, so while some still hold the record only a writer would
        // be waiting, and it needs 0. At 0 all waiters are woken and test the state again.
        if (record.lockState == 0 && record.waiters != 0) {
            record.released.broadcast();
        }
        // With neither holder nor waiter left, the record leaves the list: the last one takes its
        // slot, so nothing else shifts. Up to kMaxSparesPerShard are kept to spare a later
        // allocation.
        if (--record.useCount == 0) {
            KQM_LOG_DEBUG("Destroying lock for identifier %@", identifier);
            std::unique_ptr<Record> freed = std::move(*it);
            *it = std::move(shard.records.back());
            shard.records.pop_back();
            if (shard.spares.size() < kMaxSparesPerShard) {
                shard.spares.push_back(std::move(freed));
            }
        }
    }
    // Comes after the record is released and the shard unlocked. The word must go on showing this
    // holder until then, or an all-identifiers writer could enter while the record was still held.
    leave(writer ? Holder::IdentifierWriter : Holder::IdentifierReader);
    KQM_LOG_DEBUG("Unlocked identifier %@", identifier);
}

void KqmLocks::lock_all_identifiers(bool forWriting) {
    KQM_LOG_DEBUG("Waiting to lock all identifiers for %s", forWriting ? "writing" : "reading");
    enter(forWriting ? Holder::AllWriter : Holder::AllReader);
    KQM_LOG_DEBUG("Locked all identifiers for %s", forWriting ? "writing" : "reading");
}

void KqmLocks::unlock_all_identifiers() {
    // Only one all-identifiers writer can hold, and then nobody else: the word says which we are.
    const std::uint64_t state = m_state.load(std::memory_order_relaxed);
    KQM_LOCK_ASSERT((state & (kAllWriterBit | kAllReaderMask)) != 0);
    leave((state & kAllWriterBit) != 0 ? Holder::AllWriter : Holder::AllReader);
    KQM_LOG_DEBUG("Unlocked all identifiers");
}

bool KqmLocks::hasRecordForTesting(const std::string& identifier) {
    Shard& shard = shardFor(identifier);
    std::lock_guard lock(shard.mutex);
    return std::any_of(shard.records.begin(), shard.records.end(),
                       [&](const auto& record) { return record->identifier == identifier; });
}

KqmLocks::Counts KqmLocks::countsForTesting() {
    const std::uint64_t state = m_state.load();
    // Follows the convention of a record's state: -1 for the writer, otherwise the number of
    // readers. The shift by 40 turns the field into a plain count, so 3 << 40 gives 3.
    const auto allState = (state & kAllWriterBit) != 0 ? -1 : static_cast<std::int32_t>((state & kAllReaderMask) >> 40);
    return Counts{static_cast<std::int32_t>(state & kIdentifierReaderMask),
                  static_cast<std::int32_t>((state & kIdentifierWriterMask) >> 20), allState};
}

}  // namespace svx::containers
