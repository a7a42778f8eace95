#include "daemon/delivery/message_store.h"

#include <string>
#include <utility>

#include "daemon/delivery/incoming_message_record.h"
#include "daemon/delivery/message_database.h"
#include "daemon/delivery/outgoing_message_record.h"

namespace svx {

namespace {

template <class Work>
void queued(SVXDataProtectionClass dataProtectionClass, Work work) {
    SVXDatabasePerformBlock(
        [dataProtectionClass, work = std::move(work)] {
            SVXDatabaseEnsureSetup(dataProtectionClass);
            work();
        },
        false, dataProtectionClass);
}

template <class Result, class Work>
Result waited(SVXDataProtectionClass dataProtectionClass, Work&& work) {
    Result result{};
    SVXDatabasePerformBlock(
        [&] {
            SVXDatabaseEnsureSetup(dataProtectionClass);
            result = work();
        },
        true, dataProtectionClass);
    return result;
}

}  // namespace

void SVXDMessageStore::markAllOutgoingMessagesAsUnsent() {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    queued(c, [c] { SVXOutgoingMessageRecordMarkAllUnsent(c); });
}

void SVXDMessageStore::markLocalDestinationDeviceUUIDForAccounts(const std::vector<std::string>& accounts,
                                                                 const std::string& deviceUUID) {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    queued(c, [c, accounts, deviceUUID] {
        SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(accounts, deviceUUID, c);
    });
}

void SVXDMessageStore::markAllMessageAsPendingDeleteForAccounts(const std::vector<std::string>& accounts,
                                                                const std::string& withDestinationDevice) {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    queued(c, [c, accounts, withDestinationDevice] {
        SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(accounts, withDestinationDevice,
                                                                            c);
    });
}

void SVXDMessageStore::deleteOutgoingMessageWithGUID(const std::optional<std::string>& guid,
                                                     const std::optional<std::string>& alternateGUID) {
    if (!guid || guid->empty())
        return;
    const SVXDataProtectionClass c = m_dataProtectionClass;
    queued(c, [c, guid, alternateGUID] { SVXOutgoingMessageRecordDeleteMessage(guid, alternateGUID, c); });
}

void SVXDMessageStore::deletePostponedMessages(const std::vector<SVXMessageToDelete>& messages) {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    SVXDatabasePerformBlock([c, messages] { SVXOutgoingMessageRecordDeletePostponedMessages(messages, c); },
                            false, c);
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allOutgoingMessagesOnAccountGUID(
    const std::string&, const std::optional<std::string>&) {
    return std::nullopt;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allExpiredOutgoingMessages(std::int64_t) {
    return std::nullopt;
}

std::vector<std::string> SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(std::int64_t limit) {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    return waited<std::vector<std::string>>(
        c, [&] { return SVXOutgoingMessageRecordCopyUniqueAccountGUIDsForUnsentMessages(limit, c); });
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
    const std::vector<std::string>&, const std::optional<std::string>&, std::int64_t) {
    return std::nullopt;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
    const std::vector<std::string>&, std::int32_t, const std::optional<std::string>&, std::int64_t) {
    return std::nullopt;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allOutgoingMessagesPendingDeleteWithLimit(
    std::int64_t) {
    return std::nullopt;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::outgoingMessagesWithEnqueueDateOlderThan(
    std::int64_t, const std::string&, std::int64_t) {
    return std::nullopt;
}

std::vector<std::string> SVXDMessageStore::unsentUrgentAccountUUIDs() {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    return waited<std::vector<std::string>>(
        c, [&] { return SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(1000, 300, false, c); });
}

std::vector<std::string> SVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringVennicOverrides(
    bool requiringOverrides, std::int32_t priority) {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    return waited<std::vector<std::string>>(c, [&] {
        return SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(1000, priority, requiringOverrides,
                                                                         c);
    });
}

std::int64_t SVXDMessageStore::databaseSizeInMB() {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    return waited<std::int64_t>(c, [&] { return SVXOutgoingMessageRecordGetTotalStoredSize(c) / 1048576; });
}

std::optional<std::vector<std::string>> SVXDMessageStore::largestPayloadSizeAccountUUID() {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    return waited<std::optional<std::vector<std::string>>>(
        c, [&]() -> std::optional<std::vector<std::string>> {
            auto pair = SVXOutgoingMessageRecordCopyLargestPayloadAccountGUID(c);
            if (!pair)
                return std::nullopt;
            return std::vector<std::string>{pair->first, pair->second};
        });
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
    std::uint32_t, std::int32_t, const std::optional<std::string>&) {
    return std::nullopt;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
    std::uint32_t, std::int32_t, bool, const std::optional<std::string>&) {
    return std::nullopt;
}

SVXDMessageStore::IncomingMessages SVXDMessageStore::incomingMessagesUpToLimit(std::uint32_t, std::uint8_t) {
    return {};
}

void SVXDMessageStore::deleteIncomingMessageWithGUID(const std::optional<std::string>& guid) {
    if (!guid || guid->empty())
        return;
    const SVXDataProtectionClass c = m_dataProtectionClass;
    queued(c, [c, guid] { SVXIncomingMessageRecordDeleteMessageForGUID(guid, c); });
}

void SVXDMessageStore::updateInternalMigrationVersionOnDatabaseWithValue(std::int32_t value) {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    queued(c, [c, value] { SVXOutgoingMessageRecordSetInternalMigrationVersion(value, c); });
}

std::int32_t SVXDMessageStore::internalMigrationVersionOnDatabase() {
    const SVXDataProtectionClass c = m_dataProtectionClass;
    return waited<std::int32_t>(
        c, [&] { return static_cast<std::int32_t>(SVXOutgoingMessageRecordGetInternalMigrationVersion(c)); });
}

}  // namespace svx
