// A prepared statement that is finalized on every path, with binds that keep no copy of the text
// (the caller's strings outlive the statement).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value.h"

namespace svx::media_analysis {

class PxqStatement {
  public:
    PxqStatement(sqlite3* database, const char* sql) {
        m_status = sqlite3_prepare_v2(database, sql, -1, &m_statement, nullptr);
    }
    ~PxqStatement() { sqlite3_finalize(m_statement); }
    PxqStatement(const PxqStatement&) = delete;
    PxqStatement& operator=(const PxqStatement&) = delete;

    // The result of the preparation and of every bind so far: the first that failed, else SQLITE_OK.
    int status() const { return m_status; }
    sqlite3_stmt* get() const { return m_statement; }

    PxqStatement& text(int index, const std::string& value) {
        return keep(sqlite3_bind_text(m_statement, index, value.data(), static_cast<int>(value.size()),
                                      SQLITE_STATIC));
    }
    PxqStatement& optionalText(int index, const std::optional<std::string>& value) {
        return value ? text(index, *value) : keep(sqlite3_bind_null(m_statement, index));
    }
    PxqStatement& integer(int index, std::int32_t value) {
        return keep(sqlite3_bind_int(m_statement, index, value));
    }
    PxqStatement& integer64(int index, std::int64_t value) {
        return keep(sqlite3_bind_int64(m_statement, index, value));
    }
    PxqStatement& real(int index, double value) {
        return keep(sqlite3_bind_double(m_statement, index, value));
    }
    PxqStatement& blob(int index, const platform::Value::Data& value) {
        return keep(sqlite3_bind_blob(m_statement, index, value.data(), static_cast<int>(value.size()),
                                      SQLITE_STATIC));
    }

    // Steps once: SQLITE_ROW, SQLITE_DONE or an error; the binds' failure instead when one failed.
    int step() { return m_status != SQLITE_OK ? m_status : sqlite3_step(m_statement); }
    // Steps a statement that yields no rows: 0 when done, else what the step (or a bind) gave.
    int run() {
        const int rc = step();
        return rc == SQLITE_DONE ? 0 : rc;
    }

    std::optional<std::string> columnText(int column) const {
        const unsigned char* text = sqlite3_column_text(m_statement, column);
        if (!text)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
    }

  private:
    PxqStatement& keep(int rc) {
        if (m_status == SQLITE_OK)
            m_status = rc;
        return *this;
    }
    sqlite3_stmt* m_statement = nullptr;
    int m_status = SQLITE_OK;
};

}  // namespace svx::media_analysis
