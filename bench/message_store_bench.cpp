// The message store's hot path: every outgoing message is stored, marked sent and deleted. One
// cycle of those three through the store (queued on the class's worker, the batch ended by one
// waiting query) is held against the same three statements on raw SQLite, on a file with the same
// schema (copied from the store's own file) and the same connection pragmas, each statement in its
// own transaction as the store runs them. Figures are per cycle.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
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

struct RawSide {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* mark = nullptr;
    sqlite3_stmt* remove = nullptr;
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
        std::string placeholders;
        for (int i = 0; i < columnCount; ++i)
            placeholders += i ? ", ?" : "?";
        const std::string insertSQL =
            "INSERT INTO outgoing_message (" + columns + ") VALUES (" + placeholders + ")";
        return sqlite3_prepare_v2(db, insertSQL.c_str(), -1, &insert, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "UPDATE outgoing_message SET is_sent = ? WHERE guid = ?", -1, &mark,
                                  nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "DELETE FROM outgoing_message WHERE guid = ?", -1, &remove, nullptr) ==
                   SQLITE_OK;
    }

    std::optional<double> round(int& serial) {
        const std::vector<unsigned char> message(220, 'x');
        const std::vector<unsigned char> data(512, 7);
        const double start = svxbench::now();
        for (int i = 0; i < kCycles; ++i) {
            const std::string guid = "GUID-" + std::to_string(serial++);
            // Every column bound, as the record layer binds them: text, blobs and numbers.
            for (int c = 1; c <= columnCount; ++c)
                sqlite3_bind_int64(insert, c, 0);
            sqlite3_bind_text(insert, parameter("guid"), guid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, parameter("account_guid"), "ACCOUNT-1", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, parameter("from_identifier"), "mailto:me@example.com", -1,
                              SQLITE_STATIC);
            sqlite3_bind_blob(insert, parameter("message_data"), message.data(),
                              static_cast<int>(message.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, parameter("data"), data.data(), static_cast<int>(data.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(insert, parameter("destinations"), message.data(), 60, SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                return std::nullopt;
            sqlite3_reset(insert);
            sqlite3_bind_int64(mark, 1, 1);
            sqlite3_bind_text(mark, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(mark);
            sqlite3_reset(mark);
            sqlite3_bind_text(remove, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(remove);
            sqlite3_reset(remove);
        }
        return (svxbench::now() - start) / kCycles;
    }
};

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
    svx::SVXDatabaseSaveAndTeardown(kClass);
    return 0;
}
