// The message store's hot path: every outgoing message is stored, marked sent and deleted. A burst
// of cycles of those three through the store (queued on the class's worker, the batch ended by one
// waiting query; the store lets writes queued at once share a transaction and its sync) is held
// against the same three statements on raw SQLite, on a file with the same schema (copied from the
// store's own file) and the same connection pragmas, each statement in its own synced transaction.
// Then one message at a time, as a lone send goes: stored, its completion awaited, deleted, the
// delete awaited, beside an insert and a delete on raw SQLite, each synced. Figures are per cycle.
//
// Then, with 10,000 rows kept in each file, one lookup (an account's messages), one mark and one
// delete at a time, each against the same statement on raw SQLite with the same schema and
// indexes; the rows a delete round removes are put back outside the timing.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comparison.h"
#include "daemon/delivery/message_database.h"
#include "daemon/delivery/message_store.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"

using svx::SVXDMessageStore;
using svx::SVXSendParameters;
using svx::platform::Value;

namespace {

constexpr int kCycles = 200;
constexpr int kOneAtATime = 100;
constexpr int kKeptRows = 10000;
constexpr int kKeptOperations = 200;
constexpr svx::SVXDataProtectionClass kClass = svx::kSVXDataProtectionClassD;

SVXSendParameters parameters() {
    SVXSendParameters p;
    p.accountUniqueID = "ACCOUNT-1";
    p.destinations = {"pseudo:one", "pseudo:two"};
    p.fromID = "mailto:me@example.com";
    p.message = Value::Dict{{"body", Value(std::string(200, 'x'))}, {"c", Value(100)}};
    p.data = Value::Data(512, 7);
    p.identifier = "ID";
    return p;
}

std::optional<double> storeRound(SVXDMessageStore& store, const std::shared_ptr<svx::platform::Queue>& queue,
                                 int& serial) {
    const SVXSendParameters p = parameters();
    const double start = svxbench::now();
    queue->sync([&] {
        for (int i = 0; i < kCycles; ++i) {
            const std::string guid = "GUID-" + std::to_string(serial++);
            store.storeOutgoingMessageWithSendParameters(p, guid, true, true, queue, nullptr);
            store.markOutgoingMessageWithGUID(guid, true);
            store.deleteOutgoingMessageWithGUID(guid, std::nullopt);
        }
    });
    // The worker runs in order: once this waiting query returns, every cycle is done.
    store.databaseSizeInMB();
    return (svxbench::now() - start) / kCycles;
}

// One message stored and deleted, each waited for as its caller waits: the completion after the
// store's sync, the delete's end after its own.
std::optional<double> oneAtATimeRound(SVXDMessageStore& store,
                                      const std::shared_ptr<svx::platform::Queue>& queue, int& serial) {
    const SVXSendParameters p = parameters();
    const double start = svxbench::now();
    for (int i = 0; i < kOneAtATime; ++i) {
        const std::string guid = "ALONE-" + std::to_string(serial++);
        std::promise<bool> stored;
        queue->sync([&] {
            store.storeOutgoingMessageWithSendParameters(
                p, guid, true, true, queue,
                [&](const std::string&, bool done, bool) { stored.set_value(done); });
        });
        if (!stored.get_future().get())
            return std::nullopt;
        std::promise<void> deleted;
        store.deleteOutgoingMessageWithGUID(guid, std::nullopt, [&] { deleted.set_value(); });
        deleted.get_future().wait();
    }
    return (svxbench::now() - start) / kOneAtATime;
}

struct RawSide {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* mark = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_stmt* lookup = nullptr;
    std::string columns;
    std::vector<std::string> names;
    int columnCount = 0;

    // The 1-based parameter of a column.
    int parameter(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return static_cast<int>(i) + 1;
        return 0;
    }

    ~RawSide() {
        sqlite3_finalize(insert);
        sqlite3_finalize(mark);
        sqlite3_finalize(remove);
        sqlite3_finalize(lookup);
        sqlite3_close(db);
    }

    bool open(const std::filesystem::path& schemaFrom, const std::filesystem::path& path) {
        sqlite3* source = nullptr;
        if (sqlite3_open(schemaFrom.c_str(), &source) != SQLITE_OK)
            return false;
        std::vector<std::string> schema;
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(source,
                           "SELECT sql FROM sqlite_master WHERE sql NOT NULL AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY type DESC",
                           -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        sqlite3_prepare_v2(source, "PRAGMA table_info(outgoing_message)", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (sqlite3_column_int(statement, 5) != 0)
                continue;  // the row ID is SQLite's to choose
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
            columns += (columnCount++ ? ", " : "") + names.back();
        }
        sqlite3_finalize(statement);
        sqlite3_close(source);
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            return false;
        for (const char* pragma :
             {"PRAGMA auto_vacuum = 2;", "PRAGMA journal_mode = wal;", "PRAGMA foreign_keys = ON;"})
            sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
        for (const std::string& sql : schema)
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
        // The reference always has the indexes a migrated file has, whatever the store's file holds.
        for (const char* index :
             {"CREATE INDEX IF NOT EXISTS outgoing_message_guid_idx ON outgoing_message(guid)",
              "CREATE INDEX IF NOT EXISTS incoming_message_guid_idx ON incoming_message(guid)",
              "CREATE INDEX IF NOT EXISTS outgoing_message_similarity_idx ON outgoing_message(account_guid, "
              "priority, is_sent)"})
            if (sqlite3_exec(db, index, nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
        std::string placeholders;
        for (int i = 0; i < columnCount; ++i)
            placeholders += i ? ", ?" : "?";
        const std::string insertSQL =
            "INSERT INTO outgoing_message (" + columns + ") VALUES (" + placeholders + ")";
        return sqlite3_prepare_v2(db, insertSQL.c_str(), -1, &insert, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "UPDATE outgoing_message SET is_sent = ? WHERE guid = ?", -1, &mark,
                                  nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "DELETE FROM outgoing_message WHERE guid = ?", -1, &remove, nullptr) ==
                   SQLITE_OK &&
               sqlite3_prepare_v2(db,
                                  ("SELECT ROWID, " + columns +
                                   " FROM outgoing_message WHERE is_sent = 0 AND pending_delete = 0 AND "
                                   "account_guid = ? AND local_destination_device_uuid = ''")
                                      .c_str(),
                                  -1, &lookup, nullptr) == SQLITE_OK;
    }

    bool insertRow(const std::string& guid, const std::string& account) {
        static const std::vector<unsigned char> message(220, 'x');
        static const std::vector<unsigned char> data(512, 7);
        // Every column bound, as the record layer binds them: text, blobs and numbers.
        for (int c = 1; c <= columnCount; ++c)
            sqlite3_bind_int64(insert, c, 0);
        sqlite3_bind_text(insert, parameter("guid"), guid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, parameter("account_guid"), account.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, parameter("from_identifier"), "mailto:me@example.com", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, parameter("local_destination_device_uuid"), "", -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, parameter("message_data"), message.data(), static_cast<int>(message.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(insert, parameter("data"), data.data(), static_cast<int>(data.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(insert, parameter("destinations"), message.data(), 60, SQLITE_STATIC);
        const bool done = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        return done;
    }

    // An account's unsent messages, every column read as the store reads them.
    std::size_t lookupAccount(const std::string& account) {
        std::size_t rows = 0;
        sqlite3_bind_text(lookup, 1, account.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(lookup) == SQLITE_ROW) {
            for (int c = 0; c <= columnCount; ++c) {
                if (sqlite3_column_type(lookup, c) == SQLITE_BLOB)
                    sqlite3_column_blob(lookup, c);
                else
                    sqlite3_column_text(lookup, c);
            }
            ++rows;
        }
        sqlite3_reset(lookup);
        return rows;
    }

    void step(sqlite3_stmt* statement, const std::string& guid, std::optional<int> sent) {
        int index = 1;
        if (sent)
            sqlite3_bind_int64(statement, index++, *sent);
        sqlite3_bind_text(statement, index, guid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }

    std::optional<double> round(int& serial) {
        const double start = svxbench::now();
        for (int i = 0; i < kCycles; ++i) {
            const std::string guid = "GUID-" + std::to_string(serial++);
            if (!insertRow(guid, "ACCOUNT-1"))
                return std::nullopt;
            step(mark, guid, 1);
            step(remove, guid, std::nullopt);
        }
        return (svxbench::now() - start) / kCycles;
    }

    std::optional<double> oneAtATime(int& serial) {
        const double start = svxbench::now();
        for (int i = 0; i < kOneAtATime; ++i) {
            const std::string guid = "ALONE-" + std::to_string(serial++);
            if (!insertRow(guid, "ACCOUNT-1"))
                return std::nullopt;
            step(remove, guid, std::nullopt);
        }
        return (svxbench::now() - start) / kOneAtATime;
    }
};

// The kept rows: "KEPT-<n>" on the account "ACCOUNT-K<n>", so that each lookup finds one message.
std::string keptGUID(int n) {
    return "KEPT-" + std::to_string(n);
}

std::string keptAccount(int n) {
    return "ACCOUNT-K" + std::to_string(n);
}

SVXSendParameters keptParameters(int n) {
    SVXSendParameters p = parameters();
    p.accountUniqueID = keptAccount(n);
    return p;
}

// Queued work of the store, ended by one waiting query: the worker runs in order.
template <class Body>
double timeQueued(SVXDMessageStore& store, const std::shared_ptr<svx::platform::Queue>& queue, Body body) {
    const double start = svxbench::now();
    queue->sync(body);
    store.databaseSizeInMB();
    return svxbench::now() - start;
}

// Rows stored unsent under GUIDs "<prefix><from>" ... "<prefix><to - 1>", each its own account.
void storeRows(SVXDMessageStore& store, const std::shared_ptr<svx::platform::Queue>& queue,
               const std::string& prefix, int from, int to) {
    timeQueued(store, queue, [&] {
        for (int n = from; n < to; ++n)
            store.storeOutgoingMessageWithSendParameters(keptParameters(n), prefix + std::to_string(n), false,
                                                         true, queue, nullptr);
    });
}

void compareKeptRows(SVXDMessageStore& store, const std::shared_ptr<svx::platform::Queue>& queue,
                     RawSide& raw) {
    storeRows(store, queue, "KEPT-", 0, kKeptRows);
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int n = 0; n < kKeptRows; ++n)
        raw.insertRow(keptGUID(n), keptAccount(n));
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);

    int next = 0;  // the kept row the next operation acts on, the same on both sides
    auto target = [&] { return (next = (next + 7919) % kKeptRows); };
    std::vector<int> picks(kKeptOperations);

    svxbench::run({
        .what = "message store: lookup, 10,000 rows kept",
        .reference = "raw SQLite, same schema and indexes",
        .ours = [&]() -> std::optional<double> {
            const double start = svxbench::now();
            for (int i = 0; i < kKeptOperations; ++i) {
                auto found = store.allOutgoingMessagesOnAccountGUID(keptAccount(target()), std::nullopt);
                if (!found || found->size() != 1)
                    return std::nullopt;
            }
            return (svxbench::now() - start) / kKeptOperations;
        },
        .theirs = [&]() -> std::optional<double> {
            const double start = svxbench::now();
            for (int i = 0; i < kKeptOperations; ++i) {
                if (raw.lookupAccount(keptAccount(target())) != 1)
                    return std::nullopt;
            }
            return (svxbench::now() - start) / kKeptOperations;
        },
    });

    bool sent = true;
    svxbench::run({
        .what = "message store: mark sent, 10,000 rows kept",
        .reference = "raw SQLite, same schema and indexes",
        .ours = [&]() -> std::optional<double> {
            sent = !sent;
            for (int& pick : picks)
                pick = target();
            return timeQueued(store, queue,
                              [&] {
                                  for (int pick : picks)
                                      store.markOutgoingMessageWithGUID(keptGUID(pick), sent);
                              }) /
                   kKeptOperations;
        },
        .theirs = [&]() -> std::optional<double> {
            const double start = svxbench::now();
            for (int i = 0; i < kKeptOperations; ++i)
                raw.step(raw.mark, keptGUID(target()), sent ? 1 : 0);
            return (svxbench::now() - start) / kKeptOperations;
        },
    });

    // Each delete round removes rows stored just before it, so that 10,000 rows stay.
    int ourDeleted = 0, rawDeleted = 0;
    svxbench::run({
        .what = "message store: delete, 10,000 rows kept",
        .reference = "raw SQLite, same schema and indexes",
        .ours = [&]() -> std::optional<double> {
            const int from = ourDeleted;
            ourDeleted += kKeptOperations;
            storeRows(store, queue, "GONE-", from, ourDeleted);
            return timeQueued(store, queue,
                              [&] {
                                  for (int n = from; n < ourDeleted; ++n)
                                      store.deleteOutgoingMessageWithGUID("GONE-" + std::to_string(n),
                                                                          std::nullopt);
                              }) /
                   kKeptOperations;
        },
        .theirs = [&]() -> std::optional<double> {
            const int from = rawDeleted;
            rawDeleted += kKeptOperations;
            sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
            for (int n = from; n < rawDeleted; ++n)
                raw.insertRow("GONE-" + std::to_string(n), keptAccount(n));
            sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
            const double start = svxbench::now();
            for (int n = from; n < rawDeleted; ++n)
                raw.step(raw.remove, "GONE-" + std::to_string(n), std::nullopt);
            return (svxbench::now() - start) / kKeptOperations;
        },
    });
}

}  // namespace

int main() {
    svx::platform::ScopedTestRoot root;
    auto queue = svx::platform::Queue::createSerial("bench-priority");
    SVXDMessageStore store(kClass);
    int ourSerial = 0;
    storeRound(store, queue, ourSerial);  // creates the file

    RawSide raw;
    const std::filesystem::path storePath = *svx::SVXDatabaseCopyPath(true, kClass);
    if (!raw.open(storePath, root.path() / "raw.db")) {
        std::fprintf(stderr, "raw SQLite side could not be set up\n");
        return 1;
    }
    int rawSerial = 0;
    svxbench::run({
        .what = "message store: store, mark sent, delete",
        .reference = "raw SQLite, same schema and pragmas",
        .ours = [&] { return storeRound(store, queue, ourSerial); },
        .theirs = [&] { return raw.round(rawSerial); },
    });
    int ourAlone = 0, rawAlone = 0;
    svxbench::run({
        .what = "message store: one message stored and deleted, each awaited",
        .reference = "raw SQLite insert and delete, each synced",
        .ours = [&] { return oneAtATimeRound(store, queue, ourAlone); },
        .theirs = [&] { return raw.oneAtATime(rawAlone); },
    });
    compareKeptRows(store, queue, raw);
    svx::SVXDatabaseSaveAndTeardown(kClass);
    return 0;
}
