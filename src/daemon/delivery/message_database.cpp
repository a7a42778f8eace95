#include "daemon/delivery/message_database.h"

#include <map>

#include "platform/log.h"
#include "platform/system_monitor.h"
#include "platform/value.h"

namespace svx {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::fornask::Column;
using platform::fornask::ColumnType;
using platform::fornask::Connection;
using platform::fornask::kColumnFlagDefaultZero;
using platform::fornask::kColumnFlagNotNull;
using platform::fornask::kColumnFlagUnique;
using platform::fornask::RecordClass;
using platform::fornask::ThreadedRecordStore;

#define SVX_DATABASE_LOG(category, fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", category, LogLevel::Default, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kLogCategory = "SVXDMessageStore";
constexpr unsigned kNone = 0;
// The flags the tables declare, as the layer's column options.
constexpr unsigned kFlag20 = kColumnFlagUnique;
constexpr unsigned kFlag40 = kColumnFlagNotNull;
constexpr unsigned kFlag80 = kColumnFlagDefaultZero;

struct StoreMap {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ThreadedRecordStore>> stores;
};

StoreMap& storeMap() {
    // Made once, thread-safely, and kept for the life of the process, as the stores are.
    static StoreMap* map = new StoreMap();
    return *map;
}

std::shared_ptr<ThreadedRecordStore> setUpStore(SVXDataProtectionClass dataProtectionClass) {
    SVXDatabaseEnsureSetup(dataProtectionClass);
    return SVXDatabaseCopySharedRecordStore(dataProtectionClass);
}

}  // namespace

// The record classes are never destroyed: a class worker may still be reading one while the
// process exits.
const RecordClass& SVXOutgoingMessageRecordClass() {
    static const RecordClass& kClass =
        *new RecordClass("outgoing_message", {
                                                 {"guid", ColumnType::Text, kFlag40},
                                                 {"alternate_guid", ColumnType::Text, kNone},
                                                 {"account_guid", ColumnType::Text, kNone},
                                                 {"from_identifier", ColumnType::Text, kNone},
                                                 {"message_data", ColumnType::Blob, kNone},
                                                 {"data", ColumnType::Blob, kNone},
                                                 {"protobuf_data", ColumnType::Blob, kNone},
                                                 {"destinations", ColumnType::Blob, kNone},
                                                 {"data_to_encrypt", ColumnType::Blob, kNone},
                                                 {"encrypt_payload", ColumnType::Integer, kFlag80},
                                                 {"compress_payload", ColumnType::Integer, kFlag80},
                                                 {"use_top_level_dict", ColumnType::Integer, kFlag80},
                                                 {"wants_response", ColumnType::Integer, kFlag80},
                                                 {"expiration_date", ColumnType::Integer, kNone},
                                                 {"command", ColumnType::Integer, kNone},
                                                 {"wants_delivery_status", ColumnType::Integer, kFlag80},
                                                 {"delivery_status_context", ColumnType::Blob, kNone},
                                                 {"message_uuid", ColumnType::Blob, kNone},
                                                 {"priority", ColumnType::Integer, kFlag80},
                                                 {"date", ColumnType::Integer, kNone},
                                                 {"is_sent", ColumnType::Integer, kFlag80},
                                                 {"identifier", ColumnType::Text, kNone},
                                                 {"forced_local", ColumnType::Integer, kFlag80},
                                                 {"peer_response_identifier", ColumnType::Text, kNone},
                                                 {"expects_peer_response", ColumnType::Integer, kFlag80},
                                                 {"wants_app_ack", ColumnType::Integer, kFlag80},
                                                 {"non_waking", ColumnType::Integer, kFlag80},
                                                 {"fire_and_forget", ColumnType::Integer, kFlag80},
                                                 {"stored_size", ColumnType::Integer, kFlag80},
                                                 {"vennic_identifiers", ColumnType::Blob, kNone},
                                                 {"bypass_vennic", ColumnType::Integer, kFlag80},
                                                 {"queue_one_identifier", ColumnType::Text, kNone},
                                                 {"enforce_remote_timeout", ColumnType::Integer, kFlag80},
                                                 {"main_account_guid", ColumnType::Text, kNone},
                                                 {"pending_delete", ColumnType::Integer, kFlag80},
                                                 {"local_destination_device_uuid", ColumnType::Text, kNone},
                                                 {"enqueued_date", ColumnType::Integer, kNone},
                                             });
    return kClass;
}

const RecordClass& SVXIncomingMessageRecordClass() {
    static const RecordClass& kClass =
        *new RecordClass("incoming_message", {
                                                 {"guid", ColumnType::Text, kFlag20 | kFlag40},
                                                 {"topic", ColumnType::Text, kNone},
                                                 {"from_id", ColumnType::Text, kNone},
                                                 {"message_data", ColumnType::Blob, kNone},
                                                 {"date", ColumnType::Integer, kNone},
                                                 {"is_local", ColumnType::Integer, kFlag80},
                                             });
    return kClass;
}

const RecordClass& SVXOutgoingMessagesToDeleteRecordClass() {
    static const RecordClass& kClass = *new RecordClass(
        "outgoing_messages_to_delete", {
                                           {"data_protection_class", ColumnType::Integer, kFlag40},
                                           {"guid", ColumnType::Text, kFlag40},
                                           {"alternate_guid", ColumnType::Text, kNone},
                                       });
    return kClass;
}

std::shared_ptr<ThreadedRecordStore> SVXDatabaseCopySharedRecordStore(
    SVXDataProtectionClass dataProtectionClass) {
    StoreMap& map = storeMap();
    std::lock_guard lock(map.mutex);
    const std::string classString = SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
    if (auto found = map.stores.find(classString); found != map.stores.end())
        return found->second;
    // Asked only for a store still to be made: every section of every operation looks its store up.
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    const bool locked = monitor.isUnderDataProtectionLock();
    const bool firstLocked = monitor.isUnderFirstDataProtectionLock();
    // A store opens the class's file, which the lock state may not allow yet.
    if (dataProtectionClass == kSVXDataProtectionClassA && locked)
        return nullptr;
    if (dataProtectionClass == kSVXDataProtectionClassC && firstLocked)
        return nullptr;
    std::shared_ptr<ThreadedRecordStore> store =
        ThreadedRecordStore::create("SVXMessageStore-" + classString);
    map.stores[classString] = store;
    platform::Value::Dict described;
    for (const auto& [name, each] : map.stores)
        described[name] = platform::Value(each->description());
    SVX_DATABASE_LOG("DataProtectionClass", "SharedMessage store %@", platform::Value(std::move(described)));
    return store;
}

void SVXDatabaseForgetSharedRecordStoresForTesting() {
    StoreMap& map = storeMap();
    std::lock_guard lock(map.mutex);
    map.stores.clear();
}

void SVXDatabaseEnsureSetup(SVXDataProtectionClass dataProtectionClass) {
    std::shared_ptr<ThreadedRecordStore> store = SVXDatabaseCopySharedRecordStore(dataProtectionClass);
    if (!store)
        return;
    // Recorded only: Linux has no per-class file protection.
    const int protection =
        dataProtectionClass == kSVXDataProtectionClassA || dataProtectionClass == kSVXDataProtectionClassD
            ? static_cast<int>(dataProtectionClass)
            : 0;
    store->ensureDatabaseSetup(
        platform::fornask::SetupOptions{.createWhenMissing = true,
                                        .currentVersion = kSVXDatabaseSchemaVersion,
                                        .protectionClass = protection},
        platform::fornask::SetupCallbacks{
            .path = [dataProtectionClass] { return SVXDatabaseCopyPath(true, dataProtectionClass); },
            .createTables = SVXDatabaseCreateTables,
            .setupConnection = SVXDatabaseSetupConnection,
            .canMigrate = SVXDatabaseCanMigrate,
            .migrate = SVXDatabaseMigrate,
            .registerClasses = SVXDatabaseRegisterRecordClasses,
        });
}

std::optional<fs::path> SVXDatabaseCopyPath(bool createDirectories,
                                            SVXDataProtectionClass dataProtectionClass) {
    std::optional<fs::path> home = platform::fornask::mobileUserDirectory();
    if (!home)
        return std::nullopt;
    const std::string fileName =
        dataProtectionClass == kSVXDataProtectionClassD
            ? std::string("svx.db")
            : "svx-" + SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass) + ".db";
    const fs::path path = fs::path(home->string() + "/Library/Sorvex/" + fileName);
    if (createDirectories) {
        platform::fornask::createDirectoriesToPath(path.parent_path(), platform::fornask::mobileUserUID(),
                                                   platform::fornask::mobileUserGID());
    }
    // The directory's links are resolved, the file's own name is not: a link there is refused by
    // the record store instead of followed to wherever it points.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path.parent_path(), error);
    return error ? path.lexically_normal() : resolved / fileName;
}

void SVXDatabaseSave(SVXDataProtectionClass dataProtectionClass) {
    SVXDatabasePerformLockedSectionForRecordStore(
        [](ThreadedRecordStore& store) {
            store.save();
            store.invalidateCaches();
        },
        dataProtectionClass);
}

void SVXDatabaseSaveAndTeardown(SVXDataProtectionClass dataProtectionClass) {
    SVX_DATABASE_LOG(kLogCategory, "Saving database.");
    SVXDatabaseSave(dataProtectionClass);
    if (std::shared_ptr<ThreadedRecordStore> store = SVXDatabaseCopySharedRecordStore(dataProtectionClass)) {
        SVX_DATABASE_LOG(kLogCategory, "Destroying database.");
        store->teardownDatabase();
        SVX_DATABASE_LOG(kLogCategory, "Closed database.");
    }
}

void SVXDatabaseInvalidateCaches(SVXDataProtectionClass dataProtectionClass) {
    SVXDatabasePerformLockedSectionForRecordStoreWithoutInitialize(
        [](ThreadedRecordStore& store) { store.invalidateCaches(); }, dataProtectionClass);
}

void SVXDatabaseSetDefaultPageCacheSize(int pages) {
    platform::fornask::setDefaultPageCacheSize(pages);
}

std::int64_t SVXDatabaseGetSchemaVersion(SVXDataProtectionClass dataProtectionClass) {
    std::optional<fs::path> path = SVXDatabaseCopyPath(false, dataProtectionClass);
    return path ? platform::fornask::schemaVersionAtPath(*path) : 0;
}

void SVXDatabaseCreateTables(Connection& connection) {
    ThreadedRecordStore::createTablesForClass(connection, SVXOutgoingMessageRecordClass());
    ThreadedRecordStore::createTablesForClass(connection, SVXIncomingMessageRecordClass());
    ThreadedRecordStore::createTablesForClass(connection, SVXOutgoingMessagesToDeleteRecordClass());
    // The indexes a migrated file has, so that a new file answers lookups, marks and deletes
    // without scanning its tables. Not checked, as the tables are not.
    for (const char* sql : {kSVXOutgoingMessageGUIDIndexSQL, kSVXIncomingMessageGUIDIndexSQL,
                            kSVXOutgoingMessageSimilarityIndexSQL, kSVXReceivedMessageTableSQL,
                            kSVXReceivedMessageServiceIndexSQL})
        connection.performSQL(sql);
}

void SVXDatabaseSetupConnection(Connection& connection) {
    // Results are not checked: a connection without them still works, only less well.
    SVX_DATABASE_LOG(kLogCategory, "Enabling auto vacuum.");
    connection.performSQL("PRAGMA auto_vacuum = 2;");
    SVX_DATABASE_LOG(kLogCategory, "Enabling WAL journal mode.");
    connection.performSQL("PRAGMA journal_mode = wal;");
    SVX_DATABASE_LOG(kLogCategory, "Enabling Foreign Key support.");
    connection.performSQL("PRAGMA foreign_keys = ON;");
}

void SVXDatabaseRegisterRecordClasses(ThreadedRecordStore& store) {
    // The postponed deletions are reached through statements only.
    store.registerClass(SVXIncomingMessageRecordClass());
    store.registerClass(SVXOutgoingMessageRecordClass());
}

void SVXDatabasePerformBlock(SVXDatabaseBlock block, bool waitUntilDone,
                             SVXDataProtectionClass dataProtectionClass) {
    if (auto store = SVXDatabaseCopySharedRecordStore(dataProtectionClass))
        store->performBlock(std::move(block), waitUntilDone);
}

void SVXDatabasePerformBlockAfterDelay(SVXDatabaseBlock block, double delay,
                                       SVXDataProtectionClass dataProtectionClass) {
    if (auto store = SVXDatabaseCopySharedRecordStore(dataProtectionClass))
        store->performBlockAfterDelay(std::move(block), delay);
}

void SVXDatabasePerformGroupedWrite(SVXDatabaseBlock block, std::function<void(bool committed)> whenCommitted,
                                    SVXDataProtectionClass dataProtectionClass,
                                    std::function<void(bool committed)> whenWritten) {
    if (auto store = SVXDatabaseCopySharedRecordStore(dataProtectionClass))
        store->performGroupedWrite([dataProtectionClass] { SVXDatabaseEnsureSetup(dataProtectionClass); },
                                   std::move(block), std::move(whenCommitted), std::move(whenWritten));
}

void SVXDatabasePerformLocked(const SVXDatabaseBlock& block, SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLocked(block);
}

void SVXDatabasePerformUnlocked(const SVXDatabaseBlock& block, SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performUnlocked(block);
}

void SVXDatabasePerformLockedSectionUsingSpinLock(const SVXDatabaseBlock& block, std::mutex& spinLock,
                                                  SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLockedSectionUsingSpinLock(spinLock, block);
}

void SVXDatabasePerformLockedSectionForRecordStoreWithoutInitialize(
    const SVXDatabaseRecordStoreBody& body, SVXDataProtectionClass dataProtectionClass) {
    if (auto store = SVXDatabaseCopySharedRecordStore(dataProtectionClass))
        store->performLockedSectionForRecordStore(body);
}

void SVXDatabasePerformLockedSectionForRecordStore(const SVXDatabaseRecordStoreBody& body,
                                                   SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLockedSectionForRecordStore(body);
}

void SVXDatabasePerformUnlockedSectionForRecordStore(const SVXDatabaseRecordStoreBody& body,
                                                     SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performUnlockedSectionForRecordStore(body);
}

void SVXDatabasePerformLockedSectionForDatabase(const SVXDatabaseDatabaseBody& body,
                                                SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLockedSectionForDatabase(body);
}

void SVXDatabasePerformUnlockedSectionForDatabase(const SVXDatabaseDatabaseBody& body,
                                                  SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performUnlockedSectionForDatabase(body);
}

void SVXDatabasePerformLockedSectionForQueryForReading(const SVXDatabaseQueryBody& body, std::string_view sql,
                                                       SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLockedSectionForQueryForReading(sql, body);
}

void SVXDatabasePerformLockedSectionForQueryForWriting(const SVXDatabaseQueryBody& body, std::string_view sql,
                                                       SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLockedSectionForQueryForWriting(sql, body);
}

void SVXDatabasePerformUnlockedSectionForQueryForReading(const SVXDatabaseQueryBody& body,
                                                         std::string_view sql,
                                                         SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performUnlockedSectionForQueryForReading(sql, body);
}

void SVXDatabasePerformUnlockedSectionForQueryForWriting(const SVXDatabaseQueryBody& body,
                                                         std::string_view sql,
                                                         SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performUnlockedSectionForQueryForWriting(sql, body);
}

void SVXDatabasePerformLockedSectionForConnectionForReading(const SVXDatabaseConnectionBody& body,
                                                            SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLockedSectionForConnectionForReading(body);
}

void SVXDatabasePerformLockedSectionForConnectionForWriting(const SVXDatabaseConnectionBody& body,
                                                            SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performLockedSectionForConnectionForWriting(body);
}

void SVXDatabasePerformUnlockedSectionForConnectionForReading(const SVXDatabaseConnectionBody& body,
                                                              SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performUnlockedSectionForConnectionForReading(body);
}

void SVXDatabasePerformUnlockedSectionForConnectionForWriting(const SVXDatabaseConnectionBody& body,
                                                              SVXDataProtectionClass dataProtectionClass) {
    if (auto store = setUpStore(dataProtectionClass))
        store->performUnlockedSectionForConnectionForWriting(body);
}

}  // namespace svx
