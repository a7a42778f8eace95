// For the message database's tests: a fresh root, the lock state put back, the stores' files
// closed at the end, and reads of a file's schema through a connection of the test's own.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/delivery/message_database.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"

namespace svx::testing {

struct MessageDatabaseTestRoot {
    platform::ScopedTestRoot root;

    // Stores made by an earlier test run on that test's dispatcher: each test makes its own.
    MessageDatabaseTestRoot() { SVXDatabaseForgetSharedRecordStoresForTesting(); }

    ~MessageDatabaseTestRoot() {
        // Stores outlive the test; their files must not outlive its root. Locked, the look-ups
        // hand out the stores that exist without making the others.
        platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
        monitor.setLockedForTesting(true);
        monitor.setUnderFirstDataProtectionLockForTesting(true);
        for (SVXDataProtectionClass c :
             {kSVXDataProtectionClassC, kSVXDataProtectionClassA, kSVXDataProtectionClassD}) {
            if (auto store = SVXDatabaseCopySharedRecordStore(c))
                store->teardownDatabase();
        }
        SVXDatabaseForgetSharedRecordStoresForTesting();
        monitor.setLockedForTesting(false);
        monitor.setUnderFirstDataProtectionLockForTesting(false);
    }

    std::filesystem::path path(SVXDataProtectionClass c) const { return *SVXDatabaseCopyPath(true, c); }
};

// A connection of the test's own, apart from the stores'.
class RawDatabase {
  public:
    explicit RawDatabase(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &m_db); }
    ~RawDatabase() { sqlite3_close(m_db); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    int exec(const std::string& sql) { return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr); }

    // The rows of a statement of the test's own, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            return result;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }

    // (name, type, not null, default) of each column, in order.
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> tableInfo(
        const std::string& table) {
        std::vector<std::tuple<std::string, std::string, std::string, std::string>> columns;
        for (const auto& row : rows("PRAGMA table_info(" + table + ")"))
            columns.emplace_back(row[1], row[2], row[3], row[4]);
        return columns;
    }
    std::vector<std::string> columnNames(const std::string& table) {
        std::vector<std::string> names;
        for (const auto& column : tableInfo(table))
            names.push_back(std::get<0>(column));
        return names;
    }
    // Indexes made by name (SQLite's own for UNIQUE columns left out).
    std::set<std::string> namedIndexes() {
        std::set<std::string> names;
        for (const auto& row :
             rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"))
            names.insert(row[0]);
        return names;
    }

  private:
    sqlite3* m_db = nullptr;
};

inline std::vector<std::string> columnNamesOf(const platform::fornask::RecordClass& recordClass) {
    std::vector<std::string> names;
    for (const auto& column : recordClass.columns())
        names.push_back(column.name);
    return names;
}

}  // namespace svx::testing
