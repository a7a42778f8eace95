#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "daemon/delivery/message_database.h"
#include "daemon/delivery/message_database_test_support.h"
#include "platform/log.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::fornask::Connection;
using platform::fornask::Database;
using platform::fornask::ThreadedRecordStore;
using testing::columnNamesOf;
using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;

constexpr auto kClassD = kSVXDataProtectionClassD;

const std::set<std::string> kAllIndexes = {"incoming_message_guid_idx", "outgoing_message_guid_idx",
                                           "outgoing_message_similarity_idx", "received_message_service_idx"};

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The CREATE TABLE text of the outgoing table without its last `dropped` columns, as an older
// build had it.
std::string outgoingTableWithout(std::size_t dropped) {
    const auto& columns = SVXOutgoingMessageRecordClass().columns();
    std::string sql = "CREATE TABLE outgoing_message (";
    for (std::size_t i = 0; i + dropped < columns.size(); ++i) {
        if (i > 0)
            sql += ", ";
        sql += columns[i].name + (columns[i].type == platform::fornask::ColumnType::Text ? " TEXT" : " BLOB");
    }
    return sql + ")";
}

// Writes a file at `version` with the given statements, through a connection of the layer.
void writeFixture(const fs::path& path, std::int64_t version, const std::vector<std::string>& statements) {
    auto connection = Connection::open(path, Connection::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(connection);
    for (const std::string& sql : statements)
        ASSERT_EQ(connection->performSQL(sql), SQLITE_OK) << sql;
    ASSERT_TRUE(connection->setSchemaVersion(version));
}

TEST(SVXMessageDatabaseMigrationTest, OlderFilesAreMigratedStepByStepToTheCurrentSchema) {
    const std::string incomingTable = SVXIncomingMessageRecordClass().createTableSQL();
    struct Case {
        std::int64_t version;
        std::vector<std::string> statements;
        const char* firstStep;      // logged
        const char* skippedStep;    // not logged
        std::size_t guidIndexRuns;  // "Adding indexes on message guid" lines
        bool rowKept;
    };
    const Case cases[] = {
        {7000,
         {"CREATE TABLE outgoing_message (guid TEXT, data BLOB)", "CREATE TABLE incoming_message (guid TEXT)",
          "INSERT INTO outgoing_message (guid) VALUES ('old')"},
         "Adding fields to support quillo on SVX",
         nullptr,
         2,
         false},
        {7001,
         {"CREATE TABLE outgoing_message (guid TEXT)", "CREATE TABLE incoming_message (guid TEXT)",
          "INSERT INTO outgoing_message (guid) VALUES ('old')"},
         "Adding field to support sending quillo from aliases",
         "Adding fields to support quillo on SVX",
         2,
         false},
        {8010,
         {outgoingTableWithout(5), incomingTable, "INSERT INTO outgoing_message (guid) VALUES ('old')"},
         "Add enforce_remote_timeout column to outgoing_message",
         "Vennic columns, payload size added",
         1,
         true},
        {9001,
         {outgoingTableWithout(3), incomingTable, SVXOutgoingMessagesToDeleteRecordClass().createTableSQL(),
          "CREATE INDEX outgoing_message_guid_idx ON outgoing_message(guid)",
          "CREATE INDEX incoming_message_guid_idx ON incoming_message(guid)",
          "CREATE INDEX outgoing_message_similarity_idx ON outgoing_message(account_guid, priority, is_sent)",
          "INSERT INTO outgoing_message (guid) VALUES ('old')"},
         "Add pending_delete column to outgoing_message",
         "Add main_account_guid column",
         0,
         true},
        // The stored messages of the last version stay where the new table joins them.
        {9002,
         {SVXOutgoingMessageRecordClass().createTableSQL(), incomingTable,
          SVXOutgoingMessagesToDeleteRecordClass().createTableSQL(),
          "CREATE INDEX outgoing_message_guid_idx ON outgoing_message(guid)",
          "CREATE INDEX incoming_message_guid_idx ON incoming_message(guid)",
          "CREATE INDEX outgoing_message_similarity_idx ON outgoing_message(account_guid, priority, is_sent)",
          "INSERT INTO outgoing_message (guid) VALUES ('old')",
          "INSERT INTO incoming_message (guid, topic) VALUES ('incoming-old', 'kept')"},
         "Create table received_message",
         "Add pending_delete column to outgoing_message",
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        MessageDatabaseTestRoot root;
        const fs::path path = root.path(kClassD);
        writeFixture(path, c.version, c.statements);

        platform::CapturedLog log;
        SVXDatabaseEnsureSetup(kClassD);
        EXPECT_TRUE(SVXDatabaseCopySharedRecordStore(kClassD)->isDatabaseSetup());
        EXPECT_TRUE(log.contains("The current SVX database is v" + std::to_string(c.version) +
                                 ".  The current schema version is v9003"));
        EXPECT_TRUE(log.contains("This DB can be migrated."));
        EXPECT_TRUE(log.contains(c.firstStep));
        if (c.skippedStep) {
            EXPECT_FALSE(log.contains(c.skippedStep));
        }
        EXPECT_EQ(log.count("Adding indexes on message guid"), c.guidIndexRuns);
        EXPECT_TRUE(log.contains("Initial integrity check success"));
        EXPECT_TRUE(log.contains("SVX DB migration took"));
        SVXDatabaseSaveAndTeardown(kClassD);

        EXPECT_EQ(SVXDatabaseGetSchemaVersion(kClassD), 9003);
        RawDatabase db(path);
        EXPECT_EQ(db.columnNames("received_message"),
                  (std::vector<std::string>{"guid", "service", "is_local", "date"}));
        EXPECT_EQ(db.columnNames("outgoing_message"), columnNamesOf(SVXOutgoingMessageRecordClass()));
        EXPECT_EQ(db.columnNames("incoming_message"), columnNamesOf(SVXIncomingMessageRecordClass()));
        EXPECT_EQ(db.columnNames("outgoing_messages_to_delete"),
                  columnNamesOf(SVXOutgoingMessagesToDeleteRecordClass()));
        EXPECT_EQ(db.namedIndexes(), kAllIndexes);
        // The closing vacuum puts the connection's incremental auto-vacuum into effect.
        EXPECT_EQ(db.rows("PRAGMA auto_vacuum"), (std::vector<std::vector<std::string>>{{"2"}}));
        const auto rows = db.rows("SELECT guid, pending_delete FROM outgoing_message");
        if (c.version == 9002) {
            EXPECT_EQ(db.rows("SELECT guid, topic FROM incoming_message"),
                      (std::vector<std::vector<std::string>>{{"incoming-old", "kept"}}));
        }
        if (c.rowKept) {
            EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"old", "0"}}));
        } else {
            EXPECT_TRUE(rows.empty());  // the drops flush stale messages
        }
    }
}

TEST(SVXMessageDatabaseMigrationTest, VersionCheckAnswersAndOutOfRangeFiles) {
    MessageDatabaseTestRoot root;
    const fs::path path = root.root.path() / "direct.db";
    writeFixture(path, 6999, {"CREATE TABLE unrelated (x TEXT)"});
    auto connection = Connection::open(path, Connection::OpenMode::ReadWrite);
    Connection& raw = *connection;
    Database database(path, std::move(connection));
    const struct {
        std::int64_t version;
        bool canMigrate;
    } checks[] = {{-1, false},  {0, true},    {6999, true},  {7000, true},
                  {9001, true}, {9002, true}, {9003, false}, {9004, false}};
    for (const auto& check : checks)
        EXPECT_EQ(SVXDatabaseCanMigrate(database, raw, check.version), check.canMigrate);

    // Below the first step: reported as migrated, the version as it was.
    platform::CapturedLog log;
    EXPECT_EQ(SVXDatabaseMigrate(database, raw, 6999), 0);
    EXPECT_TRUE(log.contains("Beginning migration.  The SVX db is currently at v6999, upgrading to v9003."));
    EXPECT_TRUE(log.contains("SVX DB migration took"));
    EXPECT_FALSE(raw.inTransaction());
    EXPECT_EQ(database.version(), 6999);
    EXPECT_EQ(RawDatabase(path).columnNames("unrelated"), std::vector<std::string>{"x"});

    for (std::int64_t version : {std::int64_t{9004}, std::int64_t{-1}}) {
        log.clear();
        EXPECT_EQ(SVXDatabaseMigrate(database, raw, version), 2);
        EXPECT_TRUE(
            log.contains("Downgrading to a build with a different SVX database version is unsupported :("));
        raw.rollback();
        EXPECT_EQ(database.version(), 6999);
    }
}

// Every object of the file's schema with its SQL, in no particular order.
std::set<std::vector<std::string>> schemaOf(const fs::path& path) {
    std::set<std::vector<std::string>> schema;
    for (auto& row : RawDatabase(path).rows("SELECT type, name, tbl_name, sql FROM sqlite_master"))
        schema.insert(std::move(row));
    return schema;
}

TEST(SVXMessageDatabaseMigrationTest, ANewFileHasTheSchemaOfAFileMigratedFromTheOldestVersion) {
    MessageDatabaseTestRoot root;
    const fs::path path = root.path(kClassD);
    SVXDatabaseEnsureSetup(kClassD);
    SVXDatabaseSaveAndTeardown(kClassD);
    const std::set<std::vector<std::string>> created = schemaOf(path);
    EXPECT_EQ(RawDatabase(path).namedIndexes(), kAllIndexes);

    // The oldest version, made by a record store of its own with the production table creation,
    // then opened as the daemon opens it.
    fs::remove(path);
    auto oldStore = ThreadedRecordStore::create("oldest");
    ASSERT_TRUE(oldStore->ensureDatabaseSetup(
        platform::fornask::SetupOptions{.currentVersion = 7000},
        platform::fornask::SetupCallbacks{.path = [&] { return std::optional<fs::path>(path); },
                                          .createTables = SVXDatabaseCreateTables,
                                          .setupConnection = SVXDatabaseSetupConnection}));
    oldStore->teardownDatabase();
    ASSERT_EQ(SVXDatabaseGetSchemaVersion(kClassD), 7000);
    platform::CapturedLog log;
    SVXDatabaseEnsureSetup(kClassD);
    SVXDatabaseSaveAndTeardown(kClassD);
    ASSERT_TRUE(log.contains("Adding fields to support quillo on SVX"));
    EXPECT_EQ(SVXDatabaseGetSchemaVersion(kClassD), 9003);
    EXPECT_EQ(schemaOf(path), created);
}

TEST(SVXMessageDatabaseMigrationTest, NewerAndCurrentFilesAreNotMigrated) {
    for (std::int64_t version : {std::int64_t{9004}, std::int64_t{-1}}) {
        SCOPED_TRACE(version);
        MessageDatabaseTestRoot root;
        const fs::path path = root.path(kClassD);
        writeFixture(path, version, {"CREATE TABLE outgoing_message (guid TEXT)"});
        const std::string before = fileBytes(path);
        platform::CapturedLog log;
        SVXDatabaseEnsureSetup(kClassD);
        EXPECT_FALSE(SVXDatabaseCopySharedRecordStore(kClassD)->isDatabaseSetup());
        EXPECT_FALSE(log.contains("Beginning migration."));
        EXPECT_EQ(fileBytes(path), before);
    }
    MessageDatabaseTestRoot root;
    SVXDatabaseEnsureSetup(kClassD);
    SVXDatabaseSaveAndTeardown(kClassD);
    platform::CapturedLog log;
    SVXDatabaseEnsureSetup(kClassD);
    EXPECT_TRUE(SVXDatabaseCopySharedRecordStore(kClassD)->isDatabaseSetup());
    EXPECT_FALSE(log.contains("The current SVX database is v"));
}

TEST(SVXMessageDatabaseMigrationTest, AFailingStepKeepsTheEarlierStepsAndTheNextSetupResumesThere) {
    MessageDatabaseTestRoot root;
    const fs::path path = root.path(kClassD);
    // At 8002 without the outgoing table: the step's drop fails.
    writeFixture(path, 8002, {SVXIncomingMessageRecordClass().createTableSQL()});
    platform::CapturedLog log;
    SVXDatabaseEnsureSetup(kClassD);
    EXPECT_FALSE(SVXDatabaseCopySharedRecordStore(kClassD)->isDatabaseSetup());
    EXPECT_TRUE(log.contains(
        "Unable to drop legacy table SQLiteResult: 1 SQLite Message: no such table: outgoing_message"));
    EXPECT_FALSE(log.contains("Adding app level ack"));
    EXPECT_FALSE(log.contains("SVX DB migration took"));
    EXPECT_EQ(SVXDatabaseGetSchemaVersion(kClassD), 8002);
    EXPECT_EQ(RawDatabase(path).columnNames("outgoing_message"),
              columnNamesOf(SVXOutgoingMessageRecordClass()));

    log.clear();
    SVXDatabaseEnsureSetup(kClassD);
    EXPECT_TRUE(SVXDatabaseCopySharedRecordStore(kClassD)->isDatabaseSetup());
    EXPECT_TRUE(log.contains("The current SVX database is v8002."));
    EXPECT_TRUE(log.contains("Adding expiration date support"));
    EXPECT_TRUE(log.contains("Successfully dropped legacy table"));
    SVXDatabaseSaveAndTeardown(kClassD);
    EXPECT_EQ(SVXDatabaseGetSchemaVersion(kClassD), 9003);
    EXPECT_EQ(RawDatabase(path).namedIndexes(), kAllIndexes);
}

TEST(SVXMessageDatabaseMigrationTest, ADamagedIndexIsRebuiltBeforeTheSteps) {
    MessageDatabaseTestRoot root;
    const fs::path path = root.path(kClassD);
    writeFixture(path, 9001,
                 {"CREATE TABLE incoming_message (guid TEXT, topic TEXT)",
                  "CREATE INDEX incoming_message_guid_idx ON incoming_message(guid)",
                  "INSERT INTO incoming_message (guid, topic) VALUES ('guid-marker-0001', 'kept')",
                  "CREATE TABLE outgoing_message (guid TEXT)"});
    // Change the key in the index's page only, so the index no longer matches its table.
    std::string rootPage = RawDatabase(path).rows(
        "SELECT rootpage FROM sqlite_master WHERE name = 'incoming_message_guid_idx'")[0][0];
    std::string bytes = fileBytes(path);
    const std::size_t pageStart = (std::stoul(rootPage) - 1) * 4096;
    const std::size_t marker = bytes.find("guid-marker-0001", pageStart);
    ASSERT_NE(marker, std::string::npos);
    ASSERT_LT(marker, pageStart + 4096);
    bytes[marker + 15] = '9';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_NE(RawDatabase(path).rows("PRAGMA integrity_check")[0][0], "ok");

    platform::CapturedLog log;
    SVXDatabaseEnsureSetup(kClassD);
    EXPECT_TRUE(SVXDatabaseCopySharedRecordStore(kClassD)->isDatabaseSetup());
    EXPECT_FALSE(log.contains("Initial integrity check success"));
    EXPECT_TRUE(log.contains("Reindexing the DB worked."));
    EXPECT_TRUE(log.contains("Post-reindex integrity check success"));
    SVXDatabaseSaveAndTeardown(kClassD);
    RawDatabase db(path);
    EXPECT_EQ(db.rows("PRAGMA integrity_check")[0][0], "ok");
    EXPECT_EQ(db.rows("SELECT topic FROM incoming_message WHERE guid = 'guid-marker-0001'"),
              (std::vector<std::vector<std::string>>{{"kept"}}));
}

TEST(SVXMessageDatabaseMigrationTest, TheLastStepTriesEveryColumnBeforeFailing) {
    MessageDatabaseTestRoot root;
    const fs::path path = root.path(kClassD);
    // A view has no columns to add: every add fails.
    writeFixture(path, 9001, {"CREATE VIEW outgoing_message AS SELECT 1 AS guid"});
    platform::CapturedLog log;
    SVXDatabaseEnsureSetup(kClassD);
    EXPECT_FALSE(SVXDatabaseCopySharedRecordStore(kClassD)->isDatabaseSetup());
    for (const char* column : {"pending_delete", "local_destination_device_uuid", "enqueued_date"}) {
        EXPECT_TRUE(log.contains(std::string("SVX DB migration failed to add column ") + column +
                                 " to the outgoing_message table."))
            << column;
    }
    EXPECT_EQ(SVXDatabaseGetSchemaVersion(kClassD), 9001);
}

TEST(SVXMessageDatabaseMigrationTest, TheSQLAndAddColumnHelpers) {
    MessageDatabaseTestRoot root;
    const fs::path path = root.root.path() / "helpers.db";
    writeFixture(path, 9001, {"CREATE TABLE t (present TEXT)"});
    auto connection = Connection::open(path, Connection::OpenMode::ReadWrite);
    platform::CapturedLog log;

    EXPECT_TRUE(SVXDatabasePerformSQLWithLogging(*connection, "failed", "worked", ""));
    EXPECT_TRUE(log.contains("No migration block to execute!"));
    EXPECT_TRUE(SVXDatabasePerformSQLWithLogging(*connection, "failed", "worked", "CREATE TABLE u (x)"));
    EXPECT_TRUE(log.contains("worked"));
    EXPECT_FALSE(SVXDatabasePerformSQLWithLogging(*connection, "Could not", "worked", "CREATE TABLE u (x)"));
    EXPECT_TRUE(log.contains("Could not SQLiteResult: 1 SQLite Message: table u already exists"));

    EXPECT_TRUE(SVXDatabaseAddColumnOfTypeToTable(connection.get(), "present", "TEXT", "t"));
    EXPECT_TRUE(log.contains("The present column already exists on t, skipping this step."));
    EXPECT_TRUE(SVXDatabaseAddColumnOfTypeToTable(connection.get(), "added", "INTEGER DEFAULT 0", "t"));
    EXPECT_TRUE(log.contains("Added added column to the t table."));
    EXPECT_EQ(RawDatabase(path).columnNames("t"), (std::vector<std::string>{"present", "added"}));

    const struct {
        Connection* connection;
        const char* column;
        const char* type;
        const char* table;
    } refused[] = {
        {nullptr, "c", "TEXT", "t"},
        {connection.get(), "", "TEXT", "t"},
        {connection.get(), "c", "", "t"},
        {connection.get(), "c", "TEXT", ""},
        {connection.get(), "c; DROP TABLE t", "TEXT", "t"},
        {connection.get(), "c", "TEXT); DROP TABLE t; --", "t"},
    };
    for (const auto& r : refused) {
        log.clear();
        EXPECT_FALSE(SVXDatabaseAddColumnOfTypeToTable(r.connection, r.column, r.type, r.table));
        EXPECT_TRUE(log.contains("Cannot perform _SVXDatabaseAddColumnOfTypeToTable("));
    }
    EXPECT_EQ(RawDatabase(path).columnNames("t"), (std::vector<std::string>{"present", "added"}));
}

}  // namespace
}  // namespace svx
