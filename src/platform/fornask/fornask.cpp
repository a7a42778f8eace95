/*
 * Keeps records and plain SQL work in SQLite files: a thin layer wraps connections and statements,
 * and a threaded store runs callers' bodies on one serial worker. Bodies enter a pending queue and
 * leave it in order; grouped writes next to each other share one transaction, and a second serial
 * queue syncs the log afterwards when the commit left that open. Set-up examines the file, then
 * opens, migrates, creates or sets it aside, and must succeed before sections that need a database
 * do anything. Records are held per table and ROWID and written by save(). Where locks nest, the
 * store lock comes first, then the set-up mutex, the state mutex and last a record's own mutex.
 */
#include "platform/fornask.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform::fornask {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogCategory = "Fornask";
// Long enough for another connection of the same file to finish its write.
constexpr int kBusyTimeoutMilliseconds = 10000;

// The layer's own table of integer properties, and the name the schema version is kept under.
constexpr const char* kCreatePropertiesSQL =
    "CREATE TABLE IF NOT EXISTS fornask_properties (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL)";
// Prepared directly by integerForProperty(), since the table it reads may not exist yet.
constexpr const char* kReadPropertySQL = "SELECT value FROM fornask_properties WHERE name = ?1";
// Relies on name being the primary key: writing a property twice replaces its row, so each name
// has at most one value.
constexpr const char* kWritePropertySQL =
    "INSERT OR REPLACE INTO fornask_properties (name, value) VALUES (?1, ?2)";
constexpr const char* kSchemaVersionProperty = "fornask.schema_version";

// Zero means SQLite's own default is kept. Read once when a connection opens, so a later change
// does not reach connections that are already open.
std::atomic<int> gDefaultPageCacheSize{0};
// Statements kept per connection; SQL made with a varying number of values could otherwise fill
// it without bound, so a full cache drops the ones not in use and starts again.
constexpr std::size_t kMaxKeptStatements = 64;

// Accepts ASCII letters, digits and underscores with no leading digit, whatever the locale: "a_1"
// passes, while "1a", "a-b" and the empty string fail. RecordClass pastes names into SQL unquoted,
// so widening this set would need quoting wherever statement text is built.
bool isIdentifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

const char* typeName(ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
            return "INTEGER";
        case ColumnType::Text:
            return "TEXT";
        case ColumnType::Blob:
            return "BLOB";
    }
    // Reached only by a value outside the enumeration; SQLite gives a BLOB column no conversion,
    // so values are stored as they were bound.
    return "BLOB";
}

// An empty file counts as no content, just like a missing one. SQLite itself treats a zero-length
// file as a new database, so neither holds anything worth opening.
bool fileHasContent(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The files SQLite keeps beside a database, which belong to it wherever it goes.
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// What a store keeps is private to its owner whatever the umask: the file is made (or kept) 0600,
// and SQLite gives its -wal and -shm the mode of the file. A link at the path is not followed.
// False when the path holds something else than a plain file (or cannot be made).
bool makeFilePrivate(const fs::path& path, bool create) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW makes it
    // fail on a link. The mode given here counts only when the file is made, and the umask can
    // only narrow it, hence the check of the actual mode below.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0),
               S_IRUSR | S_IWUSR);
    // A missing file is fine when none was to be made: the -wal and -shm are often absent. Any
    // other failure, a link included, counts as not a plain file.
    if (fd < 0)
        return errno == ENOENT && !create;
    struct stat st {};
    // The type is taken from the open descriptor and not from the path, so it is the type of the
    // very file whose mode is changed next.
    const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (plain && (st.st_mode & 0777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        // Someone else's file: still usable, only not ours to tighten.
        SVX_LOG_ERROR(kLogCategory, "Cannot make %s private: %s", path.string(), std::strerror(errno));
    }
    ::close(fd);
    return plain;
}

// Moves `from` to `to` unless something is at `to` already.
bool renameWithoutReplacing(const fs::path& from, const fs::path& to) {
    // The kernel checks and renames in one step. Testing for the target first and then calling
    // rename() would leave a gap in which a file made meanwhile is overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors mean that the flag is not supported. Others return at once with errno
    // intact, because moveAside() tells EEXIST and ENOENT apart by it.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a new link refuses an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    // Between the two calls the file has both names; it is moved only once the old one is gone.
    return ::unlink(from.c_str()) == 0;
}

// Keeps a file that cannot be used under the first free name "<path>.damaged", "<path>.damaged.2",
// ..., its companions beside it; nothing is overwritten. The new name, or none.
std::optional<fs::path> moveAside(const fs::path& path) {
    // For "a.db" the names tried are "a.db.damaged", "a.db.damaged.2" and so on up to
    // ".damaged.1000". The caller logs errno, so the exits without a name leave it set.
    for (int n = 1; n <= 1000; ++n) {
        const fs::path target =
            path.string() + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
        // Uses lstat so that a link pointing nowhere still counts as a name in use.
        auto taken = [](const fs::path& p) {
            struct stat st {};
            return ::lstat(p.c_str(), &st) == 0;
        };
        // The companions' names must be free as well, or the main file could move and its -wal
        // then find its place taken. A file "a.db.damaged-wal" alone is enough to skip to
        // ".damaged.2".
        if (taken(target) || std::any_of(std::begin(kCompanionSuffixes), std::end(kCompanionSuffixes),
                                         [&](const char* suffix) { return taken(target.string() + suffix); }))
            continue;
        // ENOENT is accepted because the main file may be absent while a companion is what made
        // the set unusable; the companions still have to go.
        if (!renameWithoutReplacing(path, target) && errno != ENOENT) {
            if (errno == EEXIST)
                continue;  // taken meanwhile
            return std::nullopt;
        }
        // A companion left behind would be applied to the new file.
        for (const char* suffix : kCompanionSuffixes) {
            if (!renameWithoutReplacing(path.string() + suffix, target.string() + suffix) && errno != ENOENT)
                return std::nullopt;
        }
        return target;
    }
    // No rename failed on this way out, so errno is set by hand for the caller's message.
    errno = EEXIST;
    return std::nullopt;
}

// The first column of the first row of a statement of our own, as text; none when it fails.
// Quiet: a file that cannot be read is expected here and reported once by the caller.
std::optional<std::string> firstText(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::optional<std::string> text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && statement &&
        sqlite3_step(statement) == SQLITE_ROW) {
        // A NULL column becomes an empty string, so that no value at all means the statement
        // failed or gave no row. Callers such as examine() read a missing result as an unreadable
        // file.
        const unsigned char* value = sqlite3_column_text(statement, 0);
        text = value ? reinterpret_cast<const char*>(value) : "";
    }
    // Finalising a null statement does nothing, so the failed prepare needs no branch of its own.
    sqlite3_finalize(statement);
    return text;
}

// Set for as long as the scope lasts, however it ends.
struct RaisedFlag {
    std::atomic<bool>& flag;
    explicit RaisedFlag(std::atomic<bool>& raised) : flag(raised) { flag.store(true); }
    ~RaisedFlag() { flag.store(false); }
};

}  // namespace

// --- kept statements ---

// A connection's statements, prepared once and lent out again and again. A lent statement is its
// borrower's until given back; one given back after the cache dropped it (a schema change, the
// connection closing) is finalised by the borrower instead.
struct StatementCache {
    struct TextHash {
        using is_transparent = void;
        // Together with is_transparent this lets take() look up a string_view without building a
        // std::string on each prepare.
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };

    std::mutex mutex;
    // Keyed by SQL, so at most one statement per text lies idle. Every idle statement is also in
    // `known`; a lent one is in `known` alone.
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle;
    std::unordered_map<sqlite3_stmt*, std::string> known;  // idle and lent, with their SQL
    bool closed = false;

    // The statement leaves `idle` but stays in `known`, so two borrowers never share one. A second
    // request for the same SQL meanwhile gets null and prepares its own, which the cache then
    // knows as well.
    sqlite3_stmt* take(std::string_view sql) {
        std::lock_guard lock(mutex);
        auto found = idle.find(sql);
        if (found == idle.end())
            return nullptr;
        sqlite3_stmt* statement = found->second;
        idle.erase(found);
        return statement;
    }

    // A statement just prepared from `sql`, kept from now on while there is room.
    void adopt(std::string_view sql, sqlite3_stmt* statement) {
        // The statement counts as lent here and first reaches `idle` through giveBack(). With 64
        // known and 10 of them idle, the idle ones are dropped and the new one becomes the 55th;
        // with all 64 lent nothing can be dropped, and the new one is left to its borrower.
        std::lock_guard lock(mutex);
        if (closed)
            return;
        if (known.size() >= kMaxKeptStatements)
            dropIdle();
        if (known.size() < kMaxKeptStatements)
            known.emplace(statement, std::string(sql));
    }

    // False when the statement is not (or no longer) kept: the caller finalises it.
    bool giveBack(sqlite3_stmt* statement) {
        std::lock_guard lock(mutex);
        auto found = known.find(statement);
        if (found == known.end())
            return false;
        // Reset ends the run, so an idle statement holds no read open on the database, and
        // clearing the bindings keeps the last borrower's values from the next one. Both happen
        // before the statement can be taken again.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        // Two statements of the same SQL may have been lent at once; the first one back fills the
        // slot. The second is forgotten here and finalised by its borrower, so that it is neither
        // leaked nor finalised twice.
        if (!idle.emplace(found->second, statement).second) {
            known.erase(found);  // another of the same SQL was given back first
            return false;
        }
        return true;
    }

    // Forgets every statement: the idle ones are finalised, the lent ones by their borrowers.
    void flush() {
        std::lock_guard lock(mutex);
        dropIdle();
        known.clear();
    }

    // Unlike flush() this also stops adopt(), so nothing can enter the cache of a connection that
    // is going away.
    void close() {
        std::lock_guard lock(mutex);
        dropIdle();
        known.clear();
        closed = true;
    }

  private:
    // Expects the mutex to be held. The entry in `known` has to go with the statement: SQLite may
    // hand out the same address again, and a stale entry would tie it to the wrong SQL.
    void dropIdle() {
        for (auto& [sql, statement] : idle) {
            known.erase(statement);
            sqlite3_finalize(statement);
        }
        idle.clear();
    }
};

// --- record classes ---

RecordClass::RecordClass(std::string table, std::vector<Column> columns)
    : m_table(std::move(table)), m_columns(std::move(columns)) {
    // Names become SQL text, so only the program's own identifiers may be names.
    bool valid = isIdentifier(m_table) && !m_columns.empty();
    for (const Column& column : m_columns)
        valid = valid && isIdentifier(column.name);
    // A bad name ends the process in every build: it can only come from the program's own class
    // definition, and going on would put the name into SQL text.
    if (!valid) {
        SVX_LOG_FAULT(kLogCategory, "Record class %s has a name that is not an identifier", m_table);
        std::abort();
    }
}

// Compares names exactly, upper and lower case apart. The index found is the one
// Record::property() and setProperty() take.
std::optional<std::size_t> RecordClass::indexOfPropertyNamed(std::string_view name) const {
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        if (m_columns[i].name == name)
            return i;
    }
    return std::nullopt;
}

// A table "t" with an Integer column "a" that is not null and defaults to zero, and a unique Text
// column "b", gives "CREATE TABLE IF NOT EXISTS t (a INTEGER NOT NULL DEFAULT 0, b TEXT UNIQUE)".
// A table that exists already is left as it is, so a changed column list reaches old files only
// through a migration.
std::string RecordClass::createTableSQL() const {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + m_table + " (";
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        const Column& column = m_columns[i];
        if (i > 0)
            sql += ", ";
        sql += column.name;
        sql += ' ';
        sql += typeName(column.type);
        if (column.flags & kColumnFlagNotNull)
            sql += " NOT NULL";
        if (column.flags & kColumnFlagUnique)
            sql += " UNIQUE";
        if (column.flags & kColumnFlagDefaultZero)
            sql += " DEFAULT 0";
    }
    sql += ")";
    return sql;
}

// A count of 3 gives "(?, ?, ?)", to be filled by bindStrings(). Zero gives "()", which SQLite
// accepts as a list that matches nothing. Each count is a different SQL text and so takes its own
// place in the statement cache.
std::string generateInClauseForCount(std::size_t count) {
    std::string clause = "(";
    for (std::size_t i = 0; i < count; ++i)
        clause += i == 0 ? "?" : ", ?";
    clause += ")";
    return clause;
}

// --- statements ---

Statement::~Statement() {
    release();
}

// The source ends up without a statement, so its destructor has nothing to give back and each
// statement has one owner.
Statement::Statement(Statement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr)),
      m_db(std::exchange(other.m_db, nullptr)),
      m_cache(std::move(other.m_cache)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Gives back the statement held so far before taking the new one; otherwise it would stay
        // lent for good.
        release();
        m_statement = std::exchange(other.m_statement, nullptr);
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

void Statement::release() {
    // A statement without a cache, or one the cache no longer knows, is finalised here. This runs
    // in the destructor too, so a borrower that returns early still gives its statement back.
    if (m_statement && !(m_cache && m_cache->giveBack(m_statement)))
        sqlite3_finalize(m_statement);
    m_statement = nullptr;
    m_cache.reset();
}

// Like the other bind calls and step(), this answers SQLITE_MISUSE without a statement, so a
// caller may go on after a failed prepare and see the failure at step(). Parameters count from 1,
// result columns from 0.
int Statement::bindNull(int index) {
    return m_statement ? sqlite3_bind_null(m_statement, index) : SQLITE_MISUSE;
}

int Statement::bindInt64(int index, std::int64_t value) {
    return m_statement ? sqlite3_bind_int64(m_statement, index, value) : SQLITE_MISUSE;
}

int Statement::bindText(int index, std::string_view text) {
    if (!m_statement)
        return SQLITE_MISUSE;
    // A null pointer would bind NULL; an empty text stays text.
    return sqlite3_bind_text64(m_statement, index, text.empty() ? "" : text.data(), text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bindData(int index, const Value::Data& data) {
    if (!m_statement)
        return SQLITE_MISUSE;
    // An empty vector may have a null data pointer, which SQLite would bind as NULL. The
    // zero-length blob keeps "no bytes" apart from "no value".
    if (data.empty())
        return sqlite3_bind_zeroblob(m_statement, index, 0);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go before the
    // statement is stepped.
    return sqlite3_bind_blob64(m_statement, index, data.data(), data.size(), SQLITE_TRANSIENT);
}

// Tries text, then data, then bool, then integer; a value that is none of these is bound as NULL.
// SQLite has no bool type, so true is stored as 1 and valueResult() later gives it back as an
// integer.
int Statement::bindValue(int index, const Value& value) {
    if (const std::string* text = value.asString())
        return bindText(index, *text);
    if (const Value::Data* data = value.asData())
        return bindData(index, *data);
    if (std::optional<bool> flag = value.kind() == Value::Kind::Bool ? value.asBool() : std::nullopt)
        return bindInt64(index, *flag ? 1 : 0);
    if (std::optional<std::int64_t> number = value.asInt())
        return bindInt64(index, *number);
    return bindNull(index);
}

// Returns the next free index, so further values can follow: three strings from index 2 on fill 2,
// 3 and 4, and 5 is returned. No strings give firstIndex back.
int Statement::bindStrings(int firstIndex, const std::vector<std::string>& strings) {
    int index = firstIndex;
    for (const std::string& string : strings)
        bindText(index++, string);
    return index;
}

int Statement::step() {
    return m_statement ? sqlite3_step(m_statement) : SQLITE_MISUSE;
}

// Runs the statement to its end and throws away its rows. Success is SQLITE_DONE, not SQLITE_OK;
// performPrepared() translates that for callers who expect the latter.
int Statement::perform() {
    int result = step();
    while (result == SQLITE_ROW)
        result = step();
    return result;
}

void Statement::reset() {
    if (!m_statement)
        return;
    sqlite3_reset(m_statement);
    // SQLite's own reset keeps the bound values. They are cleared here, so every parameter must be
    // bound again before the next run or it is NULL.
    sqlite3_clear_bindings(m_statement);
}

int Statement::columnCount() const {
    return m_statement ? sqlite3_column_count(m_statement) : 0;
}

bool Statement::columnIsNull(int column) const {
    return !m_statement || sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t Statement::integer64Result(int column) const {
    return m_statement ? sqlite3_column_int64(m_statement, column) : 0;
}

std::optional<std::string> Statement::copyStringResult(int column) const {
    // The type is asked for before the text is fetched, because fetching may convert the column
    // and the type is not defined after that.
    if (columnIsNull(column))
        return std::nullopt;
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    if (!text)
        return std::nullopt;
    // The length comes from SQLite and is asked for after the text, when it counts the UTF-8 bytes
    // of the converted value. Text with a zero byte inside is therefore copied whole.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

std::optional<Value::Data> Statement::copyDataResult(int column) const {
    if (columnIsNull(column))
        return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, column));
    const int size = sqlite3_column_bytes(m_statement, column);
    // SQLite returns a null pointer for a blob of length zero. SQL NULL was ruled out above, so
    // this is an empty value and not a missing one.
    if (!bytes || size <= 0)
        return Value::Data{};
    return Value::Data(bytes, bytes + size);
}

std::vector<std::optional<std::string>> Statement::copyStringsForColumns(
    const std::vector<int>& columns) const {
    std::vector<std::optional<std::string>> strings;
    strings.reserve(columns.size());
    for (int column : columns)
        strings.push_back(copyStringResult(column));
    return strings;
}

// The type stored in the row decides, not the type the column was declared with. A floating-point
// value or NULL falls to the default and comes back as an empty Value.
Value Statement::valueResult(int column) const {
    if (!m_statement || column >= columnCount())
        return Value();
    switch (sqlite3_column_type(m_statement, column)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(integer64Result(column)));
        case SQLITE_TEXT:
            return Value(*copyStringResult(column));
        case SQLITE_BLOB:
            return Value(copyDataResult(column).value_or(Value::Data{}));
        default:
            return Value();
    }
}

// --- connections ---

std::unique_ptr<Connection> Connection::open(const fs::path& path, OpenMode mode) {
    // The worker and the sync thread may use one handle at the same time, which needs SQLite's
    // serialised mode. syncThrough() also relies on the connection mutex that this mode provides.
    int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    switch (mode) {
        case OpenMode::ReadOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case OpenMode::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case OpenMode::ReadWriteCreate:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
    }
    if (mode != OpenMode::ReadOnly) {
        // Done before SQLite opens the file, because a -wal or -shm made later takes its mode from
        // it. Read-only opens skip this and change no modes.
        bool privateFiles = makeFilePrivate(path, mode == OpenMode::ReadWriteCreate);
        for (const char* suffix : {"-wal", "-shm"})
            privateFiles = makeFilePrivate(path.string() + suffix, false) && privateFiles;
        if (!privateFiles) {
            SVX_LOG_ERROR(kLogCategory, "Cannot open %s: not a plain file of ours (%s)", path.string(),
                          std::strerror(errno));
            return nullptr;
        }
    }
    sqlite3* db = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (result != SQLITE_OK) {
        SVX_LOG_ERROR(kLogCategory, "Cannot open %s: %s (%d)", path.string(),
                      db ? sqlite3_errmsg(db) : "no memory", result);
        // SQLite may hand back a handle even when opening fails, since the handle carries the
        // error message; it has to be closed all the same.
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Without a timeout a lock held by another connection would make a statement fail with
    // SQLITE_BUSY at once.
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    std::unique_ptr<Connection> connection(new Connection(db));
    // Only positive counts are passed on: SQLite reads a negative cache_size as an amount of
    // memory and not as pages.
    if (const int pages = gDefaultPageCacheSize.load(); pages > 0) {
        // A pragma takes no bound value; the number is the program's own setting, never outside input.
        connection->performSQL("PRAGMA cache_size = " + std::to_string(pages));
    }
    return connection;
}

Connection::Connection(sqlite3* db) : m_db(db), m_cache(std::make_shared<StatementCache>()) {}

Connection::~Connection() {
    // A statement still lent out is finalised by its borrower; the connection closes after it.
    m_cache->close();
    sqlite3_close_v2(m_db);
}

int Connection::performSQL(std::string_view sql) {
    // The text may change the schema or a setting, so the idle statements are dropped before it
    // runs, and lent ones are finalised when given back. Use performPrepared() for frequent
    // statements, which would otherwise be prepared anew each time.
    m_cache->flush();
    // sqlite3_exec needs a terminating zero, which a string_view does not promise. It runs each
    // statement in the text, whereas prepare() compiles just the first.
    const std::string text(sql);
    return sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, nullptr);
}

int Connection::performPrepared(std::string_view sql) {
    Statement statement = prepare(sql);
    if (!statement.isValid())
        return sqlite3_errcode(m_db);
    const int result = statement.perform();
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

// Lends out an idle statement of exactly the same text or prepares a new one. On failure the error
// is logged and an empty Statement returned; it may be stepped and answers SQLITE_MISUSE.
Statement Connection::prepare(std::string_view sql) {
    if (sqlite3_stmt* kept = m_cache->take(sql))
        return Statement(kept, m_db, m_cache);
    sqlite3_stmt* statement = nullptr;
    const int result =
        sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result != SQLITE_OK || !statement) {
        SVX_LOG_ERROR(kLogCategory, "Cannot prepare a statement: %s (%d)", sqlite3_errmsg(m_db), result);
        sqlite3_finalize(statement);
        return Statement();
    }
    // The cache may decline when it is full of lent statements. The Statement still carries the
    // cache, whose giveBack() then answers false, and it is finalised.
    m_cache->adopt(sql, statement);
    return Statement(statement, m_db, m_cache);
}

std::string Connection::lastErrorMessage() const {
    return sqlite3_errmsg(m_db);
}

std::int64_t Connection::lastInsertRowID() const {
    return sqlite3_last_insert_rowid(m_db);
}

// SQLite does not nest BEGIN, so an open transaction is joined and SQLITE_OK returned. A caller
// that must end only its own transaction has to ask inTransaction() beforehand, as runQuery() and
// save() do.
int Connection::beginTransactionType(TransactionType type) {
    if (inTransaction())
        return SQLITE_OK;  // joined
    switch (type) {
        case TransactionType::Deferred:
            return performPrepared("BEGIN DEFERRED");
        case TransactionType::Immediate:
            return performPrepared("BEGIN IMMEDIATE");
        case TransactionType::Exclusive:
            return performPrepared("BEGIN EXCLUSIVE");
    }
    return SQLITE_MISUSE;
}

// Without a transaction this reports success. SQLite can roll one back by itself after certain
// errors, so a caller that must know its writes are kept checks inTransaction() first, as
// commitGroupTransaction() does.
int Connection::commit() {
    return inTransaction() ? performPrepared("COMMIT") : SQLITE_OK;
}

int Connection::rollback() {
    return inTransaction() ? performPrepared("ROLLBACK") : SQLITE_OK;
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, its own
// rollbacks included. The answer therefore comes from SQLite itself, and no counter here can drift
// from it.
bool Connection::inTransaction() const {
    return sqlite3_get_autocommit(m_db) == 0;
}

// Lowers the sync level for one commit and remembers the old one for endDeferredSync(). Must be
// called before BEGIN, as SQLite refuses to change the level inside a transaction. True means that
// the caller now has to sync the log itself.
bool Connection::beginDeferredSync() {
    if (m_deferredLevel != 0 || inTransaction())
        return false;
    // WAL mode only: there a commit that is not synced yet is whole or absent after a crash, and
    // the file synced afterwards makes it durable; a rollback journal has no such order.
    Statement mode = prepare("PRAGMA journal_mode");
    if (!mode.isValid() || mode.step() != kResultRow || mode.copyStringResult(0).value_or("") != "wal")
        return false;
    mode.reset();
    Statement level = prepare("PRAGMA synchronous");
    if (!level.isValid() || level.step() != kResultRow)
        return false;
    const std::int64_t current = level.integer64Result(0);
    level.reset();
    // FULL is 2, EXTRA 3; a connection that does not sync its commits owes no sync.
    if (current < 2 || performPrepared("PRAGMA synchronous = NORMAL") != SQLITE_OK)
        return false;
    // A value other than zero marks the deferral as active, which makes a second begin fail and
    // lets endDeferredSync() do nothing when there was none.
    m_deferredLevel = static_cast<int>(current);
    return true;
}

// Belongs after the commit or rollback, since the level cannot change within the transaction. A
// remembered 3 goes back to EXTRA; the only other value kept, 2, goes back to FULL.
void Connection::endDeferredSync() {
    if (m_deferredLevel == 0)
        return;
    if (performPrepared(m_deferredLevel == 3 ? "PRAGMA synchronous = EXTRA" : "PRAGMA synchronous = FULL") !=
        SQLITE_OK)
        SVX_LOG_ERROR(kLogCategory, "Cannot sync commits again: %s", sqlite3_errmsg(m_db));
    m_deferredLevel = 0;
}

std::optional<std::int64_t> Connection::integerForProperty(std::string_view name) {
    // A file that never had a property has no table: quietly none.
    sqlite3_stmt* raw = nullptr;
    // Goes round prepare(), which would log the missing table as an error.
    if (sqlite3_prepare_v2(m_db, kReadPropertySQL, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::nullopt;
    }
    // Made without a cache, so the destructor finalises the statement.
    Statement statement(raw, m_db);
    statement.bindText(1, name);
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    return statement.integer64Result(0);
}

bool Connection::setIntegerForProperty(std::string_view name, std::int64_t value) {
    // Creating the table each time costs little and spares callers a set-up step. Inside a
    // transaction both statements belong to it, which is how createNew() commits the version
    // together with the tables.
    if (performSQL(kCreatePropertiesSQL) != SQLITE_OK)
        return false;
    Statement statement = prepare(kWritePropertySQL);
    statement.bindText(1, name);
    statement.bindInt64(2, value);
    return statement.perform() == SQLITE_DONE;
}

// Zero stands for a file that never had a version set.
std::int64_t Connection::schemaVersion() {
    return integerForProperty(kSchemaVersionProperty).value_or(0);
}

bool Connection::setSchemaVersion(std::int64_t version) {
    return setIntegerForProperty(kSchemaVersionProperty, version);
}

void setDefaultPageCacheSize(int pages) {
    gDefaultPageCacheSize.store(pages);
}

std::int64_t schemaVersionAtPath(const fs::path& path) {
    // Returns before opening anything. The zero here cannot be told from that of a file that fails
    // to open or has no version; set-up uses examine(), which does tell them apart.
    if (!fileHasContent(path))
        return 0;
    std::unique_ptr<Connection> connection = Connection::open(path, Connection::OpenMode::ReadOnly);
    return connection ? connection->schemaVersion() : 0;
}

// --- the mobile user ---

std::optional<fs::path> mobileUserDirectory() {
    fs::path home = Roots::homeDirectory();
    if (home.empty())
        return std::nullopt;
    return home;
}

uid_t mobileUserUID() {
    struct stat st {};
    std::optional<fs::path> home = mobileUserDirectory();
    // Without a home directory, or when it cannot be examined, the process's own effective user is
    // taken, and createDirectoriesToPath() then has nothing to hand over.
    return home && ::stat(home->c_str(), &st) == 0 ? st.st_uid : ::geteuid();
}

gid_t mobileUserGID() {
    struct stat st {};
    std::optional<fs::path> home = mobileUserDirectory();
    return home && ::stat(home->c_str(), &st) == 0 ? st.st_gid : ::getegid();
}

bool createDirectoriesToPath(const fs::path& dir, uid_t uid, gid_t gid) {
    // The directories that are missing now are the ones to hand over once made.
    std::vector<fs::path> missing;
    // Walks upwards from the deepest directory and stops at the first name that exists: for /a/b/c
    // with /a present the list is /a/b/c, /a/b. It must be built before anything is made, as the
    // new directories could not be told from the old ones later.
    for (fs::path p = dir.lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        std::error_code ignored;
        // symlink_status does not follow links, so a link counts as existing even when its target
        // is missing.
        if (fs::exists(fs::symlink_status(p, ignored)))
            break;
        missing.push_back(p);
    }
    if (auto made = Roots::makeDirectory(dir, Roots::kPrivateDirectoryMode); !made) {
        SVX_LOG_ERROR(kLogCategory, "Cannot make %s: %@", dir.string(), made.error());
        return false;
    }
    // What was made already belongs to the process's user and group, so when those are the ones
    // wanted no change of owner is needed.
    if (uid == ::geteuid() && gid == ::getegid())
        return true;
    // Only directories from the list are handed over; those that existed before keep their owner.
    // A failure is logged but does not fail the call, since the directories are there.
    for (const fs::path& made : missing) {
        if (::lchown(made.c_str(), uid, gid) != 0) {
            SVX_LOG_ERROR(kLogCategory, "Cannot give %s to %u:%u: %s", made.string(),
                          static_cast<unsigned>(uid), static_cast<unsigned>(gid), std::strerror(errno));
        }
    }
    return true;
}

// --- databases ---

bool Database::checkIntegrity() {
    Statement statement = m_connection->prepare("PRAGMA integrity_check");
    // A failed prepare leaves an empty statement whose step() gives SQLITE_MISUSE, so it ends here
    // as well.
    if (statement.step() != SQLITE_ROW)
        return false;
    // A sound file gives the single row "ok"; otherwise the rows describe problems, and the first
    // one already differs.
    return statement.copyStringResult(0) == std::optional<std::string>("ok");
}

// SQLite refuses VACUUM inside a transaction, so this must not be called from a writing section.
int Database::vacuum() {
    return m_connection->performSQL("VACUUM");
}

// --- records ---

Record::Record(std::shared_ptr<const RecordClass> recordClass)
    : m_class(std::move(recordClass)), m_properties(m_class->columns().size()) {}

std::int64_t Record::id() const {
    std::lock_guard lock(m_mutex);
    return m_id;
}

Value Record::property(std::size_t index) const {
    std::lock_guard lock(m_mutex);
    return index < m_properties.size() ? m_properties[index] : Value();
}

void Record::setProperty(std::size_t index, Value value) {
    std::lock_guard lock(m_mutex);
    // An index past the end is ignored and does not mark the record dirty, just as property()
    // answers it with an empty Value.
    if (index >= m_properties.size())
        return;
    m_properties[index] = std::move(value);
    // The mark makes save() write the record and keeps recordFromRow() from replacing the new
    // value with the row's old one. Setting an equal value marks the record too.
    m_dirty = true;
}

// --- the threaded record store ---

struct ThreadedRecordStore::PendingBlock {
    Block block;
    // Raised once the body has run. A waiting performBlock() looks at it because another drain may
    // have run its body already.
    std::atomic<bool> done{false};
    // A grouped write: its set-up and what hears of its commit.
    bool grouped = false;
    Block setUp;
    std::function<void(bool)> whenCommitted;
    std::function<void(bool)> whenWritten;
};

std::shared_ptr<ThreadedRecordStore> ThreadedRecordStore::create(std::string name) {
    // The queued work keeps the store alive through shared_from_this(), which needs a shared_ptr
    // to own it; hence a factory instead of a public constructor.
    return std::shared_ptr<ThreadedRecordStore>(new ThreadedRecordStore(std::move(name)));
}

ThreadedRecordStore::ThreadedRecordStore(std::string name)
    : m_name(std::move(name)),
      m_worker(Queue::createSerial(m_name, QoS::Utility)),
      m_syncer(Queue::createSerial(m_name + ".sync", QoS::Utility)) {}

std::string ThreadedRecordStore::description() const {
    std::lock_guard lock(m_stateMutex);
    return "<ThreadedRecordStore " + m_name +
           (m_database ? " open " + m_database->path().string() : " closed") + ">";
}

void ThreadedRecordStore::enqueue(std::shared_ptr<PendingBlock> pending) {
    // Only stores the body. Each caller must also schedule a drain on the worker, or the body
    // would wait for the next one that happens to come.
    std::lock_guard lock(m_pendingMutex);
    m_pending.push_back(std::move(pending));
}

// Runs the oldest pending body; false when none is pending. Always on the worker.
bool ThreadedRecordStore::runNextPending() {
    std::shared_ptr<PendingBlock> next;
    {
        // The mutex is released before the body runs, so that bodies and other threads can go on
        // adding work meanwhile.
        std::lock_guard lock(m_pendingMutex);
        if (m_pending.empty())
            return false;
        next = std::move(m_pending.front());
        m_pending.pop_front();
    }
    // A grouped write may take further entries off the queue with it, so one call can finish
    // several; report() marks each of them done.
    if (next->grouped)
        runGroup(next);
    else
        next->block();
    next->done.store(true);
    return true;
}

// Returns at once. The body may run twice, first with its group and again alone if the group was
// rolled back, so it should have no lasting effect outside the database. Giving whenWritten lets
// the commit return before its sync; whenCommitted hears the final result, after that sync.
void ThreadedRecordStore::performGroupedWrite(Block setUp, Block body,
                                              std::function<void(bool committed)> whenCommitted,
                                              std::function<void(bool committed)> whenWritten) {
    if (!body)
        return;
    auto pending = std::make_shared<PendingBlock>();
    pending->grouped = true;
    pending->setUp = std::move(setUp);
    pending->block = std::move(body);
    pending->whenCommitted = std::move(whenCommitted);
    pending->whenWritten = std::move(whenWritten);
    enqueue(std::move(pending));
    m_worker->async([self = shared_from_this()] {
        // Every write queues a drain of its own, but the first may empty the queue for a whole
        // burst; the later ones find nothing and end.
        while (self->runNextPending()) {
        }
    });
}

bool ThreadedRecordStore::lostWriteTransaction(const Connection& connection) const {
    // True when SQLite rolled the surrounding transaction back while a body is still running.
    // Writing sections then do nothing: a transaction of their own would commit part of a body
    // that is about to be repeated or reported as failed.
    return m_inWriteTransaction.load() && !connection.inTransaction();
}

int ThreadedRecordStore::beginGroupTransaction(Connection& connection, bool deferSync, bool& deferred) {
    // A transaction left open is joined, its level as it is.
    deferred = deferSync && connection.beginDeferredSync();
    const int result = connection.beginTransactionType(TransactionType::Immediate);
    if (result != SQLITE_OK && deferred) {
        connection.endDeferredSync();
        deferred = false;
    }
    return result;
}

bool ThreadedRecordStore::commitGroupTransaction(const std::shared_ptr<Database>& database, bool deferred,
                                                 std::shared_ptr<Database>& owed, std::string& error) {
    Connection& connection = database->connection();
    // commit() alone would report success for a transaction that SQLite has already rolled back,
    // so its presence is checked first.
    const bool committed = connection.inTransaction() && connection.commit() == SQLITE_OK;
    if (!committed) {
        // Read before the rollback, which would replace the connection's last message.
        error = connection.lastErrorMessage();
        connection.rollback();
        // Records read during the transaction may show rows that no longer exist in that form, so
        // the clean ones are dropped and read again when next asked for.
        invalidateCaches();
    }
    if (deferred) {
        // Runs after a failed commit too, or the connection would keep the lower sync level for
        // good.
        connection.endDeferredSync();
        if (committed) {
            // Counted only after the commit has written to the log, so that a number seen by
            // syncThrough() stands for frames its sync can cover. `owed` also keeps the database
            // open until then.
            m_unsyncedCommits.fetch_add(1);
            owed = database;
        }
    }
    return committed;
}

bool ThreadedRecordStore::runAlone(PendingBlock& write, std::shared_ptr<Database>& owed) {
    // Held across set-up, body and commit, so no locked section of another thread falls inside
    // this transaction. A body that uses locked sections takes m_lock again on the same thread, so
    // the lock has to allow that.
    std::lock_guard lock(m_lock);
    if (write.setUp)
        write.setUp();
    std::shared_ptr<Database> database = currentDatabase();
    Connection* connection = database ? &database->connection() : nullptr;
    // A transaction left open is joined and ends here too, so that nothing the body writes is
    // reported before a commit.
    bool deferred = false;
    if (!connection || beginGroupTransaction(*connection, bool(write.whenWritten), deferred) != SQLITE_OK) {
        // Its sections write (and commit) on their own, if at all, as any body's do.
        write.block();
        return true;
    }
    // Raised after BEGIN, because lostWriteTransaction() would otherwise see a running write
    // without a transaction and block the body's sections.
    const RaisedFlag running(m_inWriteTransaction);
    write.block();
    std::string error;
    const bool committed = commitGroupTransaction(database, deferred, owed, error);
    if (!committed)
        SVX_LOG_ERROR(kLogCategory, "%s: cannot commit a write: %s", m_name, error);
    return committed;
}

void ThreadedRecordStore::runGroup(std::shared_ptr<PendingBlock> first) {
    // Enough to share a sync among a burst, few enough that the first write's caller does not wait long.
    constexpr std::size_t kMaxGroupedWrites = 64;
    std::vector<std::shared_ptr<PendingBlock>> group{std::move(first)};
    {
        std::lock_guard lock(m_pendingMutex);
        // Stops at the first ordinary body, so that writes and bodies keep the order they were
        // queued in: with W1, W2, B, W3 pending, the group is W1 and W2, and W3 comes after B.
        while (!m_pending.empty() && m_pending.front()->grouped && group.size() < kMaxGroupedWrites) {
            group.push_back(std::move(m_pending.front()));
            m_pending.pop_front();
        }
    }
    std::vector<bool> committed(group.size(), false);
    std::shared_ptr<Database> owed;  // whose commit left its sync to the sync thread
    bool together = false;
    // A single write goes straight to runAlone(), which gives it a transaction of its own.
    if (group.size() > 1) {
        std::lock_guard lock(m_lock);
        if (group.front()->setUp)
            group.front()->setUp();
        std::shared_ptr<Database> database = currentDatabase();
        Connection* connection = database ? &database->connection() : nullptr;
        // Only a writer that starts something before the sync makes its group's commit leave it.
        const bool deferSync = std::any_of(group.begin(), group.end(),
                                           [](const auto& write) { return bool(write->whenWritten); });
        bool deferred = false;
        // Unlike runAlone(), a transaction that is already open is not joined: a failure of the
        // group would roll back work that is not part of it.
        if (connection && !connection->inTransaction() &&
            beginGroupTransaction(*connection, deferSync, deferred) == SQLITE_OK) {
            const RaisedFlag running(m_inWriteTransaction);
            together = true;
            for (const auto& write : group) {
                write->block();
                // Checked after each body, since later ones would run outside any transaction. If
                // the second of three bodies causes a rollback, the loop ends and the first body's
                // writes are gone too, so all three are run again one by one.
                if (!connection->inTransaction()) {
                    together = false;  // rolled back by SQLite: the writes so far are gone
                    break;
                }
            }
            std::string error;
            // The commit step runs even after a lost transaction, because it also drops stale
            // records and restores the sync level.
            together = commitGroupTransaction(database, deferred, owed, error) && together;
            if (!together)
                SVX_LOG_ERROR(kLogCategory, "%s: cannot commit %zu grouped writes: %s", m_name, group.size(),
                              error);
        }
    }
    if (together)
        committed.assign(group.size(), true);
    else
        for (std::size_t i = 0; i < group.size(); ++i)
            committed[i] = runAlone(*group[i], owed);
    report(group, committed, std::move(owed));
}

void ThreadedRecordStore::report(const std::vector<std::shared_ptr<PendingBlock>>& group,
                                 const std::vector<bool>& committed, std::shared_ptr<Database> owed) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        group[i]->done.store(true);
        // Called on the worker before any sync, as its purpose is to start work early. True means
        // committed but not yet certain to survive a power loss.
        if (group[i]->whenWritten)
            group[i]->whenWritten(committed[i]);
    }
    // Reports keep the order of the writes: behind the syncs still owed, on the sync thread; here
    // when none is (only this worker queues them there).
    if (!owed && m_queuedReports.load() == 0) {
        for (std::size_t i = 0; i < group.size(); ++i)
            if (group[i]->whenCommitted)
                group[i]->whenCommitted(committed[i]);
        return;
    }
    // The number of deferred commits so far, this group's included. It is read on the worker, the
    // only place that counts them, so no later commit can slip in. Zero means that nothing needs a
    // sync and the reports only wait their turn.
    const std::uint64_t sequence = owed ? m_unsyncedCommits.load() : 0;
    std::vector<std::function<void(bool)>> reports;
    for (const auto& write : group)
        reports.push_back(std::move(write->whenCommitted));
    m_queuedReports.fetch_add(1);
    m_syncer->async([self = shared_from_this(), sequence, owed = std::move(owed),
                     reports = std::move(reports), committed] {
        // A group without a sync of its own skips this, while its reports still run behind the
        // earlier ones. When the sync fails, even committed writes are reported as false.
        const bool synced = !owed || self->syncThrough(sequence, *owed);
        for (std::size_t i = 0; i < reports.size(); ++i)
            if (reports[i])
                reports[i](committed[i] && synced);
        // Lowered only after the reports have run; otherwise the worker could see zero and report
        // a later write ahead of these.
        self->m_queuedReports.fetch_sub(1);
    });
}

bool ThreadedRecordStore::syncThrough(std::uint64_t sequence, Database& database) {
    // m_syncedThrough is used on the serial sync queue only and therefore needs no lock.
    if (sequence <= m_syncedThrough)
        return true;
    // Every commit counted by now has written its frames: one sync covers them all.
    const std::uint64_t target = m_unsyncedCommits.load();
    sqlite3* db = database.connection().handle();
    // SQLite's own sync of the log (a new log's directory is synced with it), under the
    // connection's mutex, so that no statement of the worker uses the file meanwhile.
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    sqlite3_file* log = nullptr;
    // In WAL mode this yields the write-ahead log's file. An object without methods is not open
    // and is treated as a failure, so that no commit is reported as synced without a sync.
    int result = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (result == SQLITE_OK && log && log->pMethods)
        result = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    else if (result == SQLITE_OK)
        result = SQLITE_MISUSE;
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    if (result != SQLITE_OK) {
        SVX_LOG_ERROR(kLogCategory, "%s: cannot sync the log of a commit: %d", m_name, result);
        // m_syncedThrough stays where it was, so the next report that owes a sync tries again.
        return false;
    }
    m_syncedThrough = target;
    return true;
}

void ThreadedRecordStore::performBlock(Block block, bool waitUntilDone) {
    if (!block)
        return;
    // Waiting for the worker from the worker itself would never end, so the body runs right here,
    // inside the current one and ahead of everything pending.
    if (waitUntilDone && m_worker->isCurrent()) {
        block();
        return;
    }
    auto pending = std::make_shared<PendingBlock>();
    pending->block = std::move(block);
    enqueue(pending);
    auto self = shared_from_this();
    if (!waitUntilDone) {
        // Holding `self` keeps the store alive until the drain has run, even if the caller lets go
        // of it.
        m_worker->async([self] {
            while (self->runNextPending()) {
            }
        });
        return;
    }
    // The earlier bodies run first: those a drain already took finish before the sync starts,
    // the others are still pending and run here, in order, ahead of this one.
    m_worker->sync([&] {
        while (!pending->done.load() && runNextPending()) {
        }
    });
}

void ThreadedRecordStore::performBlockAfterDelay(Block block, double seconds) {
    if (!block)
        return;
    auto self = shared_from_this();
    m_worker->asyncAfter(seconds, [self, block = std::move(block)]() mutable {
        // Enters the queue only when the delay is over, so it runs behind whatever is pending at
        // that moment and does not hold a place in the meantime.
        auto pending = std::make_shared<PendingBlock>();
        pending->block = std::move(block);
        self->enqueue(std::move(pending));
        while (self->runNextPending()) {
        }
    });
}

std::shared_ptr<Database> ThreadedRecordStore::currentDatabase() const {
    // Hands out a shared pointer: a section goes on using its database even if teardownDatabase()
    // drops it meanwhile, and the file closes with the last user.
    std::lock_guard lock(m_stateMutex);
    return m_database;
}

bool ThreadedRecordStore::ensureDatabaseSetup(const SetupOptions& options, const SetupCallbacks& callbacks) {
    // The quick way for repeated calls. It is tested again under the mutex, as another thread may
    // have finished the set-up while this one waited.
    if (m_setUp.load())
        return true;
    std::lock_guard setup(m_setupMutex);
    if (m_setUp.load())
        return true;
    m_protectionClass.store(options.protectionClass);

    std::optional<fs::path> path = callbacks.path ? callbacks.path() : std::nullopt;
    if (!path) {
        SVX_LOG_ERROR(kLogCategory, "%s has no path for its database", m_name);
        return false;
    }
    bool opened = false;
    // Decides between opening and creating before anything is written, so that a damaged or
    // foreign file is recognised while still untouched.
    FileCheck check = examine(*path);
    if (check.state == FileState::Unusable) {
        // Kept whole for whoever wants to look at it; the class goes on with a new file instead of
        // failing every operation for the rest of the process.
        std::optional<fs::path> aside = moveAside(*path);
        if (!aside) {
            SVX_LOG_ERROR(kLogCategory, "%s: %s %s, and cannot be moved aside: %s", m_name, path->string(),
                          check.reason, std::strerror(errno));
            return false;
        }
        SVX_LOG_ERROR(kLogCategory, "%s: %s %s; kept as %s, and a new file is made", m_name, path->string(),
                      check.reason, aside->string());
        // From here the path counts as empty. A new file is still made only if the options allow
        // creation; otherwise set-up fails with the old file kept aside.
        check.state = FileState::Missing;
    }
    switch (check.state) {
        case FileState::Readable:
            opened = openExisting(*path, check.version, options, callbacks);
            break;
        case FileState::NeverCommitted:
            // The file existed before this call, so a failed creation must not remove it; for a
            // missing one the flag is true.
            opened = createNew(*path, options, callbacks, false);
            break;
        case FileState::Missing:
        case FileState::Unusable:
            if (options.createWhenMissing) {
                opened = createNew(*path, options, callbacks, true);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "%s: no database at %s", m_name, path->string());
            }
            break;
    }
    if (!opened)
        return false;
    if (callbacks.registerClasses)
        callbacks.registerClasses(*this);
    // Raised last: a thread that sees it on the first check must find both the database and the
    // registered classes. Every failure above leaves it down, so the next call starts again from
    // the beginning.
    m_setUp.store(true);
    return true;
}

ThreadedRecordStore::FileCheck ThreadedRecordStore::examine(const fs::path& path) {
    struct stat st {};
    // lstat, so that a link is judged as a link and refused even if it leads to a proper database.
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return {FileState::Unusable, 0, "is not a plain file"};
    // A companion of another kind would make SQLite fail or write somewhere else, so the set is
    // refused as a whole before it is opened.
    for (const char* suffix : kCompanionSuffixes) {
        struct stat companion {};
        if (::lstat((path.string() + suffix).c_str(), &companion) == 0 && !S_ISREG(companion.st_mode))
            return {FileState::Unusable, 0, std::string("has a ") + suffix + " that is not a plain file"};
    }
    // A file written only into its journal so far still holds data.
    if (!fileHasContent(path) && !fileHasContent(path.string() + "-wal"))
        return {FileState::Missing, 0, {}};

    // Read only, so that nothing in a file that turns out unusable is changed, not even by a
    // checkpoint of its -wal.
    std::unique_ptr<Connection> reader = Connection::open(path, Connection::OpenMode::ReadOnly);
    sqlite3* db = reader ? reader->handle() : nullptr;
    // Reading the schema is the first real access to the file: sqlite3_open_v2 succeeds without
    // looking at the content, and a file that is not a database shows only here.
    const std::optional<std::string> tables =
        db ? firstText(db, "SELECT count(*) FROM sqlite_master") : std::nullopt;
    if (!tables)
        return {FileState::Unusable, 0, "cannot be read"};
    if (*tables == "0") {
        // Only a creation that never committed leaves a file of at most one page without a
        // schema; a longer one has lost its schema (a damaged first page) and still holds rows.
        const std::int64_t pageSize =
            std::strtoll(firstText(db, "PRAGMA page_size").value_or("0").c_str(), nullptr, 10);
        const std::int64_t pages =
            std::strtoll(firstText(db, "PRAGMA page_count").value_or("0").c_str(), nullptr, 10);
        // With 4096-byte pages a file of 4096 bytes and one page counts as never committed. One of
        // 8192 bytes, or a -wal that holds more pages, is reported as having no schema, and its
        // content is kept.
        if (pageSize > 0 && exists && st.st_size <= pageSize && pages <= 1)
            return {FileState::NeverCommitted, 0, {}};
        return {FileState::Unusable, 0, "has no schema"};
    }
    // Pages that cannot be reached (a cut file, the -wal of another file) show here and not in
    // the schema. Index contents are not compared: the migration can rebuild those.
    if (firstText(db, "PRAGMA quick_check") != std::optional<std::string>("ok"))
        return {FileState::Unusable, 0, "is damaged"};
    return {FileState::Readable, reader->schemaVersion(), {}};
}

bool ThreadedRecordStore::openExisting(const fs::path& path, std::int64_t version,
                                       const SetupOptions& options, const SetupCallbacks& callbacks) {
    // Any difference counts, a newer file included; canMigrate() decides which versions are
    // accepted. Without that callback every other version is refused.
    if (version != options.currentVersion) {
        // The check reads only, so a file that is refused is not changed at all.
        std::unique_ptr<Connection> reader = Connection::open(path, Connection::OpenMode::ReadOnly);
        if (!reader)
            return false;
        // Taken before `reader` is moved into the Database below. Moving a unique_ptr leaves the
        // object where it is, so the reference stays good.
        Connection& connection = *reader;
        Database checked(path, std::move(reader));
        if (!callbacks.canMigrate || !callbacks.canMigrate(checked, connection, version)) {
            SVX_LOG_ERROR(kLogCategory, "%s: %s is at version %lld, which cannot be migrated; left as it is",
                          m_name, path.string(), static_cast<long long>(version));
            return false;
        }
    }
    // Opened for writing only now. The read-only connection was closed at the end of the block
    // above, so it holds no lock against the migration.
    std::unique_ptr<Connection> connection = Connection::open(path, Connection::OpenMode::ReadWrite);
    if (!connection)
        return false;
    // Runs before the migration and before other threads can see the database, so the settings
    // made here hold for all that follows.
    if (callbacks.setupConnection)
        callbacks.setupConnection(*connection);
    auto database = std::make_shared<Database>(path, std::move(connection));
    if (version != options.currentVersion) {
        // Zero means success; a missing callback counts as failure. The new version number is not
        // written here, so the migration has to store it, or the next set-up finds the old one and
        // migrates again.
        const int result =
            callbacks.migrate ? callbacks.migrate(*database, database->connection(), version) : 1;
        if (result != 0) {
            // Ends whatever transaction the migration left open, and does nothing if there is
            // none. The database was not published yet, so it closes when this function returns.
            database->connection().rollback();
            SVX_LOG_ERROR(kLogCategory, "%s: migration of %s from version %lld failed (%d); not opened",
                          m_name, path.string(), static_cast<long long>(version), result);
            return false;
        }
    }
    std::lock_guard lock(m_stateMutex);
    m_database = std::move(database);
    return true;
}

bool ThreadedRecordStore::createNew(const fs::path& path, const SetupOptions& options,
                                    const SetupCallbacks& callbacks, bool removeOnFailure) {
    std::unique_ptr<Connection> connection = Connection::open(path, Connection::OpenMode::ReadWriteCreate);
    if (!connection)
        return false;
    // Called outside the transaction, since SQLite does not allow settings such as the journal
    // mode to be changed inside one.
    if (callbacks.setupConnection)
        callbacks.setupConnection(*connection);
    // Tables and version are committed together. After a crash the file has both or neither, and
    // the second case is what examine() recognises as never committed.
    bool created = connection->beginTransactionType(TransactionType::Exclusive) == SQLITE_OK;
    if (created && callbacks.createTables)
        callbacks.createTables(*connection);
    created =
        created && connection->setSchemaVersion(options.currentVersion) && connection->commit() == SQLITE_OK;
    if (!created) {
        // The file is ours and holds nothing yet: leaving it would make the next set-up take it
        // for an old file without tables.
        SVX_LOG_ERROR(kLogCategory, "%s: cannot create %s: %s", m_name, path.string(),
                      connection->lastErrorMessage());
        // Comes after the message is logged, because the rollback would replace it. The connection
        // is then closed before its files are removed.
        connection->rollback();
        connection.reset();
        if (removeOnFailure) {
            std::error_code ignored;
            // The empty suffix is the database file itself.
            for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                fs::remove(path.string() + suffix, ignored);
        }
        return false;
    }
    std::lock_guard lock(m_stateMutex);
    m_database = std::make_shared<Database>(path, std::move(connection));
    return true;
}

void ThreadedRecordStore::teardownDatabase() {
    // Waits for a running locked section or write to end. A path that needs the set-up mutex as
    // well must take the two in this order.
    std::lock_guard locked(m_lock);
    std::lock_guard setup(m_setupMutex);
    std::shared_ptr<Database> closing;
    {
        // Records that were added, changed or removed but not saved are forgotten without being
        // written; the registered classes stay for the next set-up.
        std::lock_guard lock(m_stateMutex);
        closing = std::move(m_database);
        m_cache.clear();
        m_saved.clear();
        m_added.clear();
        m_removed.clear();
    }
    // The next ensureDatabaseSetup() runs in full again, including the check of the file.
    m_setUp.store(false);
    // Closed here, or by the last unlocked section still using it.
    closing.reset();
}

void ThreadedRecordStore::performLocked(const std::function<void()>& body) {
    std::lock_guard lock(m_lock);
    body();
}

// Takes no lock: the body has to do its own locking for anything it shares with other threads.
void ThreadedRecordStore::performUnlocked(const std::function<void()>& body) {
    body();
}

void ThreadedRecordStore::performLockedSectionUsingSpinLock(std::mutex& lock,
                                                            const std::function<void()>& body) {
    // The store lock always comes first here. Code that holds the caller's mutex while asking for
    // the store lock could deadlock with this.
    std::lock_guard storeLock(m_lock);
    std::lock_guard spinLock(lock);
    body();
}

void ThreadedRecordStore::performLockedSectionForRecordStore(const RecordStoreBody& body) {
    std::lock_guard lock(m_lock);
    body(*this);
}

void ThreadedRecordStore::performUnlockedSectionForRecordStore(const RecordStoreBody& body) {
    body(*this);
}

void ThreadedRecordStore::performLockedSectionForDatabase(const DatabaseBody& body) {
    std::lock_guard lock(m_lock);
    // With no database open the body is silently not called, so a caller that needs to know must
    // note it inside the body. The local pointer keeps the database alive while the body runs.
    if (std::shared_ptr<Database> database = currentDatabase())
        body(*this, *database);
}

void ThreadedRecordStore::performUnlockedSectionForDatabase(const DatabaseBody& body) {
    if (std::shared_ptr<Database> database = currentDatabase())
        body(*this, *database);
}

void ThreadedRecordStore::runQuery(bool locked, bool writing, std::string_view sql, const QueryBody& body) {
    // Deferred, so that one function serves both kinds of section; the lock is taken ahead of
    // looking up the database and held until after the commit.
    std::unique_lock lock(m_lock, std::defer_lock);
    if (locked)
        lock.lock();
    std::shared_ptr<Database> database = currentDatabase();
    if (!database)
        return;
    Connection& connection = database->connection();
    // The body is skipped here, as what it wrote would lie outside the transaction it belongs to.
    if (writing && lostWriteTransaction(connection))
        return;
    // Only a transaction begun here is ended here. Inside a grouped write or an outer section the
    // writes join the open one, and whoever began that decides whether they are kept.
    const bool ownTransaction = writing && !connection.inTransaction();
    if (ownTransaction && connection.beginTransactionType(TransactionType::Immediate) != SQLITE_OK) {
        SVX_LOG_ERROR(kLogCategory, "%s: cannot begin a transaction: %s", m_name,
                      connection.lastErrorMessage());
        return;
    }
    Statement statement = writing ? database->statementForWriting(sql) : database->statementForReading(sql);
    // A statement that cannot be prepared has been logged, and the body is not called; a
    // transaction begun above is still ended.
    if (statement.isValid())
        body(*this, *database, statement);
    statement = Statement();  // finalised before the commit
    if (ownTransaction && connection.commit() != SQLITE_OK) {
        SVX_LOG_ERROR(kLogCategory, "%s: cannot commit: %s", m_name, connection.lastErrorMessage());
        connection.rollback();
    }
}

void ThreadedRecordStore::performLockedSectionForQueryForReading(std::string_view sql,
                                                                 const QueryBody& body) {
    runQuery(true, false, sql, body);
}

void ThreadedRecordStore::performLockedSectionForQueryForWriting(std::string_view sql,
                                                                 const QueryBody& body) {
    runQuery(true, true, sql, body);
}

void ThreadedRecordStore::performUnlockedSectionForQueryForReading(std::string_view sql,
                                                                   const QueryBody& body) {
    runQuery(false, false, sql, body);
}

void ThreadedRecordStore::performUnlockedSectionForQueryForWriting(std::string_view sql,
                                                                   const QueryBody& body) {
    runQuery(false, true, sql, body);
}

// Follows the same steps as runQuery(), but gives the body the connection itself. The body should
// leave a transaction it did not begin open, since its owner still expects it.
void ThreadedRecordStore::runConnection(bool locked, bool writing, const ConnectionBody& body) {
    std::unique_lock lock(m_lock, std::defer_lock);
    if (locked)
        lock.lock();
    std::shared_ptr<Database> database = currentDatabase();
    if (!database)
        return;
    Connection& connection = database->connection();
    if (writing && lostWriteTransaction(connection))
        return;
    const bool ownTransaction = writing && !connection.inTransaction();
    if (ownTransaction && connection.beginTransactionType(TransactionType::Immediate) != SQLITE_OK)
        return;
    body(*this, connection);
    if (ownTransaction && connection.commit() != SQLITE_OK)
        connection.rollback();
}

void ThreadedRecordStore::performLockedSectionForConnectionForReading(const ConnectionBody& body) {
    runConnection(true, false, body);
}

void ThreadedRecordStore::performLockedSectionForConnectionForWriting(const ConnectionBody& body) {
    runConnection(true, true, body);
}

void ThreadedRecordStore::performUnlockedSectionForConnectionForReading(const ConnectionBody& body) {
    runConnection(false, false, body);
}

void ThreadedRecordStore::performUnlockedSectionForConnectionForWriting(const ConnectionBody& body) {
    runConnection(false, true, body);
}

void ThreadedRecordStore::registerClass(const RecordClass& recordClass) {
    std::lock_guard lock(m_stateMutex);
    // Keeps a copy, so the argument may go away. Registering a table again replaces its class for
    // later records, while existing ones keep the class they were made with.
    m_classes[recordClass.table()] = std::make_shared<const RecordClass>(recordClass);
}

std::shared_ptr<const RecordClass> ThreadedRecordStore::registeredClass(std::string_view table) const {
    std::lock_guard lock(m_stateMutex);
    auto found = m_classes.find(table);
    return found == m_classes.end() ? nullptr : found->second;
}

int ThreadedRecordStore::createTablesForClass(Connection& connection, const RecordClass& recordClass) {
    // Goes through performSQL(), which drops the kept statements; these might have been prepared
    // for the old schema.
    return connection.performSQL(recordClass.createTableSQL());
}

std::shared_ptr<Record> ThreadedRecordStore::createRecord(std::string_view table) {
    std::shared_ptr<const RecordClass> recordClass = registeredClass(table);
    // The record is not yet known to the store; it is written only after addRecord(). An
    // unregistered table gives null.
    return recordClass ? std::make_shared<Record>(std::move(recordClass)) : nullptr;
}

void ThreadedRecordStore::addRecord(const std::shared_ptr<Record>& record) {
    if (!record)
        return;
    std::lock_guard lock(m_stateMutex);
    // Compares the objects, not their values, so that adding a record twice inserts one row.
    if (std::find(m_added.begin(), m_added.end(), record) == m_added.end())
        m_added.push_back(record);
}

void ThreadedRecordStore::removeRecord(const std::shared_ptr<Record>& record) {
    if (!record)
        return;
    std::lock_guard lock(m_stateMutex);
    auto added = std::find(m_added.begin(), m_added.end(), record);
    // Only a record still waiting for its insert can be found here. Dropping it from the list
    // cancels that insert.
    if (added != m_added.end()) {
        m_added.erase(added);  // never written: nothing to remove
        return;
    }
    if (std::find(m_removed.begin(), m_removed.end(), record) == m_removed.end())
        m_removed.push_back(record);
}

std::shared_ptr<Record> ThreadedRecordStore::removeRecordWithUID(std::string_view table, std::int64_t id) {
    std::shared_ptr<const RecordClass> recordClass = registeredClass(table);
    // Negative ids are refused because save() sets -1 on a record whose row was removed.
    if (!recordClass || id < 0)
        return nullptr;
    std::shared_ptr<Record> record;
    {
        std::lock_guard lock(m_stateMutex);
        // The held object is preferred, so that callers who have it see its id change to -1 once
        // the removal is saved.
        record = heldRecord({recordClass->table(), id});
    }
    if (!record) {
        // Only its ROWID is needed to remove the row.
        record = std::make_shared<Record>(std::move(recordClass));
        // Whether the row exists is not checked; deleting an id without a row succeeds and changes
        // nothing.
        std::lock_guard recordLock(record->m_mutex);
        record->m_id = id;
    }
    removeRecord(record);
    return record;
}

// Expects m_stateMutex to be held. Looks among the strongly held records first, then among the
// weak ones. An entry whose record is gone is erased on the way, so the map does not fill with
// dead keys.
std::shared_ptr<Record> ThreadedRecordStore::heldRecord(const RecordKey& key) {
    if (auto cached = m_cache.find(key); cached != m_cache.end())
        return cached->second;
    auto saved = m_saved.find(key);
    if (saved == m_saved.end())
        return nullptr;
    std::shared_ptr<Record> record = saved->second.lock();
    if (!record)
        m_saved.erase(saved);
    return record;
}

void ThreadedRecordStore::cancelRemoval(const std::shared_ptr<Record>& record) {
    std::lock_guard lock(m_stateMutex);
    // Has an effect only before the next save(), which empties the list when it succeeds.
    std::erase(m_removed, record);
}

bool ThreadedRecordStore::save() {
    std::shared_ptr<Database> database;
    std::vector<std::shared_ptr<Record>> added, removed, changed;
    {
        // Works on copies from here on, so that the state mutex is not held during the database
        // work and other threads can go on adding records.
        std::lock_guard lock(m_stateMutex);
        database = m_database;
        added = m_added;
        removed = m_removed;
        for (const auto& [key, record] : m_cache) {
            std::lock_guard recordLock(record->m_mutex);
            if (record->m_dirty)
                changed.push_back(record);
        }
        // A saved record still kept by its caller may have been changed since.
        std::erase_if(m_saved, [&](const auto& entry) {
            std::shared_ptr<Record> record = entry.second.lock();
            if (!record)
                return true;
            std::lock_guard recordLock(record->m_mutex);
            if (record->m_dirty)
                changed.push_back(std::move(record));
            return false;
        });
    }
    if (!database)
        return false;
    // Nothing to write counts as success, without starting a transaction.
    if (added.empty() && removed.empty() && changed.empty())
        return true;
    Connection& connection = database->connection();
    if (lostWriteTransaction(connection))
        return false;
    // An outer transaction is joined and left open, so true then means written but not yet
    // committed.
    const bool ownTransaction = !connection.inTransaction();
    if (ownTransaction && connection.beginTransactionType(TransactionType::Immediate) != SQLITE_OK)
        return false;

    // Statement text holds the class's identifiers only; every value is bound.
    auto columnList = [](const RecordClass& recordClass, const char* separator, const char* suffix) {
        std::string list;
        for (std::size_t i = 0; i < recordClass.columns().size(); ++i) {
            if (i > 0)
                list += separator;
            list += recordClass.columns()[i].name + suffix;
        }
        return list;
    };
    auto bindProperties = [](Statement& statement, Record& record) {
        std::lock_guard recordLock(record.m_mutex);
        for (std::size_t i = 0; i < record.m_properties.size(); ++i)
            statement.bindValue(static_cast<int>(i + 1), record.m_properties[i]);
        // The next free parameter: with two properties bound at 1 and 2 this is 3, the place of
        // the ROWID in the update.
        return static_cast<int>(record.m_properties.size() + 1);
    };
    bool ok = true;
    std::vector<std::int64_t> newIDs;
    for (const auto& record : added) {
        const RecordClass& recordClass = record->recordClass();
        std::string placeholders;
        for (std::size_t i = 0; i < recordClass.columns().size(); ++i)
            placeholders += i == 0 ? "?" : ", ?";
        Statement statement =
            connection.prepare("INSERT INTO " + recordClass.table() + " (" +
                               columnList(recordClass, ", ", "") + ") VALUES (" + placeholders + ")");
        bindProperties(statement, *record);
        // After the first failure nothing more is executed, though the loops go on. The ids
        // collected then are never used, because they are applied only when everything succeeded.
        ok = ok && statement.perform() == SQLITE_DONE;
        // Read right after the insert, since the next one overwrites it. The list stays in step
        // with `added`, one id for each record.
        newIDs.push_back(connection.lastInsertRowID());
    }
    for (const auto& record : changed) {
        const RecordClass& recordClass = record->recordClass();
        Statement statement = connection.prepare("UPDATE " + recordClass.table() + " SET " +
                                                 columnList(recordClass, ", ", " = ?") + " WHERE ROWID = ?");
        const int idIndex = bindProperties(statement, *record);
        statement.bindInt64(idIndex, record->id());
        ok = ok && statement.perform() == SQLITE_DONE;
    }
    // Deletes come last, so that a record both changed and removed ends up gone.
    for (const auto& record : removed) {
        Statement statement =
            connection.prepare("DELETE FROM " + record->recordClass().table() + " WHERE ROWID = ?");
        statement.bindInt64(1, record->id());
        ok = ok && statement.perform() == SQLITE_DONE;
    }
    if (ownTransaction)
        ok = ok && connection.commit() == SQLITE_OK;
    if (!ok) {
        SVX_LOG_ERROR(kLogCategory, "%s: save failed: %s", m_name, connection.lastErrorMessage());
        if (ownTransaction)
            connection.rollback();
        return false;
    }

    // The records change only after the commit: after a failure the lists and dirty marks are as
    // before, and the next save() tries the same work again.
    std::lock_guard lock(m_stateMutex);
    for (std::size_t i = 0; i < added.size(); ++i) {
        {
            std::lock_guard recordLock(added[i]->m_mutex);
            added[i]->m_id = newIDs[i];
            added[i]->m_dirty = false;
        }
        // Held weakly: the store keeps no payload its callers have let go of.
        m_saved[{added[i]->recordClass().table(), newIDs[i]}] = added[i];
        // Erases the single records and does not clear the list, because others may have been
        // added since the copy was made.
        std::erase(m_added, added[i]);
    }
    for (const auto& record : changed) {
        std::lock_guard recordLock(record->m_mutex);
        record->m_dirty = false;
    }
    for (const auto& record : removed) {
        m_cache.erase({record->recordClass().table(), record->id()});
        m_saved.erase({record->recordClass().table(), record->id()});
        std::erase(m_removed, record);
        // Taken after the calls of id() above, which lock the same mutex themselves.
        std::lock_guard recordLock(record->m_mutex);
        record->m_id = -1;
    }
    return true;
}

std::shared_ptr<Record> ThreadedRecordStore::recordFromRow(
    const std::shared_ptr<const RecordClass>& recordClass, Statement& statement) {
    // The statement must select ROWID first and then the columns in class order, as
    // copyInstanceOfClassWithUID() does: column 0 is the id, and property i comes from column i +
    // 1.
    const std::int64_t id = statement.integer64Result(0);
    std::lock_guard lock(m_stateMutex);
    RecordKey key{recordClass->table(), id};
    // Uses the existing object if anyone still holds it, so that one row has one Record and a
    // change made by one caller is seen by the others.
    std::shared_ptr<Record> held = heldRecord(key);
    // The record moves from the weak map to the strong one. Left in both, a dirty record would be
    // collected twice by save().
    m_saved.erase(key);
    std::shared_ptr<Record>& cached = m_cache[std::move(key)];
    if (!cached)
        cached = held ? std::move(held) : std::make_shared<Record>(recordClass);
    std::lock_guard recordLock(cached->m_mutex);
    cached->m_id = id;
    // Changes not saved yet win over the row; reading must not undo them.
    if (!cached->m_dirty) {
        for (std::size_t i = 0; i < cached->m_properties.size(); ++i)
            cached->m_properties[i] = statement.valueResult(static_cast<int>(i + 1));
    }
    return cached;
}

std::shared_ptr<Record> ThreadedRecordStore::copyInstanceOfClassWithUID(std::string_view table,
                                                                        std::int64_t id) {
    std::shared_ptr<const RecordClass> recordClass = registeredClass(table);
    if (!recordClass || id < 0)
        return nullptr;
    {
        std::lock_guard lock(m_stateMutex);
        // Answered from memory without touching the database, so a change made to the row by plain
        // SQL is not seen until invalidateCaches() has dropped the record.
        if (std::shared_ptr<Record> held = heldRecord({recordClass->table(), id}))
            return held;
    }
    std::shared_ptr<Database> database = currentDatabase();
    if (!database)
        return nullptr;
    // For a table t with columns a and b the text is "SELECT ROWID, a, b FROM t WHERE ROWID = ?".
    // It is the same for every id, so the statement cache can serve it again.
    Statement statement = database->statementForReading("SELECT ROWID, " + [&] {
        std::string list;
        for (std::size_t i = 0; i < recordClass->columns().size(); ++i)
            list += (i == 0 ? "" : ", ") + recordClass->columns()[i].name;
        return list;
    }() + " FROM " + recordClass->table() + " WHERE ROWID = ?");
    statement.bindInt64(1, id);
    if (statement.step() != SQLITE_ROW)
        return nullptr;
    return recordFromRow(recordClass, statement);
}

std::vector<std::shared_ptr<Record>> ThreadedRecordStore::processStatement(std::string_view table,
                                                                           Statement& statement) {
    std::vector<std::shared_ptr<Record>> records;
    std::shared_ptr<const RecordClass> recordClass = registeredClass(table);
    if (!recordClass)
        return records;
    // Ends on an error as it does after the last row; the rows read until then are returned.
    while (statement.step() == SQLITE_ROW)
        records.push_back(recordFromRow(recordClass, statement));
    return records;
}

void ThreadedRecordStore::invalidateCaches() {
    std::lock_guard lock(m_stateMutex);
    std::erase_if(m_cache, [](const auto& entry) {
        std::lock_guard recordLock(entry.second->m_mutex);
        // Dirty records stay, because the maps are how save() finds them; dropping them would lose
        // their changes. Clean ones are read from the file again.
        return !entry.second->m_dirty;
    });
    std::erase_if(m_saved, [](const auto& entry) {
        std::shared_ptr<Record> record = entry.second.lock();
        // Entries whose record no longer exists are cleared out as well.
        if (!record)
            return true;
        std::lock_guard recordLock(record->m_mutex);
        return !record->m_dirty;
    });
}

}  // namespace svx::platform::fornask
