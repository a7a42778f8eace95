// The message database: one SQLite file per data-protection class under the mobile user's
// Library/Sorvex ("svx.db" for class D, "svx-<class>.db" for the others), reached through one
// threaded record store per class, and the section operations through which the record modules
// and the message store run their work on a class's database.
//
// Stores are gated by the lock state when they are first asked for: class A is held back while
// the device is locked, class C before the first unlock, class D never. Once made, a class's store
// lives for the rest of the process, whatever the lock state does later. A section whose class has
// no store runs nothing, so its caller keeps its empty result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/data_protection_class.h"
#include "platform/fornask.h"

namespace svx {

inline constexpr std::int64_t kSVXDatabaseSchemaVersion = 9003;

// The indexes of the current schema, made by the migrations and for a new file.
inline constexpr const char* kSVXOutgoingMessageGUIDIndexSQL =
    "CREATE INDEX IF NOT EXISTS outgoing_message_guid_idx ON outgoing_message(guid);";
inline constexpr const char* kSVXIncomingMessageGUIDIndexSQL =
    "CREATE INDEX IF NOT EXISTS incoming_message_guid_idx ON incoming_message(guid);";
inline constexpr const char* kSVXOutgoingMessageSimilarityIndexSQL =
    "CREATE INDEX outgoing_message_similarity_idx ON outgoing_message(account_guid, priority, is_sent);";
// The IDs of received messages that clients took (received_message_history.h), made by the
// migration and for a new file alike.
inline constexpr const char* kSVXReceivedMessageTableSQL =
    "CREATE TABLE IF NOT EXISTS received_message (guid TEXT NOT NULL, service TEXT NOT NULL, is_local "
    "INTEGER NOT NULL DEFAULT 0, date INTEGER NOT NULL, UNIQUE (guid, is_local));";
inline constexpr const char* kSVXReceivedMessageServiceIndexSQL =
    "CREATE INDEX IF NOT EXISTS received_message_service_idx ON received_message(service, date);";

// The record classes of the three tables, as the current schema has them.
const platform::fornask::RecordClass& SVXOutgoingMessageRecordClass();
const platform::fornask::RecordClass& SVXIncomingMessageRecordClass();
const platform::fornask::RecordClass& SVXOutgoingMessagesToDeleteRecordClass();

// The class's record store (made on first use when the lock state allows), or none.
std::shared_ptr<platform::fornask::ThreadedRecordStore> SVXDatabaseCopySharedRecordStore(
    SVXDataProtectionClass dataProtectionClass);
// Tests only: the map forgets every store, so the next look-up makes a new one under the
// dispatcher and lock state the test has set up. Close their files first.
void SVXDatabaseForgetSharedRecordStoresForTesting();
// Opens the class's database (creating, checking and migrating it) unless it is open already.
void SVXDatabaseEnsureSetup(SVXDataProtectionClass dataProtectionClass);
// The file's path, its directory resolved (the file name itself is never followed); none when the
// mobile user has no home directory.
std::optional<std::filesystem::path> SVXDatabaseCopyPath(bool createDirectories,
                                                         SVXDataProtectionClass dataProtectionClass);
// Saves the record store and drops its record caches.
void SVXDatabaseSave(SVXDataProtectionClass dataProtectionClass);
// Saves and closes the class's database; the next section with set-up opens it again.
void SVXDatabaseSaveAndTeardown(SVXDataProtectionClass dataProtectionClass);
void SVXDatabaseInvalidateCaches(SVXDataProtectionClass dataProtectionClass);
void SVXDatabaseSetDefaultPageCacheSize(int pages);
// The schema version in the class's file; 0 when there is no path or no file.
std::int64_t SVXDatabaseGetSchemaVersion(SVXDataProtectionClass dataProtectionClass);

// --- the record store's callbacks ---
void SVXDatabaseCreateTables(platform::fornask::Connection& connection);
void SVXDatabaseSetupConnection(platform::fornask::Connection& connection);
void SVXDatabaseRegisterRecordClasses(platform::fornask::ThreadedRecordStore& store);
// The version check and the migration of an older file (message_database_migrations.cpp).
bool SVXDatabaseCanMigrate(platform::fornask::Database& database, platform::fornask::Connection& connection,
                           std::int64_t version);
int SVXDatabaseMigrate(platform::fornask::Database& database, platform::fornask::Connection& connection,
                       std::int64_t version);
// Runs SQL of the migration's own, logging `successText` or warning `failureText` with SQLite's
// result and message; an empty SQL text is a success.
bool SVXDatabasePerformSQLWithLogging(platform::fornask::Connection& connection, std::string_view failureText,
                                      std::string_view successText, std::string_view sql);
// Adds the column unless the table has it already.
bool SVXDatabaseAddColumnOfTypeToTable(platform::fornask::Connection* connection, std::string_view column,
                                       std::string_view type, std::string_view table);

// --- sections ---
// Each hands its body to the class's record store (see platform/fornask.h), running
// SVXDatabaseEnsureSetup first except where noted; without a store the body does not run.
using SVXDatabaseBlock = std::function<void()>;
using SVXDatabaseRecordStoreBody = platform::fornask::ThreadedRecordStore::RecordStoreBody;
using SVXDatabaseDatabaseBody = platform::fornask::ThreadedRecordStore::DatabaseBody;
using SVXDatabaseQueryBody = platform::fornask::ThreadedRecordStore::QueryBody;
using SVXDatabaseConnectionBody = platform::fornask::ThreadedRecordStore::ConnectionBody;

// On the class's worker, in submission order; no set-up.
void SVXDatabasePerformBlock(SVXDatabaseBlock block, bool waitUntilDone,
                             SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformBlockAfterDelay(SVXDatabaseBlock block, double delay,
                                       SVXDataProtectionClass dataProtectionClass);
// Queued: the block's writes in one transaction, shared with the grouped writes queued right
// behind it, the class's database set up first; `whenCommitted` hears, once that transaction is
// on the disk, whether it committed; `whenWritten` as soon as readers see its rows, before the
// sync (see ThreadedRecordStore::performGroupedWrite).
void SVXDatabasePerformGroupedWrite(SVXDatabaseBlock block, std::function<void(bool committed)> whenCommitted,
                                    SVXDataProtectionClass dataProtectionClass,
                                    std::function<void(bool committed)> whenWritten = {});
void SVXDatabasePerformLocked(const SVXDatabaseBlock& block, SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformUnlocked(const SVXDatabaseBlock& block, SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformLockedSectionUsingSpinLock(const SVXDatabaseBlock& block, std::mutex& spinLock,
                                                  SVXDataProtectionClass dataProtectionClass);
// No set-up.
void SVXDatabasePerformLockedSectionForRecordStoreWithoutInitialize(
    const SVXDatabaseRecordStoreBody& body, SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformLockedSectionForRecordStore(const SVXDatabaseRecordStoreBody& body,
                                                   SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformUnlockedSectionForRecordStore(const SVXDatabaseRecordStoreBody& body,
                                                     SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformLockedSectionForDatabase(const SVXDatabaseDatabaseBody& body,
                                                SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformUnlockedSectionForDatabase(const SVXDatabaseDatabaseBody& body,
                                                  SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformLockedSectionForQueryForReading(const SVXDatabaseQueryBody& body, std::string_view sql,
                                                       SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformLockedSectionForQueryForWriting(const SVXDatabaseQueryBody& body, std::string_view sql,
                                                       SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformUnlockedSectionForQueryForReading(const SVXDatabaseQueryBody& body,
                                                         std::string_view sql,
                                                         SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformUnlockedSectionForQueryForWriting(const SVXDatabaseQueryBody& body,
                                                         std::string_view sql,
                                                         SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformLockedSectionForConnectionForReading(const SVXDatabaseConnectionBody& body,
                                                            SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformLockedSectionForConnectionForWriting(const SVXDatabaseConnectionBody& body,
                                                            SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformUnlockedSectionForConnectionForReading(const SVXDatabaseConnectionBody& body,
                                                              SVXDataProtectionClass dataProtectionClass);
void SVXDatabasePerformUnlockedSectionForConnectionForWriting(const SVXDatabaseConnectionBody& body,
                                                              SVXDataProtectionClass dataProtectionClass);

}  // namespace svx
