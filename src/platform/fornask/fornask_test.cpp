/*
 * Runs the threaded record store and its SQLite connections on real files in temporary roots, from
 * the order of worker bodies through set-up, migration, records, kept statements and locked
 * sections to grouped writes. Harness joins a store to a file and logs its set-up callbacks in one
 * list, so a test compares the whole sequence of calls at once. A store has to be set up before
 * its rows are touched, because sections on a closed one run no body. Where the file matters,
 * results are checked by another route than the one that wrote them: raw bytes, the stored
 * version, a second connection or a reread after the caches are dropped.
 */
#include "platform/fornask.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fornask/sync_fault_injector.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx::platform::fornask {
namespace {

namespace fs = std::filesystem;

// One shared definition, built on first use and returned by reference. Records address columns by
// their position here: 0 guid, 1 body, 2 payload, 3 flag, so reordering the list changes what the
// property numbers in the tests mean.
const RecordClass& noteClass() {
    static const RecordClass kClass("note",
                                    {{"guid", ColumnType::Text, kColumnFlagNotNull | kColumnFlagUnique},
                                     {"body", ColumnType::Text},
                                     {"payload", ColumnType::Blob},
                                     {"flag", ColumnType::Integer, kColumnFlagDefaultZero}});
    return kClass;
}

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store whose set-up is counted, over a file in a fresh root.
struct Harness {
    // Declared first because path is built from it. Members are destroyed in reverse order, so the
    // harness lets go of its store before the root.
    ScopedTestRoot root;
    fs::path path = root.path() / "example.db";
    std::shared_ptr<ThreadedRecordStore> store = ThreadedRecordStore::create("FornaskTest");
    std::vector<std::string> calls;
    bool allowMigration = false;
    // Zero is success; another value is handed back by the migrate callback as a failure, with
    // neither table nor version touched.
    int migrationResult = 0;
    SetupOptions options{.createWhenMissing = true, .currentVersion = 3, .protectionClass = 2};

    // The callbacks hold a pointer to this harness, so it must stay in place for as long as they
    // may be called. Each one logs its word before it acts, which keeps a failing step visible in
    // the list.
    SetupCallbacks callbacks() {
        return SetupCallbacks{
            .path =
                [this] {
                    calls.push_back("path");
                    return std::optional<fs::path>(path);
                },
            .createTables =
                [this](Connection& connection) {
                    calls.push_back("create");
                    // Sets no version, yet the tests find 3 in a new file: there the set-up writes
                    // currentVersion itself, while the migrate callback below sets it by its own
                    // call.
                    ThreadedRecordStore::createTablesForClass(connection, noteClass());
                },
            .setupConnection =
                [this](Connection& connection) {
                    calls.push_back("connection");
                    // The grouped write test depends on this mode: the fault injector counts the
                    // syncs of write-ahead logs alone.
                    connection.performSQL("PRAGMA journal_mode = wal;");
                },
            .canMigrate =
                [this](Database&, Connection&, std::int64_t version) {
                    // The version goes into the entry, so "check 1" also proves that the number
                    // was read from the file and not taken from the options.
                    calls.push_back("check " + std::to_string(version));
                    return allowMigration;
                },
            .migrate =
                [this](Database& database, Connection& connection, std::int64_t version) {
                    calls.push_back("migrate " + std::to_string(version));
                    if (migrationResult == 0) {
                        // The old file already has a note table, without the flag column. The same
                        // call that creates tables is used on it here, and the row it held must
                        // survive.
                        ThreadedRecordStore::createTablesForClass(connection, noteClass());
                        database.setVersion(options.currentVersion);
                    }
                    return migrationResult;
                },
            .registerClasses =
                [this](ThreadedRecordStore& store) {
                    calls.push_back("register");
                    store.registerClass(noteClass());
                },
        };
    }
    // Builds the callbacks anew for every call. They read allowMigration and migrationResult when
    // they run, so a test can change these between two attempts.
    bool setUp() { return store->ensureDatabaseSetup(options, callbacks()); }

    // A file written by an older program: the table without its last column, at `version`.
    void writeOldFile(std::int64_t version) {
        // The ASSERT macros return from the enclosing function, which is why this one returns
        // void. A failure here is recorded but leaves only this function, not the test that called
        // it.
        auto connection = Connection::open(path, Connection::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(connection);
        ASSERT_EQ(connection->performSQL("CREATE TABLE note (guid TEXT, body TEXT, payload BLOB)"),
                  kResultOK);
        // The witness row: after a successful migration its body must still read "kept".
        ASSERT_EQ(connection->performSQL("INSERT INTO note (guid, body) VALUES ('old', 'kept')"), kResultOK);
        ASSERT_TRUE(connection->setSchemaVersion(version));
    }
};

TEST(FornaskWorkerTest, BodiesRunInSubmissionOrderWithWaitingAndDelayedForms) {
    // While this is in place, queued bodies run only when the test drives them or waits on one,
    // and time moves only through advance.
    ManualDispatcher dispatcher;
    auto store = ThreadedRecordStore::create("Ordered");
    std::vector<std::string> ran;
    // Submitted before everything else, yet due last: the order of submission holds among bodies
    // without a delay.
    store->performBlockAfterDelay([&] { ran.push_back("delayed"); }, 5.0);
    store->performBlock([&] { ran.push_back("first"); }, false);
    store->performBlock([&] { ran.push_back("second"); }, false);
    EXPECT_TRUE(ran.empty());
    // Waiting runs what was submitted before it, then itself, before returning.
    store->performBlock(
        [&] {
            ran.push_back("waited");
            // A waiting body submitted from the worker runs at once instead of waiting for itself.
            store->performBlock([&] { ran.push_back("nested"); }, true);
        },
        true);
    // The delayed body is missing although it was submitted first, since waiting moves no time.
    // "nested" follows "waited" because it ran inside that body.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "waited", "nested"}));
    store->performBlock([&] { ran.push_back("third"); }, false);
    dispatcher.runUntilIdle();
    EXPECT_EQ(ran.back(), "third");
    // 4.9 of the 5.0 seconds leaves the five earlier entries alone; the next 0.2 brings the clock
    // to 5.1 and the delayed body runs.
    dispatcher.advance(4.9);
    EXPECT_EQ(ran.size(), 5u);
    dispatcher.advance(0.2);
    EXPECT_EQ(ran.back(), "delayed");
    store->performBlock(nullptr, true);  // nothing to run
}

TEST(FornaskWorkerTest, WaitingOnARealWorkerFollowsEveryEarlierBody) {
    // No manual dispatcher here, so the bodies run on a real worker. The vector needs no lock: the
    // test reads it only after the waiting call has returned, and that body is the last one
    // submitted.
    auto store = ThreadedRecordStore::create("RealWorker");
    std::vector<int> ran;
    for (int i = 0; i < 200; ++i)
        store->performBlock([&ran, i] { ran.push_back(i); }, false);
    store->performBlock([&ran] { ran.push_back(200); }, true);
    // Must stop the test on failure, because the loop below indexes up to 200 without checking the
    // size.
    ASSERT_EQ(ran.size(), 201u);
    for (int i = 0; i <= 200; ++i)
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(FornaskSetupTest, ANewFileIsCreatedAtTheCurrentVersionOnceAndReopenedAfterTeardown) {
    Harness h;
    ASSERT_TRUE(h.setUp());
    // A new file goes through neither the check nor the migration. The connection is configured
    // before the tables are made, and classes are registered last.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"path", "connection", "create", "register"}));
    EXPECT_EQ(h.store->protectionClass(), 2);
    // Already set up: returns at once, asks nothing.
    ASSERT_TRUE(h.setUp());
    EXPECT_EQ(h.calls.size(), 4u);
    EXPECT_EQ(schemaVersionAtPath(h.path), 3);

    h.store->teardownDatabase();
    EXPECT_FALSE(h.store->isDatabaseSetup());
    bool ran = false;
    h.store->performLockedSectionForDatabase([&](ThreadedRecordStore&, Database&) { ran = true; });
    EXPECT_FALSE(ran);  // a closed database runs no body
    // The list was not cleared, so the expected value below is the first four entries followed by
    // the three of this second set-up.
    ASSERT_TRUE(h.setUp());
    // At the current version: neither created again nor checked.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"path", "connection", "create", "register", "path",
                                                 "connection", "register"}));
    // The flag is still false from the closed attempt above, so the check after this section shows
    // that its expectations really ran.
    h.store->performLockedSectionForDatabase([&](ThreadedRecordStore&, Database& database) {
        ran = true;
        EXPECT_EQ(database.version(), 3);
        EXPECT_TRUE(database.checkIntegrity());
    });
    EXPECT_TRUE(ran);
}

TEST(FornaskSetupTest, ARefusedOrFailedMigrationLeavesTheFileAsItIsAndTheNextSetupTriesAgain) {
    Harness h;
    h.writeOldFile(1);
    const std::string before = fileBytes(h.path);

    EXPECT_FALSE(h.setUp());
    // The check comes before the connection callback. Switching to write-ahead logging writes to
    // the file header, so a refused file can stay byte for byte the same only if that callback has
    // not run.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"path", "check 1"}));
    EXPECT_FALSE(h.store->isDatabaseSetup());
    EXPECT_EQ(fileBytes(h.path), before);
    bool ran = false;
    h.store->performLockedSectionForQueryForReading(
        "SELECT guid FROM note", [&](ThreadedRecordStore&, Database&, Statement&) { ran = true; });
    EXPECT_FALSE(ran);

    h.allowMigration = true;
    h.migrationResult = 2;
    h.calls.clear();
    EXPECT_FALSE(h.setUp());
    // Once allowed, the connection is set up ahead of the migration, which may change the header.
    // From here on the test compares the stored version, not the bytes. There is no "register"
    // after a failure.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"path", "check 1", "connection", "migrate 1"}));
    EXPECT_FALSE(h.store->isDatabaseSetup());
    EXPECT_EQ(schemaVersionAtPath(h.path), 1);

    h.migrationResult = 0;
    h.calls.clear();
    ASSERT_TRUE(h.setUp());
    // "create" is absent although the file ends up at version 3: for an existing file the migrate
    // callback does the table work.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"path", "check 1", "connection", "migrate 1", "register"}));
    EXPECT_EQ(schemaVersionAtPath(h.path), 3);
    std::optional<std::string> kept;
    h.store->performLockedSectionForQueryForReading(
        "SELECT body FROM note WHERE guid = ?", [&](ThreadedRecordStore&, Database&, Statement& statement) {
            // Parameters are numbered from 1, result columns from 0.
            statement.bindText(1, "old");
            if (statement.step() == kResultRow)
                kept = statement.copyStringResult(0);
        });
    EXPECT_EQ(kept, "kept");
}

TEST(FornaskSetupTest, AFileThatCannotBeUsedIsMovedAsideAndOnlyAOnePageOneIsRebuiltInPlace) {
    Harness h;
    { std::ofstream(h.path, std::ios::binary) << "not a database at all, just some text"; }
    // The stream above is closed by its own braces first; otherwise its text might still sit in
    // the buffer and be missing from this copy.
    const std::string before = fileBytes(h.path);
    platform::CapturedLog log;
    ASSERT_TRUE(h.setUp());
    EXPECT_EQ(fileBytes(h.path.string() + ".damaged"), before);
    EXPECT_EQ(log.count("cannot be read; kept as " + h.path.string() + ".damaged, and a new file is made"),
              1u);
    EXPECT_EQ(schemaVersionAtPath(h.path), 3);

    Harness noPath;
    // A copy with one callback replaced. A path callback that yields nothing makes the set-up
    // fail.
    SetupCallbacks callbacks = noPath.callbacks();
    callbacks.path = [] { return std::optional<fs::path>(); };
    EXPECT_FALSE(noPath.store->ensureDatabaseSetup(noPath.options, callbacks));

    // A file of one page that holds no table (its creation never committed) is made anew in
    // place, quietly; a longer one without a schema has lost it and is kept aside.
    for (bool longer : {false, true}) {
        SCOPED_TRACE(longer);
        Harness empty;
        {
            auto connection = Connection::open(empty.path, Connection::OpenMode::ReadWriteCreate);
            // Creating a table takes a second page for its root, and dropping it leaves that page
            // on the free list: two pages and no schema. Setting user_version alone writes just
            // the header page.
            ASSERT_EQ(connection->performSQL(longer ? "CREATE TABLE gone (x); DROP TABLE gone;"
                                                    : "PRAGMA user_version = 1;"),
                      kResultOK);
        }
        // Guards the premise of the case: with 4096-byte pages, one page is 4096 bytes and two are
        // 8192. The inner block has closed the connection by now, so the size is final.
        ASSERT_EQ(fs::file_size(empty.path), longer ? 8192u : 4096u);
        platform::CapturedLog emptyLog;
        ASSERT_TRUE(empty.setUp());
        // The one-page file carries version 1, yet there is no "check 1": without a table it is
        // treated as new, not as old.
        EXPECT_EQ(empty.calls, (std::vector<std::string>{"path", "connection", "create", "register"}));
        EXPECT_EQ(schemaVersionAtPath(empty.path), 3);
        EXPECT_EQ(fs::exists(empty.path.string() + ".damaged"), longer);
        EXPECT_EQ(emptyLog.contains("has no schema"), longer);
    }

    Harness noCreate;
    noCreate.options.createWhenMissing = false;
    EXPECT_FALSE(noCreate.setUp());
    EXPECT_FALSE(fs::exists(noCreate.path));
}

TEST(FornaskRecordsTest, RecordsAreKeyedByRowIDAndSavedAddedChangedAndRemoved) {
    Harness h;
    ASSERT_TRUE(h.setUp());
    auto record = h.store->createRecord("note");
    ASSERT_TRUE(record);
    EXPECT_FALSE(h.store->createRecord("unknown"));
    // -1 marks a record that has no row yet; the save replaces it with the ROWID.
    EXPECT_EQ(record->id(), -1);
    record->setProperty(0, Value("g1"));
    record->setProperty(1, Value("first"));
    record->setProperty(3, Value(true));
    h.store->addRecord(record);
    ASSERT_TRUE(h.store->save());
    const std::int64_t id = record->id();
    EXPECT_GT(id, 0);
    EXPECT_EQ(h.store->copyInstanceOfClassWithUID("note", id), record);  // the one held

    // The caller still holds the old record, but the store forgets it, so the next lookup has to
    // build another object from the row.
    h.store->invalidateCaches();
    auto reread = h.store->copyInstanceOfClassWithUID("note", id);
    ASSERT_TRUE(reread);
    EXPECT_NE(reread, record);
    EXPECT_EQ(reread->property(1), Value("first"));
    // The flag was set as a boolean and comes back as the integer 1, because the column stores
    // integers.
    EXPECT_EQ(reread->property(3), Value(1));
    EXPECT_TRUE(reread->property(2).isNull());

    // A record that came from the store needs no addRecord; changing a property is enough for the
    // next save to write it.
    reread->setProperty(1, Value("changed"));
    ASSERT_TRUE(h.store->save());
    h.store->invalidateCaches();
    EXPECT_EQ(h.store->copyInstanceOfClassWithUID("note", id)->property(1), Value("changed"));

    // A second row with the same unique GUID is refused, and nothing of that save is written.
    auto duplicate = h.store->createRecord("note");
    duplicate->setProperty(0, Value("g1"));
    h.store->addRecord(duplicate);
    EXPECT_FALSE(h.store->save());
    // Withdraws the refused record, after which the next save has nothing left that clashes and
    // succeeds.
    h.store->removeRecord(duplicate);
    EXPECT_TRUE(h.store->save());

    h.store->removeRecord(h.store->copyInstanceOfClassWithUID("note", id));
    ASSERT_TRUE(h.store->save());
    h.store->invalidateCaches();
    EXPECT_FALSE(h.store->copyInstanceOfClassWithUID("note", id));
}

// The SQL of the statements the connection has prepared and not finalised.
std::vector<std::string> liveStatements(Connection& connection) {
    // Walks SQLite's own list for the connection, beginning with null for the first statement.
    // Equal texts appear once per statement, so the tests can count copies, and sorting makes the
    // result independent of the list's order.
    std::vector<std::string> sql;
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s;
         s = sqlite3_next_stmt(connection.handle(), s))
        sql.emplace_back(sqlite3_sql(s));
    std::sort(sql.begin(), sql.end());
    return sql;
}

TEST(FornaskStatementsTest, StatementsAreKeptPerConnectionResetAndDroppedOnSchemaChanges) {
    ScopedTestRoot root;
    auto connection = Connection::open(root.path() / "kept.db", Connection::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->performSQL("CREATE TABLE t (a INTEGER)"), kResultOK);
    // ?1 stands twice but is bound once. Left unbound it is NULL and every row matches; bound to 5
    // it matches nothing here, as the one row holds 1. A binding left over from an earlier use
    // would therefore show as a missing row.
    const std::string select = "SELECT * FROM t WHERE ?1 IS NULL OR a = ?1";
    {
        Statement first = connection->prepare(select);
        first.bindInt64(1, 5);
        ASSERT_EQ(connection->performSQL("INSERT INTO t VALUES (1)"), kResultOK);
        // In use: the same SQL gets a statement of its own.
        Statement second = connection->prepare(select);
        // The INSERT and CREATE texts are not in the list: SQL run through performSQL leaves no
        // statement behind.
        EXPECT_EQ(liveStatements(*connection), (std::vector<std::string>{select, select}));
    }
    // Given back once, reset and without its bindings: the same one serves again.
    EXPECT_EQ(liveStatements(*connection), std::vector<std::string>{select});
    {
        Statement again = connection->prepare(select);
        // Gets a row only because the 5 bound earlier is gone.
        EXPECT_EQ(again.step(), kResultRow);
        EXPECT_EQ(again.integer64Result(0), 1);
        EXPECT_EQ(again.columnCount(), 1);
    }
    // Transactions go through kept statements too.
    ASSERT_EQ(connection->begin(), kResultOK);
    EXPECT_TRUE(connection->inTransaction());
    ASSERT_EQ(connection->commit(), kResultOK);
    EXPECT_FALSE(connection->inTransaction());
    EXPECT_EQ(liveStatements(*connection), (std::vector<std::string>{"BEGIN DEFERRED", "COMMIT", select}));

    // A schema change drops them: the next statement sees the new column, and one lent out
    // across the change is finalised when it ends.
    Statement lent = connection->prepare(select);
    ASSERT_EQ(connection->performSQL("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'"), kResultOK);
    {
        // A new statement is needed to see both columns. The existing row gives the default 'x'
        // for the added one.
        Statement fresh = connection->prepare(select);
        ASSERT_EQ(fresh.step(), kResultRow);
        EXPECT_EQ(fresh.columnCount(), 2);
        EXPECT_EQ(fresh.copyStringResult(1), "x");
    }
    lent = Statement();
    // BEGIN DEFERRED and COMMIT went with the schema change too. The single entry is the fresh
    // statement, given back; the lent one did not return to the kept ones.
    EXPECT_EQ(liveStatements(*connection), std::vector<std::string>{select});

    // One still lent out when its connection closes stays usable to its end.
    Statement outliving = connection->prepare(select);
    connection.reset();
    outliving.reset();
}

TEST(FornaskRecordsTest, SavedRecordsAreNotKeptAndRowsAreRemovedByKey) {
    Harness h;
    ASSERT_TRUE(h.setUp());
    std::int64_t id = -1;
    // Observes the record without keeping it alive, so it can tell whether the store holds a
    // strong reference after a save.
    std::weak_ptr<Record> dropped;
    {
        auto record = h.store->createRecord("note");
        record->setProperty(0, Value("g1"));
        record->setProperty(2, Value(Value::Data(4096, 7)));
        h.store->addRecord(record);
        ASSERT_TRUE(h.store->save());
        id = record->id();
        // Kept by its caller, it is the record of its row, and its changes are saved.
        EXPECT_EQ(h.store->copyInstanceOfClassWithUID("note", id), record);
        record->setProperty(1, Value("later"));
        ASSERT_TRUE(h.store->save());
        dropped = record;
    }
    EXPECT_TRUE(dropped.expired());
    auto reread = h.store->copyInstanceOfClassWithUID("note", id);
    ASSERT_TRUE(reread);
    // The record object was gone, so this value can only have come from the file.
    EXPECT_EQ(reread->property(1), Value("later"));

    // Removed by ROWID: the record held for the row is the one removed; unknown tables give none.
    EXPECT_FALSE(h.store->removeRecordWithUID("unknown", id));
    EXPECT_EQ(h.store->removeRecordWithUID("note", id), reread);
    auto other = h.store->createRecord("note");
    other->setProperty(0, Value("g2"));
    h.store->addRecord(other);
    ASSERT_TRUE(h.store->save());
    const std::int64_t otherID = other->id();
    other.reset();
    // With the caller's pointer and the caches dropped, no record stands for this row, and the
    // removal has to work from the key alone.
    h.store->invalidateCaches();
    h.store->removeRecordWithUID("note", otherID);
    ASSERT_TRUE(h.store->save());
    // Once the save has deleted its row, a record still held by a caller has the id of an unsaved
    // one again.
    EXPECT_EQ(reread->id(), -1);
    h.store->invalidateCaches();
    EXPECT_FALSE(h.store->copyInstanceOfClassWithUID("note", id));
    EXPECT_FALSE(h.store->copyInstanceOfClassWithUID("note", otherID));
}

TEST(FornaskRecordsTest, HostileTextAndBytesAreBoundAsValues) {
    Harness h;
    ASSERT_TRUE(h.setUp());
    // Texts with quotes, comment marks and things that look like placeholders. The one with a NUL
    // is given its length, 10, since a plain C string would end after three characters.
    const std::string hostile[] = {
        "x'); DROP TABLE note; --", "\" OR 1=1 --", std::string("nul\0inside", 10), "?1 ?2 :name @x $y", "",
    };
    const Value::Data bytes{0, 39, 34, 59, 0, 255};
    for (const std::string& text : hostile) {
        h.store->performLockedSectionForQueryForWriting(
            "INSERT INTO note (guid, body, payload) VALUES (?, ?, ?)",
            [&](ThreadedRecordStore&, Database&, Statement& statement) {
                // guid is unique, so each row needs its own; the text's length followed by the
                // text keeps them apart.
                statement.bindText(1, "guid-" + std::to_string(text.size()) + text);
                statement.bindText(2, text);
                statement.bindData(3, bytes);
                EXPECT_EQ(statement.perform(), kResultDone);
            });
    }
    std::vector<std::string> bodies;
    // Six texts give six placeholders, "(?, ?, ?, ?, ?, ?)". Sorting by ROWID returns the rows in
    // the order they were inserted, which lets the bodies be compared with the array directly.
    h.store->performLockedSectionForQueryForReading(
        "SELECT body, payload FROM note WHERE body IN " + generateInClauseForCount(std::size(hostile)) +
            " ORDER BY ROWID",
        [&](ThreadedRecordStore&, Database&, Statement& statement) {
            int next = 1;
            for (const std::string& text : hostile)
                statement.bindText(next++, text);
            while (statement.step() == kResultRow) {
                // A body that came back as NULL appears as "<null>" and fails the comparison.
                bodies.push_back(statement.copyStringResult(0).value_or("<null>"));
                EXPECT_EQ(statement.copyDataResult(1), bytes);
            }
        });
    EXPECT_EQ(bodies, std::vector<std::string>(std::begin(hostile), std::end(hostile)));
    // SQLite accepts an empty list after IN and matches nothing with it, so a count of zero still
    // gives SQL that runs.
    EXPECT_EQ(generateInClauseForCount(0), "()");
    EXPECT_EQ(generateInClauseForCount(3), "(?, ?, ?)");
}

TEST(FornaskSectionsTest, LockedSectionsHoldTheStoreLockAndNest) {
    Harness h;
    ASSERT_TRUE(h.setUp());
    std::mutex spin;
    int depth = 0;
    h.store->performLockedSectionForRecordStore([&](ThreadedRecordStore& store) {
        store.performLockedSectionUsingSpinLock(spin, [&] {
            EXPECT_FALSE(spin.try_lock());
            // Takes the store lock a second time on the same thread; a lock that could not be
            // re-entered would hang here.
            store.performLockedSectionForDatabase([&](ThreadedRecordStore&, Database& database) {
                ++depth;
                EXPECT_TRUE(database.connection().setIntegerForProperty("Answer", 42));
            });
        });
    });
    EXPECT_EQ(depth, 1);
    // Succeeding here means the section released the mutex, but it also takes it, so the unlock
    // below has to follow.
    EXPECT_TRUE(spin.try_lock());
    spin.unlock();
    std::optional<std::int64_t> answer, missing;
    h.store->performUnlockedSectionForConnectionForReading([&](ThreadedRecordStore&, Connection& connection) {
        answer = connection.integerForProperty("Answer");
        missing = connection.integerForProperty("Missing");
    });
    EXPECT_EQ(answer, 42);
    // A property that was never set gives no value, not zero.
    EXPECT_FALSE(missing);
    // SQL that does not prepare runs no body.
    bool ran = false;
    h.store->performLockedSectionForQueryForWriting(
        "UPDATE nowhere SET x = ?", [&](ThreadedRecordStore&, Database&, Statement&) { ran = true; });
    EXPECT_FALSE(ran);
}

// The rows another connection sees in the file.
std::int64_t notesSeenAt(const fs::path& path) {
    // A connection of its own sees only what has been committed to the file. -1 stands for a file
    // or table that cannot be read, which keeps it apart from a count of 0.
    auto reader = Connection::open(path, Connection::OpenMode::ReadOnly);
    if (!reader)
        return -1;
    Statement count = reader->prepare("SELECT count(*) FROM note");
    return count.isValid() && count.step() == kResultRow ? count.integer64Result(0) : -1;
}

std::int64_t synchronousLevel(ThreadedRecordStore& store) {
    // The setting belongs to a connection, so it is asked through the store's own one. -1 remains
    // if the section runs no body.
    std::int64_t level = -1;
    store.performLockedSectionForDatabase([&](ThreadedRecordStore&, Database& database) {
        Statement pragma = database.connection().prepare("PRAGMA synchronous");
        if (pragma.isValid() && pragma.step() == kResultRow)
            level = pragma.integer64Result(0);
    });
    return level;
}

TEST(FornaskGroupedWriteTest, ReadersSeeAWriteBeforeItsSyncAndItsReportFollowsTheSyncInOrder) {
    // Must exist before the store opens its connection, or that connection would bypass the
    // counting. Being declared first, it also outlives the harness and its store.
    SyncFaultInjector disk;  // counts the syncs of the log
    ManualDispatcher dispatcher;
    Harness h;
    ASSERT_TRUE(h.setUp());
    const std::int64_t level = synchronousLevel(*h.store);
    // In write-ahead mode SQLite syncs the log at each commit from level 2 upwards; at level 1 it
    // would not.
    ASSERT_GE(level, 2);  // commits are synced
    std::vector<std::string> heard;
    auto insert = [&](const std::string& guid) {
        h.store->performLockedSectionForQueryForWriting(
            "INSERT INTO note (guid) VALUES (?)", [&](ThreadedRecordStore&, Database&, Statement& statement) {
                statement.bindText(1, guid);
                EXPECT_EQ(statement.perform(), kResultDone);
            });
    };
    auto write = [&](const std::string& guid) {
        // The callbacks run later, when the dispatcher is driven, so they copy guid; the argument
        // of the call is gone by then. What they hold by reference lives until the end of the
        // test.
        h.store->performGroupedWrite(
            {}, [&insert, guid] { insert(guid); },
            [&heard, &disk, guid](bool committed) {
                heard.push_back("synced " + guid + (committed ? "" : " failed") + " after " +
                                std::to_string(disk.logSyncs()));
            },
            [&heard, &h, &disk, guid](bool committed) {
                // Committed in the file: a reader sees the row already, before any sync.
                heard.push_back("written " + guid + (committed ? "" : " failed") + " seen " +
                                std::to_string(notesSeenAt(h.path)) + " after " +
                                std::to_string(disk.logSyncs()));
            });
    };
    // Set-up may already have synced the log, so the test works with differences from this count.
    const int before = disk.logSyncs();
    for (int i = 0; i < 3; ++i)
        write("note-" + std::to_string(i + before));
    // A write that waits for no sync of its own is reported in its turn, after theirs.
    h.store->performGroupedWrite(
        {}, [] {}, [&heard](bool committed) { heard.push_back(committed ? "empty" : "x"); });
    // Nothing has run until here, so the writes are all waiting together and can be grouped.
    dispatcher.runUntilIdle();
    // The three share one transaction and one sync.
    const std::string b = std::to_string(before), a = std::to_string(before + 1);
    // With a starting count of 2 this reads "written note-2 seen 3 after 2" up to "synced note-4
    // after 3". Even the first report sees 3 rows, so all were committed before any was reported.
    // The last write passed no callback for the written stage and leaves one entry.
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "written note-" + b + " seen 3 after " + b,
                         "written note-" + std::to_string(before + 1) + " seen 3 after " + b,
                         "written note-" + std::to_string(before + 2) + " seen 3 after " + b,
                         "synced note-" + b + " after " + a,
                         "synced note-" + std::to_string(before + 1) + " after " + a,
                         "synced note-" + std::to_string(before + 2) + " after " + a, "empty"}));
    // The connection syncs its other commits as before.
    EXPECT_EQ(synchronousLevel(*h.store), level);

    // A sync that fails is reported so; the row stays, not known to be on the disk.
    heard.clear();
    // Armed after the first group is finished, so the failure falls on the sync of the next write.
    disk.failNextLogSyncs(1);
    write("lost");
    dispatcher.runUntilIdle();
    ASSERT_EQ(heard.size(), 2u);
    // The count still rises by one, because the injector counts a sync before deciding whether to
    // fail it.
    EXPECT_EQ(heard[1], "synced lost failed after " + std::to_string(before + 2));

    // As a restart reads it.
    h.store->teardownDatabase();
    // Three grouped notes and the one whose sync failed: its commit was not rolled back.
    EXPECT_EQ(notesSeenAt(h.path), 4);
}

}  // namespace
}  // namespace svx::platform::fornask
