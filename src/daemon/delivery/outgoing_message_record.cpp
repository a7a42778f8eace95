#include "daemon/delivery/outgoing_message_record.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "daemon/delivery/message_database.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace svx {

using platform::LogLevel;
using platform::Value;
using platform::fornask::Database;
using platform::fornask::Record;
using platform::fornask::Statement;
using platform::fornask::ThreadedRecordStore;

#define SVX_OUTGOING_DEBUG(category, fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", category, LogLevel::Debug, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_OUTGOING_WARN(fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", "Warning", LogLevel::Error, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr std::string_view kTable = "outgoing_message";
constexpr const char* kRecordCategory = "SVXOutgoingMessageRecord";

constexpr std::string_view kFullColumns =
    "ROWID, guid, alternate_guid, account_guid, from_identifier, message_data, data, protobuf_data, "
    "destinations, data_to_encrypt, encrypt_payload, compress_payload, use_top_level_dict, wants_response, "
    "expiration_date, command, wants_delivery_status, delivery_status_context, message_uuid, priority, date, "
    "is_sent, identifier, forced_local, peer_response_identifier, expects_peer_response, wants_app_ack, "
    "non_waking, fire_and_forget, stored_size, vennic_identifiers, bypass_vennic, queue_one_identifier, "
    "enforce_remote_timeout, main_account_guid, pending_delete, local_destination_device_uuid, "
    "enqueued_date ";
// Listing and cleaning up read no payloads.
constexpr std::string_view kBookkeepingColumns =
    "ROWID, guid, alternate_guid, account_guid, from_identifier, NULL AS message_data, NULL AS data, NULL AS "
    "protobuf_data, destinations, NULL AS data_to_encrypt, encrypt_payload, compress_payload, "
    "use_top_level_dict, wants_response, expiration_date, command, wants_delivery_status, "
    "delivery_status_context, message_uuid, priority, date, is_sent, identifier, forced_local, "
    "peer_response_identifier, expects_peer_response, wants_app_ack, non_waking, fire_and_forget, "
    "stored_size, vennic_identifiers, bypass_vennic, queue_one_identifier, enforce_remote_timeout, "
    "main_account_guid, pending_delete, local_destination_device_uuid, enqueued_date ";

constexpr std::string_view kAccountListFragment =
    "WHERE is_sent = 0 AND pending_delete = 0 AND account_guid IN ";

std::string_view columnList(bool wantsPayload) {
    return wantsPayload ? kFullColumns : kBookkeepingColumns;
}

// Made once: every query starts with it, and lookups run often.
const std::string& selectFrom(bool wantsPayload) {
    static const std::string kBookkeeping =
        "SELECT " + std::string(kBookkeepingColumns) + "FROM outgoing_message ";
    static const std::string kFull = "SELECT " + std::string(kFullColumns) + "FROM outgoing_message ";
    return wantsPayload ? kFull : kBookkeeping;
}

std::string deviceFragment(const std::optional<std::string>& deviceUUID) {
    return deviceUUID ? "AND local_destination_device_uuid = ? " : "AND local_destination_device_uuid = '' ";
}

// Each column of the properties with its column number, in column order.
template <class Properties, class Visit>
void visitColumns(Properties& p, Visit&& visit) {
    visit(0, p.guid);
    visit(1, p.alternateGUID);
    visit(2, p.accountGUID);
    visit(3, p.fromIdentifier);
    visit(4, p.messageData);
    visit(5, p.data);
    visit(6, p.protobufData);
    visit(7, p.destinations);
    visit(8, p.dataToEncrypt);
    visit(9, p.encryptPayload);
    visit(10, p.compressPayload);
    visit(11, p.useTopLevelDict);
    visit(12, p.wantsResponse);
    visit(13, p.expirationDate);
    visit(14, p.command);
    visit(15, p.wantsDeliveryStatus);
    visit(16, p.deliveryStatusContext);
    visit(17, p.messageUUID);
    visit(18, p.priority);
    visit(19, p.date);
    visit(20, p.isSent);
    visit(21, p.identifier);
    visit(22, p.forcedLocal);
    visit(23, p.peerResponseIdentifier);
    visit(24, p.expectsPeerResponse);
    visit(25, p.wantsAppAck);
    visit(26, p.nonWaking);
    visit(27, p.fireAndForget);
    visit(28, p.storedSize);
    visit(29, p.vennicIdentifiers);
    visit(30, p.bypassVennic);
    visit(31, p.queueOneIdentifier);
    visit(32, p.enforceRemoteTimeout);
    visit(33, p.mainAccountGUID);
    visit(34, p.pendingDelete);
    visit(35, p.localDestinationDeviceUUID);
    visit(36, p.enqueuedDate);
}

// Binds values in order from parameter 1 on.
class Binder {
  public:
    explicit Binder(Statement& statement) : m_statement(statement) {}
    Binder& text(const std::optional<std::string>& value) {
        if (value)
            m_statement.bindText(m_index, *value);
        else
            m_statement.bindNull(m_index);
        ++m_index;
        return *this;
    }
    Binder& integer(std::int64_t value) {
        m_statement.bindInt64(m_index++, value);
        return *this;
    }
    Binder& strings(const std::vector<std::string>& values) {
        m_index = m_statement.bindStrings(m_index, values);
        return *this;
    }
    Binder& device(const std::optional<std::string>& deviceUUID) {
        return deviceUUID ? text(deviceUUID) : *this;
    }

  private:
    Statement& m_statement;
    int m_index = 1;
};

SVXOutgoingMessageRecordRef handleFromID(std::int64_t recordID, bool locked,
                                         SVXDataProtectionClass dataProtectionClass) {
    auto handle = std::make_shared<SVXOutgoingMessageRecord>(recordID);
    return SVXMessageRecordExists(kTable, recordID, locked, dataProtectionClass) ? handle : nullptr;
}

std::vector<SVXOutgoingMessageRecordRef> rowQuery(const std::string& sql,
                                                  const std::function<void(Binder&)>& bind,
                                                  SVXDataProtectionClass dataProtectionClass) {
    std::vector<SVXOutgoingMessageRecordRef> handles;
    SVXDatabasePerformLockedSectionForDatabase(
        [&](ThreadedRecordStore& store, Database& database) {
            Statement statement = database.statementForReading(sql);
            if (!statement.isValid())
                return;
            Binder binder(statement);
            bind(binder);
            for (const auto& record : store.processStatement(kTable, statement)) {
                if (auto handle = handleFromID(record->id(), false, dataProtectionClass))
                    handles.push_back(std::move(handle));
            }
            statement.reset();
        },
        dataProtectionClass);
    return handles;
}

template <class T>
std::vector<T> valueQuery(const std::string& sql, const std::function<void(Binder&)>& bind,
                          SVXDataProtectionClass dataProtectionClass) {
    std::vector<T> values;
    SVXDatabasePerformLockedSectionForDatabase(
        [&](ThreadedRecordStore&, Database& database) {
            Statement statement = database.statementForReading(sql);
            if (!statement.isValid())
                return;
            Binder binder(statement);
            bind(binder);
            while (statement.step() == platform::fornask::kResultRow) {
                std::optional<T> value;
                if constexpr (std::is_same_v<T, std::string>)
                    value = statement.copyStringResult(0);
                else
                    value = statement.copyDataResult(0);
                if (!value)
                    continue;  // a NULL row holds nothing, the rows after it may
                values.push_back(std::move(*value));
            }
            statement.reset();
        },
        dataProtectionClass);
    return values;
}

void change(const std::string& sql, const std::function<void(Binder&)>& bind,
            SVXDataProtectionClass dataProtectionClass) {
    SVXDatabasePerformLockedSectionForQueryForWriting(
        [&](ThreadedRecordStore&, Database&, Statement& statement) {
            Binder binder(statement);
            bind(binder);
            statement.perform();
        },
        sql, dataProtectionClass);
}

void postponeDelete(const std::string& guid, const std::optional<std::string>& alternateGUID,
                    SVXDataProtectionClass dataProtectionClass) {
    SVXDatabasePerformBlock(
        [guid, alternateGUID, dataProtectionClass] {
            SVX_OUTGOING_DEBUG(
                kRecordCategory,
                "Could not delete outgoing message from database. Postponing delete. Guid: %@  "
                "AlternateGuid: %@",
                guid, alternateGUID);
            SVXDatabaseEnsureSetup(kSVXDataProtectionClassD);
            const std::string sql =
                std::string(
                    "INSERT OR IGNORE INTO outgoing_messages_to_delete (data_protection_class, guid") +
                (alternateGUID ? ", alternate_guid) VALUES (?, ?, ?)" : ") VALUES (?, ?)") + ";";
            SVXDatabasePerformLockedSectionForQueryForWriting(
                [&](ThreadedRecordStore&, Database&, Statement& statement) {
                    Binder binder(statement);
                    binder.integer(static_cast<int>(dataProtectionClass)).text(guid);
                    if (alternateGUID)
                        binder.text(alternateGUID);
                    if (statement.perform() != platform::fornask::kResultDone)
                        SVX_OUTGOING_DEBUG(kRecordCategory, "Could not postpone delete.");
                },
                sql, kSVXDataProtectionClassD);
        },
        false, kSVXDataProtectionClassD);
}

template <class Read>
void readColumns(const SVXOutgoingMessageRecordRef& message, bool unlocked,
                 SVXDataProtectionClass dataProtectionClass, Read&& read) {
    if (std::shared_ptr<Record> record =
            SVXMessageRecordCopyRow(*message, kTable, unlocked, dataProtectionClass))
        read(*record);
}

std::optional<std::string> copyTextColumn(const SVXOutgoingMessageRecordRef& message, std::size_t column,
                                          bool unlocked, const char* operation,
                                          SVXDataProtectionClass dataProtectionClass) {
    std::optional<std::string> text;
    if (!message) {
        SVX_OUTGOING_WARN("NULL message passed to %s", operation);
        return text;
    }
    readColumns(message, unlocked, dataProtectionClass, [&](const Record& record) {
        message_record_values::fromValue(record.property(SVXOutgoingMessageRecordColumnIndexes()[column]),
                                         text);
    });
    return text;
}

}  // namespace

const std::vector<std::size_t>& SVXOutgoingMessageRecordColumnIndexes() {
    static const std::vector<std::size_t>& kIndexes = SVXMessageRecordMakeColumnIndexes(
        SVXOutgoingMessageRecordClass(), kSVXOutgoingMessageRecordColumnCount);
    return kIndexes;
}

SVXOutgoingMessageRecordRef SVXOutgoingMessageRecordCreateWithProperties(
    const SVXOutgoingMessageRecordProperties& properties, SVXDataProtectionClass dataProtectionClass) {
    auto handle = std::make_shared<SVXOutgoingMessageRecord>();
    SVX_OUTGOING_DEBUG("Database", "_SVXOutgoingMessageRecordCreate()");
    SVXDatabaseEnsureSetup(dataProtectionClass);
    std::shared_ptr<Record> record;
    SVXDatabasePerformLockedSectionForRecordStore(
        [&](ThreadedRecordStore& store) { record = store.createRecord(kTable); }, dataProtectionClass);
    if (!record)
        return nullptr;
    const std::vector<std::size_t>& indexes = SVXOutgoingMessageRecordColumnIndexes();
    visitColumns(properties, [&](std::size_t column, const auto& value) {
        SVX_OUTGOING_DEBUG("SVXDDatabase", "Setting SVXOutgoingMessage property %d of %d", column, 36);
        record->setProperty(indexes[column], message_record_values::toValue(value));
    });
    if (!SVXOutgoingMessageRecordAddMessageRecord(record, dataProtectionClass))
        return nullptr;
    handle->setRecordID(record->id());
    SVX_OUTGOING_DEBUG("SVXDDatabase", "New message record [%@] has ID [%lld].", handle->description(),
                       record->id());
    return handle;
}

bool SVXOutgoingMessageRecordAddMessageRecord(const std::shared_ptr<Record>& record,
                                              SVXDataProtectionClass dataProtectionClass) {
    return SVXMessageRecordAddRecord(record, dataProtectionClass);
}

bool SVXOutgoingMessageRecordExistsWithGUID(const std::optional<std::string>& guid,
                                            const std::optional<std::string>& alternateGUID,
                                            SVXDataProtectionClass dataProtectionClass) {
    if (!guid || guid->empty())
        return false;
    const char* sql = alternateGUID
                          ? "SELECT COUNT(1) FROM outgoing_message WHERE guid = ? AND alternate_guid = ? "
                            "AND pending_delete = 0 LIMIT 1;"
                          : "SELECT COUNT(1) FROM outgoing_message WHERE guid = ? AND pending_delete = 0 "
                            "LIMIT 1;";
    bool exists = false;
    SVXDatabasePerformLockedSectionForQueryForReading(
        [&](ThreadedRecordStore&, Database&, Statement& statement) {
            Binder binder(statement);
            binder.text(guid);
            if (alternateGUID)
                binder.text(alternateGUID);
            exists = statement.step() == platform::fornask::kResultRow && statement.integer64Result(0) != 0;
        },
        sql, dataProtectionClass);
    return exists;
}

bool SVXOutgoingMessageRecordHasSimilarUnsentMessages(const std::optional<std::string>&, std::int64_t, bool,
                                                      SVXDataProtectionClass) {
    return false;
}

std::optional<SVXOutgoingMessageRecordRow> SVXOutgoingMessageRecordBulkCopy(
    const SVXOutgoingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass) {
    if (!message) {
        SVX_OUTGOING_WARN("NULL message passed to %s", "SVXOutgoingMessageRecordBulkCopy");
        return std::nullopt;
    }
    std::optional<SVXOutgoingMessageRecordRow> row;
    readColumns(message, false, dataProtectionClass, [&](const Record& record) {
        row.emplace();
        row->rowID = record.id();
        const std::vector<std::size_t>& indexes = SVXOutgoingMessageRecordColumnIndexes();
        visitColumns(row->properties, [&](std::size_t column, auto& value) {
            message_record_values::fromValue(record.property(indexes[column]), value);
        });
    });
    return row;
}

std::optional<std::string> SVXOutgoingMessageRecordCopyGUID(const SVXOutgoingMessageRecordRef& message,
                                                            SVXDataProtectionClass dataProtectionClass) {
    return copyTextColumn(message, 0, false, "SVXOutgoingMessageRecordCopyGUID", dataProtectionClass);
}

std::optional<std::string> SVXOutgoingMessageRecordCopyGUIDUnlocked(
    const SVXOutgoingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass) {
    return copyTextColumn(message, 0, true, "SVXOutgoingMessageRecordCopyGUIDUnlocked", dataProtectionClass);
}

std::optional<std::string> SVXOutgoingMessageRecordCopyAccountGUID(
    const SVXOutgoingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass) {
    return copyTextColumn(message, 2, false, "SVXOutgoingMessageRecordCopyAccountGUID", dataProtectionClass);
}

std::int64_t SVXOutgoingMessageRecordGetDate(const SVXOutgoingMessageRecordRef& message,
                                             SVXDataProtectionClass dataProtectionClass) {
    std::int64_t date = 0;
    if (!message) {
        SVX_OUTGOING_WARN("NULL message passed to %s", "SVXOutgoingMessageRecordGetDate");
        return date;
    }
    readColumns(message, false, dataProtectionClass, [&](const Record& record) {
        message_record_values::fromValue(record.property(SVXOutgoingMessageRecordColumnIndexes()[19]), date);
    });
    return date;
}

std::int64_t SVXOutgoingMessageRecordGetIdentifier(const SVXOutgoingMessageRecordRef& message) {
    return SVXMessageRecordGetIdentifier(message.get());
}

std::int64_t SVXOutgoingMessageRecordGetRecordIdentifier(const std::shared_ptr<Record>& record) {
    return SVXMessageRecordGetRecordIdentifier(record.get());
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyMessagesForAccount(
    const std::string& accountGUID, const std::optional<std::string>& deviceUUID,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload) {
    // The account's messages are asked for on every send: the four texts are made once.
    static const std::array<std::string, 4> kTexts = [] {
        std::array<std::string, 4> texts;
        for (int i = 0; i < 4; ++i)
            texts[i] = selectFrom(i / 2 == 1) +
                       "WHERE is_sent = 0 AND pending_delete = 0 AND account_guid = ? " +
                       deviceFragment(i % 2 == 1 ? std::optional<std::string>("") : std::nullopt);
        return texts;
    }();
    return rowQuery(
        kTexts[(wantsPayload ? 2 : 0) + (deviceUUID ? 1 : 0)],
        [&](Binder& b) { b.text(accountGUID).device(deviceUUID); }, dataProtectionClass);
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyExpiredMessages(
    std::int64_t limit, SVXDataProtectionClass dataProtectionClass, bool wantsPayload) {
    const auto now = static_cast<std::int64_t>(platform::Clock::now().secondsSinceReferenceDate);
    const std::string sql = selectFrom(wantsPayload) +
                            "WHERE is_sent = 0 AND pending_delete = 0 AND expiration_date > 0 AND "
                            "expiration_date <= ? LIMIT ? ";
    return rowQuery(
        sql, [&](Binder& b) { b.integer(now).integer(limit); }, dataProtectionClass);
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(
    const std::vector<std::string>& accountGUIDs, std::int64_t limit,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload) {
    if (accountGUIDs.empty())
        return {};
    const std::string sql = selectFrom(wantsPayload) + std::string(kAccountListFragment) +
                            platform::fornask::generateInClauseForCount(accountGUIDs.size()) + " LIMIT ? ";
    return rowQuery(
        sql, [&](Binder& b) { b.strings(accountGUIDs).integer(limit); }, dataProtectionClass);
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(
    const std::vector<std::string>& accountGUIDs, std::int64_t priority,
    const std::optional<std::string>& deviceUUID, std::int64_t limit,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload) {
    if (accountGUIDs.empty()) {
        SVX_OUTGOING_WARN("NULL accountGUIDs passed to %s",
                          "SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority");
        return {};
    }
    const std::string sql = selectFrom(wantsPayload) + std::string(kAccountListFragment) +
                            platform::fornask::generateInClauseForCount(accountGUIDs.size()) +
                            " AND priority = ? " + deviceFragment(deviceUUID) + "LIMIT ? ";
    return rowQuery(
        sql, [&](Binder& b) { b.strings(accountGUIDs).integer(priority).device(deviceUUID).integer(limit); },
        dataProtectionClass);
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(
    std::int64_t limit, std::int64_t priority, const std::optional<std::string>& accountGUID,
    bool requireVennic, const std::optional<std::string>& deviceUUID,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload) {
    std::string sql = selectFrom(wantsPayload) + "WHERE priority = ? AND is_sent = 0 AND pending_delete = 0 ";
    if (accountGUID)
        sql += "AND account_guid = ? ";
    if (requireVennic)
        sql += "AND bypass_vennic = 0 ";
    sql += deviceFragment(deviceUUID) + "ORDER BY ROWID ASC LIMIT ?";
    return rowQuery(
        sql,
        [&](Binder& b) {
            b.integer(priority);
            if (accountGUID)
                b.text(accountGUID);
            b.device(deviceUUID).integer(limit);
        },
        dataProtectionClass);
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
    std::int64_t limit, std::int64_t byteLimit, std::int64_t priority,
    const std::optional<std::string>& accountGUID, bool requireVennic,
    const std::optional<std::string>& deviceUUID, SVXDataProtectionClass dataProtectionClass,
    bool wantsPayload) {
    if (!accountGUID) {
        SVX_OUTGOING_WARN("NULL accountGUID passed to %s",
                          "SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit");
        return {};
    }
    const std::string list(columnList(wantsPayload));
    const std::string device = deviceFragment(deviceUUID);
    const std::string sql = "SELECT DISTINCT " + list + " FROM (   SELECT " + list +
                            "  FROM outgoing_message o   WHERE priority = ? AND pending_delete = 0 AND "
                            "is_sent = 0 AND account_guid = ? "
                            "AND (bypass_vennic = ? OR bypass_vennic = ?) " +
                            device +
                            "  ORDER BY ROWID ASC   LIMIT ? ) AS ofilt WHERE (SELECT SUM(stored_size) FROM "
                            "outgoing_message s where "
                            "s.ROWID <= ofilt.ROWID) <= ? UNION SELECT " +
                            list + " FROM (   SELECT " + list +
                            " FROM outgoing_message   WHERE priority = ? AND pending_delete = 0 AND is_sent "
                            "= 0 AND account_guid = ? "
                            "AND (bypass_vennic = ? OR bypass_vennic = ?) " +
                            device + "  ORDER BY ROWID ASC LIMIT 1 ) ";
    // (0, 0) admits only messages that keep to the resource budget; (1, 0) admits both kinds.
    const std::int64_t bypassFirst = requireVennic ? 0 : 1;
    return rowQuery(
        sql,
        [&](Binder& b) {
            b.integer(priority).text(accountGUID).integer(bypassFirst).integer(0).device(deviceUUID);
            b.integer(limit).integer(byteLimit);
            b.integer(priority).text(accountGUID).integer(bypassFirst).integer(0).device(deviceUUID);
        },
        dataProtectionClass);
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyPendingDeleteMessages(
    std::int64_t limit, SVXDataProtectionClass dataProtectionClass, bool wantsPayload) {
    return rowQuery(
        selectFrom(wantsPayload) + "WHERE pending_delete = 1 LIMIT ? ", [&](Binder& b) { b.integer(limit); },
        dataProtectionClass);
}

std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(
    std::int64_t time, const std::string& deviceUUID, std::int64_t limit,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload) {
    const std::string sql =
        selectFrom(wantsPayload) +
        "WHERE is_sent = 0 AND pending_delete = 0 AND enqueued_date > 0 AND enqueued_date <= ? "
        "AND local_destination_device_uuid IS NOT NULL AND local_destination_device_uuid != ? "
        "LIMIT ? ";
    return rowQuery(
        sql, [&](Binder& b) { b.integer(time).text(deviceUUID).integer(limit); }, dataProtectionClass);
}

std::vector<std::string> SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(
    std::int64_t limit, std::int64_t priority, bool identifiersOnly,
    SVXDataProtectionClass dataProtectionClass) {
    const char* sql =
        identifiersOnly
            ? "SELECT DISTINCT account_guid FROM outgoing_message WHERE priority = ? AND is_sent = 0 "
              "AND bypass_vennic = 0 AND pending_delete = 0 AND vennic_identifiers IS NOT NULL LIMIT ?"
            : "SELECT DISTINCT account_guid FROM outgoing_message WHERE priority = ? AND is_sent = 0 "
              "AND bypass_vennic = 0 AND pending_delete = 0 LIMIT ?";
    return valueQuery<std::string>(
        sql, [&](Binder& b) { b.integer(priority).integer(limit); }, dataProtectionClass);
}

std::vector<std::string> SVXOutgoingMessageRecordCopyUniqueAccountGUIDsForUnsentMessages(
    std::int64_t limit, SVXDataProtectionClass dataProtectionClass) {
    return valueQuery<std::string>(
        "SELECT DISTINCT account_guid FROM outgoing_message WHERE is_sent = 0 AND pending_delete = 0 LIMIT "
        "? ",
        [&](Binder& b) { b.integer(limit); }, dataProtectionClass);
}

std::vector<std::string> SVXOutgoingMessageRecordCopyAccountGUIDsForGUID(
    const std::string& guid, SVXDataProtectionClass dataProtectionClass) {
    if (guid.empty())
        return {};
    return SVXMessageRecordCopyTextColumnForGUID("SELECT account_guid FROM outgoing_message WHERE guid = ?;",
                                                 guid, dataProtectionClass);
}

std::vector<Value::Data> SVXOutgoingMessageRecordCopyVennicIdentifiers(
    const std::optional<std::string>& accountGUID, std::int64_t priority,
    SVXDataProtectionClass dataProtectionClass) {
    return valueQuery<Value::Data>(
        "SELECT vennic_identifiers FROM outgoing_message WHERE priority = ? AND is_sent = 0 AND "
        "bypass_vennic = 0 "
        "AND pending_delete = 0 AND account_guid = ? ",
        [&](Binder& b) {
            b.integer(priority);
            if (accountGUID)
                b.text(accountGUID);  // unbound, the placeholder is null and matches nothing
        },
        dataProtectionClass);
}

std::int64_t SVXOutgoingMessageRecordGetTotalStoredSize(SVXDataProtectionClass dataProtectionClass) {
    std::int64_t total = 0;
    SVXDatabasePerformLockedSectionForDatabase(
        [&](ThreadedRecordStore&, Database& database) {
            Statement statement = database.statementForReading(
                "SELECT SUM(stored_size) FROM outgoing_message WHERE pending_delete = 0 ");
            if (statement.isValid() && statement.step() == platform::fornask::kResultRow)
                total = statement.integer64Result(0);
        },
        dataProtectionClass);
    return total;
}

std::optional<std::pair<std::string, std::string>> SVXOutgoingMessageRecordCopyLargestPayloadAccountGUID(
    SVXDataProtectionClass dataProtectionClass) {
    std::optional<std::pair<std::string, std::string>> largest;
    SVXDatabasePerformLockedSectionForDatabase(
        [&](ThreadedRecordStore&, Database& database) {
            // Rows without an account name no account, so they cannot be the answer.
            Statement statement = database.statementForReading(
                "SELECT account_guid, SUM(stored_size) AS total_size FROM outgoing_message WHERE "
                "pending_delete = 0 "
                "AND account_guid IS NOT NULL GROUP BY account_guid ORDER BY total_size DESC LIMIT 1;");
            if (!statement.isValid() || statement.step() != platform::fornask::kResultRow)
                return;
            std::vector<std::optional<std::string>> columns = statement.copyStringsForColumns({0, 1});
            if (columns.size() == 2 && columns[0] && columns[1])
                largest.emplace(*columns[0], *columns[1]);
        },
        dataProtectionClass);
    return largest;
}

std::int64_t SVXOutgoingMessageRecordGetInternalMigrationVersion(SVXDataProtectionClass dataProtectionClass) {
    std::int64_t version = 0;
    SVXDatabasePerformLockedSectionForDatabase(
        [&](ThreadedRecordStore&, Database& database) {
            version = database.connection().integerForProperty("InternalMigration").value_or(0);
        },
        dataProtectionClass);
    return version;
}

void SVXOutgoingMessageRecordSetInternalMigrationVersion(std::int64_t value,
                                                         SVXDataProtectionClass dataProtectionClass) {
    SVXDatabasePerformLockedSectionForDatabase(
        [&](ThreadedRecordStore&, Database& database) {
            database.connection().setIntegerForProperty("InternalMigration", value);
        },
        dataProtectionClass);
}

void SVXOutgoingMessageRecordMarkSent(const std::string& guid, bool sent,
                                      SVXDataProtectionClass dataProtectionClass) {
    change(
        "UPDATE outgoing_message SET is_sent = ? WHERE guid = ?",
        [&](Binder& b) { b.integer(sent ? 1 : 0).text(guid); }, dataProtectionClass);
}

void SVXOutgoingMessageRecordMarkAllUnsent(SVXDataProtectionClass dataProtectionClass) {
    change(
        "UPDATE outgoing_message SET is_sent = 0", [](Binder&) {}, dataProtectionClass);
}

void SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(
    const std::vector<std::string>& accountGUIDs, const std::string& deviceUUID,
    SVXDataProtectionClass dataProtectionClass) {
    if (accountGUIDs.empty())
        SVX_OUTGOING_WARN("NULL accountGUIDs passed to %s",
                          "SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs");
    change(
        "UPDATE outgoing_message SET local_destination_device_uuid = ? WHERE is_sent = 0 AND pending_delete "
        "= 0 AND "
        "account_guid IN " +
            platform::fornask::generateInClauseForCount(accountGUIDs.size()),
        [&](Binder& b) { b.text(deviceUUID).strings(accountGUIDs); }, dataProtectionClass);
}

void SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(
    const std::vector<std::string>& accountGUIDs, const std::string& deviceUUID,
    SVXDataProtectionClass dataProtectionClass) {
    if (accountGUIDs.empty())
        SVX_OUTGOING_WARN("NULL accountGUIDs passed to %s",
                          "SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID");
    change(
        "UPDATE outgoing_message SET pending_delete = 1 WHERE local_destination_device_uuid = ? AND "
        "account_guid IN " +
            platform::fornask::generateInClauseForCount(accountGUIDs.size()),
        [&](Binder& b) { b.text(deviceUUID).strings(accountGUIDs); }, dataProtectionClass);
}

void SVXOutgoingMessageRecordDeleteMessage(const std::optional<std::string>& guid,
                                           const std::optional<std::string>& alternateGUID,
                                           SVXDataProtectionClass dataProtectionClass) {
    SVX_OUTGOING_DEBUG(kRecordCategory, "SVXOutgoingMessageRecordDeleteMessage %@ alternateGUID %@", guid,
                       alternateGUID);
    if (!guid || guid->empty())
        return;
    // The rows are removed by key: nothing but their ROWIDs is read.
    const char* sql =
        alternateGUID ? "SELECT ROWID FROM outgoing_message WHERE guid = ? AND alternate_guid = ? ORDER BY "
                        "ROWID ASC;"
                      : "SELECT ROWID FROM outgoing_message WHERE guid = ? ORDER BY ROWID ASC;";
    const bool deleted = SVXMessageRecordDeleteRowsOfQuery(
        kTable, sql,
        [&](Statement& statement) {
            Binder binder(statement);
            binder.text(guid);
            if (alternateGUID)
                binder.text(alternateGUID);
        },
        dataProtectionClass);
    // No matching row counts as deleted; only an unreachable database or a failed save postpones.
    if (!deleted)
        postponeDelete(*guid, alternateGUID, dataProtectionClass);
}

void SVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(
    const std::optional<std::string>& queueOneIdentifier, SVXDataProtectionClass dataProtectionClass) {
    SVX_OUTGOING_DEBUG(kRecordCategory, "SVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier %@",
                       queueOneIdentifier);
    if (!queueOneIdentifier)
        return;
    SVXMessageRecordDeleteRowsOfQuery(
        kTable, "SELECT ROWID FROM outgoing_message WHERE queue_one_identifier = ? ORDER BY ROWID ASC;",
        [&](Statement& statement) { Binder(statement).text(queueOneIdentifier); }, dataProtectionClass);
}

void SVXOutgoingMessageRecordDeletePostponedMessages(const std::vector<SVXMessageToDelete>& messages,
                                                     SVXDataProtectionClass dataProtectionClass) {
    SVX_OUTGOING_DEBUG(kRecordCategory, "Deleting postponed message GUIDs");
    for (const SVXMessageToDelete& message : messages) {
        if (message.dataProtectionClass == static_cast<std::uint32_t>(dataProtectionClass))
            SVXOutgoingMessageRecordDeleteMessage(message.GUID, message.alternateGUID, dataProtectionClass);
    }
}

}  // namespace svx
