// Identifier locks: a reader/writer lock per identifier (in practice a container's UUID text) and
// one all-identifiers reader/writer lock above them, all under one bookkeeping mutex. Locks are
// held across file-system work: every wait blocks the calling thread. There is no fairness.
#pragma once

#include <condition_variable>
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
    KqmLocks() = default;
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

    std::mutex m_mutex;
    std::condition_variable m_allFree;
    std::condition_variable m_noIdentifierWriters;
    std::condition_variable m_identifierWritersMayGo;
    std::condition_variable m_identifierReadersMayGo;
    std::map<std::string, std::unique_ptr<Record>, std::less<>> m_identifierToLockMap;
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
