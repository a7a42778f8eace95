#include "daemon/delivery/received_message_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/delivery/message_database.h"
#include "daemon/delivery/message_database_test_support.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;

constexpr double kNow = 800'000'000;

// What a store opened again on the same file reads, as a daemon started again does.
std::vector<SVXReceivedMessageID> readByANewStore(double now) {
    SVXDatabaseSaveAndTeardown(kSVXDataProtectionClassD);
    SVXDatabaseForgetSharedRecordStoresForTesting();
    return SVXReceivedMessageHistoryCopyRecent(now);
}

TEST(SVXReceivedMessageHistoryTest, WhatClientsTookIsReadBackAfterARestartWithItsRoad) {
    MessageDatabaseTestRoot root;
    SVXReceivedMessageHistoryNoteTaken("local-1", "com.example.a", true, kNow);
    SVXReceivedMessageHistoryNoteTaken("remote-1", "com.example.a", false, kNow + 1);
    SVXReceivedMessageHistoryNoteTaken("local-2", "com.example.b", true, kNow + 2);
    // The same ID taken again on its road is one entry; on the other road it is another.
    SVXReceivedMessageHistoryNoteTaken("local-1", "com.example.a", true, kNow + 3);
    SVXReceivedMessageHistoryNoteTaken("local-2", "com.example.b", false, kNow + 4);
    SVXReceivedMessageHistoryNoteTaken("", "com.example.a", true, kNow + 5);
    EXPECT_THAT(readByANewStore(kNow + 10),
                ElementsAre(SVXReceivedMessageID{"remote-1", false}, SVXReceivedMessageID{"local-2", true},
                            SVXReceivedMessageID{"local-1", true}, SVXReceivedMessageID{"local-2", false}));
}

TEST(SVXReceivedMessageHistoryTest, EachServiceKeepsItsLastDayAndItsNewestIDs) {
    MessageDatabaseTestRoot root;
    SVXReceivedMessageHistoryNoteTaken("day-old", "com.example.quiet", true, kNow);
    SVXReceivedMessageHistoryNoteTaken("fresh", "com.example.quiet", true, kNow + 2);
    for (std::size_t n = 0; n <= kSVXReceivedMessageHistoryLimit; ++n)
        SVXReceivedMessageHistoryNoteTaken("busy-" + std::to_string(n), "com.example.busy", true,
                                           kNow + 10 + static_cast<double>(n) / 1000);
    const double dayLater = kNow + kSVXReceivedMessageHistoryAge + 1;
    const std::vector<SVXReceivedMessageID> kept = readByANewStore(dayLater);
    // The busy service let go of its oldest ID only; the quiet one of what is older than a day.
    ASSERT_EQ(kept.size(), kSVXReceivedMessageHistoryLimit + 1);
    EXPECT_EQ(kept.front(), (SVXReceivedMessageID{"fresh", true}));
    EXPECT_EQ(kept[1], (SVXReceivedMessageID{"busy-1", true}));
    EXPECT_EQ(kept.back(),
              (SVXReceivedMessageID{"busy-" + std::to_string(kSVXReceivedMessageHistoryLimit), true}));
    // The next note lets go of what a day has passed over in the file as well.
    SVXReceivedMessageHistoryNoteTaken("later", "com.example.other", false, dayLater);
    RawDatabase db(root.path(kSVXDataProtectionClassD));
    EXPECT_TRUE(db.rows("SELECT guid FROM received_message WHERE guid = 'day-old'").empty());
}

}  // namespace
}  // namespace svx
