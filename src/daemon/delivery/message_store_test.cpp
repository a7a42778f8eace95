/*
 * Exercises the message store against real SQLite files on a test root, with its queues and clock
 * driven by a manual dispatcher. A typical test queues operations, runs the dispatcher until idle,
 * then compares what the completions reported with the rows a separate raw connection finds. Work
 * that is queued has no effect until the dispatcher runs, so the order of queueing, running and
 * checking matters. Tests that change the file directly close the database first, and those that
 * imitate a restart drop the store and tear the class's database down before reading again. The
 * later tests count and fail disk syncs to pin down when a caller may be told that a message is
 * stored.
 */
#include "daemon/delivery/message_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/delivery/message_database.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store_map.h"
#include "platform/dictionary_encoding.h"
#include "platform/fornask.h"
#include "platform/fornask/sync_fault_injector.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;
using Rows = std::vector<std::vector<std::string>>;

// A store of class C on a fresh root, everything on the manual dispatcher. The dispatcher comes
// first: the class's record store and its worker are made on first use, under it.
struct StoreFixture {
    platform::ManualDispatcher dispatcher;
    MessageDatabaseTestRoot root;
    // Stands for the queue a client's call arrives on. The store gets it as an argument and must
    // report back on it.
    std::shared_ptr<platform::Queue> fromQueue = platform::Queue::createSerial("StoreTest-priority");
    const SVXDataProtectionClass protectionClass;
    // Optional, so a test can drop the store and make another on the same file while the root and
    // dispatcher stay. As the last member it is also destroyed first, before the things it depends
    // on.
    std::optional<SVXDMessageStore> store;

    explicit StoreFixture(SVXDataProtectionClass c = kSVXDataProtectionClassC) : protectionClass(c) {
        store.emplace(c);
    }

    // What one completion call reported. The tests also check how many there are: an empty list
    // means the completion was not called, which differs from being called with stored false.
    struct Completion {
        std::string guid;
        bool stored = false;
        bool maySendNow = false;
    };

    // No priority is set here, and the tests find such rows by asking for priority 200. The
    // message text is distinctive so that a test can check that it stays out of the log while its
    // key may appear.
    static SVXSendParameters parameters(const std::string& account = "ACCOUNT") {
        SVXSendParameters p;
        p.accountUniqueID = account;
        p.destinations = {"pseudo:one", "pseudo:two"};
        p.fromID = "mailto:me@example.com";
        p.topic = "com.orvale.topic";
        p.message = Value::Dict{{"secret-key", Value("very secret text")}};
        p.data = Value::Data{1, 2, 3, 4, 5};
        p.protobuf = Value::Dict{{"pb", Value(7)}};
        return p;
    }

    // Stores on the priority queue as the daemon does, and runs everything that follows.
    std::vector<Completion> storeOutgoing(const SVXSendParameters& p, const std::string& guid,
                                          bool canSend = true, bool canBypass = false) {
        // The completion captures this list by reference. That holds because the dispatcher runs
        // until idle before the function returns, so no queued completion is left to write to it
        // later.
        std::vector<Completion> completions;
        // The call is made on the priority queue, but the row is written by work queued elsewhere,
        // so the dispatcher has to run after this block before the completion list is filled.
        fromQueue->sync([&] {
            store->storeOutgoingMessageWithSendParameters(p, guid, canSend, canBypass, fromQueue,
                                                          [&](const std::string& g, bool stored, bool now) {
                                                              // The completion must come back on the queue that
                                                              // was passed in, not on the worker that wrote the
                                                              // row.
                                                              EXPECT_TRUE(fromQueue->isCurrent());
                                                              completions.push_back({g, stored, now});
                                                          });
        });
        dispatcher.runUntilIdle();
        return completions;
    }

    // Reads through a connection of its own, so it shows what is committed in the file and not
    // what the store holds in memory.
    Rows rows(const std::string& sql) { return RawDatabase(root.path(protectionClass)).rows(sql); }

    // Asks the class's shared record store rather than the store object, so it still answers after
    // a test has dropped the store.
    bool isOpen() {
        auto recordStore = SVXDatabaseCopySharedRecordStore(protectionClass);
        return recordStore && recordStore->isDatabaseSetup();
    }
};

// Checks that the flag given to the completion and the is_sent column agree, since a row marked
// sent is one the unsent queries no longer return.
TEST(SVXDMessageStoreTest, MaySendNowFlagDecidesIsSentAndTheCompletion) {
    struct Case {
        bool canSend, canBypass, maySendNow, similarLine;
    };
    // The result follows canSend alone. The log line about similar messages appears in one of the
    // four cases, where canSend is true and canBypass is false.
    const Case cases[] = {
        {false, false, false, false},
        {false, true, false, false},
        {true, false, true, true},
        {true, true, true, false},
    };
    StoreFixture f;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        platform::CapturedLog log;
        // The counter moves on here, after the trace has taken its value, so trace 0 belongs to
        // GUID-0.
        const std::string guid = "GUID-" + std::to_string(n++);
        const auto completions = f.storeOutgoing(StoreFixture::parameters(), guid, c.canSend, c.canBypass);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].guid, guid);
        EXPECT_TRUE(completions[0].stored);
        EXPECT_EQ(completions[0].maySendNow, c.maySendNow);
        // A message that may go now is written as already sent. Tests that later look for unsent
        // rows therefore store with canSend false.
        EXPECT_EQ(f.rows("SELECT is_sent FROM outgoing_message WHERE guid = '" + guid + "'"),
                  (Rows{{c.maySendNow ? "1" : "0"}}));
        // The text is compared letter for letter, so it has to keep the spelling the store logs.
        EXPECT_EQ(log.contains("database check for similiar messages that should be sent first says NO"),
                  c.similarLine);
    }

    // Bypassing storage completes before the call returns and writes nothing.
    SVXSendParameters bypass = StoreFixture::parameters();
    // Both flags are false in the call below, yet the completion must report stored and may send
    // now: bypassing does not consult them.
    bypass.bypassStorage = true;
    bool completed = false;
    f.fromQueue->sync([&] {
        f.store->storeOutgoingMessageWithSendParameters(
            bypass, "BYPASS", false, false, f.fromQueue,
            [&](const std::string& g, bool stored, bool now) { completed = g == "BYPASS" && stored && now; });
        // Checked inside the block, before the dispatcher has run, which proves that the
        // completion did not wait for queued work.
        EXPECT_TRUE(completed);
    });
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM outgoing_message WHERE guid = 'BYPASS'"), (Rows{{"0"}}));

    // Without destinations or account: nothing stored, no completion, and no content in the log.
    for (bool noAccount : {false, true}) {
        // The first pass has an account but no destinations, the second has destinations but an
        // empty account. Either lack alone is enough for the store to ignore the call.
        platform::CapturedLog log;
        SVXSendParameters p = StoreFixture::parameters(noAccount ? "" : "ACCOUNT");
        if (!noAccount)
            p.destinations.clear();
        EXPECT_TRUE(f.storeOutgoing(p, "IGNORED").empty());
        EXPECT_TRUE(log.contains("Ignoring storeOutgoingMessageWithSendParameters: "));
        // The log describes the ignored message by its keys, so the key is expected in it and the
        // value is not.
        EXPECT_TRUE(log.contains("secret-key"));
        EXPECT_FALSE(log.contains("very secret text"));
    }
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM outgoing_message WHERE guid = 'IGNORED'"), (Rows{{"0"}}));
}

// A file that does not exist reads as an empty string. The damage test relies on this when it
// compares -wal files that may be absent both before and after.
std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The -wal of another database: a table checkpointed into that file, then one change that is
// only in its -wal, copied while its connection still holds it.
std::string foreignWAL(const fs::path& dir) {
    const fs::path other = dir / "other.db";
    sqlite3* db = nullptr;
    sqlite3_open(other.c_str(), &db);
    // The truncating checkpoint empties the -wal after the ten rows are in the main file. With
    // automatic checkpoints off, the update of row 3 then stays in the -wal, so the copy holds
    // valid frames that belong to a different database.
    sqlite3_exec(db,
                 "PRAGMA journal_mode = wal; CREATE TABLE other (y BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
                 "INSERT INTO other SELECT randomblob(300) FROM n;"
                 "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;"
                 "UPDATE other SET y = zeroblob(300) WHERE rowid = 3;",
                 nullptr, nullptr, nullptr);
    // Has to be read before the close: when the last connection closes, SQLite checkpoints the
    // -wal and removes it.
    std::string wal = fileBytes(other.string() + "-wal");
    sqlite3_close(db);
    return wal;
}

// Each kind of damage, to a file the store wrote: the old bytes are kept aside under the next
// free name, one line says so, and the class stores again at once.
TEST(SVXDMessageStoreTest, AFileThatCannotBeUsedIsKeptAsideAndTheNextStoreSucceeds) {
    StoreFixture f(kSVXDataProtectionClassD);
    const fs::path path = f.root.path(kSVXDataProtectionClassD);
    // The last case moves the real file here and leaves a link in its place, so the test can tell
    // whether anything was written through the link.
    const fs::path elsewhere = f.root.root.path() / "elsewhere.db";
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // For the cut-short case the new length is half the file plus 100 bytes. SQLite pages are at
    // least 512 bytes and a power of two, so that length always ends inside a page and the last
    // page is incomplete.
    const std::vector<Case> cases = {
        {"first page damaged: the schema reads empty",
         [&] {
             std::string bytes = fileBytes(path);
             // Page 1 starts with the 100-byte file header, and the cell count sits 3 bytes into
             // the page header after it, hence bytes 103 and 104. Zeroing them leaves a file that
             // looks valid but lists no tables.
             bytes[103] = bytes[104] = 0;  // the schema's cell count
             writeBytes(path, bytes);
         }},
        {"garbage", [&] { writeBytes(path, std::string(fs::file_size(path), '\x5a')); }},
        {"cut short", [&] { fs::resize_file(path, fs::file_size(path) / 2 + 100); }},
        {"the -wal of another file",
         [&] { writeBytes(path.string() + "-wal", foreignWAL(f.root.root.path())); }},
        {"a link at the path",
         [&] {
             fs::rename(path, elsewhere);
             fs::create_symlink(elsewhere, path);
         }},
    };
    SVXSendParameters p = StoreFixture::parameters();
    // Four such messages hold 12000 bytes of data in each round, which takes the file past the
    // 4096 bytes asserted below and leaves something to cut off.
    p.data = Value::Data(3000, 7);  // a file of several pages
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(f.storeOutgoing(p, "OLD-" + std::to_string(n) + "-" + std::to_string(i), false).size(),
                      1u);
        // The damage must reach a closed file. An open connection could go on working from cached
        // pages or write over the damage, so the test asserts that the class is closed before
        // going on.
        f.store->closeDatabase();
        f.dispatcher.runUntilIdle();
        ASSERT_FALSE(f.isOpen());
        ASSERT_GT(fs::file_size(path), 4096u);
        c.damage();
        // In the link case this reads the target through the link. The comparison further down
        // then uses the same bytes to show that the target was left alone.
        const std::string damaged = fileBytes(path);
        const std::string damagedWAL = fileBytes(path.string() + "-wal");

        platform::CapturedLog log;
        // The first store meets the damaged file and has to succeed itself, not merely repair
        // things for the next one. The second must find the new file usable, which the single
        // "kept as" line confirms.
        for (const char* guid : {"NEW", "NEWER"}) {
            const auto completions = f.storeOutgoing(p, guid + std::to_string(n), false);
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_TRUE(completions[0].stored);
        }
        // The first file kept has no number and later ones count from 2, so the five rounds give
        // .damaged, .damaged.2 and so on up to .damaged.5.
        const fs::path aside = path.string() + ".damaged" + (n == 1 ? "" : "." + std::to_string(n));
        EXPECT_EQ(log.count("; kept as " + aside.string() + ", and a new file is made"), 1u);
        EXPECT_EQ(log.count("kept as"), 1u);
        // A link is moved aside as a link, not followed: it still points to the same target, and
        // the target keeps its bytes.
        if (fs::is_symlink(aside)) {
            EXPECT_EQ(fs::read_symlink(aside), elsewhere);
            EXPECT_EQ(fileBytes(elsewhere), damaged);  // never written through the link
        } else {
            EXPECT_EQ(fileBytes(aside), damaged);
        }
        // The -wal moves along with its database under the matching name. Left at the old path it
        // would sit beside the new file. Where there was none, both sides are empty.
        EXPECT_EQ(fileBytes(aside.string() + "-wal"), damagedWAL);
        EXPECT_FALSE(fs::is_symlink(path));
        const std::string suffix = std::to_string(n);
        // The new file starts empty, so the OLD rows of this round and the NEW rows of the round
        // before are gone from it, and just the two stored after the damage are found.
        EXPECT_EQ(f.rows("SELECT guid FROM outgoing_message ORDER BY ROWID"),
                  (Rows{{"NEW" + suffix}, {"NEWER" + suffix}}));
    }
    EXPECT_TRUE(fs::is_symlink(path.string() + ".damaged.5"));
    // Five kinds of damage give five kept files. A sixth would mean that one round had replaced
    // the file twice.
    EXPECT_FALSE(fs::exists(path.string() + ".damaged.6"));
}

// The row is written even when nobody is left to hear of it. If the store kept the caller's queue
// alive, the completion would still run and this test would fail.
TEST(SVXDMessageStoreTest, ACallerQueueGoneBeforeTheRowIsWrittenGetsNoCompletion) {
    StoreFixture f;
    bool completed = false;
    auto shortLived = platform::Queue::createSerial("StoreTest-shortLived");
    shortLived->sync([&] {
        f.store->storeOutgoingMessageWithSendParameters(
            StoreFixture::parameters(), "ORPHAN", true, false, shortLived,
            [&](const std::string&, bool, bool) { completed = true; });
    });
    shortLived.reset();  // the row is still queued on the worker
    f.dispatcher.runUntilIdle();
    EXPECT_FALSE(completed);
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM outgoing_message WHERE guid = 'ORPHAN'"), (Rows{{"1"}}));
}

// Two rules meet here: a message replaces a stored one with the same queue-one identifier, and a
// resend after a daemon death is dropped when its message is already stored.
TEST(SVXDMessageStoreTest, QueueOneReplacementAndTheDaemonDeathResend) {
    StoreFixture f;
    SVXSendParameters first = StoreFixture::parameters();
    first.queueOneIdentifier = "status";
    first.alternateCallbackID = "ALT-1";
    // Stored with canSend true, so this row is marked sent. It is replaced all the same, which
    // shows that the replacement is not limited to unsent rows.
    ASSERT_EQ(f.storeOutgoing(first, "FIRST").size(), 1u);
    SVXSendParameters other = StoreFixture::parameters();
    // A different identifier under the same account, to show that the replacement is limited to
    // the matching identifier.
    other.queueOneIdentifier = "other";
    ASSERT_EQ(f.storeOutgoing(other, "OTHER").size(), 1u);
    SVXSendParameters second = first;
    // The copy keeps the identifier "status" but has its own callback ID and GUID, so the
    // identifier is what links it to FIRST.
    second.alternateCallbackID = "ALT-2";
    ASSERT_EQ(f.storeOutgoing(second, "SECOND").size(), 1u);
    EXPECT_EQ(f.rows("SELECT guid FROM outgoing_message ORDER BY guid"), (Rows{{"OTHER"}, {"SECOND"}}));

    // A resend of what is stored already writes nothing and never completes.
    SVXSendParameters resend = StoreFixture::parameters();
    resend.alternateCallbackID = "ALT-S";
    ASSERT_EQ(f.storeOutgoing(resend, "STORED").size(), 1u);
    // The flag changes the meaning of a repeated GUID: the row is recognised, nothing is written,
    // and the completion list stays empty instead of holding a failure.
    resend.daemonDeathResend = true;
    platform::CapturedLog log;
    EXPECT_TRUE(f.storeOutgoing(resend, "STORED").empty());
    EXPECT_TRUE(log.contains("dropping this redundant resend without calling completion."));
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM outgoing_message WHERE guid = 'STORED'"), (Rows{{"1"}}));
    // One the store does not have yet is stored as usual.
    const auto completions = f.storeOutgoing(resend, "NEW");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].stored);
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM outgoing_message WHERE guid = 'NEW'"), (Rows{{"1"}}));
}

// Sets the optional fields to values that differ from the defaults, stores one message and reads
// it twice, with payloads and without.
TEST(SVXDMessageStoreTest, EveryFieldIsReadBackAndPayloadsOnlyWhenAsked) {
    StoreFixture f;
    SVXSendParameters p = StoreFixture::parameters();
    // Priority 100 is also the value the query asks for. The same query with 300 further down must
    // find no row.
    p.priority = 100;
    p.alternateCallbackID = "ALT";
    p.command = 227;
    // The fraction does not survive storage: 900000000.7 is read back as 900000000.0, so dates are
    // kept in whole seconds.
    p.expirationDate = platform::Date{900000000.7};
    p.dataToEncrypt = Value::Data{9, 9};
    p.encryptPayload = p.compressPayload = p.useDictAsTopLevel = p.wantsResponse = true;
    p.wantsDeliveryStatus = true;
    p.deliveryStatusContext = Value(Value::Dict{{"ctx", Value(1)}});
    p.messageUUID = Value::Data(16, 0xAB);
    p.identifier = "ID";
    p.localDelivery = p.expectsPeerResponse = p.wantsAppAck = p.nonWaking = p.fireAndForget = true;
    p.peerResponseIdentifier = "PEER";
    p.vennicIdentifiersOverride = std::vector<std::string>{"budget-a", "budget-b"};
    p.queueOneIdentifier = "Q";
    p.enforceRemoteTimeouts = true;
    p.mainAccountUUID = "MAIN";
    // canSend is false so that the row stays unsent, since the query below returns unsent
    // messages.
    ASSERT_EQ(f.storeOutgoing(p, "FULL", false).size(), 1u);

    // The size is the encoded message, the 5 raw data bytes and the encoded protobuf added
    // together. The 2 bytes of dataToEncrypt are stored but not counted.
    const std::int64_t expectedSize =
        static_cast<std::int64_t>(platform::ZqwEncodeDictionary(*p.message)->size() + p.data->size() +
                                  platform::ZqwEncodeDictionary(*p.protobuf)->size());
    // The pass without payloads comes second on purpose: by then the store has already read them
    // once and must still leave them out.
    for (bool wantsPayload : {true, false}) {
        SCOPED_TRACE(wantsPayload);
        const auto messages = f.store->unsentOutgoingMessagesUpToLimit(10, 100, wantsPayload, std::nullopt);
        ASSERT_TRUE(messages);
        ASSERT_EQ(messages->size(), 1u);
        const SVXDOutgoingMessage::Properties m = (*messages)[0]->properties();
        EXPECT_EQ(m.guid, "FULL");
        EXPECT_EQ(m.alternateGUID, "ALT");
        EXPECT_EQ(m.accountGUID, "ACCOUNT");
        EXPECT_EQ(m.destinations, p.destinations);
        EXPECT_EQ(m.command, 227);
        EXPECT_EQ(m.expirationDate, platform::Date{900000000.0});
        EXPECT_EQ(m.deliveryStatusContext, (Value::Dict{{"ctx", Value(1)}}));
        EXPECT_EQ(m.vennicIdentifiersOverride, p.vennicIdentifiersOverride);
        EXPECT_EQ(m.messageUUID, p.messageUUID);
        EXPECT_TRUE(m.forcedLocal && m.encryptPayload && m.nonWaking && m.enforceRemoteTimeouts);
        EXPECT_EQ(m.mainAccountGuid, "MAIN");
        // The stored size is given in both passes, so a caller can learn how large a message is
        // without loading its payload.
        EXPECT_EQ(m.storedSize, expectedSize);
        EXPECT_TRUE(m.enqueuedDate);
        EXPECT_EQ(m.message.has_value(), wantsPayload);
        EXPECT_EQ(m.data.has_value(), wantsPayload);
        EXPECT_EQ(m.protobuf.has_value(), wantsPayload);
        EXPECT_EQ(m.dataToEncrypt.has_value(), wantsPayload);
        if (wantsPayload) {
            EXPECT_EQ(m.message, p.message);
        }
    }
    EXPECT_EQ(f.store->vennicIdentifiersOverrideForAccountWithGUID("ACCOUNT", 100),
              (std::set<std::string>{"budget-a", "budget-b"}));
    // No row gives none, an empty account list an empty list.
    EXPECT_FALSE(f.store->unsentOutgoingMessagesUpToLimit(10, 300, std::nullopt));
    EXPECT_EQ(f.store->allUnsentOutgoingMessagesForAccounts({}, std::nullopt, 10),
              SVXDMessageStore::OutgoingMessages{});
    EXPECT_EQ(f.store->databaseSizeInMB(), 0);
}

// What a decryption gave is kept with a stored message only through keepOpenedIncomingMessage: a
// message that arrives naming itself opened is stored without it. The same run and a new instance
// read the kept result.
TEST(SVXDMessageStoreTest, AnOpenedResultIsKeptOnlyByItsOwnCall) {
    StoreFixture f;
    // The store picks the GUID of an incoming message itself and hands it out through the
    // completion, so it has to be caught here for the later call.
    std::string guid;
    // Placed in the arriving map under the key the store reserves for its own result. It must be
    // gone when the message is read back.
    const Value::Dict forged{{"forged", Value(1)}};
    f.store->storeIncomingMessage(
        Value::Dict{{"n", Value(1)}, {kSVXStoredIncomingOpenedResultKey, Value(forged)}}, "com.orvale.topic",
        "sender", false, [&](const std::string& g, bool, bool) { guid = g; });
    f.dispatcher.runUntilIdle();
    ASSERT_FALSE(guid.empty());
    // Returns an empty map unless there is exactly one message, so a lost or additional row fails
    // the comparisons as well as wrong content does.
    const auto read = [&](SVXDMessageStore& store) {
        const auto messages = store.incomingMessagesUpToLimit(10, 0);
        return messages.size() == 1 ? *messages[0]->message() : Value::Dict{};
    };
    EXPECT_EQ(read(*f.store), (Value::Dict{{"n", Value(1)}}));

    const Value::Dict opened{{"o", Value(2)}};
    f.store->keepOpenedIncomingMessage(guid, Value::Dict{{"n", Value(1)}}, opened);
    // An unknown GUID must neither add a row nor change the existing one. With a second row the
    // reader above would return an empty map.
    f.store->keepOpenedIncomingMessage("NO-SUCH-GUID", Value::Dict{{"n", Value(9)}}, opened);
    f.dispatcher.runUntilIdle();
    // The result comes back inside the message map under the reserved key, the same place from
    // which an arriving one was removed.
    const Value::Dict kept{{"n", Value(1)}, {kSVXStoredIncomingOpenedResultKey, Value(opened)}};
    EXPECT_EQ(read(*f.store), kept);
    SVXDMessageStore fresh(kSVXDataProtectionClassC);
    EXPECT_EQ(read(fresh), kept);
}

TEST(SVXDMessageStoreTest, IncomingMessagesByTransportAndAnUndecodableRowIsDeleted) {
    StoreFixture f;
    std::vector<std::string> guids;
    // The value of n identifies a message in the later checks, because its GUID is not known in
    // advance.
    auto storeIncoming = [&](int n, bool isLocal, std::optional<std::string> from) {
        f.store->storeIncomingMessage(Value::Dict{{"n", Value(n)}}, "com.orvale.topic", from, isLocal,
                                      [&](const std::string& guid, bool stored, bool) {
                                          // The incoming call takes no queue, and its completion
                                          // is expected on the main queue.
                                          EXPECT_TRUE(platform::Queue::main().isCurrent());
                                          EXPECT_TRUE(stored);
                                          guids.push_back(guid);
                                      });
        // Advancing the clock also runs the queued store, so the message and its completion are
        // finished before the next one gets its date.
        f.dispatcher.advance(1);  // a later date for each
    };
    storeIncoming(1, false, "sender");
    storeIncoming(2, true, std::nullopt);
    storeIncoming(3, false, "sender");
    storeIncoming(4, false, "sender");
    ASSERT_EQ(guids.size(), 4u);
    EXPECT_EQ(f.rows("SELECT from_id FROM incoming_message WHERE is_local = 1"), (Rows{{""}}));

    // Turns the result into the n values in the order returned, so order and selection are checked
    // together.
    auto numbers = [](const SVXDMessageStore::IncomingMessages& messages) {
        std::vector<std::int64_t> out;
        for (const auto& m : messages)
            out.push_back(*m->message()->at("n").asInt());
        return out;
    };
    // The newest of the transport, in the record layer's order.
    EXPECT_EQ(numbers(f.store->incomingMessagesUpToLimit(2, 2)), (std::vector<std::int64_t>{3, 4}));
    // The second argument selects the transport: 0 gives the non-local messages 1, 3 and 4, 1
    // gives the local one, and 2 gives both. With a limit of 2 over both, the two newest are
    // chosen but still listed oldest first, as 3, 4.
    EXPECT_EQ(numbers(f.store->incomingMessagesUpToLimit(10, 0)), (std::vector<std::int64_t>{1, 3, 4}));
    const auto local = f.store->incomingMessagesUpToLimit(10, 1);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0]->guid(), guids[1]);
    EXPECT_TRUE(local[0]->isLocal());

    // An empty topic and a map that does not encode store nothing and never complete; the map's
    // values stay out of the log.
    platform::CapturedLog log;
    // Ignored messages get no completion, not even one with stored false, so being called is
    // itself the failure.
    auto mustNotRun = [](const std::string&, bool, bool) { ADD_FAILURE() << "completion called"; };
    f.store->storeIncomingMessage(Value::Dict{{"k", Value("secret")}}, "", "sender", mustNotRun);
    // The bytes FF FE are not valid UTF-8, so the map has a string that cannot be encoded and the
    // store has nothing to write.
    f.store->storeIncomingMessage(Value::Dict{{"bad", Value(std::string("\xff\xfe"))}}, "topic", "sender",
                                  mustNotRun);
    f.dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Ignoring storeMessage: "));
    EXPECT_FALSE(log.contains("secret"));

    // A row whose data does not decode is left out and deleted.
    RawDatabase(f.root.path(kSVXDataProtectionClassC))
        .exec("UPDATE incoming_message SET message_data = X'DEADBEEF' WHERE guid = '" + guids[2] + "'");
    f.store->closeDatabase();  // drop the cached rows
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(numbers(f.store->incomingMessagesUpToLimit(10, 2)), (std::vector<std::int64_t>{1, 4}));
    EXPECT_TRUE(log.contains("Bad messageData for incoming message " + guids[2] + "!"));
    // The read above already leaves the bad row out, but its deletion may still be queued, so the
    // dispatcher runs before the file is checked.
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM incoming_message WHERE guid = '" + guids[2] + "'"), (Rows{{"0"}}));
    // GUID 0 belongs to message 1, so after this ordinary delete message 4 is the only one left of
    // the non-local and local rows asked for below.
    f.store->deleteIncomingMessageWithGUID(guids[0]);
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(numbers(f.store->incomingMessagesUpToLimit(10, 2)), (std::vector<std::int64_t>{4}));
}

// Separates two kinds of row the store did not write itself: one in another valid encoding, which
// must be read, and one that is broken, which must be removed.
TEST(SVXDMessageStoreTest, ARowInTheXMLFormIsReadAndOnlyARowThatDoesNotDecodeIsDeleted) {
    // The rewriting is done by a real second program, so the test is skipped where Python or one
    // of the two modules is not available.
    if (std::system("python3 -c 'import plistlib, sqlite3' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3 with plistlib and sqlite3";
    StoreFixture f;
    std::vector<std::string> guids;
    for (int n : {1, 2, 3}) {
        f.store->storeIncomingMessage(Value::Dict{{"n", Value(n)}}, "com.orvale.topic", "sender", false,
                                      [&](const std::string& guid, bool, bool) { guids.push_back(guid); });
        f.dispatcher.runUntilIdle();
    }
    ASSERT_EQ(guids.size(), 3u);
    // Another program rewrites one row with its property-list writer's default (XML) form, and
    // another row is damaged.
    const fs::path path = f.root.path(kSVXDataProtectionClassC);
    // The path and the GUID travel as script arguments in single quotes and are bound as SQL
    // parameters, so the Python text holds no values that need escaping.
    const std::string rewrite =
        "python3 -c 'import plistlib, sqlite3, sys; db = sqlite3.connect(sys.argv[1]); "
        "db.execute(\"UPDATE incoming_message SET message_data = ? WHERE guid = ?\", "
        "(plistlib.dumps({\"n\": 20, \"text\": \"written elsewhere\"}), sys.argv[2])); db.commit()' '" +
        path.string() + "' '" + guids[1] + "'";
    ASSERT_EQ(std::system(rewrite.c_str()), 0);
    // Makes sure the file really holds the XML form before the store reads it. Otherwise the test
    // could pass on the row as it was first written.
    ASSERT_EQ(
        f.rows("SELECT substr(message_data, 1, 5) FROM incoming_message WHERE guid = '" + guids[1] + "'"),
        (Rows{{"<?xml"}}));
    RawDatabase(path).exec("UPDATE incoming_message SET message_data = X'DEADBEEF' WHERE guid = '" +
                           guids[2] + "'");
    f.store->closeDatabase();  // drop the cached rows
    f.dispatcher.runUntilIdle();

    platform::CapturedLog log;
    // Each warning also goes to the transport log: count the warning category's lines only.
    auto warnings = [&log](const std::string& text) {
        // The comparison gives true or false, which adds 1 or 0 to the count for each record.
        std::size_t n = 0;
        for (const platform::LogRecord& record : log.records())
            n += record.category == "Warning" && record.message.find(text) != std::string::npos;
        return n;
    };
    const auto messages = f.store->incomingMessagesUpToLimit(10, 2);
    f.dispatcher.runUntilIdle();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]->guid(), guids[1]);
    EXPECT_EQ(messages[1]->message(), (Value::Dict{{"n", Value(20)}, {"text", Value("written elsewhere")}}));
    // One such warning in total, and the next line shows that it names the damaged row. The XML
    // row therefore caused none.
    EXPECT_EQ(warnings("Bad messageData for incoming message"), 1u);
    EXPECT_EQ(warnings("Bad messageData for incoming message " + guids[2] + "!"), 1u);
    EXPECT_EQ(f.rows("SELECT guid FROM incoming_message ORDER BY ROWID"), (Rows{{guids[0]}, {guids[1]}}));
    // A second read finds the same two messages and adds no warning, which shows that the damaged
    // row was really deleted and not just skipped again.
    EXPECT_EQ(f.store->incomingMessagesUpToLimit(10, 2).size(), 2u);
    EXPECT_EQ(warnings("Bad messageData for incoming message"), 1u);
}

// The database closes 600 seconds after its last use. The steps on the manual clock are 599, then
// 2, 597 and 1, with one operation after the first step.
TEST(SVXDMessageStoreTest, IdleCloseOnTheManualClockMemoryPressureAndReopening) {
    StoreFixture f;
    ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters(), "KEPT").size(), 1u);
    EXPECT_TRUE(f.isOpen());
    f.dispatcher.advance(599);
    EXPECT_TRUE(f.isOpen());
    // Runs at second 599 and moves the close from 600 to 1199. It also sets the row back to
    // unsent, since it was stored as sent, and that is why the query after the reopening finds it.
    f.store->markOutgoingMessageWithGUID("KEPT", false);  // pushes the close back
    f.dispatcher.runUntilIdle();
    // The clock is now at 601, past the first deadline. Being open here shows that the earlier
    // close was really put off.
    f.dispatcher.advance(2);
    EXPECT_TRUE(f.isOpen());
    // Now at 1198, one second before the new deadline, so the database must still be open. The
    // next step reaches 1199 and closes it.
    f.dispatcher.advance(597);
    EXPECT_TRUE(f.isOpen());
    f.dispatcher.advance(1);
    EXPECT_FALSE(f.isOpen());
    // Nothing may be left on the dispatcher after the close. A timer that set itself again would
    // show up here.
    EXPECT_EQ(f.dispatcher.pendingCount(), 0u);

    // The next operation opens it again, and sees what was kept.
    const auto messages = f.store->unsentOutgoingMessagesUpToLimit(10, 200, std::nullopt);
    ASSERT_TRUE(messages);
    EXPECT_EQ((*messages)[0]->guid(), "KEPT");
    EXPECT_TRUE(f.isOpen());

    // Memory pressure closes at once; leaving it does not reopen.
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    // No time passes here: the close comes from the change of state alone, once the dispatcher has
    // run what that change queued.
    monitor.setUnderMemoryPressure(true);
    f.dispatcher.runUntilIdle();
    EXPECT_FALSE(f.isOpen());
    monitor.setUnderMemoryPressure(false);
    f.dispatcher.runUntilIdle();
    EXPECT_FALSE(f.isOpen());
    // With the class closed, this write has to open the database by itself. Reading 7 back shows
    // that it was not lost.
    f.store->updateInternalMigrationVersionOnDatabaseWithValue(7);
    EXPECT_EQ(f.store->internalMigrationVersionOnDatabase(), 7);
    EXPECT_TRUE(f.isOpen());
}

TEST(SVXDMessageStoreTest, ARestartReadsWhatWasKept) {
    StoreFixture f;
    ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters(), "ONE", false).size(), 1u);
    // A second account, so that the unique account list read after the restart has two entries to
    // tell apart.
    ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters("OTHER-ACCOUNT"), "TWO", false).size(), 1u);
    // A null completion is accepted: the message is stored and nobody is told.
    f.store->storeIncomingMessage(Value::Dict{{"n", Value(1)}}, "topic", "sender", nullptr);
    f.dispatcher.runUntilIdle();
    // The store goes away and its database is closed, as at a stop; a new store reads the file.
    f.store.reset();
    // The database belongs to the class, not to the store object, so dropping the store does not
    // close it. Without this teardown the new store could be answered from memory.
    SVXDatabaseSaveAndTeardown(kSVXDataProtectionClassC);
    f.dispatcher.runUntilIdle();
    ASSERT_FALSE(f.isOpen());
    f.store.emplace(kSVXDataProtectionClassC);
    const auto messages = f.store->unsentOutgoingMessagesUpToLimit(10, 200, std::nullopt);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0]->guid(), "ONE");
    EXPECT_EQ((*messages)[0]->message(), StoreFixture::parameters().message);
    EXPECT_EQ(f.store->uniqueAccountGUIDsForUnsentOutgoingMessages(10).size(), 2u);
    EXPECT_EQ(f.store->incomingMessagesUpToLimit(10, 2).size(), 1u);
}

// A message's files lie in a directory named by its GUID. The GUIDs tried here are path
// expressions, and the test checks that they are refused and that a plain name still works.
TEST(SVXDMessageStoreTest, HostileGUIDsRemoveNothingOutsideTheFilesDirectory) {
    StoreFixture f;
    const fs::path home = *platform::fornask::mobileUserDirectory();
    const fs::path files = home / "Library/Sorvex/files";
    // These directories exist so that a path followed by mistake would have something to remove:
    // ../x leads to the x beside files, and a/b to the nested directory.
    for (const fs::path& dir : {files / "PLAIN", files / "a" / "b", files / "x", home / "Library/Sorvex/x"}) {
        fs::create_directories(dir);
        std::ofstream(dir / "keep") << "data";
    }
    // Taken as paths from the files directory, .. and ../../Sorvex both lead to Library/Sorvex,
    // and . is the files directory itself, so following one would remove the directories of other
    // messages too.
    for (const char* guid : {"../x", "a/b", "..", ".", "../../Sorvex"}) {
        SCOPED_TRACE(guid);
        platform::CapturedLog log;
        f.store->deleteOutgoingMessageWithGUID(std::string(guid), std::nullopt);
        f.dispatcher.runUntilIdle();
        // Each refusal is logged, which proves that the GUID was turned down and not merely looked
        // up without success.
        EXPECT_TRUE(log.contains("Not removing resource files of outgoing message"));
    }
    EXPECT_TRUE(fs::exists(home / "Library/Sorvex/x/keep"));
    EXPECT_TRUE(fs::exists(files / "a/b/keep"));
    EXPECT_TRUE(fs::exists(files / "x/keep"));
    EXPECT_TRUE(fs::exists(files / "PLAIN/keep"));
    // The counterpart to the refusals: a plain name does remove its directory. No message with
    // this GUID was stored, so the files are removed whether or not there is a row.
    f.store->deleteOutgoingMessageWithGUID(std::string("PLAIN"), std::nullopt);
    f.dispatcher.runUntilIdle();
    EXPECT_FALSE(fs::exists(files / "PLAIN"));
    EXPECT_TRUE(fs::exists(files / "x/keep"));
}

TEST(SVXDMessageStoreTest, TheSizeCountsThePayloadsInWholeMegabytes) {
    StoreFixture f;
    SVXSendParameters p = StoreFixture::parameters();
    // Without the message and the protobuf the data is the whole counted payload, which makes the
    // byte counts below exact.
    p.message.reset();
    p.protobuf.reset();
    // One byte below a megabyte, 1048575, which rounds down to 0.
    p.data = Value::Data(1024 * 1024 - 1, 1);
    ASSERT_EQ(f.storeOutgoing(p, "BIG").size(), 1u);
    EXPECT_EQ(f.store->databaseSizeInMB(), 0);
    // Only the message, the data and the protobuf count, not the destinations or the rest.
    p.data = Value::Data{1};
    // A hundred long addresses make this row large, yet the total must grow by the single data
    // byte alone: 1048575 + 1 = 1048576, exactly one megabyte.
    p.destinations = std::vector<std::string>(100, "pseudo:someone-with-a-long-address");
    ASSERT_EQ(f.storeOutgoing(p, "SMALL").size(), 1u);
    EXPECT_EQ(f.store->databaseSizeInMB(), 1);
    // The account comes with its total in bytes, both as strings. This exact figure shows that not
    // a single byte of the destinations was counted.
    EXPECT_EQ(f.store->largestPayloadSizeAccountUUID(), (std::vector<std::string>{"ACCOUNT", "1048576"}));
}

TEST(SVXDMessageStoreTest, ADeleteThatFailsIsPostponedAndLaterStoresStillSucceed) {
    StoreFixture f;
    ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters(), "STUCK", false).size(), 1u);
    // The file refuses to lose this one row, as a full or read-only disk would refuse the delete.
    ASSERT_EQ(RawDatabase(f.root.path(kSVXDataProtectionClassC))
                  .exec("CREATE TRIGGER refuse BEFORE DELETE ON outgoing_message WHEN old.guid = 'STUCK' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    // The trigger makes SQLite abort the deletion of this row, so the store's attempt fails while
    // the database itself goes on working.
    f.store->deleteOutgoingMessageWithGUID(std::string("STUCK"), std::nullopt);
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM outgoing_message WHERE guid = 'STUCK'"), (Rows{{"1"}}));
    // The postponed deletion is noted in the class D file, although the message lives in class C.
    EXPECT_EQ(RawDatabase(f.root.path(kSVXDataProtectionClassD))
                  .rows("SELECT guid FROM outgoing_messages_to_delete"),
              (Rows{{"STUCK"}}));

    // The failed removal is not tried again with the next save of the class.
    for (const char* guid : {"NEXT", "AFTER"}) {
        // If the failed deletion stayed pending in the record layer, each later save would run
        // into the trigger and fail too. Two stores in a row show that it does not.
        const auto completions = f.storeOutgoing(StoreFixture::parameters(), guid, false);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_TRUE(completions[0].stored);
    }
    // Deleting another row still works, so the failure stayed with the one message. The trigger is
    // still in place, which is why STUCK remains in the list.
    f.store->deleteOutgoingMessageWithGUID(std::string("NEXT"), std::nullopt);
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.rows("SELECT guid FROM outgoing_message ORDER BY guid"), (Rows{{"AFTER"}, {"STUCK"}}));
}

// A query for one column must pass over a row where that column is NULL and go on, not stop there.
TEST(SVXDMessageStoreTest, AValueQuerySkipsRowsWithoutAValue) {
    StoreFixture f;
    SVXSendParameters plain = StoreFixture::parameters();
    plain.priority = 200;
    SVXSendParameters budgeted = plain;
    budgeted.vennicIdentifiersOverride = std::vector<std::string>{"budget-a"};
    // The row without identifiers comes first in the file.
    ASSERT_EQ(f.storeOutgoing(plain, "PLAIN", false).size(), 1u);
    // Stored second, so the row without a value is met first. A reader that ended at the first
    // missing value would return an empty set.
    ASSERT_EQ(f.storeOutgoing(budgeted, "BUDGETED", false).size(), 1u);
    // Confirms that the absent list is stored as NULL, the case this test is about, and not as an
    // encoded empty list.
    ASSERT_EQ(f.rows("SELECT guid FROM outgoing_message WHERE vennic_identifiers IS NULL"),
              (Rows{{"PLAIN"}}));
    EXPECT_EQ(f.store->vennicIdentifiersOverrideForAccountWithGUID("ACCOUNT", 200),
              (std::set<std::string>{"budget-a"}));
}

TEST(SVXDMessageStoreTest, ADeleteWhileTheClassIsLockedIsPostponed) {
    // Built by hand because the fixture makes its store at once, and here the lock must be set
    // before the store exists. The dispatcher still comes first.
    platform::ManualDispatcher dispatcher;
    MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    monitor.setLockedForTesting(true);
    SVXDMessageStore store(kSVXDataProtectionClassA);
    // Queries give their empty values; the delete is kept for later in the class D file.
    EXPECT_FALSE(store.unsentOutgoingMessagesUpToLimit(10, 200, std::nullopt));
    // Version 0 is also what an unmarked file gives, so this value alone does not tell a caller
    // whether the class could be read.
    EXPECT_EQ(store.internalMigrationVersionOnDatabase(), 0);
    EXPECT_TRUE(store.incomingMessagesUpToLimit(10, 2).empty());
    store.deleteOutgoingMessageWithGUID(std::string("LOCKED-GUID"), std::string("ALT"));
    dispatcher.runUntilIdle();
    monitor.setLockedForTesting(false);
    // Both GUIDs are kept, the message's own and the alternate one, so that the later deletion can
    // be given the same pair as the original call.
    EXPECT_EQ(RawDatabase(root.path(kSVXDataProtectionClassD))
                  .rows("SELECT guid, alternate_guid FROM outgoing_messages_to_delete"),
              (Rows{{"LOCKED-GUID", "ALT"}}));
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

// The same GUID may exist in several classes, so the static lookups gather results over the map's
// stores, while the member function answers for its own store.
TEST(SVXDMessageStoreTest, LooksUpTheAccountOrTopicOfAStoredMessageByGUIDOverEveryStore) {
    StoreFixture f;
    // These stores come from a map and are separate objects from the fixture's store, though its
    // class C store works on the same database.
    SVXDMessageStoreMap map(
        {.supportsWendry = [] { return true; }, .systemMonitor = &platform::SystemMonitor::shared()});
    auto classC = map.getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassC);
    auto classD = map.getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassD);
    ASSERT_TRUE(classC && classD);
    // One GUID is stored in two classes under different accounts. The combined lookup must give
    // both A and B, and the class C store just A.
    for (const auto& [store, account] : {std::pair{classC, "A"}, std::pair{classD, "B"}})
        f.fromQueue->sync([&, store = store, account = account] {
            store->storeOutgoingMessageWithSendParameters(StoreFixture::parameters(account), "SHARED", false,
                                                          false, f.fromQueue, nullptr);
        });
    std::string incoming;
    classD->storeIncomingMessage(Value::Dict{{"k", Value(1)}}, "com.orvale.topic", "sender", true,
                                 [&](const std::string& guid, bool, bool) { incoming = guid; });
    f.dispatcher.runUntilIdle();
    ASSERT_FALSE(incoming.empty());

    std::vector<std::string> accounts =
        SVXDMessageStore::accountGUIDsForOutgoingMessageWithGUID(map, "SHARED");
    // Sorted because the order in which the stores are visited is not part of what is checked.
    std::sort(accounts.begin(), accounts.end());
    EXPECT_EQ(accounts, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(classC->accountGUIDsForOutgoingMessageWithGUID("SHARED"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(SVXDMessageStore::topicsForIncomingMessageWithGUID(map, incoming),
              (std::vector<std::string>{"com.orvale.topic"}));
    // An empty GUID is treated like an unknown one and gives an empty list, not the rows of other
    // messages.
    for (const std::string guid : {"", "unknown"}) {
        EXPECT_TRUE(SVXDMessageStore::accountGUIDsForOutgoingMessageWithGUID(map, guid).empty()) << guid;
        EXPECT_TRUE(SVXDMessageStore::topicsForIncomingMessageWithGUID(map, guid).empty()) << guid;
    }
    EXPECT_TRUE(SVXDMessageStore::topicsForIncomingMessageWithGUID(map, "SHARED").empty())
        << "an outgoing GUID is no incoming one";
}

// Stores queued at once, in one call on the priority queue as a client's burst of sends is.
std::vector<StoreFixture::Completion> storeBurst(StoreFixture& f, const std::vector<std::string>& guids,
                                                 const std::function<int()>& syncsSoFar,
                                                 std::vector<int>* syncsWhenReported = nullptr) {
    // Filled by completions that hold it by reference, which is sound because the dispatcher is
    // run until idle before this function returns.
    std::vector<StoreFixture::Completion> completions;
    // All the calls are made inside one block, before the dispatcher runs again, so the worker
    // finds them waiting together and can put them into one transaction.
    f.fromQueue->sync([&] {
        for (const std::string& guid : guids)
            f.store->storeOutgoingMessageWithSendParameters(
                StoreFixture::parameters(), guid, false, false, f.fromQueue,
                [&](const std::string& g, bool stored, bool now) {
                    completions.push_back({g, stored, now});
                    // The count is taken at the moment of the report. Taken after the run it could
                    // not show whether the sync came before or after the completion.
                    if (syncsWhenReported)
                        syncsWhenReported->push_back(syncsSoFar());
                });
    });
    f.dispatcher.runUntilIdle();
    return completions;
}

// The store closed as at a stop, and the GUIDs a new store finds in the file.
std::vector<std::string> guidsAfterRestart(StoreFixture& f) {
    f.store.reset();
    SVXDatabaseSaveAndTeardown(f.protectionClass);
    f.dispatcher.runUntilIdle();
    f.store.emplace(f.protectionClass);
    std::vector<std::string> guids;
    // The query gives no list when there is no row, and the result is then empty. It finds unsent
    // messages, so the tests that use this helper store with canSend false.
    if (const auto messages = f.store->unsentOutgoingMessagesUpToLimit(100, 200, std::nullopt)) {
        for (const auto& message : *messages) {
            const std::string guid = message->guid().value_or("");
            // Checks the content as well as the GUID, so a row that survived with a damaged
            // payload does not pass.
            EXPECT_EQ(message->message(), StoreFixture::parameters().message) << guid;
            guids.push_back(guid);
        }
    }
    // The expected lists in the tests have to be in sorted order too.
    std::sort(guids.begin(), guids.end());
    return guids;
}

TEST(SVXDMessageStoreTest, MessagesStoredAtOnceShareASyncAndEachIsReportedOnlyAfterIt) {
    // Declared before the fixture, so it is in place when the database is first opened and is
    // still there when the store is destroyed.
    platform::fornask::SyncFaultInjector disk;
    StoreFixture f;
    // Opens the database and creates its tables, so the syncs this needs are over before the count
    // is taken.
    ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters(), "FIRST", false).size(), 1u);
    const int before = disk.logSyncs();
    std::vector<int> syncsWhenReported;
    const std::vector<std::string> burst{"BURST-1", "BURST-2", "BURST-3", "BURST-4", "BURST-5"};
    // The delete queued behind the burst joins its transaction.
    f.fromQueue->sync([&] { f.store->deleteOutgoingMessageWithGUID(std::string("FIRST"), std::nullopt); });
    const auto completions = storeBurst(
        f, burst, [&] { return disk.logSyncs(); }, &syncsWhenReported);
    ASSERT_EQ(completions.size(), burst.size());
    for (std::size_t i = 0; i < burst.size(); ++i) {
        EXPECT_EQ(completions[i].guid, burst[i]);
        EXPECT_TRUE(completions[i].stored);
        // The count must have grown by the time of each report: a message is reported stored only
        // after at least one further sync.
        EXPECT_GT(syncsWhenReported[i], before) << "reported before its transaction reached the disk";
    }
    // Five messages must take fewer than five syncs. The exact number is left open, so the store
    // may split the burst in another way.
    EXPECT_LT(disk.logSyncs() - before, static_cast<int>(burst.size())) << "no sync was shared";
    // FIRST is missing because its delete was carried out, and the five messages of the burst
    // survive the restart.
    EXPECT_EQ(guidsAfterRestart(f), burst);
}

TEST(SVXDMessageStoreTest, NoMessageIsReportedAsStoredWhenTheSyncOfItsTransactionFails) {
    platform::fornask::SyncFaultInjector disk;
    StoreFixture f;
    ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters(), "BEFORE", false).size(), 1u);
    // From here each sync fails until it is switched back, so a second attempt by the store fails
    // as well.
    disk.setFailing(true);
    // A group and a single message are tried separately, since a transaction that is shared and
    // one with a single message may be handled differently.
    for (const std::vector<std::string>& guids :
         {std::vector<std::string>{"LOST-1", "LOST-2", "LOST-3"}, std::vector<std::string>{"LOST-ALONE"}}) {
        const auto completions = storeBurst(f, guids, [&] { return disk.logSyncs(); });
        // Failure is reported, not passed over in silence: each message gets its completion, with
        // stored false.
        ASSERT_EQ(completions.size(), guids.size());
        for (const auto& completion : completions)
            EXPECT_FALSE(completion.stored) << completion.guid;
    }
    // The disk back, the store goes on with the next message.
    disk.setFailing(false);
    const auto later = f.storeOutgoing(StoreFixture::parameters(), "AFTER", false);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(later[0].stored);
    // None of the LOST messages may turn up after the restart, since their callers were told that
    // they were not stored.
    EXPECT_EQ(guidsAfterRestart(f), (std::vector<std::string>{"AFTER", "BEFORE"}));
}

// A send that does not wait for the disk: the caller hears the row is written while its commit is
// still unsynced (a reader sees the row), and then, on the same queue, once it is on the disk; a
// sync that fails is told as such, and the row stays for the send to be tried again.
TEST(SVXDMessageStoreTest, ASendHearsOfItsRowBeforeTheSyncAndOfTheDiskAfterIt) {
    platform::fornask::SyncFaultInjector disk;
    StoreFixture f;
    ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters(), "FIRST", false).size(), 1u);
    for (const bool diskFails : {false, true}) {
        SCOPED_TRACE(diskFails ? "the sync fails" : "the disk syncs");
        const std::string guid = diskFails ? "UNSYNCED" : "SYNCED";
        if (diskFails)
            disk.failNextLogSyncs(1);
        const int before = disk.logSyncs();
        // Both callbacks add to one list, so the comparison covers their order and their number as
        // well as what each of them said.
        std::vector<std::string> heard;
        f.fromQueue->sync([&] {
            f.store->storeOutgoingMessageWithSendParameters(
                StoreFixture::parameters(), guid, true, true, f.fromQueue,
                [&](const std::string& g, bool stored, bool now) {
                    EXPECT_TRUE(f.fromQueue->isCurrent());
                    // At the first report a separate connection must already see the row, so it is
                    // committed, while the sync count is unchanged, so it is not yet known to be
                    // on the disk.
                    heard.push_back(
                        g + (stored ? " stored" : " not stored") + (now ? " now" : "") + " seen " +
                        std::to_string(
                            f.rows("SELECT guid FROM outgoing_message WHERE guid = '" + g + "'").size()) +
                        " syncs " + std::to_string(disk.logSyncs() - before));
                },
                [&](bool durable) {
                    EXPECT_TRUE(f.fromQueue->isCurrent());
                    // The count includes a sync that failed, so both passes expect 1 here. What
                    // tells them apart is the flag.
                    heard.push_back(std::string(durable ? "durable" : "not durable") + " syncs " +
                                    std::to_string(disk.logSyncs() - before));
                });
        });
        f.dispatcher.runUntilIdle();
        // For the good disk the list is "SYNCED stored now seen 1 syncs 0" followed by "durable
        // syncs 1". For the failing one, the first entry keeps that form and the second begins
        // "not durable".
        EXPECT_EQ(heard, (std::vector<std::string>{
                             guid + " stored now seen 1 syncs 0",
                             std::string(diskFails ? "not durable" : "durable") + " syncs 1"}));
    }
    // As a restart finds the file (both sent, so read as rows).
    f.store.reset();
    // Saves and closes the class, so the rows read next are those in the file after a full stop.
    // UNSYNCED is among them: a failed sync does not take the row away.
    SVXDatabaseSaveAndTeardown(f.protectionClass);
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.rows("SELECT guid FROM outgoing_message ORDER BY guid"),
              (Rows{{"FIRST"}, {"SYNCED"}, {"UNSYNCED"}}));
}

// The delete after a send's acknowledgement commits without holding the worker for its sync, but
// whoever waits for it (the client hearing the send ended) hears only once it is on the disk.
TEST(SVXDMessageStoreTest, ADeletesWaiterHearsOfItOnlyOnceItIsOnTheDisk) {
    platform::fornask::SyncFaultInjector disk;
    StoreFixture f;
    for (const char* guid : {"GONE", "KEPT"})
        ASSERT_EQ(f.storeOutgoing(StoreFixture::parameters(), guid, false).size(), 1u);
    // Taken after both stores, so the count at the callback covers the delete alone.
    const int before = disk.logSyncs();
    // Starts at -1, so a callback that did not run can be told from one that ran before the sync,
    // which would leave 0.
    int syncsWhenHeard = -1;
    f.fromQueue->sync([&] {
        f.store->deleteOutgoingMessageWithGUID(std::string("GONE"), std::nullopt,
                                               [&] { syncsWhenHeard = disk.logSyncs() - before; });
    });
    f.dispatcher.runUntilIdle();
    // Exactly one sync has happened when the waiter hears: the one that put the delete on the
    // disk.
    EXPECT_EQ(syncsWhenHeard, 1);
    f.store.reset();
    SVXDatabaseSaveAndTeardown(f.protectionClass);
    f.dispatcher.runUntilIdle();
    // After the restart the deleted row must not come back, which would contradict what the waiter
    // was told.
    EXPECT_EQ(f.rows("SELECT guid FROM outgoing_message ORDER BY guid"), (Rows{{"KEPT"}}));
}

// Arriving messages stored at once, as the push intake stores a burst under their content's GUIDs:
// they share a sync, none is reported stored before the transaction holding it reached the disk,
// and a failed shared sync loses none. Checked as a new store on the same file reads them.
TEST(SVXDMessageStoreTest, ArrivingMessagesStoredAtOnceShareASyncAndNoneIsReportedBeforeIt) {
    // One row for each behaviour of the disk. The stored flag is both the answer expected in each
    // completion and the condition for finding the burst after the restart.
    struct Case {
        const char* name;
        int failedSyncs;  // -1: every one
        bool stored;
    };
    const Case cases[] = {
        {"the disk syncs", 0, true},
        {"the shared sync fails once: each is written again on its own", 1, true},
        {"every sync fails: none is reported stored, so none is acknowledged", -1, false},
    };
    const std::vector<std::string> burst{"IN-1", "IN-2", "IN-3", "IN-4"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new injector and a new fixture for each case, so failures that were set and messages
        // that were kept do not carry over into the next one.
        platform::fornask::SyncFaultInjector disk;
        StoreFixture f(kSVXDataProtectionClassD);
        struct Reported {
            std::string guid;
            bool stored;
            int syncs;
        };
        std::vector<Reported> reported;
        // Queues the whole list before the dispatcher runs, which is what makes the four messages
        // one burst. With one GUID the same helper stores a single message.
        const auto store = [&](const std::vector<std::string>& guids) {
            for (const std::string& guid : guids)
                f.store->storeIncomingMessageUnlessKept(guid, Value::Dict{{"k", Value(guid)}},
                                                        "com.orvale.topic", std::string("token:from"),
                                                        [&](const std::string& g, bool stored, bool) {
                                                            // The sync count is recorded as it stands when the
                                                            // completion runs, so it can be compared with the
                                                            // count from before the burst.
                                                            reported.push_back({g, stored, disk.logSyncs()});
                                                        });
            f.dispatcher.runUntilIdle();
        };
        // Gets the creation of the file out of the way, and leaves one message on the disk that
        // has to survive all three cases.
        store({"BEFORE"});
        const int before = disk.logSyncs();
        if (c.failedSyncs < 0)
            disk.setFailing(true);
        else
            disk.failNextLogSyncs(c.failedSyncs);
        // Drops the report about BEFORE, so that positions in this list match positions in the
        // burst.
        reported.clear();
        store(burst);
        ASSERT_EQ(reported.size(), burst.size());
        for (std::size_t i = 0; i < burst.size(); ++i) {
            // The GUIDs come from the caller and are used unchanged, and the completions arrive in
            // the order of the calls, also when the messages had to be written again one by one.
            EXPECT_EQ(reported[i].guid, burst[i]);
            EXPECT_EQ(reported[i].stored, c.stored);
            // Holds for the failing disk too: a message is not reported as lost until a sync was
            // at least tried.
            EXPECT_GT(reported[i].syncs, before) << "reported before its transaction reached the disk";
        }
        // The exact figure of one sync for four messages applies to the good disk alone, as
        // writing them again after a failure needs further syncs.
        if (c.failedSyncs == 0) {
            EXPECT_EQ(disk.logSyncs() - before, 1);
        }
        // The disk has to work again before the teardown, which saves the class, or the closing
        // itself would meet the failure.
        disk.setFailing(false);
        f.store.reset();
        SVXDatabaseSaveAndTeardown(f.protectionClass);
        f.dispatcher.runUntilIdle();
        f.store.emplace(f.protectionClass);
        std::vector<std::string> kept;
        // Reads both transports with a limit far above the five possible messages, so a row that
        // should not be there would be seen.
        for (const auto& message : f.store->incomingMessagesUpToLimit(100, 2))
            kept.push_back(message->guid().value_or(""));
        std::sort(kept.begin(), kept.end());
        // BEFORE sorts ahead of the IN names, so adding the burst behind it keeps the list in the
        // order of the sorted result.
        std::vector<std::string> expected{"BEFORE"};
        if (c.stored)
            expected.insert(expected.end(), burst.begin(), burst.end());
        // The comparison works in both directions: messages reported stored must be there, and
        // those reported as not stored must be absent.
        EXPECT_EQ(kept, expected);
    }
}

}  // namespace
}  // namespace svx
