// Identifier locks: a reader/writer lock per identifier (in practice a container's UUID text) and
// one all-identifiers reader/writer lock above them. Locks are held across file-system work: every
// wait blocks the calling thread. There is no fairness.
//
// Nothing global is locked on the way in or out: the all-identifiers lock is one atomic word of
// counts, and the per-identifier records live in a table of shards, each under its own short
// mutex, so callers of different identifiers meet only on that word.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace svx::containers {

class KqmLocks {
  public:
    KqmLocks();
    ~KqmLocks();
    KqmLocks(const KqmLocks&) = delete;
    KqmLocks& operator=(const KqmLocks&) = delete;
    // gKqmLocks, the process's.
    static KqmLocks& shared();

    // Each distinct identifier, in ascending (byte-wise) order.
    void lock_identifier(const std::string& identifier, bool forWriting);
    void lock_identifier(const std::vector<std::string>& identifiers, bool forWriting);
    // Each distinct identifier, in descending order.
    void unlock_identifier(const std::string& identifier);
    void unlock_identifier(const std::vector<std::string>& identifiers);

    void take_one_lock(const std::string& identifier, bool forWriting);
    void unlock_one_lock(const std::string& identifier);

    void lock_all_identifiers(bool forWriting);
    void unlock_all_identifiers();

    // For tests: whether a record of the identifier is alive, and the counts.
    bool hasRecordForTesting(const std::string& identifier);
    struct Counts {
        std::int32_t identifierReaderCount;
        std::int32_t identifierWriterCount;
        std::int32_t allReaderWriterState;
    };
    Counts countsForTesting();

  private:
    struct Record;
    // What a holder of the all-identifiers word is.
    enum class Holder { IdentifierReader, IdentifierWriter, AllReader, AllWriter };

    // A mutex that spins a little before it sleeps: a shard is held for a few instructions, and
    // sleeping at once would send contending threads through the kernel for nothing.
    class ShardMutex {
      public:
        ShardMutex();
        ~ShardMutex();
        ShardMutex(const ShardMutex&) = delete;
        ShardMutex& operator=(const ShardMutex&) = delete;
        void lock() { pthread_mutex_lock(&m_mutex); }
        void unlock() { pthread_mutex_unlock(&m_mutex); }
        pthread_mutex_t* native() { return &m_mutex; }

      private:
        pthread_mutex_t m_mutex;
    };
    // A condition of a shard's mutex.
    class Condition {
      public:
        Condition() { pthread_cond_init(&m_condition, nullptr); }
        ~Condition() { pthread_cond_destroy(&m_condition); }
        Condition(const Condition&) = delete;
        Condition& operator=(const Condition&) = delete;
        template <class Predicate>
        void wait(ShardMutex& mutex, Predicate done) {
            while (!done()) {
                pthread_cond_wait(&m_condition, mutex.native());
            }
        }
        void broadcast() { pthread_cond_broadcast(&m_condition); }

      private:
        pthread_cond_t m_condition;
    };

    // One slice of the identifier table: the records of the identifiers that hash to it, alive
    // while someone holds or waits for them. A shard holds few at a time, so a short vector
    // searched in place beats a hash map, and freed records are kept for the next identifier.
    struct alignas(64) Shard {
        ShardMutex mutex;
        std::vector<std::unique_ptr<Record>> records;
        std::vector<std::unique_ptr<Record>> spares;
    };
    static constexpr std::size_t kShardCount = 128;
    static constexpr std::size_t kMaxSparesPerShard = 4;

    Shard& shardFor(const std::string& identifier);
    // The all-identifiers word: waits until `holder` is compatible with what is held, then counts
    // it; the release uncounts it and wakes waiters when it was the last of its kind.
    void enter(Holder holder);
    void leave(Holder holder);
    void wakeWaiters();

    std::array<Shard, kShardCount> m_shards;
    // Bits 0-19 identifier readers, 20-39 identifier writers, 40-61 all-identifiers readers, 62 an
    // all-identifiers writer, 63 someone waits on m_waitCondition.
    alignas(64) std::atomic<std::uint64_t> m_state{0};
    std::mutex m_waitMutex;
    std::condition_variable m_waitCondition;
};

// Holds the all-identifiers lock of `locks` for its lifetime.
class KqmAllIdentifiersLock {
  public:
    KqmAllIdentifiersLock(KqmLocks& locks, bool forWriting) : m_locks(locks) {
        m_locks.lock_all_identifiers(forWriting);
    }
    ~KqmAllIdentifiersLock() { m_locks.unlock_all_identifiers(); }
    KqmAllIdentifiersLock(const KqmAllIdentifiersLock&) = delete;
    KqmAllIdentifiersLock& operator=(const KqmAllIdentifiersLock&) = delete;

  private:
    KqmLocks& m_locks;
};

// Holds the locks of identifiers for its lifetime.
class KqmIdentifierLock {
  public:
    KqmIdentifierLock(KqmLocks& locks, std::vector<std::string> identifiers, bool forWriting)
        : m_locks(locks), m_identifiers(std::move(identifiers)) {
        m_locks.lock_identifier(m_identifiers, forWriting);
    }
    ~KqmIdentifierLock() { m_locks.unlock_identifier(m_identifiers); }
    KqmIdentifierLock(const KqmIdentifierLock&) = delete;
    KqmIdentifierLock& operator=(const KqmIdentifierLock&) = delete;

  private:
    KqmLocks& m_locks;
    std::vector<std::string> m_identifiers;
};

}  // namespace svx::containers
