#include "containers/locks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <shared_mutex>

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

struct KqmLocks::Record {
    std::shared_mutex lock;
    std::uint64_t useCount = 1;  // holders plus waiters, under the bookkeeping mutex
    // 0 free, -1 one writer, n > 0 readers; kept beside the lock so the invariants can be checked
    // without it.
    std::atomic<std::int32_t> lockState{0};
};

KqmLocks& KqmLocks::shared() {
    static KqmLocks* gKqmLocks = new KqmLocks();  // never destroyed: threads may hold it at exit
    return *gKqmLocks;
}

void KqmLocks::lock_identifier(const std::string& identifier, bool forWriting) {
    take_one_lock(identifier, forWriting);
}

void KqmLocks::lock_identifier(const std::vector<std::string>& identifiers, bool forWriting) {
    // One global order for everyone, so that callers locking overlapping sets never deadlock.
    std::vector<std::string> sorted = identifiers;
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
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const auto last = std::unique(sorted.begin(), sorted.end());
    for (auto it = sorted.begin(); it != last; ++it) {
        unlock_one_lock(*it);
    }
}

void KqmLocks::take_one_lock(const std::string& identifier, bool forWriting) {
    Record* record = nullptr;
    {
        std::unique_lock lock(m_mutex);
        if (forWriting) {
            m_identifierWritersMayGo.wait(lock, [&] { return m_allReaderWriterState == 0; });
            ++m_identifierWriterCount;
        } else {
            m_identifierReadersMayGo.wait(lock, [&] { return m_allReaderWriterState != -1; });
            ++m_identifierReaderCount;
        }
        auto it = m_identifierToLockMap.find(identifier);
        if (it == m_identifierToLockMap.end()) {
            it = m_identifierToLockMap.emplace(identifier, std::make_unique<Record>()).first;
        } else {
            ++it->second->useCount;
        }
        record = it->second.get();
    }
    KQM_LOG_DEBUG("Waiting to lock %@ for %s", identifier, forWriting ? "writing" : "reading");
    // The record cannot go while we wait: our use count keeps it.
    if (forWriting) {
        record->lock.lock();
        std::int32_t expected = 0;
        const bool swapped = record->lockState.compare_exchange_strong(expected, -1);
        KQM_LOCK_ASSERT(swapped);
    } else {
        record->lock.lock_shared();
        const std::int32_t state = record->lockState.fetch_add(1) + 1;
        KQM_LOCK_ASSERT(state > 0);
    }
    KQM_LOG_DEBUG("Got lock on identifier %@", identifier);
}

void KqmLocks::unlock_one_lock(const std::string& identifier) {
    std::unique_lock lock(m_mutex);
    auto it = m_identifierToLockMap.find(identifier);
    KQM_LOCK_ASSERT(it != m_identifierToLockMap.end());
    Record& record = *it->second;
    const std::int32_t state = record.lockState.load();
    KQM_LOCK_ASSERT(state != 0);
    const bool writer = state == -1;
    if (writer) {
        KQM_LOCK_ASSERT(m_allReaderWriterState == 0);
        KQM_LOCK_ASSERT(m_identifierWriterCount > 0);
        std::int32_t expected = -1;
        const bool swapped = record.lockState.compare_exchange_strong(expected, 0);
        KQM_LOCK_ASSERT(swapped);
        --m_identifierWriterCount;
        if (m_identifierWriterCount == 0 && m_identifierReaderCount == 0) {
            m_allFree.notify_one();
        }
        if (m_identifierWriterCount == 0) {
            m_noIdentifierWriters.notify_all();
        }
    } else {
        KQM_LOCK_ASSERT(m_allReaderWriterState >= 0);
        KQM_LOCK_ASSERT(m_identifierReaderCount > 0);
        const std::int32_t after = record.lockState.fetch_sub(1) - 1;
        KQM_LOCK_ASSERT(after >= 0);
        --m_identifierReaderCount;
        if (m_identifierWriterCount == 0 && m_identifierReaderCount == 0 && m_allReaderWriterState == 0) {
            m_allFree.notify_one();
        }
    }
    --record.useCount;
    if (writer) {
        record.lock.unlock();
    } else {
        record.lock.unlock_shared();
    }
    KQM_LOG_DEBUG("Unlocked identifier %@", identifier);
    if (record.useCount == 0) {
        KQM_LOG_DEBUG("Destroying lock for identifier %@", identifier);
        KQM_LOCK_ASSERT(record.lockState.load() == 0);
        m_identifierToLockMap.erase(it);
    }
}

void KqmLocks::lock_all_identifiers(bool forWriting) {
    KQM_LOG_DEBUG("Waiting to lock all identifiers for %s", forWriting ? "writing" : "reading");
    std::unique_lock lock(m_mutex);
    if (forWriting) {
        m_allFree.wait(lock, [&] {
            return m_identifierReaderCount == 0 && m_identifierWriterCount == 0 &&
                   m_allReaderWriterState == 0;
        });
        m_allReaderWriterState = -1;
    } else {
        m_noIdentifierWriters.wait(
            lock, [&] { return m_identifierWriterCount == 0 && m_allReaderWriterState != -1; });
        ++m_allReaderWriterState;
    }
    KQM_LOG_DEBUG("Locked all identifiers for %s", forWriting ? "writing" : "reading");
}

void KqmLocks::unlock_all_identifiers() {
    {
        std::unique_lock lock(m_mutex);
        KQM_LOCK_ASSERT(m_allReaderWriterState == -1 || m_allReaderWriterState > 0);
        if (m_allReaderWriterState == -1) {
            m_allReaderWriterState = 0;
            m_allFree.notify_one();
            m_noIdentifierWriters.notify_all();
            m_identifierWritersMayGo.notify_all();
            m_identifierReadersMayGo.notify_all();
        } else {
            --m_allReaderWriterState;
            if (m_allReaderWriterState == 0) {
                m_identifierWritersMayGo.notify_all();
            }
            if (m_identifierReaderCount == 0 && m_identifierWriterCount == 0 && m_allReaderWriterState == 0) {
                m_allFree.notify_one();
            }
        }
    }
    KQM_LOG_DEBUG("Unlocked all identifiers");
}

bool KqmLocks::hasRecordForTesting(const std::string& identifier) {
    std::lock_guard lock(m_mutex);
    return m_identifierToLockMap.count(identifier) != 0;
}

KqmLocks::Counts KqmLocks::countsForTesting() {
    std::lock_guard lock(m_mutex);
    return Counts{m_identifierReaderCount, m_identifierWriterCount, m_allReaderWriterState};
}

}  // namespace svx::containers
