#include "daemon/delivery/message_record_handle.h"

#include <cstdlib>

#include "daemon/delivery/message_database.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {

using platform::LogLevel;
using platform::Value;
using platform::fornask::Record;
using platform::fornask::Statement;
using platform::fornask::ThreadedRecordStore;

SVXMessageRecordHandle::~SVXMessageRecordHandle() {
    std::lock_guard lock(m_spinLock);
    m_recordID.store(-1);
}

std::string SVXMessageRecordHandle::describe(std::string_view typeName) const {
    std::lock_guard lock(m_spinLock);
    return platform::format("<%s %p [%p]>{}", typeName, static_cast<const void*>(this),
                            static_cast<const void*>(nullptr));
}

bool SVXMessageRecordExists(std::string_view table, std::int64_t recordID, bool locked,
                            SVXDataProtectionClass dataProtectionClass) {
    bool exists = false;
    auto body = [&](ThreadedRecordStore& store) {
        exists = store.copyInstanceOfClassWithUID(table, recordID) != nullptr;
    };
    if (locked)
        SVXDatabasePerformLockedSectionForRecordStore(body, dataProtectionClass);
    else
        SVXDatabasePerformUnlockedSectionForRecordStore(body, dataProtectionClass);
    return exists;
}

std::shared_ptr<Record> SVXMessageRecordCopyRow(const SVXMessageRecordHandle& handle, std::string_view table,
                                                bool unlocked, SVXDataProtectionClass dataProtectionClass) {
    std::shared_ptr<Record> record;
    auto read = [&] {
        SVXDatabasePerformUnlockedSectionForRecordStore(
            [&](ThreadedRecordStore& store) {
                record = store.copyInstanceOfClassWithUID(table, handle.recordID());
            },
            dataProtectionClass);
    };
    if (unlocked)
        SVXDatabasePerformUnlocked(read, dataProtectionClass);
    else
        SVXDatabasePerformLockedSectionUsingSpinLock(read, handle.spinLock(), dataProtectionClass);
    return record;
}

bool SVXMessageRecordAddRecord(const std::shared_ptr<Record>& record,
                               SVXDataProtectionClass dataProtectionClass) {
    bool saved = false;
    SVXDatabasePerformLockedSectionForRecordStore(
        [&](ThreadedRecordStore& store) {
            if (!record)
                return;
            store.addRecord(record);
            saved = store.save();
            if (!saved)
                store.removeRecord(record);
        },
        dataProtectionClass);
    return saved;
}

std::vector<std::string> SVXMessageRecordCopyTextColumnForGUID(std::string_view sql, const std::string& guid,
                                                               SVXDataProtectionClass dataProtectionClass) {
    std::vector<std::string> values;
    SVXDatabasePerformLockedSectionForQueryForReading(
        [&](ThreadedRecordStore&, platform::fornask::Database&, Statement& statement) {
            statement.bindText(1, guid);
            while (statement.step() == platform::fornask::kResultRow)
                values.push_back(statement.copyStringResult(0).value_or(std::string()));
            statement.reset();
        },
        sql, dataProtectionClass);
    return values;
}

bool SVXMessageRecordDeleteRowsOfQuery(std::string_view table, std::string_view sql,
                                       const std::function<void(Statement&)>& bind,
                                       SVXDataProtectionClass dataProtectionClass) {
    bool deleted = false;
    SVXDatabasePerformLockedSectionForQueryForReading(
        [&](ThreadedRecordStore& store, platform::fornask::Database&, Statement& statement) {
            bind(statement);
            std::vector<std::shared_ptr<Record>> records;
            while (statement.step() == platform::fornask::kResultRow) {
                if (auto record = store.removeRecordWithUID(table, statement.integer64Result(0)))
                    records.push_back(std::move(record));
            }
            statement.reset();
            deleted = store.save();
            // Left pending, a removal that failed would fail every later save of the class.
            if (!deleted) {
                for (const auto& record : records)
                    store.cancelRemoval(record);
            }
            store.invalidateCaches();
        },
        sql, dataProtectionClass);
    return deleted;
}

std::int64_t SVXMessageRecordGetIdentifier(const SVXMessageRecordHandle* handle) {
    if (!handle) {
        SVX_LOG_WITH("SVXFoundation", "SVXDDatabase", LogLevel::Debug,
                     "Attempted to get record identifier for NULL message record: %@", "(null)");
        return 0;
    }
    return handle->recordID();
}

std::int64_t SVXMessageRecordGetRecordIdentifier(const Record* record) {
    if (!record) {
        SVX_LOG_WITH("SVXFoundation", "SVXDDatabase", LogLevel::Debug,
                     "Attempted to get record identifier for NULL record: %@", "(null)");
        return 0;
    }
    return record->id();
}

const std::vector<std::size_t>& SVXMessageRecordMakeColumnIndexes(
    const platform::fornask::RecordClass& recordClass, std::size_t count) {
    auto* indexes = new std::vector<std::size_t>();
    for (std::size_t column = 0; column < count; ++column) {
        std::optional<std::size_t> index =
            recordClass.indexOfPropertyNamed(recordClass.columns().at(column).name);
        if (!index)
            std::abort();  // the record class is the program's own
        indexes->push_back(*index);
    }
    return *indexes;
}

namespace message_record_values {

Value toValue(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}
Value toValue(const std::optional<Value::Data>& data) {
    return data ? Value(*data) : Value();
}
Value toValue(bool flag) {
    return Value(static_cast<long long>(flag ? 1 : 0));
}
Value toValue(std::int64_t integer) {
    return Value(static_cast<long long>(integer));
}

void fromValue(const Value& value, std::optional<std::string>& text) {
    if (const std::string* s = value.asString())
        text = *s;
    else
        text.reset();
}
void fromValue(const Value& value, std::optional<Value::Data>& data) {
    if (const Value::Data* d = value.asData())
        data = *d;
    else if (const std::string* s = value.asString())  // a blob column may hold text written elsewhere
        data = Value::Data(s->begin(), s->end());
    else
        data.reset();
}
void fromValue(const Value& value, bool& flag) {
    if (std::optional<bool> b = value.asBool())
        flag = *b;
    else
        flag = value.asInt().value_or(0) != 0;
}
void fromValue(const Value& value, std::int64_t& integer) {
    integer = value.asInt().value_or(0);
}

}  // namespace message_record_values

}  // namespace svx
