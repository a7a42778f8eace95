#include "daemon/delivery/incoming_message_record.h"

#include <cstdlib>
#include <string_view>

#include "daemon/delivery/message_database.h"
#include "platform/log.h"

namespace svx {

using message_record_values::fromValue;
using message_record_values::toValue;
using platform::LogLevel;
using platform::Value;
using platform::fornask::Database;
using platform::fornask::Record;
using platform::fornask::Statement;
using platform::fornask::ThreadedRecordStore;

#define SVX_INCOMING_DEBUG(category, fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", category, LogLevel::Debug, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_INCOMING_WARN(fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", "Warning", LogLevel::Error, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr std::string_view kTable = "incoming_message";
enum Column : std::size_t { kGUID = 0, kTopic = 1, kFromID = 2, kMessageData = 3, kDate = 4, kIsLocal = 5 };

// Reads the row under the handle's spin lock (or unlocked); false when there is no handle or row.
template <class Read>
bool readRow(const SVXIncomingMessageRecordRef& message, bool unlocked, const char* operation,
             SVXDataProtectionClass dataProtectionClass, Read&& read) {
    if (!message) {
        SVX_INCOMING_WARN("NULL message passed to %s", operation);
        return false;
    }
    std::shared_ptr<Record> record = SVXMessageRecordCopyRow(*message, kTable, unlocked, dataProtectionClass);
    if (!record)
        return false;
    read(*record);
    return true;
}

std::optional<std::string> copyText(const SVXIncomingMessageRecordRef& message, Column column, bool unlocked,
                                    const char* operation, SVXDataProtectionClass dataProtectionClass) {
    std::optional<std::string> text;
    readRow(message, unlocked, operation, dataProtectionClass, [&](const Record& record) {
        fromValue(record.property(SVXIncomingMessageRecordColumnIndexes()[column]), text);
    });
    return text;
}

}  // namespace

const std::vector<std::size_t>& SVXIncomingMessageRecordColumnIndexes() {
    static const std::vector<std::size_t>& kIndexes = SVXMessageRecordMakeColumnIndexes(
        SVXIncomingMessageRecordClass(), kSVXIncomingMessageRecordColumnCount);
    return kIndexes;
}

SVXIncomingMessageRecordRef SVXIncomingMessageRecordCreateWithProperties(
    const std::optional<std::string>& guid, const std::optional<std::string>& topic,
    const std::optional<std::string>& fromID, const std::optional<Value::Data>& messageData,
    std::int64_t date, bool isLocal, SVXDataProtectionClass dataProtectionClass) {
    auto handle = std::make_shared<SVXIncomingMessageRecord>();
    SVX_INCOMING_DEBUG("Database", "_SVXIncomingMessageRecordCreate()");
    SVXDatabaseEnsureSetup(dataProtectionClass);
    std::shared_ptr<Record> record;
    SVXDatabasePerformLockedSectionForRecordStore(
        [&](ThreadedRecordStore& store) { record = store.createRecord(kTable); }, dataProtectionClass);
    if (!record)
        return nullptr;
    const std::vector<std::size_t>& indexes = SVXIncomingMessageRecordColumnIndexes();
    const Value values[kSVXIncomingMessageRecordColumnCount] = {toValue(guid),   toValue(topic),
                                                                toValue(fromID), toValue(messageData),
                                                                toValue(date),   toValue(isLocal)};
    for (std::size_t column = 0; column < kSVXIncomingMessageRecordColumnCount; ++column) {
        SVX_INCOMING_DEBUG("SVXDDatabase", "Setting SVXIncomingMessage property %d of %d", column, 5);
        record->setProperty(indexes[column], values[column]);
    }
    if (!SVXIncomingMessageRecordAddMessageRecord(record, dataProtectionClass))
        return nullptr;
    handle->setRecordID(record->id());
    SVX_INCOMING_DEBUG("SVXDDatabase", "New message record [%@] has ID [%lld].", handle->description(),
                       record->id());
    return handle;
}

bool SVXIncomingMessageRecordAddMessageRecord(const std::shared_ptr<Record>& record,
                                              SVXDataProtectionClass dataProtectionClass) {
    return SVXMessageRecordAddRecord(record, dataProtectionClass);
}

std::vector<SVXIncomingMessageRecordRef> SVXIncomingMessageRecordCopyMessagesUpToLimit(
    std::int64_t limit, std::int64_t isLocal, SVXDataProtectionClass dataProtectionClass) {
    std::vector<SVXIncomingMessageRecordRef> handles;
    SVXDatabasePerformLockedSectionForDatabase(
        [&](ThreadedRecordStore& store, Database& database) {
            Statement statement = database.statementForReading(
                "SELECT ROWID, guid, topic, from_id, message_data, date, is_local FROM incoming_message "
                "WHERE "
                "is_local = ? ORDER BY ROWID DESC LIMIT ?");
            if (!statement.isValid())
                return;
            statement.bindInt64(1, isLocal);
            statement.bindInt64(2, limit);
            std::vector<std::shared_ptr<Record>> records = store.processStatement(kTable, statement);
            // The statement picks the newest rows; they are handed out oldest first.
            for (auto record = records.rbegin(); record != records.rend(); ++record) {
                if (SVXMessageRecordExists(kTable, (*record)->id(), false, dataProtectionClass))
                    handles.push_back(std::make_shared<SVXIncomingMessageRecord>((*record)->id()));
            }
            statement.reset();
        },
        dataProtectionClass);
    return handles;
}

bool SVXIncomingMessageRecordSetMessageDataForGUID(const std::string& guid, const Value::Data& messageData,
                                                   SVXDataProtectionClass dataProtectionClass) {
    if (guid.empty())
        return false;
    bool written = false;
    SVXDatabasePerformLockedSectionForQueryForWriting(
        [&](ThreadedRecordStore&, Database&, Statement& statement) {
            statement.bindData(1, messageData);
            statement.bindText(2, guid);
            written = statement.perform() == platform::fornask::kResultDone;
        },
        "UPDATE incoming_message SET message_data = ? WHERE guid = ?", dataProtectionClass);
    return written;
}

void SVXIncomingMessageRecordDeleteMessageForGUID(const std::optional<std::string>& guid,
                                                  SVXDataProtectionClass dataProtectionClass) {
    SVX_INCOMING_DEBUG("SVXIncomingMessageRecord", "SVXIncomingMessageRecordDeleteMessageForGUID %@", guid);
    if (!guid || guid->empty())
        return;
    SVXMessageRecordDeleteRowsOfQuery(
        kTable, "SELECT ROWID FROM incoming_message WHERE guid = ? ORDER BY ROWID ASC;",
        [&](Statement& statement) { statement.bindText(1, *guid); }, dataProtectionClass);
}

std::vector<std::string> SVXIncomingMessageRecordCopyTopicsForGUID(
    const std::string& guid, SVXDataProtectionClass dataProtectionClass) {
    if (guid.empty())
        return {};
    return SVXMessageRecordCopyTextColumnForGUID("SELECT topic FROM incoming_message WHERE guid = ?;", guid,
                                                 dataProtectionClass);
}

std::optional<SVXIncomingMessageRecordRow> SVXIncomingMessageRecordBulkCopy(
    const SVXIncomingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass) {
    std::optional<SVXIncomingMessageRecordRow> row;
    readRow(message, false, "SVXIncomingMessageRecordBulkCopy", dataProtectionClass,
            [&](const Record& record) {
                const std::vector<std::size_t>& indexes = SVXIncomingMessageRecordColumnIndexes();
                row.emplace();
                row->rowID = record.id();
                fromValue(record.property(indexes[kGUID]), row->guid);
                fromValue(record.property(indexes[kTopic]), row->topic);
                fromValue(record.property(indexes[kFromID]), row->fromID);
                fromValue(record.property(indexes[kMessageData]), row->messageData);
                fromValue(record.property(indexes[kDate]), row->date);
                fromValue(record.property(indexes[kIsLocal]), row->isLocal);
            });
    return row;
}

std::optional<std::string> SVXIncomingMessageRecordCopyGUID(const SVXIncomingMessageRecordRef& message,
                                                            SVXDataProtectionClass dataProtectionClass) {
    return copyText(message, kGUID, false, "SVXIncomingMessageRecordCopyGUID", dataProtectionClass);
}

std::optional<std::string> SVXIncomingMessageRecordCopyGUIDUnlocked(
    const SVXIncomingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass) {
    return copyText(message, kGUID, true, "SVXIncomingMessageRecordCopyGUIDUnlocked", dataProtectionClass);
}

std::optional<std::string> SVXIncomingMessageRecordCopyTopic(const SVXIncomingMessageRecordRef& message,
                                                             SVXDataProtectionClass dataProtectionClass) {
    return copyText(message, kTopic, false, "SVXIncomingMessageRecordCopyTopic", dataProtectionClass);
}

std::optional<std::string> SVXIncomingMessageRecordCopyFromID(const SVXIncomingMessageRecordRef& message,
                                                              SVXDataProtectionClass dataProtectionClass) {
    return copyText(message, kFromID, false, "SVXIncomingMessageRecordCopyFromID", dataProtectionClass);
}

std::int64_t SVXIncomingMessageRecordGetDate(const SVXIncomingMessageRecordRef& message,
                                             SVXDataProtectionClass dataProtectionClass) {
    std::int64_t date = 0;
    readRow(message, false, "SVXIncomingMessageRecordGetDate", dataProtectionClass,
            [&](const Record& record) {
                fromValue(record.property(SVXIncomingMessageRecordColumnIndexes()[kDate]), date);
            });
    return date;
}

std::int64_t SVXIncomingMessageRecordGetIdentifier(const SVXIncomingMessageRecordRef& message) {
    return SVXMessageRecordGetIdentifier(message.get());
}

std::int64_t SVXIncomingMessageRecordGetRecordIdentifier(const std::shared_ptr<Record>& record) {
    return SVXMessageRecordGetRecordIdentifier(record.get());
}

}  // namespace svx
