#include "platform/message_hash_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace fs = std::filesystem;

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "SVXMessageHashStore";
// Marks the file as ours, in the form below.
constexpr int kSchemaVersion = 1;
// Hashes are 32 bytes; anything far longer is not one and is not stored.
constexpr std::size_t kMaxHashSize = 256;

struct StatementFree {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

std::int64_t nowSeconds() {
    return static_cast<std::int64_t>(std::floor(Clock::now().secondsSinceReferenceDate));
}

bool usableHash(const Value::Data& hash) {
    return !hash.empty() && hash.size() <= kMaxHashSize;
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        SVX_LOG_ERROR(kLogCategory, "Could not prepare a message hash statement: %s", sqlite3_errmsg(db));
        return nullptr;
    }
    return Statement(raw);
}

// Runs a statement with (hash?, date?) bound; SQLITE_ROW or SQLITE_DONE, or the error.
int run(sqlite3* db, const char* sql, const Value::Data* hash, std::optional<std::int64_t> date) {
    Statement statement = prepare(db, sql);
    if (!statement)
        return SQLITE_ERROR;
    int index = 1;
    if (hash && sqlite3_bind_blob(statement.get(), index++, hash->data(), static_cast<int>(hash->size()),
                                  SQLITE_TRANSIENT) != SQLITE_OK)
        return SQLITE_ERROR;
    if (date && sqlite3_bind_int64(statement.get(), index, *date) != SQLITE_OK)
        return SQLITE_ERROR;
    const int result = sqlite3_step(statement.get());
    if (result != SQLITE_ROW && result != SQLITE_DONE)
        SVX_LOG_ERROR(kLogCategory, "Message hash store statement failed: %s", sqlite3_errmsg(db));
    return result;
}

enum class OpenResult { Opened, Unreadable, Failed };

// Opens the file and checks that it is our store, making the table in a new one.
OpenResult openStore(const fs::path& path, sqlite3** out) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SVX_LOG_ERROR(kLogCategory, "Could not open the message hash store %s: %s", path.string(),
                      std::strerror(errno));
        return OpenResult::Failed;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        SVX_LOG_ERROR(kLogCategory, "Could not open the message hash store %s: %s", path.string(),
                      db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return OpenResult::Failed;
    }
    sqlite3_busy_timeout(db, 2000);
    auto unreadable = [&] {
        sqlite3_close(db);
        return OpenResult::Unreadable;
    };
    Statement version = prepare(db, "PRAGMA user_version");
    if (!version || sqlite3_step(version.get()) != SQLITE_ROW) {
        // Only a file SQLite cannot read is moved aside; a busy or failing disk is tried again later.
        const int code = sqlite3_errcode(db);
        version.reset();
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
            return unreadable();
        sqlite3_close(db);
        return OpenResult::Failed;
    }
    const int found = sqlite3_column_int(version.get(), 0);
    version.reset();
    if (found == 0) {
        // A new file, or one some other program left empty: it must hold no tables of its own.
        Statement tables = prepare(db, "SELECT count(*) FROM sqlite_master");
        if (!tables || sqlite3_step(tables.get()) != SQLITE_ROW || sqlite3_column_int(tables.get(), 0) != 0)
            return tables.reset(), unreadable();
        tables.reset();
        const char* setup =
            "CREATE TABLE message_hashes (hash BLOB PRIMARY KEY NOT NULL, created INTEGER NOT NULL);"
            "CREATE INDEX message_hashes_created ON message_hashes (created);"
            "PRAGMA user_version = 1;";
        if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
            SVX_LOG_ERROR(kLogCategory, "Could not set up the message hash store: %s", sqlite3_errmsg(db));
            sqlite3_close(db);
            return OpenResult::Failed;
        }
    } else if (found != kSchemaVersion) {
        return unreadable();
    }
    // Every received payload adds a hash: a commit is one synced append to the write-ahead log,
    // where the rollback journal made, synced and removed a file of its own each time. Still
    // synced on every commit, so a hash added is on the disk before the message is taken.
    if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        SVX_LOG_ERROR(kLogCategory, "The message hash store keeps its rollback journal: %s",
                      sqlite3_errmsg(db));
    *out = db;
    return OpenResult::Opened;
}

}  // namespace

SVXMessageHashStore& SVXMessageHashStore::sharedInstance() {
    // One store per root, so that a test's root never sees the file of another.
    static std::mutex lock;
    static std::map<fs::path, std::unique_ptr<SVXMessageHashStore>> stores;
    auto devicePath = Roots::devicePath(kDevicePath);
    const fs::path path =
        devicePath ? *devicePath : Roots::root() / "var/mobile/Library/Sorvex/MessageHashes.db";
    std::lock_guard held(lock);
    auto& store = stores[path];
    if (!store)
        store = std::make_unique<SVXMessageHashStore>(path);
    return *store;
}

SVXMessageHashStore::SVXMessageHashStore(fs::path file) : m_path(std::move(file)) {}

SVXMessageHashStore::~SVXMessageHashStore() {
    closeDatabase();
}

void SVXMessageHashStore::closeDatabase() {
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

bool SVXMessageHashStore::open() {
    if (m_db)
        return true;
    if (auto made = Roots::makeDirectory(m_path.parent_path(), Roots::kPrivateDirectoryMode); !made) {
        SVX_LOG_ERROR(kLogCategory, "Could not make the directory of the message hash store: %@",
                      made.error());
        return false;
    }
    OpenResult result = openStore(m_path, &m_db);
    if (result == OpenResult::Unreadable) {
        // Never destroy what we could not read: keep it beside the new store.
        fs::path aside = m_path;
        aside += "-unreadable";
        std::error_code ec;
        fs::rename(m_path, aside, ec);
        if (ec) {
            SVX_LOG_ERROR(kLogCategory, "Could not move the unreadable message hash store aside: %s",
                          ec.message());
            return false;
        }
        // Its log goes with it: the new store would otherwise take the old one's pages for its own.
        for (const char* companion : {"-wal", "-shm"}) {
            fs::path from = m_path;
            from += companion;
            fs::path to = aside;
            to += companion;
            fs::rename(from, to, ec);
        }
        SVX_LOG_ERROR(kLogCategory, "Moved the unreadable message hash store aside to %s", aside.string());
        result = openStore(m_path, &m_db);
    }
    if (result != OpenResult::Opened) {
        m_db = nullptr;
        return false;
    }
    return true;
}

bool SVXMessageHashStore::containsMessageHash(const Value::Data& hash) {
    std::lock_guard lock(m_lock);
    if (!usableHash(hash) || !open())
        return false;
    return run(m_db, "SELECT 1 FROM message_hashes WHERE hash = ?1 AND created > ?2", &hash,
               nowSeconds() - kRetentionSeconds) == SQLITE_ROW;
}

void SVXMessageHashStore::addMessageHash(const Value::Data& hash) {
    std::lock_guard lock(m_lock);
    if (!usableHash(hash) || !open())
        return;
    const std::int64_t now = nowSeconds();
    // The hash and the pruning in one commit, so one sync.
    const bool inTransaction = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    run(m_db, "INSERT OR REPLACE INTO message_hashes (hash, created) VALUES (?1, ?2)", &hash, now);
    run(m_db, "DELETE FROM message_hashes WHERE created <= ?1", nullptr, now - kRetentionSeconds);
    if (inTransaction && sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        SVX_LOG_ERROR(kLogCategory, "Could not commit a message hash: %s", sqlite3_errmsg(m_db));
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void SVXMessageHashStore::updateCreationDateForHash(const Value::Data& hash) {
    std::lock_guard lock(m_lock);
    if (!usableHash(hash) || !open())
        return;
    run(m_db, "UPDATE message_hashes SET created = ?2 WHERE hash = ?1", &hash, nowSeconds());
}

}  // namespace svx::platform
