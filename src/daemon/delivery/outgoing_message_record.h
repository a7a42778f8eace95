// The rows of `outgoing_message` and the postponed deletions: every question and change the
// message store has about stored outgoing messages, as one statement or one record operation in
// the right section of a class's record store. Every operation takes the class of the database it
// acts on last. A class without a record store (class A while locked, class C before the first
// unlock) runs nothing: queries give none (an empty list) or 0, changes are lost, and a delete is
// postponed into the class D file.
//
// Queries return handles; the message store reads their columns with the bulk read and makes its
// message objects from them. "None" for a list is the empty list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/data_protection_class.h"
#include "daemon/delivery/message_record_handle.h"
#include "platform/fornask.h"
#include "platform/message_to_delete.h"
#include "platform/value.h"

namespace svx {

class SVXOutgoingMessageRecord : public SVXMessageRecordHandle {
  public:
    using SVXMessageRecordHandle::SVXMessageRecordHandle;
    // "<SVXOutgoingMessageRecord 0x... [0x0]>{}".
    std::string description() const { return describe("SVXOutgoingMessageRecord"); }
};
using SVXOutgoingMessageRecordRef = std::shared_ptr<SVXOutgoingMessageRecord>;

// The 37 columns of a row, in column order. Times are whole seconds since 2001-01-01 (0: none);
// blob maps and arrays are binary property lists.
struct SVXOutgoingMessageRecordProperties {
    std::optional<std::string> guid;                             // 0
    std::optional<std::string> alternateGUID;                    // 1
    std::optional<std::string> accountGUID;                      // 2
    std::optional<std::string> fromIdentifier;                   // 3
    std::optional<platform::Value::Data> messageData;            // 4
    std::optional<platform::Value::Data> data;                   // 5
    std::optional<platform::Value::Data> protobufData;           // 6
    std::optional<platform::Value::Data> destinations;           // 7
    std::optional<platform::Value::Data> dataToEncrypt;          // 8
    bool encryptPayload = false;                                 // 9
    bool compressPayload = false;                                // 10
    bool useTopLevelDict = false;                                // 11
    bool wantsResponse = false;                                  // 12
    std::int64_t expirationDate = 0;                             // 13
    std::int64_t command = 0;                                    // 14
    bool wantsDeliveryStatus = false;                            // 15
    std::optional<platform::Value::Data> deliveryStatusContext;  // 16
    std::optional<platform::Value::Data> messageUUID;            // 17
    std::int64_t priority = 0;                                   // 18
    std::int64_t date = 0;                                       // 19
    bool isSent = false;                                         // 20
    std::optional<std::string> identifier;                       // 21
    bool forcedLocal = false;                                    // 22
    std::optional<std::string> peerResponseIdentifier;           // 23
    bool expectsPeerResponse = false;                            // 24
    bool wantsAppAck = false;                                    // 25
    bool nonWaking = false;                                      // 26
    bool fireAndForget = false;                                  // 27
    std::int64_t storedSize = 0;                                 // 28
    std::optional<platform::Value::Data> vennicIdentifiers;      // 29
    bool bypassVennic = false;                                   // 30
    std::optional<std::string> queueOneIdentifier;               // 31
    bool enforceRemoteTimeout = false;                           // 32
    std::optional<std::string> mainAccountGUID;                  // 33
    bool pendingDelete = false;                                  // 34
    // The paired device the message is queued for; the empty string for none.
    std::optional<std::string> localDestinationDeviceUUID;  // 35
    std::int64_t enqueuedDate = 0;                          // 36
};

// A row as the bulk read gives it.
struct SVXOutgoingMessageRecordRow {
    std::int64_t rowID = -1;
    SVXOutgoingMessageRecordProperties properties;
};

inline constexpr std::size_t kSVXOutgoingMessageRecordColumnCount = 37;
// The layer's property index of each column number (made once, thread-safely).
const std::vector<std::size_t>& SVXOutgoingMessageRecordColumnIndexes();

// --- creation and records ---
// A handle holding the new row; none when the class has no store or the row could not be saved.
SVXOutgoingMessageRecordRef SVXOutgoingMessageRecordCreateWithProperties(
    const SVXOutgoingMessageRecordProperties& properties, SVXDataProtectionClass dataProtectionClass);
bool SVXOutgoingMessageRecordAddMessageRecord(const std::shared_ptr<platform::fornask::Record>& record,
                                              SVXDataProtectionClass dataProtectionClass);
// Rows pending delete are not counted; an empty GUID gives false.
bool SVXOutgoingMessageRecordExistsWithGUID(const std::optional<std::string>& guid,
                                            const std::optional<std::string>& alternateGUID,
                                            SVXDataProtectionClass dataProtectionClass);
// Nothing ever has to be sent before a similar message: always false, without a query.
bool SVXOutgoingMessageRecordHasSimilarUnsentMessages(const std::optional<std::string>& accountGUID,
                                                      std::int64_t priority, bool flag,
                                                      SVXDataProtectionClass dataProtectionClass);

// --- reads through a handle (none, or 0, when the row is gone) ---
std::optional<SVXOutgoingMessageRecordRow> SVXOutgoingMessageRecordBulkCopy(
    const SVXOutgoingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass);
std::optional<std::string> SVXOutgoingMessageRecordCopyGUID(const SVXOutgoingMessageRecordRef& message,
                                                            SVXDataProtectionClass dataProtectionClass);
std::optional<std::string> SVXOutgoingMessageRecordCopyGUIDUnlocked(
    const SVXOutgoingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass);
std::optional<std::string> SVXOutgoingMessageRecordCopyAccountGUID(
    const SVXOutgoingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass);
std::int64_t SVXOutgoingMessageRecordGetDate(const SVXOutgoingMessageRecordRef& message,
                                             SVXDataProtectionClass dataProtectionClass);
std::int64_t SVXOutgoingMessageRecordGetIdentifier(const SVXOutgoingMessageRecordRef& message);
std::int64_t SVXOutgoingMessageRecordGetRecordIdentifier(
    const std::shared_ptr<platform::fornask::Record>& record);

// --- queries that return handles, in row order; a missing device is the empty string in the row.
// `wantsPayload` false leaves the four payload columns out of the rows read. ---
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyMessagesForAccount(
    const std::string& accountGUID, const std::optional<std::string>& deviceUUID,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload);
// Unsent messages whose expiration date is set and not after now.
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyExpiredMessages(
    std::int64_t limit, SVXDataProtectionClass dataProtectionClass, bool wantsPayload);
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(
    const std::vector<std::string>& accountGUIDs, std::int64_t limit,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload);
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(
    const std::vector<std::string>& accountGUIDs, std::int64_t priority,
    const std::optional<std::string>& deviceUUID, std::int64_t limit,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload);
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(
    std::int64_t limit, std::int64_t priority, const std::optional<std::string>& accountGUID,
    bool requireVennic, const std::optional<std::string>& deviceUUID,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload);
// The account's unsent messages of the priority in row order, at most `limit`, while the running
// total of stored_size over the whole table up to each row stays within `byteLimit`; the first
// such message is returned whatever its size.
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
    std::int64_t limit, std::int64_t byteLimit, std::int64_t priority,
    const std::optional<std::string>& accountGUID, bool requireVennic,
    const std::optional<std::string>& deviceUUID, SVXDataProtectionClass dataProtectionClass,
    bool wantsPayload);
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyPendingDeleteMessages(
    std::int64_t limit, SVXDataProtectionClass dataProtectionClass, bool wantsPayload);
// Unsent messages queued (enqueued_date set) not after `time` for another device than `deviceUUID`.
std::vector<SVXOutgoingMessageRecordRef> SVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(
    std::int64_t time, const std::string& deviceUUID, std::int64_t limit,
    SVXDataProtectionClass dataProtectionClass, bool wantsPayload);

// --- queries that return values ---
std::vector<std::string> SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(
    std::int64_t limit, std::int64_t priority, bool identifiersOnly,
    SVXDataProtectionClass dataProtectionClass);
std::vector<std::string> SVXOutgoingMessageRecordCopyUniqueAccountGUIDsForUnsentMessages(
    std::int64_t limit, SVXDataProtectionClass dataProtectionClass);
// The encoded identifier arrays of the account's unsent messages of the priority; a missing
// account matches no row.
std::vector<platform::Value::Data> SVXOutgoingMessageRecordCopyVennicIdentifiers(
    const std::optional<std::string>& accountGUID, std::int64_t priority,
    SVXDataProtectionClass dataProtectionClass);
// The account GUID of every row with that GUID, pending delete or not; a row without one gives the
// empty string. None for an empty GUID.
std::vector<std::string> SVXOutgoingMessageRecordCopyAccountGUIDsForGUID(
    const std::string& guid, SVXDataProtectionClass dataProtectionClass);
// Bytes stored by the messages not pending delete.
std::int64_t SVXOutgoingMessageRecordGetTotalStoredSize(SVXDataProtectionClass dataProtectionClass);
// The account whose messages not pending delete store the most bytes, and that total in decimal.
std::optional<std::pair<std::string, std::string>> SVXOutgoingMessageRecordCopyLargestPayloadAccountGUID(
    SVXDataProtectionClass dataProtectionClass);
// The file's "InternalMigration" property; 0 when unset or the class has no store.
std::int64_t SVXOutgoingMessageRecordGetInternalMigrationVersion(SVXDataProtectionClass dataProtectionClass);

// --- changes ---
void SVXOutgoingMessageRecordMarkSent(const std::string& guid, bool sent,
                                      SVXDataProtectionClass dataProtectionClass);
void SVXOutgoingMessageRecordMarkAllUnsent(SVXDataProtectionClass dataProtectionClass);
// The unsent messages of those accounts are queued for that paired device.
void SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(
    const std::vector<std::string>& accountGUIDs, const std::string& deviceUUID,
    SVXDataProtectionClass dataProtectionClass);
// The messages of those accounts queued for that device are marked pending delete.
void SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(
    const std::vector<std::string>& accountGUIDs, const std::string& deviceUUID,
    SVXDataProtectionClass dataProtectionClass);
void SVXOutgoingMessageRecordSetInternalMigrationVersion(std::int64_t value,
                                                         SVXDataProtectionClass dataProtectionClass);
// Removes the rows of the GUID (and alternate GUID when given). When the class's database cannot
// be reached or the removal is not saved, the deletion is postponed: a row of the class D file's
// outgoing_messages_to_delete, written later on the class D worker.
void SVXOutgoingMessageRecordDeleteMessage(const std::optional<std::string>& guid,
                                           const std::optional<std::string>& alternateGUID,
                                           SVXDataProtectionClass dataProtectionClass);
// Nothing is postponed when this one fails.
void SVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(
    const std::optional<std::string>& queueOneIdentifier, SVXDataProtectionClass dataProtectionClass);
// The ordinary delete for each entry of this class, in order; entries of other classes are skipped.
void SVXOutgoingMessageRecordDeletePostponedMessages(const std::vector<SVXMessageToDelete>& messages,
                                                     SVXDataProtectionClass dataProtectionClass);

}  // namespace svx
