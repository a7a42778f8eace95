#include "daemon/delivery/received_message_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/delivery/message_database.h"
#include "daemon/delivery/message_database_test_support.h"
#include "platform/fornask/sync_fault_injector.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;

constexpr double kNow = 800'000'000;

// The class D store and its worker on the test's dispatcher: made on first use, under it.
struct HistoryFixture {
    platform::ManualDispatcher dispatcher;
    MessageDatabaseTestRoot root;

    // What a store opened again on the same file reads, as a daemon started again does.
    std::vector<SVXReceivedMessageID> readByANewStore(double now) {
        dispatcher.runUntilIdle();
        SVXDatabaseSaveAndTeardown(kSVXDataProtectionClassD);
        SVXDatabaseForgetSharedRecordStoresForTesting();
        return SVXReceivedMessageHistoryCopyRecent(now);
    }
};

TEST(SVXReceivedMessageHistoryTest, WhatClientsTookIsReadBackAfterARestartWithItsRoad) {
    HistoryFixture f;
    SVXReceivedMessageHistoryNoteTaken("local-1", "com.example.a", true, kNow);
    SVXReceivedMessageHistoryNoteTaken("remote-1", "com.example.a", false, kNow + 1);
    SVXReceivedMessageHistoryNoteTaken("local-2", "com.example.b", true, kNow + 2);
    // The same ID taken again on its road is one entry; on the other road it is another.
    SVXReceivedMessageHistoryNoteTaken("local-1", "com.example.a", true, kNow + 3);
    SVXReceivedMessageHistoryNoteTaken("local-2", "com.example.b", false, kNow + 4);
    SVXReceivedMessageHistoryNoteTaken("", "com.example.a", true, kNow + 5);
    EXPECT_THAT(f.readByANewStore(kNow + 10),
                ElementsAre(SVXReceivedMessageID{"remote-1", false}, SVXReceivedMessageID{"local-2", true},
                            SVXReceivedMessageID{"local-1", true}, SVXReceivedMessageID{"local-2", false}));
}

TEST(SVXReceivedMessageHistoryTest, EachServiceKeepsItsLastDayAndItsNewestIDs) {
    HistoryFixture f;
    SVXReceivedMessageHistoryNoteTaken("day-old", "com.example.quiet", true, kNow);
    SVXReceivedMessageHistoryNoteTaken("fresh", "com.example.quiet", true, kNow + 2);
    for (std::size_t n = 0; n <= kSVXReceivedMessageHistoryLimit; ++n)
        SVXReceivedMessageHistoryNoteTaken("busy-" + std::to_string(n), "com.example.busy", true,
                                           kNow + 10 + static_cast<double>(n) / 1000);
    const double dayLater = kNow + kSVXReceivedMessageHistoryAge + 1;
    const std::vector<SVXReceivedMessageID> kept = f.readByANewStore(dayLater);
    // The busy service let go of its oldest ID only; the quiet one of what is older than a day.
    ASSERT_EQ(kept.size(), kSVXReceivedMessageHistoryLimit + 1);
    EXPECT_EQ(kept.front(), (SVXReceivedMessageID{"fresh", true}));
    EXPECT_EQ(kept[1], (SVXReceivedMessageID{"busy-1", true}));
    EXPECT_EQ(kept.back(),
              (SVXReceivedMessageID{"busy-" + std::to_string(kSVXReceivedMessageHistoryLimit), true}));
    // The next note lets go of what a day has passed over in the file as well.
    SVXReceivedMessageHistoryNoteTaken("later", "com.example.other", false, dayLater);
    f.dispatcher.runUntilIdle();
    RawDatabase db(f.root.path(kSVXDataProtectionClassD));
    EXPECT_TRUE(db.rows("SELECT guid FROM received_message WHERE guid = 'day-old'").empty());
    // The file lets go of the busy service's oldest every few dozen notes, not on each.
    EXPECT_LE(db.rows("SELECT guid FROM received_message WHERE service = 'com.example.busy'").size(),
              kSVXReceivedMessageHistoryLimit + 64);
}

// Notes of a burst of messages share a sync, and what waits for them (the acknowledgements to
// their sender) goes on only once they are on the disk; a disk that fails the shared sync for a
// moment loses none of them, and one that keeps failing holds nothing back for ever.
TEST(SVXReceivedMessageHistoryTest, NotesOfABurstShareASyncAndWhatWaitsForThemGoesOnOnlyAfterIt) {
    struct Case {
        const char* name;
        int failedSyncs;  // -1: every one
        std::vector<std::string> readBack;
    };
    const Case cases[] = {
        {"the disk syncs", 0, {"before", "burst-1", "burst-2", "burst-3"}},
        {"the shared sync fails once", 1, {"before", "burst-1", "burst-2", "burst-3"}},
        {"every sync fails", -1, {"before"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fornask::SyncFaultInjector disk;
        HistoryFixture f;
        SVXReceivedMessageHistoryNoteTaken("before", "com.example.a", true, kNow);
        f.dispatcher.runUntilIdle();
        EXPECT_FALSE(
            SVXReceivedMessageHistoryDeferUntilNotesWritten([] { ADD_FAILURE() << "nothing pending"; }));

        const int before = disk.logSyncs();
        if (c.failedSyncs < 0)
            disk.setFailing(true);
        else
            disk.failNextLogSyncs(c.failedSyncs);
        for (const char* guid : {"burst-1", "burst-2", "burst-3"})
            SVXReceivedMessageHistoryNoteTaken(guid, "com.example.a", true, kNow + 1);
        int syncsWhenReleased = -1;
        ASSERT_TRUE(
            SVXReceivedMessageHistoryDeferUntilNotesWritten([&] { syncsWhenReleased = disk.logSyncs(); }));
        f.dispatcher.runUntilIdle();
        EXPECT_GT(syncsWhenReleased, before) << "released before the notes' transaction reached the disk";
        if (c.failedSyncs == 0) {
            EXPECT_EQ(disk.logSyncs() - before, 1);
        }
        disk.setFailing(false);
        std::vector<std::string> read;
        for (const SVXReceivedMessageID& id : f.readByANewStore(kNow + 2))
            read.push_back(id.guid);
        EXPECT_EQ(read, c.readBack);
    }
}

}  // namespace
}  // namespace svx
