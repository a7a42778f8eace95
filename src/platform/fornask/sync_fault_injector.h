// For tests of what the record stores report as written: while one of these lives, every database
// connection opened from then on goes through SQLite's own file layer with its syncs counted and,
// when asked, failed as a disk that cannot flush fails them. The files are the real ones; only the
// sync's answer is changed. Made and destroyed with no connection open.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace svx::platform::fornask {

class SyncFaultInjector {
  public:
    SyncFaultInjector() {
        sqlite3_initialize();
        m_real = sqlite3_vfs_find(nullptr);
        m_vfs = *m_real;
        m_vfs.zName = "svx-sync-fault-injector";
        m_vfs.pAppData = this;
        m_vfs.xOpen = &open;
        active() = this;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    ~SyncFaultInjector() {
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(m_real, 1);
        active() = nullptr;
    }
    SyncFaultInjector(const SyncFaultInjector&) = delete;
    SyncFaultInjector& operator=(const SyncFaultInjector&) = delete;

    // Every sync from now on fails (true) or goes through (false).
    void setFailing(bool failing) { m_failing.store(failing); }
    // Only the next `count` syncs of write-ahead logs fail, as a disk that fails for a moment does.
    void failNextLogSyncs(int count) { m_logFailures.store(count); }
    // The syncs of write-ahead logs asked for so far, failed ones included.
    int logSyncs() const { return m_logSyncs.load(); }

  private:
    // The real file's methods with the sync replaced. The file itself stays the real layer's own
    // structure, so every other method gets what it expects.
    struct Methods {
        sqlite3_io_methods methods;
        const sqlite3_io_methods* real;
        bool log;
    };

    static SyncFaultInjector*& active() {
        static SyncFaultInjector* injector = nullptr;
        return injector;
    }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<SyncFaultInjector*>(vfs->pAppData);
        const int result = self->m_real->xOpen(self->m_real, name, file, flags, outFlags);
        if (result != SQLITE_OK || !file->pMethods)
            return result;
        const bool log = (flags & SQLITE_OPEN_WAL) != 0;
        std::lock_guard lock(self->m_mutex);
        std::unique_ptr<Methods>& wrapped = self->m_methods[{file->pMethods, log}];
        if (!wrapped) {
            wrapped = std::make_unique<Methods>(Methods{*file->pMethods, file->pMethods, log});
            wrapped->methods.xSync = &sync;
        }
        file->pMethods = &wrapped->methods;
        return result;
    }

    static int sync(sqlite3_file* file, int flags) {
        const auto* wrapped = reinterpret_cast<const Methods*>(file->pMethods);
        SyncFaultInjector* self = active();
        if (self && wrapped->log)
            self->m_logSyncs.fetch_add(1);
        if (self && self->m_failing.load())
            return SQLITE_IOERR_FSYNC;
        if (self && wrapped->log && self->takeLogFailure())
            return SQLITE_IOERR_FSYNC;
        return wrapped->real->xSync(file, flags);
    }

    bool takeLogFailure() {
        int left = m_logFailures.load();
        while (left > 0 && !m_logFailures.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }

    sqlite3_vfs* m_real = nullptr;
    sqlite3_vfs m_vfs{};
    std::atomic<bool> m_failing{false};
    std::atomic<int> m_logSyncs{0};
    std::atomic<int> m_logFailures{0};
    std::mutex m_mutex;
    std::map<std::pair<const sqlite3_io_methods*, bool>, std::unique_ptr<Methods>> m_methods;
};

}  // namespace svx::platform::fornask
