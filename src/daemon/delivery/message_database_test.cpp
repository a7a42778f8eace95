#include "daemon/delivery/message_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include "daemon/delivery/message_database_test_support.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::fornask::Database;
using platform::fornask::Statement;
using platform::fornask::ThreadedRecordStore;
using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;

// The root makes the map forget the stores of earlier tests: this test needs them not made yet.
TEST(SVXMessageDatabaseTest, StoresAreHeldBackByTheLockStateUntilTheyExist) {
    MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    monitor.setLockedForTesting(true);
    monitor.setUnderFirstDataProtectionLockForTesting(true);

    EXPECT_FALSE(SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassA));
    EXPECT_FALSE(SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassC));
    auto classD = SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassD);
    ASSERT_TRUE(classD);
    EXPECT_EQ(classD->name(), "SVXMessageStore-D");
    // A class without a store runs nothing and opens nothing.
    bool ran = false;
    SVXDatabaseEnsureSetup(kSVXDataProtectionClassA);
    SVXDatabasePerformBlock([&] { ran = true; }, true, kSVXDataProtectionClassA);
    SVXDatabasePerformLockedSectionForDatabase([&](ThreadedRecordStore&, Database&) { ran = true; },
                                               kSVXDataProtectionClassA);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(root.path(kSVXDataProtectionClassA)));

    // Unlocked once but locked again: class C may be opened, class A not.
    monitor.setUnderFirstDataProtectionLockForTesting(false);
    auto classC = SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassC);
    ASSERT_TRUE(classC);
    EXPECT_FALSE(SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassA));

    monitor.setLockedForTesting(false);
    auto classA = SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassA);
    ASSERT_TRUE(classA);
    EXPECT_EQ(classA->name(), "SVXMessageStore-A");
    // Once made, a store is handed out whatever the lock state.
    monitor.setLockedForTesting(true);
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    EXPECT_EQ(SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassA), classA);
    EXPECT_EQ(SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassC), classC);
    EXPECT_NE(classA, classC);
}

TEST(SVXMessageDatabaseTest, EachClassHasItsFileUnderTheMobileHome) {
    MessageDatabaseTestRoot root;
    const std::filesystem::path dir = root.root.path() / "var/mobile/Library/Sorvex";
    EXPECT_EQ(SVXDatabaseCopyPath(false, kSVXDataProtectionClassD), dir / "svx.db");
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(SVXDatabaseCopyPath(true, kSVXDataProtectionClassC), dir / "svx-C.db");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(SVXDatabaseCopyPath(true, kSVXDataProtectionClassA), dir / "svx-A.db");
    // A link in the directories is resolved; one at the file's own name is not (the record store
    // refuses it rather than follow it).
    std::filesystem::create_symlink(dir / "svx-A.db", dir / "svx.db");
    EXPECT_EQ(SVXDatabaseCopyPath(false, kSVXDataProtectionClassD), dir / "svx.db");
    EXPECT_EQ(SVXDatabaseGetSchemaVersion(kSVXDataProtectionClassD), 0);
}

TEST(SVXMessageDatabaseTest, ANewFileHasTheThreeTablesWithWALAndIncrementalAutoVacuum) {
    MessageDatabaseTestRoot root;
    SVXDatabaseEnsureSetup(kSVXDataProtectionClassD);
    ASSERT_TRUE(SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassD)->isDatabaseSetup());
    EXPECT_EQ(SVXDatabaseGetSchemaVersion(kSVXDataProtectionClassD), 9003);
    SVXDatabaseSaveAndTeardown(kSVXDataProtectionClassD);

    using Info = std::tuple<std::string, std::string, std::string, std::string>;
    auto integer = [](const char* name, bool defaultZero = true) {
        return Info{name, "INTEGER", "0", defaultZero ? "0" : "NULL"};
    };
    auto text = [](const char* name) { return Info{name, "TEXT", "0", "NULL"}; };
    auto blob = [](const char* name) { return Info{name, "BLOB", "0", "NULL"}; };
    const std::vector<Info> outgoing = {
        {"guid", "TEXT", "1", "NULL"},
        text("alternate_guid"),
        text("account_guid"),
        text("from_identifier"),
        blob("message_data"),
        blob("data"),
        blob("protobuf_data"),
        blob("destinations"),
        blob("data_to_encrypt"),
        integer("encrypt_payload"),
        integer("compress_payload"),
        integer("use_top_level_dict"),
        integer("wants_response"),
        integer("expiration_date", false),
        integer("command", false),
        integer("wants_delivery_status"),
        blob("delivery_status_context"),
        blob("message_uuid"),
        integer("priority"),
        integer("date", false),
        integer("is_sent"),
        text("identifier"),
        integer("forced_local"),
        text("peer_response_identifier"),
        integer("expects_peer_response"),
        integer("wants_app_ack"),
        integer("non_waking"),
        integer("fire_and_forget"),
        integer("stored_size"),
        blob("vennic_identifiers"),
        integer("bypass_vennic"),
        text("queue_one_identifier"),
        integer("enforce_remote_timeout"),
        text("main_account_guid"),
        integer("pending_delete"),
        text("local_destination_device_uuid"),
        integer("enqueued_date", false),
    };
    const std::vector<Info> incoming = {
        {"guid", "TEXT", "1", "NULL"}, text("topic"),          text("from_id"),
        blob("message_data"),          integer("date", false), integer("is_local"),
    };
    const std::vector<Info> toDelete = {
        {"data_protection_class", "INTEGER", "1", "NULL"},
        {"guid", "TEXT", "1", "NULL"},
        text("alternate_guid"),
    };
    RawDatabase db(root.path(kSVXDataProtectionClassD));
    EXPECT_EQ(db.tableInfo("outgoing_message"), outgoing);
    EXPECT_EQ(db.tableInfo("incoming_message"), incoming);
    EXPECT_EQ(db.tableInfo("outgoing_messages_to_delete"), toDelete);
    EXPECT_EQ(db.tableInfo("received_message"), (std::vector<Info>{{"guid", "TEXT", "1", "NULL"},
                                                                   {"service", "TEXT", "1", "NULL"},
                                                                   {"is_local", "INTEGER", "1", "0"},
                                                                   {"date", "INTEGER", "1", "NULL"}}));
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
    EXPECT_EQ(db.rows("PRAGMA auto_vacuum"), (std::vector<std::vector<std::string>>{{"2"}}));
    // The indexes a migrated file has.
    EXPECT_EQ(db.namedIndexes(),
              (std::set<std::string>{"incoming_message_guid_idx", "outgoing_message_guid_idx",
                                     "outgoing_message_similarity_idx", "received_message_service_idx"}));
    // An incoming GUID is unique.
    EXPECT_EQ(db.exec("INSERT INTO incoming_message (guid) VALUES ('g')"), SQLITE_OK);
    EXPECT_NE(db.exec("INSERT INTO incoming_message (guid) VALUES ('g')"), SQLITE_OK);
}

TEST(SVXMessageDatabaseTest, TheFileAndItsCompanionsArePrivateUnderAnyUmask) {
    namespace fs = std::filesystem;
    MessageDatabaseTestRoot root;
    const fs::path path = root.path(kSVXDataProtectionClassD);
    const mode_t previous = ::umask(0);
    SVXDatabasePerformLockedSectionForQueryForWriting(
        [](ThreadedRecordStore&, Database&, Statement& statement) {
            statement.bindInt64(1, 2);
            statement.bindText(2, "GUID");
            statement.perform();
        },
        "INSERT INTO outgoing_messages_to_delete (data_protection_class, guid) VALUES (?, ?)",
        kSVXDataProtectionClassD);
    ::umask(previous);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(fs::symlink_status(path.string() + suffix).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // A file left open to others (by an older build) is made private when it is opened.
    SVXDatabaseSaveAndTeardown(kSVXDataProtectionClassD);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    SVXDatabaseEnsureSetup(kSVXDataProtectionClassD);
    ASSERT_TRUE(SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassD)->isDatabaseSetup());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(RawDatabase(path).rows("SELECT guid FROM outgoing_messages_to_delete"),
              (std::vector<std::vector<std::string>>{{"GUID"}}));
}

TEST(SVXMessageDatabaseTest, SectionsRunOnTheClassDatabaseAndSurviveATeardown) {
    MessageDatabaseTestRoot root;
    const auto classD = kSVXDataProtectionClassD;
    std::vector<int> order;
    for (int i = 0; i < 20; ++i)
        SVXDatabasePerformBlock([&order, i] { order.push_back(i); }, false, classD);
    SVXDatabasePerformBlock([&order] { order.push_back(20); }, true, classD);
    ASSERT_EQ(order.size(), 21u);
    for (int i = 0; i <= 20; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

    // A record made in a record-store section, saved, and read back by statement.
    std::int64_t id = -1;
    SVXDatabasePerformLockedSectionForRecordStore(
        [&](ThreadedRecordStore& store) {
            auto record = store.createRecord("incoming_message");
            ASSERT_TRUE(record);
            record->setProperty(0, platform::Value("guid-1"));
            record->setProperty(1, platform::Value("com.orvale.topic"));
            record->setProperty(5, platform::Value(true));
            store.addRecord(record);
            ASSERT_TRUE(store.save());
            id = record->id();
        },
        classD);
    EXPECT_GT(id, 0);
    // The postponed deletions are not a record class of the store.
    SVXDatabasePerformLockedSectionForRecordStore(
        [](ThreadedRecordStore& store) { EXPECT_FALSE(store.createRecord("outgoing_messages_to_delete")); },
        classD);
    SVXDatabasePerformLockedSectionForDatabase(
        [](ThreadedRecordStore&, Database& database) {
            database.connection().setIntegerForProperty("InternalMigration", 100);
        },
        classD);

    platform::CapturedLog log;
    SVXDatabaseSaveAndTeardown(classD);
    EXPECT_TRUE(log.contains("Saving database."));
    EXPECT_TRUE(log.contains("Destroying database."));
    EXPECT_TRUE(log.contains("Closed database."));
    auto store = SVXDatabaseCopySharedRecordStore(classD);
    EXPECT_FALSE(store->isDatabaseSetup());
    // Saving a closed database opens it first, then closes it again.
    log.clear();
    SVXDatabaseSaveAndTeardown(classD);
    EXPECT_TRUE(log.contains("Enabling WAL journal mode."));
    EXPECT_FALSE(store->isDatabaseSetup());

    std::optional<std::string> topic;
    std::optional<std::int64_t> internalMigration;
    SVXDatabasePerformLockedSectionForQueryForReading(
        [&](ThreadedRecordStore&, Database& database, Statement& statement) {
            statement.bindInt64(1, id);
            if (statement.step() == platform::fornask::kResultRow)
                topic = statement.copyStringResult(0);
            internalMigration = database.connection().integerForProperty("InternalMigration");
        },
        "SELECT topic FROM incoming_message WHERE ROWID = ?", classD);
    EXPECT_EQ(topic, "com.orvale.topic");
    EXPECT_EQ(internalMigration, 100);
    EXPECT_TRUE(store->isDatabaseSetup());
}

}  // namespace
}  // namespace svx
