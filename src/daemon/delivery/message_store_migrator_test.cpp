/*
 * Runs the migrator against real class databases on a test root, with the account list and the
 * paired device replaced by fixed answers. Rows are inserted by raw SQL before the migrator is
 * constructed, because the constructor already does the work, and are read back by raw SQL
 * afterwards. The shared system monitor's lock state decides whether the store map hands out a
 * class.
 */
#include "daemon/delivery/message_store_migrator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "platform/log.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;

class MessageStoreMigratorTest : public ::testing::Test {
  protected:
    // The map is the real one. It watches the same monitor the tests switch, so locking the
    // monitor makes it refuse class A.
    std::unique_ptr<SVXDMessageStoreMap> makeMap() {
        return std::make_unique<SVXDMessageStoreMap>(SVXDMessageStoreMap::Collaborators{
            .supportsWendry = [] { return true; }, .systemMonitor = &monitor});
    }
    // The returned functions hold the map and this fixture by reference, so both must outlive the
    // migrator built from them.
    SVXDMessageStoreMigrator::Collaborators collaborators(SVXDMessageStoreMap& map) {
        return {
            .messageStore =
                [this, &map](std::uint32_t c) {
                    // Recorded before the map answers, so a refused class is listed too and the
                    // order of the checks can be compared.
                    asked.push_back(static_cast<int>(c));
                    return map.getOrCreateMessageStoreForDataProtectionClass(c);
                },
            .accountsOfAdHocType =
                [](std::uint32_t type) {
                    // Type 2 alone yields an account. Asking for another type would leave the rows
                    // at 'old' and fail the tests.
                    return type == 2 ? std::vector<std::string>{"paired-account"}
                                     : std::vector<std::string>{};
                },
            .pairedDeviceUniqueID = [] { return std::optional<std::string>("device-1"); },
        };
    }
    void exec(SVXDataProtectionClass c, const std::string& sql) {
        // The raw insert needs the table to exist, so the class's database is set up first.
        SVXDatabaseEnsureSetup(c);
        ASSERT_EQ(RawDatabase(root.path(c)).exec(sql), 0) << sql;
    }
    // (guid, local destination device) of every outgoing row of the class, by guid.
    std::vector<std::vector<std::string>> destinations(SVXDataProtectionClass c) {
        return RawDatabase(root.path(c))
            .rows("SELECT guid, local_destination_device_uuid FROM outgoing_message ORDER BY guid");
    }
    void addRows(SVXDataProtectionClass c) {
        // One row qualifies, and each of the others breaks one condition: already sent, pending
        // delete, or owned by an account that is not in the list.
        exec(c,
             "INSERT INTO outgoing_message (guid, account_guid, is_sent, pending_delete, "
             "local_destination_device_uuid) VALUES "
             "('1-unsent', 'paired-account', 0, 0, 'old'), ('2-sent', 'paired-account', 1, 0, 'old'), "
             "('3-pending', 'paired-account', 0, 1, 'old'), ('4-other', 'other-account', 0, 0, 'old')");
    }

    MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    std::vector<int> asked;
};

TEST_F(MessageStoreMigratorTest, VersionZeroQueuesThePairedAccountsUnsentMessagesForThePairedDevice) {
    auto map = makeMap();
    addRows(kSVXDataProtectionClassD);
    platform::CapturedLog log;

    SVXDMessageStoreMigrator migrator(collaborators(*map));

    // The constructor alone must ask for D, A and C once each, in this order.
    EXPECT_EQ(asked, (std::vector<int>{kSVXDataProtectionClassD, kSVXDataProtectionClassA,
                                       kSVXDataProtectionClassC}));
    auto store = map->getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassD);
    EXPECT_EQ(store->internalMigrationVersionOnDatabase(), 100);
    // The row 1-unsent moves from 'old' to 'device-1', while the three rows that fail a condition
    // keep 'old'.
    EXPECT_EQ(destinations(kSVXDataProtectionClassD),
              (std::vector<std::vector<std::string>>{
                  {"1-unsent", "device-1"}, {"2-sent", "old"}, {"3-pending", "old"}, {"4-other", "old"}}));
    EXPECT_TRUE(log.contains("Updated DB to version 100"));
}

TEST_F(MessageStoreMigratorTest, VersionHundredIsLeftAsItIs) {
    auto map = makeMap();
    addRows(kSVXDataProtectionClassD);
    // Marking the three classes 100 beforehand makes each check stop at the version test, which
    // gives the three log lines counted below.
    for (SVXDataProtectionClass c :
         {kSVXDataProtectionClassA, kSVXDataProtectionClassC, kSVXDataProtectionClassD})
        map->getOrCreateMessageStoreForDataProtectionClass(c)
            ->updateInternalMigrationVersionOnDatabaseWithValue(100);
    platform::CapturedLog log;

    SVXDMessageStoreMigrator migrator(collaborators(*map));

    // Index 0 is 1-unsent, since the rows are sorted by guid. It is the one row a migration would
    // have changed.
    EXPECT_EQ(destinations(kSVXDataProtectionClassD)[0], (std::vector<std::string>{"1-unsent", "old"}));
    EXPECT_EQ(log.count("DB version up to date"), 3u);
    EXPECT_FALSE(log.contains("Updated DB to version 100"));
}

// A class the map refuses at start-up reads as version 0 and changes nothing; the check at the
// unlock does the work.
TEST_F(MessageStoreMigratorTest, AClassRefusedAtStartUpIsMigratedByTheLaterCheck) {
    monitor.setUnderFirstDataProtectionLockForTesting(false);
    monitor.setLockedForTesting(false);
    // The rows go in while the class is unlocked, and the lock is set before the map and the
    // migrator exist.
    addRows(kSVXDataProtectionClassA);
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    monitor.setLockedForTesting(true);
    auto map = makeMap();
    SVXDMessageStoreMigrator migrator(collaborators(*map));
    // This reads the file directly and not through the map, so it works although the map refuses
    // the class.
    EXPECT_EQ(destinations(kSVXDataProtectionClassA)[0], (std::vector<std::string>{"1-unsent", "old"}));

    monitor.setUnderFirstDataProtectionLockForTesting(false);
    monitor.setLockedForTesting(false);
    // The same migrator is used again. It keeps no record of the refused class and simply repeats
    // the check, which now gets a store.
    migrator.migrateClassA();
    auto store = map->getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassA);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->internalMigrationVersionOnDatabase(), 100);
    EXPECT_EQ(destinations(kSVXDataProtectionClassA)[0], (std::vector<std::string>{"1-unsent", "device-1"}));
}

}  // namespace
}  // namespace svx
