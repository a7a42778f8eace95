// The persistent queue of the messages of one data-protection class: the outgoing messages the
// daemon accepted from clients until they are sent, failed or expired, and the incoming messages
// kept until they can be handed on. Every operation runs on the class's database worker, in
// submission order (queued ones return at once, the others wait for their result); the class's
// database is opened on demand, closed 600 s after the last finished operation and at once under
// memory pressure.
//
// Message contents never reach a log line: parameters and maps are logged as GUIDs, keys and sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/data_protection_class.h"
#include "daemon/delivery/incoming_message.h"
#include "daemon/delivery/outgoing_message.h"
#include "platform/message_to_delete.h"
#include "platform/queue.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

// How long the database stays open after the last finished operation.
inline constexpr double kSVXMessageStoreIdleCloseInterval = 600;

class SVXDMessageStore {
  public:
    using Operation = std::function<void()>;
    using OutgoingMessages = std::vector<std::shared_ptr<SVXDOutgoingMessage>>;
    using IncomingMessages = std::vector<std::shared_ptr<SVXDIncomingMessage>>;
    // (GUID as passed in, stored, may send now).
    using StoreOutgoingCompletion =
        std::function<void(const std::string& guid, bool stored, bool maySendNow)>;
    // (new GUID, stored, true).
    using StoreIncomingCompletion = std::function<void(const std::string& guid, bool stored, bool)>;

    // Class C until setDataProtectionClass(); listens to the system monitor for memory pressure.
    SVXDMessageStore();
    // The same, with the class set at once.
    explicit SVXDMessageStore(SVXDataProtectionClass dataProtectionClass);
    ~SVXDMessageStore();
    SVXDMessageStore(const SVXDMessageStore&) = delete;
    SVXDMessageStore& operator=(const SVXDMessageStore&) = delete;

    // The one store of that class, created on first use (with its housekeeping). A value outside
    // the enumeration is a programming error and ends the process.
    static SVXDMessageStore& sharedInstanceForDataProtectionClass(SVXDataProtectionClass dataProtectionClass);

    // Set once, right after creation.
    void setDataProtectionClass(SVXDataProtectionClass dataProtectionClass);
    SVXDataProtectionClass dataProtectionClass() const;
    // The store's own serial queue ("SVXMessageStore-ivarQueue"): the idle-close timer fires on it.
    platform::Queue& queue() const;

    // Queued: the default page cache of the record-store layer and the class's caches.
    void performInitialHousekeeping();
    // Closes the database now (the idle timer is dropped); the next operation opens it again.
    void closeDatabase();
    void systemDidEnterMemoryPressure();
    void systemDidLeaveMemoryPressure();

    // --- outgoing messages (queued) ---
    // Must be called on `fromQueue`; the completion runs there once the row is written. Without
    // destinations or account nothing is stored and the completion is not called; with
    // bypassStorage it runs at once with (GUID, true, true) and nothing is stored.
    void storeOutgoingMessageWithSendParameters(const SVXSendParameters& parameters, const std::string& guid,
                                                bool canSend, bool canBypassSimilarMessages,
                                                platform::Queue& fromQueue,
                                                StoreOutgoingCompletion completion);
    void markOutgoingMessageWithGUID(const std::optional<std::string>& guid, bool asSent);
    void markAllOutgoingMessagesAsUnsent();
    void markLocalDestinationDeviceUUIDForAccounts(const std::vector<std::string>& accounts,
                                                   const std::string& deviceUUID);
    void markAllMessageAsPendingDeleteForAccounts(const std::vector<std::string>& accounts,
                                                  const std::string& withDestinationDevice);
    // Also removes the message's resource directory "<home>/Library/Sorvex/files/<GUID>", only when
    // the home exists and the GUID is one plain path component.
    void deleteOutgoingMessageWithGUID(const std::optional<std::string>& guid,
                                       const std::optional<std::string>& alternateGUID);
    void deletePostponedMessages(const std::vector<SVXMessageToDelete>& messages);

    // --- outgoing queries (wait); "none" where no row matches; no payloads unless asked ---
    std::optional<OutgoingMessages> allOutgoingMessagesOnAccountGUID(
        const std::string& accountGUID, const std::optional<std::string>& localDestinationDeviceID);
    std::optional<OutgoingMessages> allExpiredOutgoingMessages(std::int64_t limit);
    std::vector<std::string> uniqueAccountGUIDsForUnsentOutgoingMessages(std::int64_t limit);
    // An empty account list gives an empty list without touching the database.
    std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccounts(
        const std::vector<std::string>& accounts, const std::optional<std::string>& localDestinationDeviceID,
        std::int64_t hardLimit);
    std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccounts(
        const std::vector<std::string>& accounts, std::int32_t priority,
        const std::optional<std::string>& localDestinationDeviceID, std::int64_t hardLimit);
    std::optional<OutgoingMessages> allOutgoingMessagesPendingDeleteWithLimit(std::int64_t limit);
    std::optional<OutgoingMessages> outgoingMessagesWithEnqueueDateOlderThan(
        std::int64_t time, const std::string& notToDestinationDeviceID, std::int64_t andLimit);
    std::vector<std::string> unsentUrgentAccountUUIDs();
    std::vector<std::string> unsentNonUrgentAccountUUIDsRequiringVennicOverrides(bool requiringOverrides,
                                                                                 std::int32_t priority);
    std::set<std::string> vennicIdentifiersOverrideForAccountWithGUID(
        const std::optional<std::string>& accountGUID, std::int32_t priority);
    std::int64_t databaseSizeInMB();
    // [account GUID, its stored bytes in decimal], or none.
    std::optional<std::vector<std::string>> largestPayloadSizeAccountUUID();
    std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimit(
        std::uint32_t limit, std::int32_t priority,
        const std::optional<std::string>& localDestinationDeviceID);
    std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimit(
        std::uint32_t limit, std::int32_t priority, bool wantsPayload,
        const std::optional<std::string>& localDestinationDeviceID);
    std::optional<OutgoingMessages> unsentNonUrgentMessagesForAccountUUID(
        const std::optional<std::string>& accountUUID, std::int32_t priority, std::uint32_t byteLimit,
        std::uint32_t upToLimit, const std::optional<std::string>& localDestinationDeviceID);

    // --- incoming messages ---
    // Queued; the completion runs on the main queue once the row is written. An empty topic or a
    // map that does not encode stores nothing and calls no completion.
    void storeIncomingMessage(const platform::Value::Dict& message, const std::string& forTopic,
                              const std::optional<std::string>& fromID, bool isLocal,
                              StoreIncomingCompletion completion);
    void storeIncomingMessage(const platform::Value::Dict& message, const std::string& forTopic,
                              const std::optional<std::string>& fromID, StoreIncomingCompletion completion);
    // Waits: the newest `limit` messages of the transport (1: the local link, others: push), oldest
    // of them first; a row that does not decode is deleted and left out.
    IncomingMessages incomingMessagesUpToLimit(std::uint32_t limit, std::uint8_t messageTransportType);
    void deleteIncomingMessageWithGUID(const std::optional<std::string>& guid);

    // --- migration support ---
    void updateInternalMigrationVersionOnDatabaseWithValue(std::int32_t value);
    // Waits; 0 when none was stored or the database cannot be read.
    std::int32_t internalMigrationVersionOnDatabase();

    // --- kept for the daemon's start-up path until the class side replaces them ---
    void deletePostponedMessages();
    void markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD);

  private:
    struct Core;
    class MemoryPressureListener;

    std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitInternal(
        std::uint32_t limit, std::uint32_t byteLimit, std::int32_t priority,
        const std::optional<std::string>& accountUUID, bool wantsPayload, bool requireVennic,
        const std::optional<std::string>& localDestinationDeviceID);
    void performBlock(Operation operation);
    void performBlock(Operation operation, bool waitUntilDone);
    void performBlock(Operation operation, double afterDelay);

    const std::shared_ptr<Core> m_core;
    std::shared_ptr<MemoryPressureListener> m_listener;
};

}  // namespace svx
