// What the outgoing and incoming record handles share: a handle stands for one row by its ROWID
// and keeps no column values, so every read looks the row up again and a deleted row simply
// reads as gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/data_protection_class.h"
#include "platform/fornask.h"

namespace svx {

class SVXMessageRecordHandle {
  public:
    explicit SVXMessageRecordHandle(std::int64_t recordID = -1) : m_recordID(recordID) {}
    // A finished handle holds no row any more.
    ~SVXMessageRecordHandle();
    SVXMessageRecordHandle(const SVXMessageRecordHandle&) = delete;
    SVXMessageRecordHandle& operator=(const SVXMessageRecordHandle&) = delete;

    // The row's ROWID, -1 while the handle holds no row.
    std::int64_t recordID() const { return m_recordID.load(); }
    void setRecordID(std::int64_t recordID) { m_recordID.store(recordID); }
    // Held by every read of the row through this handle.
    std::mutex& spinLock() const { return m_spinLock; }

    // The low 32 bits of the ID.
    std::size_t hash() const { return static_cast<std::uint32_t>(recordID()); }
    friend bool operator==(const SVXMessageRecordHandle& a, const SVXMessageRecordHandle& b) {
        return a.recordID() == b.recordID();
    }

  protected:
    // "<TypeName 0x... [0x0]>{}": the handle and its allocator (the default one).
    std::string describe(std::string_view typeName) const;

  private:
    mutable std::mutex m_spinLock;
    std::atomic<std::int64_t> m_recordID;
};

// A handle for `recordID` when the class's store has that row of `table`, looked up with or
// without the store's lock; none otherwise.
bool SVXMessageRecordExists(std::string_view table, std::int64_t recordID, bool locked,
                            SVXDataProtectionClass dataProtectionClass);

// Under the handle's spin lock, the row of `table` the handle stands for (looked up without the
// store's lock), or none when the row is gone or the class has no store. With `unlocked` the read
// runs in the store's unlocked section instead of under the spin lock.
std::shared_ptr<platform::fornask::Record> SVXMessageRecordCopyRow(
    const SVXMessageRecordHandle& handle, std::string_view table, bool unlocked,
    SVXDataProtectionClass dataProtectionClass);

// Adds the record to the class's store and saves it. A record that could not be saved is taken
// back out of the store's pending additions, so that it does not make every later save fail.
bool SVXMessageRecordAddRecord(const std::shared_ptr<platform::fornask::Record>& record,
                               SVXDataProtectionClass dataProtectionClass);

// Runs `sql` (a select of the rows' ROWIDs, first column) with `bind`, removes every row it gives
// from the store, by key without reading the row, and saves; true when the save succeeded (no row: true),
// false when the section did not run or the save failed.
// Runs `sql` (a select of one text column, the GUID its one parameter) and gives the column of
// every row, the empty string for NULL; none when the section did not run.
std::vector<std::string> SVXMessageRecordCopyTextColumnForGUID(std::string_view sql, const std::string& guid,
                                                               SVXDataProtectionClass dataProtectionClass);
bool SVXMessageRecordDeleteRowsOfQuery(std::string_view table, std::string_view sql,
                                       const std::function<void(platform::fornask::Statement&)>& bind,
                                       SVXDataProtectionClass dataProtectionClass);

// The row's ID of a handle and of a layer record; 0 (and a debug line) for a missing argument.
// The record's property index of each of the class's first `count` columns, in column order.
// Made once by the caller and never destroyed: a class worker may still read it while the process
// exits.
const std::vector<std::size_t>& SVXMessageRecordMakeColumnIndexes(
    const platform::fornask::RecordClass& recordClass, std::size_t count);
std::int64_t SVXMessageRecordGetIdentifier(const SVXMessageRecordHandle* handle);
std::int64_t SVXMessageRecordGetRecordIdentifier(const platform::fornask::Record* record);

// Column values of a layer record as the record modules hand them out: text and blobs may be
// missing, flags are any non-zero integer, integers are 64-bit (0 when null).
namespace message_record_values {
platform::Value toValue(const std::optional<std::string>& text);
platform::Value toValue(const std::optional<platform::Value::Data>& data);
platform::Value toValue(bool flag);
platform::Value toValue(std::int64_t integer);
void fromValue(const platform::Value& value, std::optional<std::string>& text);
void fromValue(const platform::Value& value, std::optional<platform::Value::Data>& data);
void fromValue(const platform::Value& value, bool& flag);
void fromValue(const platform::Value& value, std::int64_t& integer);
}  // namespace message_record_values

}  // namespace svx
