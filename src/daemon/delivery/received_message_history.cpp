#include "daemon/delivery/received_message_history.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "daemon/delivery/message_database.h"
#include "platform/log.h"

namespace svx {

using platform::fornask::Connection;
using platform::fornask::kResultDone;
using platform::fornask::kResultRow;
using platform::fornask::Statement;
using platform::fornask::ThreadedRecordStore;

namespace {

constexpr const char* kLogCategory = "SVXDMessageStore";
// Class D: the history must be there from the first message after a start, locked or not. It
// holds IDs and service names, nothing of a message's content.
constexpr auto kHistoryClass = kSVXDataProtectionClassD;

std::int64_t oldestKept(double now) {
    return static_cast<std::int64_t>(std::floor(now - kSVXReceivedMessageHistoryAge));
}

// What is older than a day goes at most once a minute: the delete scans the table (the index
// starts with the service), 0.7 ms at ten busy services, and the readers pass over such rows.
constexpr double kExpiryInterval = 60;
std::atomic<double> g_nextExpiry{0};

bool expiryDue(double now) {
    const double next = g_nextExpiry.load();
    // A clock set back makes it due too.
    if (now < next && now >= next - kExpiryInterval)
        return false;
    g_nextExpiry.store(now + kExpiryInterval);
    return true;
}

// What lies past a service's newest IDs goes after every kTrimEvery-th note (and the first after a
// start), in a write of its own after the note's transaction: the trim reads the service's index
// up to the limit, 0.3 ms at the limit, which on every note was on the road of every message to
// its client. Until then a service holds up to that many more, which the reader leaves out.
constexpr unsigned kTrimEvery = 64;
std::atomic<unsigned> g_notesSinceTrim{0};

bool trimDue() {
    return g_notesSinceTrim.fetch_add(1) % kTrimEvery == 0;
}

// The notes queued and not yet reported committed (or failed).
std::atomic<int> g_pendingNotes{0};

// Counts one queued note for as long as what hears of its commit holds it, or until the
// queued write is dropped unrun.
struct PendingNote {
    PendingNote() { g_pendingNotes.fetch_add(1); }
    ~PendingNote() { g_pendingNotes.fetch_sub(1); }
    PendingNote(const PendingNote&) = delete;
    PendingNote& operator=(const PendingNote&) = delete;
};

bool writeNote(const std::string& guid, const std::string& service, bool local, double now) {
    bool written = false;
    SVXDatabasePerformLockedSectionForConnectionForWriting(
        [&](ThreadedRecordStore&, Connection& connection) {
            Statement insert = connection.prepare(
                "INSERT OR REPLACE INTO received_message (guid, service, is_local, date) VALUES (?, ?, ?, "
                "?)");
            Statement expire = connection.prepare("DELETE FROM received_message WHERE date < ?");
            if (!insert.isValid() || !expire.isValid())
                return;
            insert.bindText(1, guid);
            insert.bindText(2, service);
            insert.bindInt64(3, local ? 1 : 0);
            insert.bindInt64(4, static_cast<std::int64_t>(std::floor(now)));
            expire.bindInt64(1, oldestKept(now));
            written = insert.step() == kResultDone && (!expiryDue(now) || expire.step() == kResultDone);
            insert.reset();
            expire.reset();
        },
        kHistoryClass);
    return written;
}

void trimService(const std::string& service) {
    SVXDatabasePerformLockedSectionForConnectionForWriting(
        [&](ThreadedRecordStore&, Connection& connection) {
            // The newest of the service are kept; the order by ROWID settles equal dates. What lies
            // past them is read off the service's index: a NOT IN of the kept ones listed them and
            // walked all the service's rows again on every note, a millisecond at the limit.
            Statement trim = connection.prepare(
                "DELETE FROM received_message WHERE ROWID IN (SELECT ROWID FROM received_message WHERE "
                "service = ? ORDER BY date DESC, ROWID DESC LIMIT -1 OFFSET ?)");
            if (!trim.isValid())
                return;
            trim.bindText(1, service);
            trim.bindInt64(2, static_cast<std::int64_t>(kSVXReceivedMessageHistoryLimit));
            if (trim.step() != kResultDone)
                SVX_LOG_ERROR(kLogCategory, "Could not let go of the oldest received messages of service %@",
                              service);
            trim.reset();
        },
        kHistoryClass);
}

}  // namespace

void SVXReceivedMessageHistoryNoteTaken(const std::string& guid, const std::string& service, bool local,
                                        double now, std::function<void()> whenWritten) {
    if (guid.empty()) {
        if (whenWritten)
            whenWritten();
        return;
    }
    // What the last run of the body wrote: a group that fails runs it again on its own.
    auto then = std::move(whenWritten);
    auto written = std::make_shared<bool>(false);
    SVXDatabasePerformGroupedWrite(
        [guid, service, local, now, written] { *written = writeNote(guid, service, local, now); },
        [guid, service, written, then = std::move(then),
         pending = std::make_shared<PendingNote>()](bool committed) mutable {
            if (!committed || !*written)
                SVX_LOG_ERROR(kLogCategory, "Could not note received message %@ of service %@ as taken", guid,
                              service);
            // Before the note stops counting as pending: what waits for the notes comes after it.
            if (then)
                then();
            pending.reset();
            // Queued once the note's transaction is done, so that no note waits for it.
            if (trimDue())
                SVXDatabasePerformBlock([service] { trimService(service); }, false, kHistoryClass);
        },
        kHistoryClass);
}

void SVXReceivedMessageHistoryForget(const std::string& guid) {
    if (guid.empty())
        return;
    SVXDatabasePerformGroupedWrite(
        [guid] {
            SVXDatabasePerformLockedSectionForConnectionForWriting(
                [&](ThreadedRecordStore&, Connection& connection) {
                    Statement forget = connection.prepare("DELETE FROM received_message WHERE guid = ?");
                    if (!forget.isValid())
                        return;
                    forget.bindText(1, guid);
                    forget.step();
                    forget.reset();
                },
                kHistoryClass);
        },
        [guid](bool committed) {
            if (!committed)
                SVX_LOG_ERROR(kLogCategory, "Could not drop the note of received message %@", guid);
        },
        kHistoryClass);
}

bool SVXReceivedMessageHistoryDeferUntilNotesWritten(std::function<void()> then) {
    if (!then || g_pendingNotes.load() == 0)
        return false;
    const auto store = SVXDatabaseCopySharedRecordStore(kHistoryClass);
    if (!store)
        return false;
    // An empty write queued behind the notes: grouped writes are reported in the order they were
    // queued, each once its transaction has committed.
    store->performGroupedWrite(
        {}, [] {}, [then = std::move(then)](bool) { then(); });
    return true;
}

void SVXReceivedMessageHistoryRunAfterNotesWritten(std::function<void()> then) {
    if (!then)
        return;
    auto shared = std::make_shared<std::function<void()>>(std::move(then));
    if (!SVXReceivedMessageHistoryDeferUntilNotesWritten([shared] { (*shared)(); }))
        (*shared)();
}

std::vector<SVXReceivedMessageID> SVXReceivedMessageHistoryCopyRecent(double now) {
    std::vector<SVXReceivedMessageID> noted;
    SVXDatabasePerformLockedSectionForConnectionForReading(
        [&](ThreadedRecordStore&, Connection& connection) {
            // Newest first, so that each service's newest IDs are the ones kept (a trim may be due).
            Statement select = connection.prepare(
                "SELECT guid, is_local, service FROM received_message WHERE date >= ? ORDER BY date DESC, "
                "ROWID DESC");
            if (!select.isValid())
                return;
            select.bindInt64(1, oldestKept(now));
            std::unordered_map<std::string, std::size_t> perService;
            while (select.step() == kResultRow) {
                auto guid = select.copyStringResult(0);
                if (!guid || guid->empty() ||
                    ++perService[select.copyStringResult(2).value_or("")] > kSVXReceivedMessageHistoryLimit)
                    continue;
                noted.push_back({std::move(*guid), select.integer64Result(1) != 0});
            }
            select.reset();
            std::reverse(noted.begin(), noted.end());
        },
        kHistoryClass);
    return noted;
}

}  // namespace svx
