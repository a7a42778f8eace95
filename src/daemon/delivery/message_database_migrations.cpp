// The version check and the migration of message database files written by older builds.
#include <algorithm>
#include <chrono>

#include "daemon/delivery/message_database.h"
#include "platform/log.h"

namespace svx {

using platform::LogLevel;
using platform::fornask::Connection;
using platform::fornask::Database;
using platform::fornask::kResultDone;
using platform::fornask::kResultOK;
using platform::fornask::kResultRow;
using platform::fornask::RecordClass;
using platform::fornask::ThreadedRecordStore;
using platform::fornask::TransactionType;

#define SVX_MIGRATION_LOG(category, fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", category, LogLevel::Default, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_MIGRATION_WARN(fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", "SVXDMessageStore", LogLevel::Error, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kLogCategory = "SVXDMessageStore";
constexpr const char* kDropFailed = "Unable to drop legacy table";
constexpr const char* kDropSucceeded = "Successfully dropped legacy table";

bool isOK(int result) {
    return result == kResultOK || result == kResultDone;
}

// Names that reach SQL text here are the migration's own identifiers; anything else is refused.
bool isIdentifier(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool isColumnType(std::string_view type) {
    return !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
    });
}

bool dropTable(Connection& connection, const char* sql) {
    return SVXDatabasePerformSQLWithLogging(connection, kDropFailed, kDropSucceeded, sql);
}

// Table creation from a record class is not checked: a failure shows in the next step.
void createTable(Connection& connection, const RecordClass& recordClass) {
    ThreadedRecordStore::createTablesForClass(connection, recordClass);
}

bool recreateOutgoing(Connection& connection) {
    const bool ok = dropTable(connection, "DROP TABLE outgoing_message");
    createTable(connection, SVXOutgoingMessageRecordClass());
    return ok;
}

bool recreateIncoming(Connection& connection) {
    const bool ok = dropTable(connection, "DROP TABLE incoming_message");
    createTable(connection, SVXIncomingMessageRecordClass());
    return ok;
}

bool recreateBoth(Connection& connection) {
    bool ok = dropTable(connection, "DROP TABLE outgoing_message");
    ok = dropTable(connection, "DROP TABLE incoming_message") && ok;
    createTable(connection, SVXOutgoingMessageRecordClass());
    createTable(connection, SVXIncomingMessageRecordClass());
    return ok;
}

bool addGUIDIndexes(Connection& connection, bool ifNotExists) {
    bool ok = SVXDatabasePerformSQLWithLogging(
        connection, "Unable to add outgoing_message guid index",
        "Successfully added outgoing_message guid index",
        ifNotExists ? kSVXOutgoingMessageGUIDIndexSQL
                    : "CREATE INDEX outgoing_message_guid_idx ON outgoing_message(guid);");
    ok = SVXDatabasePerformSQLWithLogging(
             connection, "Unable to add incoming_message guid index",
             "Successfully added incoming_message guid index",
             ifNotExists ? kSVXIncomingMessageGUIDIndexSQL
                         : "CREATE INDEX incoming_message_guid_idx ON incoming_message(guid);") &&
         ok;
    return ok;
}

struct MigrationStep {
    std::int64_t version;
    const char* logLine;
    bool (*work)(Connection&);
    std::int64_t nextVersion;
};

const MigrationStep kSteps[] = {
    {7000, "Adding fields to support quillo on SVX", recreateOutgoing, 7001},
    {7001, "Adding field to support sending quillo from aliases", recreateOutgoing, 7002},
    {7002, "Adding support for high priority messages", recreateOutgoing, 7003},
    {7003, "Flushing stale messages to enable database", recreateBoth, 7004},
    {7004, "Flushing potentially old stale messages", recreateBoth, 7005},
    {7005, "Updating outgoing_message to have all needed fields", recreateOutgoing, 7006},
    {7006, "Updating outgoing_message to have is_sent column", recreateOutgoing, 7007},
    {7007, "Updating outgoing_message to have new send types and options.", recreateOutgoing, 8000},
    {8000, "Flushing stale outgoing_messages.", recreateOutgoing, 8001},
    {8001, "Adding indexes on message guid", [](Connection& c) { return addGUIDIndexes(c, false); }, 8002},
    {8002, "Adding expiration date support", recreateOutgoing, 8003},
    {8003, "Adding app level ack", recreateOutgoing, 8004},
    {8004, "Adding compress option", recreateOutgoing, 8005},
    {8005, "Adding nonWaking, fireAndForget, queueOneIdentifier option", recreateOutgoing, 8006},
    {8006, "Outgoing message priority changes", recreateOutgoing, 8007},
    {8007, "AlternateGUID support", recreateOutgoing, 8008},
    {8008, "isLocal added to incoming message record", recreateIncoming, 8009},
    {8009, "Vennic columns, payload size added to outgoing message record", recreateOutgoing, 8010},
    {8010, "Adding indexes on message guid", [](Connection& c) { return addGUIDIndexes(c, true); }, 8011},
    {8011, "Add enforce_remote_timeout column to outgoing_message",
     [](Connection& c) {
         return SVXDatabaseAddColumnOfTypeToTable(&c, "enforce_remote_timeout", "INTEGER DEFAULT 0",
                                                  "outgoing_message");
     },
     8012},
    {8012, "Create table outgoing_messages_to_delete",
     [](Connection& c) {
         createTable(c, SVXOutgoingMessagesToDeleteRecordClass());
         return true;
     },
     8013},
    {8013, "Adding indexes on account_guid, priority and is_send",
     [](Connection& c) {
         return SVXDatabasePerformSQLWithLogging(
             c, "Unable to add outgoing_message similar message query index",
             "Successfully added outgoing_message similar message query index",
             kSVXOutgoingMessageSimilarityIndexSQL);
     },
     8014},
    {8014, "Add main_account_guid column to outgoing_message",
     [](Connection& c) {
         return SVXDatabaseAddColumnOfTypeToTable(&c, "main_account_guid", "TEXT", "outgoing_message");
     },
     9001},
    {9001, "Add pending_delete column to outgoing_message",
     [](Connection& c) {
         // Every column is tried, whichever fails.
         bool ok =
             SVXDatabaseAddColumnOfTypeToTable(&c, "pending_delete", "INTEGER DEFAULT 0", "outgoing_message");
         ok = SVXDatabaseAddColumnOfTypeToTable(&c, "local_destination_device_uuid", "TEXT",
                                                "outgoing_message") &&
              ok;
         ok = SVXDatabaseAddColumnOfTypeToTable(&c, "enqueued_date", "INTEGER DEFAULT 0",
                                                "outgoing_message") &&
              ok;
         return ok;
     },
     9002},
    {9002, "Create table received_message",
     [](Connection& c) {
         // The stored messages are kept: the new table stands beside them.
         bool ok = SVXDatabasePerformSQLWithLogging(c, "Unable to create received_message table",
                                                    "Successfully created received_message table",
                                                    kSVXReceivedMessageTableSQL);
         ok = ok && SVXDatabasePerformSQLWithLogging(c, "Unable to add received_message service index",
                                                     "Successfully added received_message service index",
                                                     kSVXReceivedMessageServiceIndexSQL);
         return ok;
     },
     9003},
};

}  // namespace

bool SVXDatabaseCanMigrate(Database&, Connection&, std::int64_t version) {
    SVX_MIGRATION_WARN("The current SVX database is v%d.  The current schema version is v%d", version,
                       kSVXDatabaseSchemaVersion);
    const bool canMigrate = version >= 0 && version < kSVXDatabaseSchemaVersion;
    if (canMigrate)
        SVX_MIGRATION_WARN("This DB can be migrated.");
    return canMigrate;
}

int SVXDatabaseMigrate(Database& database, Connection& connection, std::int64_t version) {
    const auto started = std::chrono::steady_clock::now();
    auto finish = [&](int result) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        SVX_MIGRATION_WARN("SVX DB migration took %f seconds.", took.count());
        return result;
    };
    SVX_MIGRATION_WARN("Beginning migration.  The SVX db is currently at v%d, upgrading to v%d.", version,
                       kSVXDatabaseSchemaVersion);
    connection.commit();

    // Repair what can be repaired first; the migration goes on whatever the last check says.
    if (database.checkIntegrity()) {
        SVX_MIGRATION_LOG(kLogCategory, "Initial integrity check success");
    } else {
        const int reindexed = connection.performSQL("REINDEX");
        if (isOK(reindexed)) {
            SVX_MIGRATION_LOG("Database", "Reindexing the DB worked.");
        } else {
            SVX_MIGRATION_WARN("Reindexing the DB failed with SQLite result: %d", reindexed);
        }
        if (database.checkIntegrity()) {
            SVX_MIGRATION_LOG(kLogCategory, "Post-reindex integrity check success");
        } else {
            const int vacuumed = database.vacuum();
            if (isOK(vacuumed)) {
                SVX_MIGRATION_LOG(kLogCategory, "Database vacuum success");
            } else {
                SVX_MIGRATION_WARN("SVXDMessageStore vacuum failed!");
            }
            if (database.checkIntegrity()) {
                SVX_MIGRATION_LOG(kLogCategory, "Final integrity check success");
            } else {
                SVX_MIGRATION_WARN("SVXDMessageStore final integrity check failed!");
            }
        }
    }

    connection.begin();
    if (version < 0 || version > kSVXDatabaseSchemaVersion) {
        // Left uncommitted: the caller's rollback leaves the file as it was.
        SVX_MIGRATION_WARN("Downgrading to a build with a different SVX database version is unsupported :(");
        return finish(2);
    }
    connection.beginTransactionType(TransactionType::Exclusive);
    for (const MigrationStep& step : kSteps) {
        if (version < 7000 || version > step.version)
            continue;
        database.setVersion(step.version);
        SVX_MIGRATION_LOG(kLogCategory, "%s", step.logLine);
        if (!step.work(connection)) {
            // What the earlier steps did is kept; the next set-up starts again at this step.
            connection.commit();
            return 2;
        }
        database.setVersion(step.nextVersion);
    }
    connection.commit();
    connection.performSQL("vacuum");
    return finish(0);
}

bool SVXDatabasePerformSQLWithLogging(Connection& connection, std::string_view failureText,
                                      std::string_view successText, std::string_view sql) {
    if (sql.empty()) {
        SVX_MIGRATION_WARN("No migration block to execute!");
        return true;
    }
    const int result = connection.performSQL(sql);
    if (isOK(result)) {
        SVX_MIGRATION_LOG(kLogCategory, "%@", successText);
        return true;
    }
    SVX_MIGRATION_WARN("%@ SQLiteResult: %d SQLite Message: %s", failureText, result,
                       connection.lastErrorMessage());
    return false;
}

bool SVXDatabaseAddColumnOfTypeToTable(Connection* connection, std::string_view column, std::string_view type,
                                       std::string_view table) {
    if (!connection || !isIdentifier(column) || !isColumnType(type) || !isIdentifier(table)) {
        SVX_MIGRATION_WARN("Cannot perform _SVXDatabaseAddColumnOfTypeToTable(%@, %@, %@)", column, type,
                           table);
        return false;
    }
    const std::string columnText(column), tableText(table), typeText(type);
    const int probe = connection->performSQL("SELECT " + columnText + " FROM " + tableText);
    if (probe == kResultRow || probe == kResultDone || probe == kResultOK) {
        SVX_MIGRATION_LOG(kLogCategory, "The %@ column already exists on %@, skipping this step.", column,
                          table);
        return true;
    }
    return SVXDatabasePerformSQLWithLogging(
        *connection,
        "SVX DB migration failed to add column " + columnText + " to the " + tableText + " table.",
        "Added " + columnText + " column to the " + tableText + " table.",
        "ALTER TABLE " + tableText + " ADD COLUMN " + columnText + " " + typeText + ";");
}

}  // namespace svx
