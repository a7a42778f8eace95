// Identifier locks: a reader/writer lock per identifier (in practice a container's UUID text) and
// one all-identifiers reader/writer lock above them, all under one bookkeeping mutex. Locks are
// held across file-system work: every wait blocks the calling thread. There is no fairness.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <map>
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

    // The bookkeeping is a few counters and a map lookup, taken twice by every lock: a mutex that
    // spins a little before it sleeps keeps 8 contending threads out of the kernel.
    class BookkeepingMutex {
      public:
        BookkeepingMutex();
        ~BookkeepingMutex();
        void lock() { pthread_mutex_lock(&m_mutex); }
        void unlock() { pthread_mutex_unlock(&m_mutex); }
        pthread_mutex_t* native() { return &m_mutex; }

      private:
        pthread_mutex_t m_mutex;
    };
    // A condition of the bookkeeping mutex (its waits and signals are the platform's own).
    class Condition {
      public:
        Condition() { pthread_cond_init(&m_condition, nullptr); }
        ~Condition() { pthread_cond_destroy(&m_condition); }
        template <class Predicate>
        void wait(BookkeepingMutex& mutex, Predicate done) {
            while (!done()) {
                pthread_cond_wait(&m_condition, mutex.native());
            }
        }
        void signal() { pthread_cond_signal(&m_condition); }
        void broadcast() { pthread_cond_broadcast(&m_condition); }

      private:
        pthread_cond_t m_condition;
    };

    BookkeepingMutex m_mutex;
    Condition m_allFree;
    Condition m_noIdentifierWriters;
    Condition m_identifierWritersMayGo;
    Condition m_identifierReadersMayGo;
    std::map<std::string, std::unique_ptr<Record>, std::less<>> m_identifierToLockMap;
    // Records whose identifier's last holder left, kept for the next identifier (a few, at most).
    using RecordNode = decltype(m_identifierToLockMap)::node_type;
    static constexpr std::size_t kMaxSpareRecords = 64;
    std::vector<RecordNode> m_spareRecords;
    std::int32_t m_identifierReaderCount = 0;
    std::int32_t m_identifierWriterCount = 0;
    std::int32_t m_allReaderWriterState = 0;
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
