#include "daemon/delivery/incoming_message_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/delivery/message_database_test_support.h"

namespace svx {
namespace {

using platform::Value;
using testing::MessageDatabaseTestRoot;

constexpr SVXDataProtectionClass kC = kSVXDataProtectionClassC;

SVXIncomingMessageRecordRef keep(const std::string& guid, bool isLocal, SVXDataProtectionClass c = kC) {
    return SVXIncomingMessageRecordCreateWithProperties(
        guid, std::string("com.orvale.topic"), std::string(""), Value::Data{1, 2}, 700000000, isLocal, c);
}

std::vector<std::string> guidsOf(const std::vector<SVXIncomingMessageRecordRef>& handles) {
    std::vector<std::string> guids;
    for (const auto& handle : handles)
        guids.push_back(SVXIncomingMessageRecordCopyGUID(handle, kC).value_or("(gone)"));
    return guids;
}

TEST(SVXIncomingMessageRecordTest, TheListingGivesTheNewestRowsOfOneTransportOldestFirst) {
    MessageDatabaseTestRoot root;
    // Eight local rows with remote ones among them.
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(keep("local" + std::to_string(i), true));
        if (i % 3 == 0) {
            ASSERT_TRUE(keep("remote" + std::to_string(i), false));
        }
    }
    EXPECT_EQ(guidsOf(SVXIncomingMessageRecordCopyMessagesUpToLimit(5, 1, kC)),
              (std::vector<std::string>{"local4", "local5", "local6", "local7", "local8"}));
    EXPECT_EQ(guidsOf(SVXIncomingMessageRecordCopyMessagesUpToLimit(10, 0, kC)),
              (std::vector<std::string>{"remote3", "remote6"}));
    EXPECT_TRUE(SVXIncomingMessageRecordCopyMessagesUpToLimit(0, 1, kC).empty());
}

TEST(SVXIncomingMessageRecordTest, RowsAreReadBackAndDeletedByGUID) {
    MessageDatabaseTestRoot root;
    SVXIncomingMessageRecordRef handle = SVXIncomingMessageRecordCreateWithProperties(
        std::string("G"), std::string("com.orvale.topic"), std::string(""), Value::Data{9, 8, 7}, 700000001,
        true, kC);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(keep("other", false));
    EXPECT_EQ(handle->description().rfind("<SVXIncomingMessageRecord 0x", 0), 0u);

    SVXDatabaseSaveAndTeardown(kC);
    std::optional<SVXIncomingMessageRecordRow> row = SVXIncomingMessageRecordBulkCopy(handle, kC);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rowID, handle->recordID());
    EXPECT_EQ(row->guid, "G");
    EXPECT_EQ(row->topic, "com.orvale.topic");
    EXPECT_EQ(row->fromID, "");  // no sender: the empty string, not none
    EXPECT_EQ(row->messageData, (Value::Data{9, 8, 7}));
    EXPECT_EQ(row->date, 700000001);
    EXPECT_TRUE(row->isLocal);
    EXPECT_EQ(SVXIncomingMessageRecordCopyGUIDUnlocked(handle, kC), "G");
    EXPECT_EQ(SVXIncomingMessageRecordCopyTopic(handle, kC), "com.orvale.topic");
    EXPECT_EQ(SVXIncomingMessageRecordCopyFromID(handle, kC), "");
    EXPECT_EQ(SVXIncomingMessageRecordGetDate(handle, kC), 700000001);
    EXPECT_FALSE(SVXIncomingMessageRecordBulkCopy(nullptr, kC));

    SVXIncomingMessageRecordDeleteMessageForGUID(std::string("unknown"), kC);
    SVXIncomingMessageRecordDeleteMessageForGUID(std::string(""), kC);
    EXPECT_EQ(SVXIncomingMessageRecordCopyMessagesUpToLimit(10, 1, kC).size(), 1u);
    SVXIncomingMessageRecordDeleteMessageForGUID(std::string("G"), kC);
    EXPECT_TRUE(SVXIncomingMessageRecordCopyMessagesUpToLimit(10, 1, kC).empty());
    EXPECT_FALSE(SVXIncomingMessageRecordBulkCopy(handle, kC));
    EXPECT_EQ(SVXIncomingMessageRecordGetDate(handle, kC), 0);
    EXPECT_EQ(guidsOf(SVXIncomingMessageRecordCopyMessagesUpToLimit(10, 0, kC)),
              std::vector<std::string>{"other"});
}

TEST(SVXIncomingMessageRecordTest, ARowThatCannotBeSavedDoesNotBlockTheNextOnes) {
    MessageDatabaseTestRoot root;
    ASSERT_TRUE(keep("G", true));
    // The GUID is unique: the second row is refused, and must not stay queued in the store.
    EXPECT_FALSE(keep("G", false));
    EXPECT_TRUE(keep("H", false));
    SVXIncomingMessageRecordDeleteMessageForGUID(std::string("G"), kC);
    EXPECT_EQ(guidsOf(SVXIncomingMessageRecordCopyMessagesUpToLimit(10, 0, kC)),
              std::vector<std::string>{"H"});
    EXPECT_TRUE(SVXIncomingMessageRecordCopyMessagesUpToLimit(10, 1, kC).empty());
}

TEST(SVXIncomingMessageRecordTest, AClassWithoutAStoreKeepsNothing) {
    MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    monitor.setLockedForTesting(true);
    if (SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassA))
        GTEST_SKIP() << "a class A store was made earlier in this process";
    EXPECT_FALSE(keep("G", true, kSVXDataProtectionClassA));
    EXPECT_TRUE(SVXIncomingMessageRecordCopyMessagesUpToLimit(10, 1, kSVXDataProtectionClassA).empty());
    SVXIncomingMessageRecordDeleteMessageForGUID(std::string("G"), kSVXDataProtectionClassA);
    EXPECT_FALSE(std::filesystem::exists(root.path(kSVXDataProtectionClassA)));
    monitor.setLockedForTesting(false);
}

}  // namespace
}  // namespace svx
