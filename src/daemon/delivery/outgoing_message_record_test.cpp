/*
 * Exercises the outgoing message record operations against real database files, with a new
 * MessageDatabaseTestRoot for each test or table case. The usual path is to build property structs
 * with message() and with(), insert them through store(), run an operation, and turn the returned
 * handles back into GUIDs with guidsOf(). What the operations do not report themselves, namely the
 * postponed deletions, is read straight from the class D file by postponedRows(). Rows get their
 * IDs in the order they are stored, so the order inside a store() call is part of many
 * expectations. Several tests build on their earlier steps, so their statements cannot be
 * reordered freely.
 */
#include "daemon/delivery/outgoing_message_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/delivery/message_database_test_support.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;
using Rows = std::vector<std::vector<std::string>>;

// Class D is the default because a store for it does not depend on the lock state, while class A
// has none when locked and class C none before the first unlock.
constexpr SVXDataProtectionClass kD = kSVXDataProtectionClassD;

// An unsent message of `account` at `priority` for no paired device.
SVXOutgoingMessageRecordProperties message(const std::string& guid, const std::string& account,
                                           std::int64_t priority = 300, std::int64_t storedSize = 10) {
    SVXOutgoingMessageRecordProperties p;
    p.guid = guid;
    p.accountGUID = account;
    p.priority = priority;
    p.storedSize = storedSize;
    p.messageData = Value::Data{1, 2, 3};
    // The empty string, not a missing value, is how a row says it is for no paired device. Left
    // unset, the column would be NULL and the queries asked for no device would not find the row,
    // as "a300-nulldev" shows below.
    p.localDestinationDeviceUUID = "";
    return p;
}

// Takes the properties by value, so the change touches a copy and the result can be passed to
// another with() or built on by a lambda such as `expiring`.
SVXOutgoingMessageRecordProperties with(
    SVXOutgoingMessageRecordProperties p,
    const std::function<void(SVXOutgoingMessageRecordProperties&)>& change) {
    change(p);
    return p;
}

// Inserts in list order, one create call per message, and drops the returned handles. ASSERT_TRUE
// in a void helper leaves only the helper: after a failed insert the remaining messages are not
// stored, but the calling test goes on.
void store(const std::vector<SVXOutgoingMessageRecordProperties>& messages,
           SVXDataProtectionClass dataProtectionClass = kD) {
    for (const auto& each : messages)
        ASSERT_TRUE(SVXOutgoingMessageRecordCreateWithProperties(each, dataProtectionClass)) << *each.guid;
}

// Reads each GUID back through its handle, so the class must be the one the handles came from. A
// handle whose row has vanished gives "(gone)" instead of being skipped, which keeps the list
// length equal to the number of handles and makes the comparison fail visibly.
std::vector<std::string> guidsOf(const std::vector<SVXOutgoingMessageRecordRef>& handles,
                                 SVXDataProtectionClass dataProtectionClass = kD) {
    std::vector<std::string> guids;
    for (const auto& handle : handles)
        guids.push_back(SVXOutgoingMessageRecordCopyGUID(handle, dataProtectionClass).value_or("(gone)"));
    return guids;
}

// Works on its own copy and keeps duplicates, so a query that returned one row twice still differs
// from the expected list.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Waits for the bodies already queued on the class D worker (the postponements).
void drainClassD() {
    SVXDatabasePerformBlock([] {}, true, kD);
}

// Drains the class D worker first because postponed deletions are written there after the delete
// call has returned; reading at once could miss them. The ROWID order is the order in which they
// were written. Values come back as text: the class as its number ("0" for C, "1" for A) and a
// missing alternate GUID as "NULL".
Rows postponedRows(const MessageDatabaseTestRoot& root) {
    drainClassD();
    RawDatabase raw(root.path(kD));
    return raw.rows(
        "SELECT data_protection_class, guid, alternate_guid FROM outgoing_messages_to_delete ORDER BY ROWID");
}

// Gives neighbouring columns of the same type different values, so that a wrong column number
// shows up. The three dates, for example, are 800000000, 799999999 and 799999998.
TEST(SVXOutgoingMessageRecordTest, EveryColumnIsStoredAndReadBackThroughTheHandle) {
    MessageDatabaseTestRoot root;
    SVXOutgoingMessageRecordProperties p;
    p.guid = "G";
    p.alternateGUID = "ALT";
    p.accountGUID = "ACC";
    p.fromIdentifier = "mailto:a@example.com";
    p.messageData = Value::Data{1};
    p.data = Value::Data{2, 2};
    p.protobufData = Value::Data{3};
    p.destinations = Value::Data{4};
    p.dataToEncrypt = Value::Data{5};
    p.encryptPayload = true;
    p.compressPayload = false;
    p.useTopLevelDict = true;
    p.wantsResponse = true;
    p.expirationDate = 800000000;
    p.command = 100;
    p.wantsDeliveryStatus = true;
    p.deliveryStatusContext = Value::Data{6};
    p.messageUUID = Value::Data{7, 7, 7};
    p.priority = 200;
    p.date = 799999999;
    // Must stay false: the account query further down leaves out sent messages, and it has to find
    // this row.
    p.isSent = false;
    p.identifier = "ID";
    p.forcedLocal = true;
    p.peerResponseIdentifier = "PRI";
    p.expectsPeerResponse = true;
    p.wantsAppAck = true;
    p.nonWaking = true;
    p.fireAndForget = true;
    p.storedSize = 4;
    p.vennicIdentifiers = Value::Data{8};
    p.bypassVennic = true;
    p.queueOneIdentifier = "Q1";
    p.enforceRemoteTimeout = true;
    p.mainAccountGUID = "MAIN";
    // False for the same reason as isSent, since rows pending delete are not listed for an
    // account.
    p.pendingDelete = false;
    p.localDestinationDeviceUUID = "DEV";
    p.enqueuedDate = 799999998;

    SVXOutgoingMessageRecordRef handle = SVXOutgoingMessageRecordCreateWithProperties(p, kD);
    ASSERT_TRUE(handle);
    EXPECT_GT(handle->recordID(), 0);
    // rfind with position 0 is a prefix test. Only the prefix can be compared, because the address
    // after "0x" changes from run to run.
    EXPECT_EQ(handle->description().rfind("<SVXOutgoingMessageRecord 0x", 0), 0u);
    EXPECT_EQ(SVXOutgoingMessageRecordGetIdentifier(handle), handle->recordID());
    // 0 stands for "no record", which is why a stored row's ID is checked to be above 0.
    EXPECT_EQ(SVXOutgoingMessageRecordGetIdentifier(nullptr), 0);

    // Read back from the file, not from the store's memory.
    SVXDatabaseSaveAndTeardown(kD);
    // The handle was made before the teardown and still works: the read reaches the row again
    // through a store opened anew for the class.
    std::optional<SVXOutgoingMessageRecordRow> row = SVXOutgoingMessageRecordBulkCopy(handle, kD);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rowID, handle->recordID());
    const SVXOutgoingMessageRecordProperties& r = row->properties;
    EXPECT_EQ(r.guid, p.guid);
    EXPECT_EQ(r.alternateGUID, p.alternateGUID);
    EXPECT_EQ(r.accountGUID, p.accountGUID);
    EXPECT_EQ(r.fromIdentifier, p.fromIdentifier);
    EXPECT_EQ(r.messageData, p.messageData);
    EXPECT_EQ(r.data, p.data);
    EXPECT_EQ(r.protobufData, p.protobufData);
    EXPECT_EQ(r.destinations, p.destinations);
    EXPECT_EQ(r.dataToEncrypt, p.dataToEncrypt);
    // Compares the flags in one go, in column order. The false ones are the 2nd, 6th and 14th:
    // compressPayload, isSent and pendingDelete.
    EXPECT_EQ(std::vector<bool>({r.encryptPayload, r.compressPayload, r.useTopLevelDict, r.wantsResponse,
                                 r.wantsDeliveryStatus, r.isSent, r.forcedLocal, r.expectsPeerResponse,
                                 r.wantsAppAck, r.nonWaking, r.fireAndForget, r.bypassVennic,
                                 r.enforceRemoteTimeout, r.pendingDelete}),
              std::vector<bool>(
                  {true, false, true, true, true, false, true, true, true, true, true, true, true, false}));
    EXPECT_EQ(std::vector<std::int64_t>(
                  {r.expirationDate, r.command, r.priority, r.date, r.storedSize, r.enqueuedDate}),
              std::vector<std::int64_t>({800000000, 100, 200, 799999999, 4, 799999998}));
    EXPECT_EQ(r.deliveryStatusContext, p.deliveryStatusContext);
    EXPECT_EQ(r.messageUUID, p.messageUUID);
    EXPECT_EQ(r.identifier, p.identifier);
    EXPECT_EQ(r.peerResponseIdentifier, p.peerResponseIdentifier);
    EXPECT_EQ(r.vennicIdentifiers, p.vennicIdentifiers);
    EXPECT_EQ(r.queueOneIdentifier, p.queueOneIdentifier);
    EXPECT_EQ(r.mainAccountGUID, p.mainAccountGUID);
    EXPECT_EQ(r.localDestinationDeviceUUID, p.localDestinationDeviceUUID);
    EXPECT_EQ(SVXOutgoingMessageRecordCopyGUIDUnlocked(handle, kD), "G");
    EXPECT_EQ(SVXOutgoingMessageRecordCopyAccountGUID(handle, kD), "ACC");
    EXPECT_EQ(SVXOutgoingMessageRecordGetDate(handle, kD), 799999999);

    // The bookkeeping form leaves the four payload columns out of what it reads.
    std::vector<SVXOutgoingMessageRecordRef> listed =
        SVXOutgoingMessageRecordCopyMessagesForAccount("ACC", std::string("DEV"), kD, false);
    ASSERT_EQ(listed.size(), 1u);
    // The listed handle is another object for the same row. Handles compare by the record they
    // name, and the hash is the row ID cut to 32 bits.
    EXPECT_EQ(*listed[0], *handle);
    EXPECT_EQ(listed[0]->hash(), static_cast<std::uint32_t>(handle->recordID()));
    // The choice made in the query stays with the handle: the bulk read takes no payload flag, yet
    // the payload columns are empty here although the row has them. The destinations still being
    // there proves that the row itself was read.
    row = SVXOutgoingMessageRecordBulkCopy(listed[0], kD);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->properties.messageData || row->properties.data || row->properties.protobufData ||
                 row->properties.dataToEncrypt);
    EXPECT_EQ(row->properties.destinations, p.destinations);

    // A handle outlives its row; reads through it then find nothing.
    SVXOutgoingMessageRecordDeleteMessage(std::string("G"), std::string("ALT"), kD);
    EXPECT_FALSE(SVXOutgoingMessageRecordBulkCopy(handle, kD));
    EXPECT_EQ(SVXOutgoingMessageRecordGetDate(handle, kD), 0);
    EXPECT_FALSE(SVXOutgoingMessageRecordCopyGUID(handle, kD));
    // The delete was saved in the class's own file, so nothing may have been written for a later
    // replay.
    EXPECT_TRUE(postponedRows(root).empty());
}

// Stores rows that each differ from "a300" in one or two respects, so a GUID missing from a result
// points at the condition that dropped it. The sent and the pending-delete row must not turn up in
// any of the cases.
TEST(SVXOutgoingMessageRecordTest, UnsentQueriesSelectByAccountPriorityAndDevice) {
    MessageDatabaseTestRoot root;
    store({
        message("a300", "A"),
        with(message("a300-dev1", "A"), [](auto& p) { p.localDestinationDeviceUUID = "dev1"; }),
        message("a200", "A", 200),
        with(message("b300-bypass", "B"), [](auto& p) { p.bypassVennic = true; }),
        with(message("a300-sent", "A"), [](auto& p) { p.isSent = true; }),
        with(message("a300-pending", "A"), [](auto& p) { p.pendingDelete = true; }),
        // No device at all rather than the empty string: the no-device form does not match it.
        with(message("a300-nulldev", "A"), [](auto& p) { p.localDestinationDeviceUUID.reset(); }),
        message("c300", "C"),
    });
    const std::optional<std::string> none;
    const std::optional<std::string> dev1 = "dev1";
    const std::vector<std::string> ab = {"A", "B"};
    // Queries without an ORDER BY come in whatever order the indexes give: compared as sets.
    struct Case {
        const char* name;
        // Held as a function so that the query runs inside the loop, where its result is compared
        // under the case's name. The lambdas capture by reference and need `none`, `dev1` and `ab`
        // to outlive the table.
        std::function<std::vector<SVXOutgoingMessageRecordRef>()> query;
        std::vector<std::string> guids;
        // Set to false where the result order is not fixed; the loop then sorts both sides before
        // comparing.
        bool rowOrder = true;
    };
    // What a missing device means differs between queries. For the account and priority queries it
    // selects rows holding the empty string, so "a300-nulldev" is left out. The query over several
    // accounts does not look at the device at all and returns both "a300-dev1" and "a300-nulldev".
    const std::vector<Case> cases = {
        {"account, no device",
         [&] { return SVXOutgoingMessageRecordCopyMessagesForAccount("A", none, kD, true); },
         {"a300", "a200"},
         false},
        {"account, device",
         [&] { return SVXOutgoingMessageRecordCopyMessagesForAccount("A", dev1, kD, true); },
         {"a300-dev1"}},
        {"accounts, any device",
         [&] { return SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(ab, 10, kD, false); },
         {"a300", "a300-dev1", "a200", "b300-bypass", "a300-nulldev"},
         false},
        {"accounts, empty list",
         [&] { return SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts({}, 10, kD, false); },
         {}},
        {"accounts and priority, no device",
         [&] {
             // Priority 300 drops "a200", the account list drops "c300", and the missing device
             // drops "a300-dev1" and "a300-nulldev". "b300-bypass" stays, as this query does not
             // look at bypassVennic.
             return SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(ab, 300, none, 10, kD,
                                                                                     true);
         },
         {"a300", "b300-bypass"},
         false},
        {"accounts and priority, device",
         [&] {
             return SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(ab, 300, dev1, 10, kD,
                                                                                     true);
         },
         {"a300-dev1"}},
        {"priority, any account",
         [&] {
             // A missing account means any account here, so "c300" joins the result.
             return SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(10, 300, none, false, none, kD,
                                                                          true);
         },
         {"a300", "b300-bypass", "c300"}},
        {"priority, within the budget only",
         [&] {
             // With requireVennic true, a row that has bypassVennic set is left out; compared with
             // the case before, only "b300-bypass" disappears.
             return SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(10, 300, none, true, none, kD,
                                                                          true);
         },
         {"a300", "c300"}},
        {"priority, one account",
         [&] {
             return SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(10, 300, std::string("B"), false,
                                                                          none, kD, true);
         },
         {"b300-bypass"}},
        {"priority, device",
         [&] {
             return SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(10, 300, none, false, dev1, kD,
                                                                          true);
         },
         {"a300-dev1"}},
        {"priority, limit",
         [&] {
             // Three rows match, and a limit of 1 keeps the first in row order.
             return SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(1, 300, none, false, none, kD,
                                                                          true);
         },
         {"a300"}},
    };
    for (const Case& c : cases) {
        if (c.rowOrder)
            EXPECT_EQ(guidsOf(c.query()), c.guids) << c.name;
        else
            EXPECT_EQ(sorted(guidsOf(c.query())), sorted(c.guids)) << c.name;
    }
    // A limit without an order: that many of the accounts' unsent messages, whichever they are.
    const std::vector<std::string> limited =
        guidsOf(SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(ab, 2, kD, false));
    // Five rows match and the limit is 2, so the count is certain but the choice is not. The loop
    // therefore checks only that each returned GUID is one of the five.
    EXPECT_EQ(limited.size(), 2u);
    for (const std::string& guid : limited)
        EXPECT_TRUE(std::set<std::string>({"a300", "a300-dev1", "a200", "b300-bypass", "a300-nulldev"})
                        .contains(guid))
            << guid;

    // The capture has to exist before the call whose message it should hold. An empty account list
    // is treated as a missing argument: it is logged and gives no handles.
    platform::CapturedLog log;
    EXPECT_TRUE(SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority({}, 300, none, 10, kD, true)
                    .empty());
    EXPECT_TRUE(log.contains(
        "NULL accountGUIDs passed to SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority"));
}

// Checks the two limits of the window, the message count and the running byte total, and the
// exception that lets the first matching message through whatever its size.
TEST(SVXOutgoingMessageRecordTest, TheByteWindowKeepsToTheRunningTotalAndAlwaysHasTheFirstMessage) {
    struct Case {
        const char* name;
        std::vector<SVXOutgoingMessageRecordProperties> rows;
        std::int64_t limit;
        std::int64_t byteLimit;
        bool requireVennic;
        std::vector<std::string> guids;
    };
    // Builds rows for account B, which the queries for account A never return but whose bytes
    // still count in the running total.
    auto other = [](const char* guid, std::int64_t size, auto change) {
        return with(message(guid, "B", 300, size), change);
    };
    // In "within the bytes" the totals are 100, 200 and 300, so a limit of 250 ends the window
    // after m2. In "earlier rows of any kind count" four rows of 400 bytes that cannot be returned
    // come first, so m1 stands at 1610 and m2 at 1620, both above 500. m1 is still returned as the
    // first matching message, and m2 is not.
    const std::vector<Case> cases = {
        {"one message larger than the limit", {message("big", "A", 300, 5000)}, 10, 100, false, {"big"}},
        {"within the bytes",
         {message("m1", "A", 300, 100), message("m2", "A", 300, 100), message("m3", "A", 300, 100)},
         10,
         250,
         false,
         {"m1", "m2"}},
        {"within the count",
         {message("m1", "A", 300, 1), message("m2", "A", 300, 1), message("m3", "A", 300, 1)},
         2,
         1000,
         false,
         {"m1", "m2"}},
        {"earlier rows of any kind count",
         {other("b", 400, [](auto&) {}), with(message("a200", "A", 200, 400), [](auto&) {}),
          with(message("sent", "A", 300, 400), [](auto& p) { p.isSent = true; }),
          with(message("gone", "A", 300, 400), [](auto& p) { p.pendingDelete = true; }),
          message("m1", "A", 300, 10), message("m2", "A", 300, 10)},
         10,
         500,
         false,
         {"m1"}},
        {"within the budget only",
         {with(message("bypass", "A", 300, 1), [](auto& p) { p.bypassVennic = true; }),
          message("m1", "A", 300, 1)},
         10,
         1000,
         true,
         {"m1"}},
        {"both kinds",
         {with(message("bypass", "A", 300, 1), [](auto& p) { p.bypassVennic = true; }),
          message("m1", "A", 300, 1)},
         10,
         1000,
         false,
         {"bypass", "m1"}},
        {"no device only",
         {with(message("dev", "A", 300, 1), [](auto& p) { p.localDestinationDeviceUUID = "dev1"; }),
          message("m1", "A", 300, 1)},
         10,
         1000,
         false,
         {"m1"}},
        {"no message of the account", {message("b", "B")}, 10, 1000, false, {}},
    };
    for (const Case& c : cases) {
        // A new root for each case, because the total runs over the whole table: rows left from
        // another case would add their bytes and move the window.
        MessageDatabaseTestRoot root;
        store(c.rows);
        // wantsPayload may change only which columns are read, so both forms must select the same
        // rows.
        for (bool wantsPayload : {true, false}) {
            std::vector<SVXOutgoingMessageRecordRef> window =
                SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(c.limit, c.byteLimit, 300,
                                                                        std::string("A"), c.requireVennic,
                                                                        std::nullopt, kD, wantsPayload);
            // The union has no order of its own.
            EXPECT_EQ(sorted(guidsOf(window)), sorted(c.guids))
                << c.name << (wantsPayload ? "" : " (bookkeeping)");
        }
    }

    // The counterpart of "no device only": the same kind of row is found once its device is named.
    MessageDatabaseTestRoot root;
    store({with(message("dev", "A", 300, 1), [](auto& p) { p.localDestinationDeviceUUID = "dev1"; })});
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
                  10, 1000, 300, std::string("A"), false, std::string("dev1"), kD, true)),
              std::vector<std::string>{"dev"});
    platform::CapturedLog log;
    // Unlike in the query by priority, a missing account does not mean any account here. It is
    // logged and gives nothing.
    EXPECT_TRUE(SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(10, 1000, 300, std::nullopt, false,
                                                                        std::nullopt, kD, true)
                    .empty());
    EXPECT_TRUE(
        log.contains("NULL accountGUID passed to SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit"));
}

// In the date columns 0 means "not set". As a plain number it lies before any time, so both
// queries must exclude it explicitly or they would return messages that never expire or were never
// queued.
TEST(SVXOutgoingMessageRecordTest, ExpiredAndEnqueuedQueriesTakeOnlyTimesThatAreSet) {
    MessageDatabaseTestRoot root;
    // Cut to whole seconds, as the columns hold them. The expiry query takes no time argument and
    // uses its own idea of now, so the rows lie at least 10 seconds away from this value and a
    // short delay between the two cannot change the result.
    const auto now = static_cast<std::int64_t>(platform::Clock::now().secondsSinceReferenceDate);
    auto expiring = [](const char* guid, std::int64_t at) {
        return with(message(guid, "A"), [at](auto& p) { p.expirationDate = at; });
    };
    store({
        expiring("expired", now - 10),
        expiring("later", now + 3600),
        expiring("never", 0),
        with(expiring("expired-sent", now - 10), [](auto& p) { p.isSent = true; }),
        with(expiring("expired-pending", now - 10), [](auto& p) { p.pendingDelete = true; }),
        expiring("expired-too", now - 20),
    });
    // "expired-too" ran out earlier than "expired" but was stored later, so this order shows that
    // the result follows the rows and not the expiration dates.
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyExpiredMessages(10, kD, false)),
              (std::vector<std::string>{"expired", "expired-too"}));
    EXPECT_EQ(SVXOutgoingMessageRecordCopyExpiredMessages(1, kD, false).size(), 1u);

    // The device is optional so that a row can hold a name, the empty string or nothing at all;
    // the query below tells the three apart.
    auto enqueued = [](const char* guid, std::int64_t at, std::optional<std::string> device) {
        return with(message(guid, "B"), [at, device](auto& p) {
            p.enqueuedDate = at;
            p.localDestinationDeviceUUID = device;
        });
    };
    store({
        enqueued("old-other", 1000, "dev2"),
        enqueued("old-none", 1000, ""),
        enqueued("old-same", 1000, "dev1"),
        enqueued("old-nulldev", 1000, std::nullopt),
        enqueued("new-other", 3000, "dev2"),
        enqueued("unknown", 0, "dev2"),
    });
    // With time 2000 and device "dev1", "new-other" is too late at 3000, "unknown" has no date and
    // "old-same" is for the named device itself. The empty string counts as another device, so
    // "old-none" is returned, but a missing device does not, so "old-nulldev" is left out. The
    // account A rows stored earlier have no enqueued date and stay out too.
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(2000, "dev1", 10, kD, false)),
              (std::vector<std::string>{"old-other", "old-none"}));
}

// The sizes are chosen so that marking one row changes the largest account: A starts with 100 +
// 100 = 200 bytes against 150 for B, and falls to 100 once "g1" is pending delete.
TEST(SVXOutgoingMessageRecordTest, PendingDeleteRowsAreListedAndLeftOutOfEverythingElse) {
    MessageDatabaseTestRoot root;
    store({
        with(message("g1", "A", 300, 100), [](auto& p) { p.localDestinationDeviceUUID = "dev1"; }),
        with(message("g2", "A", 300, 100),
             [](auto& p) {
                 p.alternateGUID = "alt2";
                 p.localDestinationDeviceUUID = "dev2";
             }),
        with(message("g3", "B", 300, 150), [](auto& p) { p.localDestinationDeviceUUID = "dev1"; }),
    });
    EXPECT_TRUE(SVXOutgoingMessageRecordCopyPendingDeleteMessages(10, kD, false).empty());
    // Without an alternate GUID, the GUID alone decides. When one is given it has to match as
    // well, which is why "g2" with "other" is not found.
    EXPECT_TRUE(SVXOutgoingMessageRecordExistsWithGUID(std::string("g1"), std::nullopt, kD));
    EXPECT_TRUE(SVXOutgoingMessageRecordExistsWithGUID(std::string("g2"), std::string("alt2"), kD));
    EXPECT_FALSE(SVXOutgoingMessageRecordExistsWithGUID(std::string("g2"), std::string("other"), kD));
    EXPECT_FALSE(SVXOutgoingMessageRecordExistsWithGUID(std::string(""), std::nullopt, kD));
    EXPECT_FALSE(SVXOutgoingMessageRecordExistsWithGUID(std::nullopt, std::nullopt, kD));
    EXPECT_EQ(SVXOutgoingMessageRecordGetTotalStoredSize(kD), 350);
    EXPECT_EQ(SVXOutgoingMessageRecordCopyLargestPayloadAccountGUID(kD),
              std::make_pair(std::string("A"), std::string("200")));

    // Account and device must both match. "g2" belongs to A but is for dev2, and "g3" is for dev1
    // but belongs to B, so only "g1" is marked.
    SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID({"A"}, "dev1", kD);
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyPendingDeleteMessages(10, kD, false)),
              std::vector<std::string>{"g1"});
    EXPECT_FALSE(SVXOutgoingMessageRecordExistsWithGUID(std::string("g1"), std::nullopt, kD));
    // 350 less the 100 bytes of "g1", although its row is still in the table.
    EXPECT_EQ(SVXOutgoingMessageRecordGetTotalStoredSize(kD), 250);
    // Pending-delete rows add nothing to any total.
    EXPECT_EQ(SVXOutgoingMessageRecordCopyLargestPayloadAccountGUID(kD),
              std::make_pair(std::string("B"), std::string("150")));
    // A is still listed because of "g2", which is neither sent nor pending delete.
    EXPECT_EQ(SVXOutgoingMessageRecordCopyUniqueAccountGUIDsForUnsentMessages(10, kD),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyMessagesForAccount("A", std::string("dev1"), kD, false)),
              std::vector<std::string>{});

    platform::CapturedLog log;
    // dev2 is the device of "g2", so an update that dropped the account condition for an empty
    // list would mark that row and raise the count below to 2.
    SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID({}, "dev2", kD);
    EXPECT_TRUE(log.contains(
        "NULL accountGUIDs passed to SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID"));
    EXPECT_EQ(SVXOutgoingMessageRecordCopyPendingDeleteMessages(10, kD, false).size(), 1u);
}

// One set of rows is changed step by step, and each check relies on the changes before it.
TEST(SVXOutgoingMessageRecordTest, ValueQueriesAndChanges) {
    MessageDatabaseTestRoot root;
    // An empty table gives a total of 0, but no largest account at all.
    EXPECT_EQ(SVXOutgoingMessageRecordGetTotalStoredSize(kD), 0);
    EXPECT_FALSE(SVXOutgoingMessageRecordCopyLargestPayloadAccountGUID(kD));
    EXPECT_TRUE(SVXOutgoingMessageRecordCopyUniqueAccountGUIDsForUnsentMessages(10, kD).empty());
    store({
        with(message("a1", "A"), [](auto& p) { p.vennicIdentifiers = Value::Data{0xA1}; }),
        message("a2", "A"),
        with(message("b1", "B"), [](auto& p) { p.vennicIdentifiers = Value::Data{0xB1}; }),
        with(message("c1", "C"), [](auto& p) { p.bypassVennic = true; }),
        message("d1", "D", 200),
    });
    // A has two matching messages and is named once. C is left out because its only message has
    // bypassVennic set, and D because its message has priority 200.
    EXPECT_EQ(sorted(SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(10, 300, false, kD)),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(sorted(SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(10, 300, true, kD)),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(1, 300, false, kD).size(), 1u);
    // "a2" has no identifiers and adds no entry, not even an empty one.
    EXPECT_EQ(SVXOutgoingMessageRecordCopyVennicIdentifiers(std::string("A"), 300, kD),
              std::vector<Value::Data>{Value::Data{0xA1}});
    EXPECT_TRUE(SVXOutgoingMessageRecordCopyVennicIdentifiers(std::nullopt, 300, kD).empty());

    SVXOutgoingMessageRecordMarkSent("a1", true, kD);
    SVXOutgoingMessageRecordMarkSent("b1", true, kD);
    // With identifiersOnly true, an account counts only through an unsent message that has
    // identifiers. "a2" is still unsent, but it has none, so A disappears together with B once
    // "a1" and "b1" are sent.
    EXPECT_EQ(SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(10, 300, true, kD),
              std::vector<std::string>{});
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyMessagesForAccount("A", std::nullopt, kD, false)),
              std::vector<std::string>{"a2"});
    // Sent and back again: the flag is set to the value passed, so a message can return to the
    // unsent ones.
    SVXOutgoingMessageRecordMarkSent("a2", true, kD);
    SVXOutgoingMessageRecordMarkSent("a2", false, kD);
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyMessagesForAccount("A", std::nullopt, kD, false)),
              std::vector<std::string>{"a2"});
    SVXOutgoingMessageRecordMarkAllUnsent(kD);
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyMessagesForAccount("A", std::nullopt, kD, false)),
              (std::vector<std::string>{"a1", "a2"}));

    // Marked sent again so that the device update has a row of account A it must pass over. Only
    // "a2" and "c1" get "dev9"; "b1" belongs to an account that is not in the list.
    SVXOutgoingMessageRecordMarkSent("a1", true, kD);
    SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs({"A", "C"}, "dev9", kD);
    // The sent one keeps its (empty) device.
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(10, 300, std::nullopt, false,
                                                                            std::string("dev9"), kD, false)),
              (std::vector<std::string>{"a2", "c1"}));
    platform::CapturedLog log;
    SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs({}, "dev8", kD);
    EXPECT_TRUE(
        log.contains("NULL accountGUIDs passed to "
                     "SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs"));
    EXPECT_TRUE(SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(10, 300, std::nullopt, false,
                                                                      std::string("dev8"), kD, false)
                    .empty());

    EXPECT_EQ(SVXOutgoingMessageRecordGetInternalMigrationVersion(kD), 0);
    SVXOutgoingMessageRecordSetInternalMigrationVersion(100, kD);
    // Makes the next read come from the file, which shows that the version was saved and not just
    // held in memory.
    SVXDatabaseSaveAndTeardown(kD);
    EXPECT_EQ(SVXOutgoingMessageRecordGetInternalMigrationVersion(kD), 100);
    // "a2" is an unsent message of A at priority 300 at this point, so the answer plainly does not
    // depend on the rows.
    EXPECT_FALSE(SVXOutgoingMessageRecordHasSimilarUnsentMessages(std::string("A"), 300, true, kD));
}

// GUIDs are not unique in the table: two rows share "g" and differ only in the alternate GUID.
TEST(SVXOutgoingMessageRecordTest, DeletesRemoveEveryMatchingRow) {
    MessageDatabaseTestRoot root;
    store({
        message("g", "A"),
        with(message("g", "A"), [](auto& p) { p.alternateGUID = "alt"; }),
        with(message("q1", "A"), [](auto& p) { p.queueOneIdentifier = "Q"; }),
        with(message("q2", "A"), [](auto& p) { p.queueOneIdentifier = "Q"; }),
        message("keep", "A"),
    });
    // With the alternate GUID given, only the row having both goes, so 4 of the 5 rows remain. The
    // next delete gives the GUID alone and takes the other "g".
    SVXOutgoingMessageRecordDeleteMessage(std::string("g"), std::string("alt"), kD);
    EXPECT_EQ(SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts({"A"}, 10, kD, false).size(), 4u);
    SVXOutgoingMessageRecordDeleteMessage(std::string("g"), std::nullopt, kD);
    SVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(std::string("Q"), kD);
    // A missing identifier deletes nothing. It must not be taken to match rows without one, or
    // "keep" would go as well.
    SVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(std::nullopt, kD);
    // Deleting what is not there succeeds and postpones nothing.
    SVXOutgoingMessageRecordDeleteMessage(std::string("unknown"), std::nullopt, kD);
    SVXOutgoingMessageRecordDeleteMessage(std::string(""), std::nullopt, kD);
    EXPECT_EQ(guidsOf(SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts({"A"}, 10, kD, false)),
              std::vector<std::string>{"keep"});

    // Only the entries of the store's own class are carried out.
    SVXOutgoingMessageRecordDeletePostponedMessages(
        {{kSVXDataProtectionClassC, "keep", std::nullopt}, {kD, "keep", std::string("no-such-alt")}}, kD);
    // "keep" survives both entries: the first names class C and is skipped, and the second asks
    // for an alternate GUID the row does not have.
    EXPECT_EQ(SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts({"A"}, 10, kD, false).size(), 1u);
    SVXOutgoingMessageRecordDeletePostponedMessages({{kD, "keep", std::nullopt}}, kD);
    EXPECT_TRUE(SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts({"A"}, 10, kD, false).empty());
    EXPECT_TRUE(postponedRows(root).empty());
}

// Uses class C for the messages so that the two files differ: the delete fails in the class C file
// and the postponement has to appear in the class D file.
TEST(SVXOutgoingMessageRecordTest, ADeleteThatIsNotSavedIsPostponedIntoTheClassDFile) {
    MessageDatabaseTestRoot root;
    constexpr SVXDataProtectionClass kC = kSVXDataProtectionClassC;
    store({with(message("g", "A"), [](auto& p) { p.alternateGUID = "alt"; }), message("h", "A")}, kC);
    {
        RawDatabase raw(root.path(kC));
        // Makes SQLite refuse the removal of any row while inserts and reads still work. The
        // messages must be stored beforehand, because a trigger can only be created on a table
        // that exists.
        ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON outgoing_message BEGIN "
                           "SELECT RAISE(ABORT, 'refused'); END"),
                  SQLITE_OK);
    }
    SVXOutgoingMessageRecordDeleteMessage(std::string("g"), std::string("alt"), kC);
    SVXOutgoingMessageRecordDeleteMessage(std::string("h"), std::nullopt, kC);
    // One row for each refused delete, in call order. The class number is kept so that a replay
    // can pick out its own entries, and the missing alternate GUID is stored as NULL, not as an
    // empty string.
    EXPECT_EQ(postponedRows(root), (Rows{{"0", "g", "alt"}, {"0", "h", "NULL"}}));
    // The rows stay where they were, for the replay to try again.
    EXPECT_TRUE(SVXOutgoingMessageRecordExistsWithGUID(std::string("g"), std::nullopt, kC));
    // Nothing is postponed for the queue-one delete.
    SVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(std::string("Q"), kC);
    EXPECT_EQ(postponedRows(root).size(), 2u);
}

TEST(SVXOutgoingMessageRecordTest, ADeleteForAClassWithoutAStoreWritesTheClassDRow) {
    MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    monitor.setLockedForTesting(true);
    // A store made earlier in the process is still handed out while locked, and the state this
    // test needs could then not be reached.
    if (SVXDatabaseCopySharedRecordStore(kSVXDataProtectionClassA))
        GTEST_SKIP() << "a class A store was made earlier in this process";
    SVXOutgoingMessageRecordDeleteMessage(std::string("g"), std::string("alt"), kSVXDataProtectionClassA);
    // The postponed row is written even though no class A database was there to try the delete on.
    EXPECT_EQ(postponedRows(root), (Rows{{"1", "g", "alt"}}));
    // Nothing else reaches the class: no row, no list, no file.
    EXPECT_FALSE(SVXOutgoingMessageRecordCreateWithProperties(message("n", "A"), kSVXDataProtectionClassA));
    EXPECT_TRUE(
        SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts({"A"}, 10, kSVXDataProtectionClassA, false)
            .empty());
    EXPECT_FALSE(
        SVXOutgoingMessageRecordExistsWithGUID(std::string("g"), std::nullopt, kSVXDataProtectionClassA));
    EXPECT_EQ(SVXOutgoingMessageRecordGetTotalStoredSize(kSVXDataProtectionClassA), 0);
    // Neither the lost create nor the queries may leave a class A file behind.
    EXPECT_FALSE(std::filesystem::exists(root.path(kSVXDataProtectionClassA)));
    // The monitor is shared by the whole process, so the locked state would otherwise carry over
    // into later tests.
    monitor.setLockedForTesting(false);
}

// Each thread works on an account of its own, so the final counts are exact however the threads
// interleave, while all of them share the one class D store.
TEST(SVXOutgoingMessageRecordTest, OperationsFromSeveralThreadsAtOnce) {
    MessageDatabaseTestRoot root;
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element and the vector is not
    // resized, so no lock is needed. The values are read only after the joins.
    std::vector<int> readBack(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([t, &readBack] {
            const std::string account = "acct" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                const std::string guid = account + "-" + std::to_string(i);
                SVXOutgoingMessageRecordRef handle =
                    SVXOutgoingMessageRecordCreateWithProperties(message(guid, account), kD);
                // Reads back through the new handle before the message may be deleted. A failed
                // create is simply not counted and shows in the check after the joins.
                if (handle && SVXOutgoingMessageRecordCopyGUID(handle, kD) == guid)
                    ++readBack[t];
                // Every other message goes again at once.
                if (i % 2 == 1)
                    SVXOutgoingMessageRecordDeleteMessage(guid, std::nullopt, kD);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(readBack[t], kEach);
        // Of the indexes 0 to 14, the seven odd ones were deleted and the eight even ones remain:
        // (15 + 1) / 2 = 8.
        EXPECT_EQ(SVXOutgoingMessageRecordCopyMessagesForAccount("acct" + std::to_string(t), std::nullopt, kD,
                                                                 false)
                      .size(),
                  static_cast<std::size_t>((kEach + 1) / 2));
    }
    // A delete that could not be saved because of the other threads would have left a postponed
    // row here.
    EXPECT_TRUE(postponedRows(root).empty());
}

}  // namespace
}  // namespace svx
