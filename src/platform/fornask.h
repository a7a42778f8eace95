// The record-store layer over SQLite: named, threaded record stores that own one database file
// each, run their callers' work on one worker in submission order, in sections with or without the
// store's lock, and map the rows of registered record classes (a table with ordered, typed columns)
// to records keyed by the row's ROWID.
//
//     auto store = fornask::ThreadedRecordStore::create("Example");
//     store->ensureDatabaseSetup(options, callbacks);     // opens, creates or migrates once
//     store->performLockedSectionForQueryForReading("SELECT guid FROM t WHERE id = ?", body);
//
// Values always reach SQLite as bound parameters; SQL text is the caller's own constant text.
//
// Set-up calls back into the owner: the path provider, table creation (new file), connection
// set-up (every read-write connection), version check and migration (a file at another version)
// and class registration. A file whose version check says no, or whose migration fails, is left
// as it is and not opened; the next set-up tries again. A file that cannot be used at all (not a
// plain file, a symbolic link among them; unreadable; damaged; without a schema) is moved aside
// whole to "<path>.damaged" (then ".damaged.2", ..., never over another), with its -wal and -shm,
// and a new file is made in its place; only a schema-less file of at most one page (a creation
// that never committed) is made anew in place. Files are created 0600, whatever the umask. The
// file protection class is recorded; it has no effect on Linux.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/queue.h"
#include "platform/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svx::platform::fornask {

// SQLite's result codes that callers test for.
inline constexpr int kResultOK = 0;
inline constexpr int kResultRow = 100;
inline constexpr int kResultDone = 101;

enum class ColumnType { Integer, Text, Blob };

// Column options of a record class.
inline constexpr unsigned kColumnFlagUnique = 0x20;       // no two rows share the value
inline constexpr unsigned kColumnFlagNotNull = 0x40;      // every row has a value
inline constexpr unsigned kColumnFlagDefaultZero = 0x80;  // a row added without it holds 0

struct Column {
    std::string name;
    ColumnType type;
    unsigned flags = 0;
};

// A table and its ordered columns. Names are identifiers of the program's own (letters, digits
// and '_'); a record class with any other name is a programming error and ends the process.
class RecordClass {
  public:
    RecordClass(std::string table, std::vector<Column> columns);

    const std::string& table() const { return m_table; }
    const std::vector<Column>& columns() const { return m_columns; }
    std::optional<std::size_t> indexOfPropertyNamed(std::string_view name) const;
    // "CREATE TABLE IF NOT EXISTS <table> (<column> <TYPE> <options>, ...)".
    std::string createTableSQL() const;

  private:
    std::string m_table;
    std::vector<Column> m_columns;
};

// "(?, ?, ?)" with `count` placeholders ("()" for none): an IN clause whose values are bound.
std::string generateInClauseForCount(std::size_t count);

struct StatementCache;

// One prepared statement. Parameter indexes start at 1, column indexes at 0. One lent by its
// connection's cache goes back to it, reset, when the statement ends.
class Statement {
  public:
    Statement() = default;
    Statement(sqlite3_stmt* statement, sqlite3* db) : m_statement(statement), m_db(db) {}
    Statement(sqlite3_stmt* statement, sqlite3* db, std::shared_ptr<StatementCache> cache)
        : m_statement(statement), m_db(db), m_cache(std::move(cache)) {}
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool isValid() const { return m_statement != nullptr; }

    int bindNull(int index);
    int bindInt64(int index, std::int64_t value);
    int bindText(int index, std::string_view text);
    int bindData(int index, const Value::Data& data);
    // Null, integers and booleans (0/1), strings and byte buffers; any other kind binds null.
    int bindValue(int index, const Value& value);
    // Binds the strings to consecutive parameters from `firstIndex` on; returns the next index.
    int bindStrings(int firstIndex, const std::vector<std::string>& strings);

    // kResultRow, kResultDone or an error code.
    int step();
    // Steps until the statement is done; the last result.
    int perform();
    // Back to the start with every binding cleared.
    void reset();

    int columnCount() const;
    bool columnIsNull(int column) const;
    std::int64_t integer64Result(int column) const;
    std::optional<std::string> copyStringResult(int column) const;
    std::optional<Value::Data> copyDataResult(int column) const;
    // The text of each of those columns, in that order.
    std::vector<std::optional<std::string>> copyStringsForColumns(const std::vector<int>& columns) const;
    // Integers, text and blobs as those kinds of Value; null for a null (or real) column.
    Value valueResult(int column) const;

  private:
    void release();

    sqlite3_stmt* m_statement = nullptr;
    sqlite3* m_db = nullptr;
    std::shared_ptr<StatementCache> m_cache;  // the lender, if any
};

// Kinds of transaction. An exclusive one takes the file's write lock at once and keeps readers
// of other connections out until it ends.
enum class TransactionType { Deferred = 0, Immediate = 1, Exclusive = 2 };

// One connection to a database file.
class Connection {
  public:
    enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };
    // Refuses symbolic links as the file itself. A writable connection makes the file (created
    // when new) and its -wal and -shm 0600. Every connection gets the default page cache.
    static std::unique_ptr<Connection> open(const std::filesystem::path& path, OpenMode mode);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return m_db; }

    // Runs SQL text of the program's own that carries no values; SQLite's result code. It may
    // change the schema, so the statements kept for reuse are dropped first.
    int performSQL(std::string_view sql);
    // An invalid statement when the SQL does not prepare (logged). Statements are prepared once
    // per connection and reused (finalised when the connection closes); the same SQL asked for
    // while its statement is still in use gets one of its own.
    Statement prepare(std::string_view sql);
    std::string lastErrorMessage() const;
    std::int64_t lastInsertRowID() const;

    // Begin starts a transaction; when one is already open on the connection it is joined (the
    // first begin's type holds). A commit or rollback ends the whole open transaction, and is a
    // success when none is open. Results as SQLite's.
    int begin() { return beginTransactionType(TransactionType::Deferred); }
    int beginTransactionType(TransactionType type);
    int commit();
    int rollback();
    bool inTransaction() const;
    // For a file in WAL mode whose commits are synced (synchronous FULL or more): the next
    // transaction commits without the sync, which the caller then owes (a sync of the log);
    // `endDeferredSync` puts the level back after that commit. False, and nothing changed, for
    // any other file, or inside a transaction (the level is fixed in one).
    bool beginDeferredSync();
    void endDeferredSync();

    // Integer properties kept in the file by name, and the schema version among them. A file
    // without them reads none (the version: 0).
    std::optional<std::int64_t> integerForProperty(std::string_view name);
    bool setIntegerForProperty(std::string_view name, std::int64_t value);
    std::int64_t schemaVersion();
    bool setSchemaVersion(std::int64_t version);

  private:
    explicit Connection(sqlite3* db);
    // Steps a kept statement of the layer's own to its end; SQLITE_OK when it is done.
    int performPrepared(std::string_view sql);

    sqlite3* m_db;
    std::shared_ptr<StatementCache> m_cache;
    int m_deferredLevel = 0;  // the synchronous level a deferred sync puts back, 0: none deferred
};

// Pages of cache for every connection opened from now on (SQLite's own default when unset).
void setDefaultPageCacheSize(int pages);

// The schema version recorded in the file at `path`, 0 when there is no file or no version.
// Reads only.
std::int64_t schemaVersionAtPath(const std::filesystem::path& path);

// The device's mobile user, whose home holds the record stores' files: the home directory
// ($SORVEX_ROOT/var/mobile, none when it cannot be named) and its owner's user and group IDs
// (the daemon's own while the home does not exist yet).
std::optional<std::filesystem::path> mobileUserDirectory();
uid_t mobileUserUID();
gid_t mobileUserGID();
// Makes the missing directories up to and including `dir`, private to their owner, and gives the
// ones made to `uid` and `gid` (possible only where the process may give files away).
bool createDirectoriesToPath(const std::filesystem::path& dir, uid_t uid, gid_t gid);

// The open database of a record store.
class Database {
  public:
    Database(std::filesystem::path path, std::unique_ptr<Connection> connection)
        : m_path(std::move(path)), m_connection(std::move(connection)) {}

    const std::filesystem::path& path() const { return m_path; }
    Connection& connection() { return *m_connection; }

    // SQLite's integrity check says "ok".
    bool checkIntegrity();
    int vacuum();
    bool setVersion(std::int64_t version) { return m_connection->setSchemaVersion(version); }
    std::int64_t version() { return m_connection->schemaVersion(); }
    Statement statementForReading(std::string_view sql) { return m_connection->prepare(sql); }
    Statement statementForWriting(std::string_view sql) { return m_connection->prepare(sql); }

  private:
    std::filesystem::path m_path;
    std::unique_ptr<Connection> m_connection;
};

// One row of a registered record class: its ROWID (-1 until saved) and its column values.
class Record {
  public:
    explicit Record(std::shared_ptr<const RecordClass> recordClass);

    const RecordClass& recordClass() const { return *m_class; }
    std::int64_t id() const;
    // A copy: another thread may change the record meanwhile. Out of range: null.
    Value property(std::size_t index) const;
    // Out of range: ignored.
    void setProperty(std::size_t index, Value value);

  private:
    friend class ThreadedRecordStore;
    std::shared_ptr<const RecordClass> m_class;
    mutable std::mutex m_mutex;
    std::int64_t m_id = -1;
    std::vector<Value> m_properties;
    bool m_dirty = false;
};

class ThreadedRecordStore;

struct SetupCallbacks {
    // The file's path, its directory made; none: the database cannot be opened.
    std::function<std::optional<std::filesystem::path>()> path;
    // A new file, inside the transaction that records its version.
    std::function<void(Connection&)> createTables;
    // Every read-write connection, before anything else runs on it.
    std::function<void(Connection&)> setupConnection;
    // A file at another version than the current one: may it be migrated? Given a read-only
    // connection, so that a refusal changes nothing in the file.
    std::function<bool(Database&, Connection&, std::int64_t version)> canMigrate;
    // After a yes: 0 on success. Runs on a set-up read-write connection.
    std::function<int(Database&, Connection&, std::int64_t version)> migrate;
    // Each successful set-up, before any body runs on the database.
    std::function<void(ThreadedRecordStore&)> registerClasses;
};

struct SetupOptions {
    // A missing file is created (at currentVersion); when false it is not, and set-up fails.
    bool createWhenMissing = true;
    std::int64_t currentVersion = 0;
    int protectionClass = 0;
};

class ThreadedRecordStore : public std::enable_shared_from_this<ThreadedRecordStore> {
  public:
    using Block = std::function<void()>;

    // The worker is a serial queue of that name.
    static std::shared_ptr<ThreadedRecordStore> create(std::string name);
    ThreadedRecordStore(const ThreadedRecordStore&) = delete;
    ThreadedRecordStore& operator=(const ThreadedRecordStore&) = delete;

    const std::string& name() const { return m_name; }
    std::string description() const;

    // --- the worker ---
    // Bodies run one at a time on the worker, in the order they were submitted. With the wait
    // flag the call returns once its body has run; called from a body already on the worker it
    // runs the body at once (waiting for the worker there would wait for itself).
    void performBlock(Block block, bool waitUntilDone);
    // The body joins the order once `seconds` have passed.
    void performBlockAfterDelay(Block block, double seconds);
    // Queued, not waited for: a write whose rows make one transaction, shared with the grouped
    // writes queued right behind it (group commit), so that a burst of them pays for one sync.
    // `setUp` runs first (it opens the database); once the transaction holding the body's writes
    // has committed, and so reached the disk as the connection's pragmas sync a commit,
    // `whenCommitted(true)` runs on the worker. A group whose commit fails is rolled back and each
    // of its bodies runs again in a transaction of its own; `whenCommitted(false)` hears that this
    // one failed as well. No body's writes are ever reported before their commit.
    // With `whenWritten` (in WAL mode) the commit itself is not synced: `whenWritten` hears on the
    // worker whether the transaction committed, readers see its rows already, and its caller can
    // start what needs no durable copy yet; the store's sync thread syncs the log behind it and
    // runs `whenCommitted` once that sync has returned (false: it failed; the rows stay, not
    // known to be on the disk). Reports keep the order of the writes, so one queued behind such a
    // write runs on the sync thread too, after it.
    void performGroupedWrite(Block setUp, Block body, std::function<void(bool committed)> whenCommitted,
                             std::function<void(bool committed)> whenWritten = {});

    // --- the database ---
    // Opens the file when it is not open: creates it when new, checks and migrates it when at
    // another version. Returns at once when it is open already. True when it is open on return.
    bool ensureDatabaseSetup(const SetupOptions& options, const SetupCallbacks& callbacks);
    bool isDatabaseSetup() const { return m_setUp.load(); }
    // Closes the file (pending record changes are dropped: save first). The store stays usable;
    // the next set-up opens the file again.
    void teardownDatabase();
    // The protection class of the last set-up.
    int protectionClass() const { return m_protectionClass.load(); }

    // --- sections ---
    // A locked section holds the store's lock (recursive) while its body runs; an unlocked one
    // does not. Database, query and connection sections run their body only while the database
    // is open (and the SQL prepares); a writing query or connection section runs its body in a
    // transaction.
    void performLocked(const std::function<void()>& body);
    void performUnlocked(const std::function<void()>& body);
    // Holds the store's lock and then `lock`.
    void performLockedSectionUsingSpinLock(std::mutex& lock, const std::function<void()>& body);
    using RecordStoreBody = std::function<void(ThreadedRecordStore&)>;
    void performLockedSectionForRecordStore(const RecordStoreBody& body);
    void performUnlockedSectionForRecordStore(const RecordStoreBody& body);
    using DatabaseBody = std::function<void(ThreadedRecordStore&, Database&)>;
    void performLockedSectionForDatabase(const DatabaseBody& body);
    void performUnlockedSectionForDatabase(const DatabaseBody& body);
    using QueryBody = std::function<void(ThreadedRecordStore&, Database&, Statement&)>;
    void performLockedSectionForQueryForReading(std::string_view sql, const QueryBody& body);
    void performLockedSectionForQueryForWriting(std::string_view sql, const QueryBody& body);
    void performUnlockedSectionForQueryForReading(std::string_view sql, const QueryBody& body);
    void performUnlockedSectionForQueryForWriting(std::string_view sql, const QueryBody& body);
    using ConnectionBody = std::function<void(ThreadedRecordStore&, Connection&)>;
    void performLockedSectionForConnectionForReading(const ConnectionBody& body);
    void performLockedSectionForConnectionForWriting(const ConnectionBody& body);
    void performUnlockedSectionForConnectionForReading(const ConnectionBody& body);
    void performUnlockedSectionForConnectionForWriting(const ConnectionBody& body);

    // --- records ---
    // Once per table; a later class of the same table replaces it.
    void registerClass(const RecordClass& recordClass);
    std::shared_ptr<const RecordClass> registeredClass(std::string_view table) const;
    // Creates the class's table on the connection; SQLite's result code.
    static int createTablesForClass(Connection& connection, const RecordClass& recordClass);

    // An empty record of a registered class (none for another table).
    std::shared_ptr<Record> createRecord(std::string_view table);
    // Added and removed records, and changed records the store holds, reach the file on save().
    void addRecord(const std::shared_ptr<Record>& record);
    void removeRecord(const std::shared_ptr<Record>& record);
    // The row of that class with that ROWID is removed on the next save, without being read: the
    // record held for it, or an empty one. None for another table.
    std::shared_ptr<Record> removeRecordWithUID(std::string_view table, std::int64_t id);
    // Takes a record back out of the pending removals (after a save that failed, say), so that
    // later saves do not try it again.
    void cancelRemoval(const std::shared_ptr<Record>& record);
    // Writes the pending changes in one transaction; false (nothing written) when the database
    // is closed or a statement fails. Added records are not held once saved: they stay the ones
    // the store finds for their rows for as long as their callers keep them.
    bool save();
    // The record of that class with that ROWID, from the cache or the file; none when absent.
    std::shared_ptr<Record> copyInstanceOfClassWithUID(std::string_view table, std::int64_t id);
    // The statement's rows as records of the class: column 0 is the ROWID, the next ones the
    // class's columns in order (a shorter row leaves the rest null). Records already held are
    // returned as held, with their values refreshed from the row.
    std::vector<std::shared_ptr<Record>> processStatement(std::string_view table, Statement& statement);
    // Forgets the records it holds (pending changes are kept).
    void invalidateCaches();

  private:
    explicit ThreadedRecordStore(std::string name);

    struct PendingBlock;
    void enqueue(std::shared_ptr<PendingBlock> pending);
    bool runNextPending();
    // Runs a grouped write and the grouped writes pending right behind it.
    void runGroup(std::shared_ptr<PendingBlock> first);
    // One grouped write in a transaction of its own; whether it committed.
    bool runAlone(PendingBlock& write, std::shared_ptr<Database>& owed);
    // Begins a grouped write's transaction, its commit left unsynced when `deferSync` and the
    // file allows; commits it. A commit that left its sync owed counts in m_unsyncedCommits and
    // names its database in `owed`.
    int beginGroupTransaction(Connection& connection, bool deferSync, bool& deferred);
    bool commitGroupTransaction(const std::shared_ptr<Database>& database, bool deferred,
                                std::shared_ptr<Database>& owed, std::string& error);
    // Tells the writers of `group` on the worker that they are written, then reports them: here
    // when nothing is owed or queued, else on the sync thread behind the sync of `owed`.
    void report(const std::vector<std::shared_ptr<PendingBlock>>& group, const std::vector<bool>& committed,
                std::shared_ptr<Database> owed);
    // Syncs the log of `database` unless a sync begun after commit `sequence` already did; false
    // when that fails. On the sync thread.
    bool syncThrough(std::uint64_t sequence, Database& database);
    std::shared_ptr<Database> currentDatabase() const;
    // What set-up finds at the path. Unusable: not a plain file, unreadable, damaged, or without
    // a schema although longer than the one page a creation that never committed leaves.
    enum class FileState { Missing, NeverCommitted, Readable, Unusable };
    struct FileCheck {
        FileState state;
        std::int64_t version;  // of a readable file
        std::string reason;    // of an unusable one, for the log
    };
    static FileCheck examine(const std::filesystem::path& path);
    bool openExisting(const std::filesystem::path& path, std::int64_t version, const SetupOptions& options,
                      const SetupCallbacks& callbacks);
    // A file made here is removed again when its creation fails.
    bool createNew(const std::filesystem::path& path, const SetupOptions& options,
                   const SetupCallbacks& callbacks, bool removeOnFailure);
    void runQuery(bool locked, bool writing, std::string_view sql, const QueryBody& body);
    void runConnection(bool locked, bool writing, const ConnectionBody& body);
    std::shared_ptr<Record> recordFromRow(const std::shared_ptr<const RecordClass>& recordClass,
                                          Statement& statement);
    using RecordKey = std::pair<std::string, std::int64_t>;
    // The record held for the row, read or saved; none. Called with m_stateMutex held.
    std::shared_ptr<Record> heldRecord(const RecordKey& key);

    const std::string m_name;
    const std::shared_ptr<Queue> m_worker;
    // Syncs the log behind the commits that left it unsynced and reports grouped writes, in order.
    const std::shared_ptr<Queue> m_syncer;
    std::atomic<std::uint64_t> m_unsyncedCommits{0};  // commits whose sync was left to m_syncer
    std::uint64_t m_syncedThrough = 0;                // on m_syncer: the last of them synced
    std::atomic<int> m_queuedReports{0};              // reports queued on m_syncer, not yet run

    std::mutex m_pendingMutex;
    std::deque<std::shared_ptr<PendingBlock>> m_pending;

    // A writing section or save refuses to write when a grouped write's transaction is running but
    // SQLite has rolled it back by itself (an I/O error, a full disk): what it wrote would commit
    // on its own, outside the transaction its write is reported by.
    bool lostWriteTransaction(const Connection& connection) const;

    std::recursive_mutex m_lock;                    // the store's lock, held by locked sections
    std::atomic<bool> m_inWriteTransaction{false};  // a grouped write's transaction is running
    std::mutex m_setupMutex;
    std::atomic<bool> m_setUp{false};
    std::atomic<int> m_protectionClass{0};

    // Guards the fields below; never held while a body runs.
    mutable std::mutex m_stateMutex;
    std::shared_ptr<Database> m_database;
    std::map<std::string, std::shared_ptr<const RecordClass>, std::less<>> m_classes;
    std::map<RecordKey, std::shared_ptr<Record>> m_cache;  // rows read, until invalidated
    std::map<RecordKey, std::weak_ptr<Record>> m_saved;    // records added, while their callers keep them
    std::vector<std::shared_ptr<Record>> m_added;
    std::vector<std::shared_ptr<Record>> m_removed;
};

}  // namespace svx::platform::fornask
