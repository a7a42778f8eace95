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

class SVXDMessageStoreMap;

// How long the database stays open after the last finished operation.
inline constexpr double kSVXMessageStoreIdleCloseInterval = 600;

// The key of a stored incoming message under which the result of its decryption is kept.
inline constexpr const char* kSVXStoredIncomingOpenedResultKey = "SVXStoredIncomingOpenedResult";

class SVXDMessageStore {
  public:
    using Operation = std::function<void()>;
    using OutgoingMessages = std::vector<std::shared_ptr<SVXDOutgoingMessage>>;
    using IncomingMessages = std::vector<std::shared_ptr<SVXDIncomingMessage>>;
    // (GUID as passed in, stored, may send now).
    using StoreOutgoingCompletion =
        std::function<void(const std::string& guid, bool stored, bool maySendNow)>;
    // (GUID, stored, written): written is false only when a row of the GUID was kept already
    // (storeIncomingMessageUnlessKept), and nothing was written.
    using StoreIncomingCompletion = std::function<void(const std::string& guid, bool stored, bool written)>;

    // Class C until setDataProtectionClass(); listens to the system monitor for memory pressure.
    SVXDMessageStore();
    // The same, with the class set at once.
    explicit SVXDMessageStore(SVXDataProtectionClass dataProtectionClass);
    ~SVXDMessageStore();
    SVXDMessageStore(const SVXDMessageStore&) = delete;
    SVXDMessageStore& operator=(const SVXDMessageStore&) = delete;

    // Set once, right after creation.
    void setDataProtectionClass(SVXDataProtectionClass dataProtectionClass);
    SVXDataProtectionClass dataProtectionClass() const;
    // The store's own serial queue ("SVXMessageStore-ivarQueue"): the idle-close timer fires on it.
    platform::Queue& queue() const;

    // Queued: the default page cache of the record-store layer and the class's caches.
    void performInitialHousekeeping();
    // Queued, not waited for: opens (or creates) the class's database on its worker now, so that
    // the first caller that waits for the store does not wait for the file as well. `whenDone`
    // (when set) runs on the worker after the attempt.
    void prepareDatabase(std::function<void()> whenDone = {});
    // Closes the database now (the idle timer is dropped); the next operation opens it again.
    void closeDatabase();
    void systemDidEnterMemoryPressure();
    void systemDidLeaveMemoryPressure();

    // --- outgoing messages (queued) ---
    // Must be called on `fromQueue`; the completion runs there once the row is written. Without
    // destinations or account nothing is stored and the completion is not called; with
    // bypassStorage it runs at once with (GUID, true, true) and nothing is stored. The store holds
    // `fromQueue` weakly: a queue that is gone by the time the row is written gets no completion.
    // With `whenDurable` the completion does not wait for the disk: it runs once readers see the
    // row, so that the message can be on its way while the commit syncs, and `whenDurable` runs
    // after it, on the same queue, once the row is on the disk (false: it is not, or not stored).
    void storeOutgoingMessageWithSendParameters(const SVXSendParameters& parameters, const std::string& guid,
                                                bool canSend, bool canBypassSimilarMessages,
                                                const std::shared_ptr<platform::Queue>& fromQueue,
                                                StoreOutgoingCompletion completion,
                                                std::function<void(bool durable)> whenDurable = {});
    void markOutgoingMessageWithGUID(const std::optional<std::string>& guid, bool asSent);
    void markAllOutgoingMessagesAsUnsent();
    void markLocalDestinationDeviceUUIDForAccounts(const std::vector<std::string>& accounts,
                                                   const std::string& deviceUUID);
    void markAllMessageAsPendingDeleteForAccounts(const std::vector<std::string>& accounts,
                                                  const std::string& withDestinationDevice);
    // Also removes the message's resource directory "<home>/Library/Sorvex/files/<GUID>", only when
    // the home exists and the GUID is one plain path component. `whenDone` (when set) runs once the
    // delete has reached the file (or was postponed into the class D one): on the worker, or at once
    // where nothing is queued.
    void deleteOutgoingMessageWithGUID(const std::optional<std::string>& guid,
                                       const std::optional<std::string>& alternateGUID,
                                       std::function<void()> whenDone = {});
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
    // With `wantsPayload` for a caller that sends what it finds.
    std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccounts(
        const std::vector<std::string>& accounts, std::int32_t priority,
        const std::optional<std::string>& localDestinationDeviceID, std::int64_t hardLimit,
        bool wantsPayload = false);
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
    // Only messages that do not bypass the budget unless `includingBudgetBypass`.
    std::optional<OutgoingMessages> unsentNonUrgentMessagesForAccountUUID(
        const std::optional<std::string>& accountUUID, std::int32_t priority, std::uint32_t byteLimit,
        std::uint32_t upToLimit, const std::optional<std::string>& localDestinationDeviceID,
        bool includingBudgetBypass = false);

    // --- look-ups by GUID (wait) ---
    // The account GUID of each stored outgoing row with that GUID, and the topic of each stored
    // incoming row with it; a row without one gives the empty string. None for an empty GUID.
    std::vector<std::string> accountGUIDsForOutgoingMessageWithGUID(const std::string& guid);
    std::vector<std::string> topicsForIncomingMessageWithGUID(const std::string& guid);

    // --- incoming messages ---
    // Queued; the completion runs on the main queue once the transaction holding the row, shared
    // with the writes queued right behind it, has reached the disk (stored: false when it did not
    // or the row was not written). The deletes and the opened results below join such transactions
    // too. An empty topic or a map that does not encode stores nothing and calls no completion. A
    // map's entry under kSVXStoredIncomingOpenedResultKey is never stored from here: only
    // keepOpenedIncomingMessage writes one.
    void storeIncomingMessage(const platform::Value::Dict& message, const std::string& forTopic,
                              const std::optional<std::string>& fromID, bool isLocal,
                              StoreIncomingCompletion completion);
    void storeIncomingMessage(const platform::Value::Dict& message, const std::string& forTopic,
                              const std::optional<std::string>& fromID, StoreIncomingCompletion completion);
    // The same, under the caller's `guid`, which names the message's content: when this store
    // already keeps a row of that GUID (an earlier run stored the same message), nothing is
    // written and the completion hears (guid, true, false).
    void storeIncomingMessageUnlessKept(const std::string& guid, const platform::Value::Dict& message,
                                        const std::string& forTopic, const std::optional<std::string>& fromID,
                                        StoreIncomingCompletion completion);
    // The same, for a message whose durable copy is kept elsewhere until its row is on the disk:
    // `whenWritten` hears (on the main queue) as soon as readers see the row, before its commit is
    // synced, and `whenDurable` (on the store's sync thread or worker) once it is, or that it
    // failed. Either may be empty.
    void storeIncomingMessageUnlessKept(const std::string& guid, const platform::Value::Dict& message,
                                        const std::string& forTopic, const std::optional<std::string>& fromID,
                                        StoreIncomingCompletion whenWritten,
                                        std::function<void(bool durable)> whenDurable);
    // Queued: the stored message of `guid` becomes `message` with `opened` under
    // kSVXStoredIncomingOpenedResultKey, what its decryption gave, for a replay after a restart:
    // the payload opens only once. Nothing happens when no row has the GUID.
    void keepOpenedIncomingMessage(const std::string& guid, const platform::Value::Dict& message,
                                   const platform::Value::Dict& opened);
    // Waits: the newest `limit` messages of the transport (1: the local link, others: push), oldest
    // of them first; a row that does not decode is deleted and left out.
    IncomingMessages incomingMessagesUpToLimit(std::uint32_t limit, std::uint8_t messageTransportType);
    void deleteIncomingMessageWithGUID(const std::optional<std::string>& guid);

    // --- migration support ---
    void updateInternalMigrationVersionOnDatabaseWithValue(std::int32_t value);
    // Waits; 0 when none was stored or the database cannot be read.
    std::int32_t internalMigrationVersionOnDatabase();

    // --- class operations: over the stores of a store map (the shared one in production) ---
    // Each takes the map first. A class the map refuses gives none; the operations over every
    // store leave it out, since they visit only the stores that exist.

    // The shared map's store of the class; none when the map refuses it.
    static std::shared_ptr<SVXDMessageStore> sharedInstanceForDataProtectionClass(
        std::uint32_t dataProtectionClass);
    // A class C store of its own beside the map's, made on first use without the housekeeping; it
    // uses the same class C database and worker.
    static SVXDMessageStore& sharedInstance();

    // On the store of one class.
    static std::optional<std::vector<std::string>> unsentNonUrgentAccountUUIDsRequiringVennicOverrides(
        SVXDMessageStoreMap& map, bool requiringOverrides, std::int32_t priority,
        std::uint32_t dataProtectionClass);
    static std::optional<std::vector<std::string>> unsentUrgentAccountUUIDsWithDataProtectionClass(
        SVXDMessageStoreMap& map, std::uint32_t dataProtectionClass);

    // On every store, queued.
    static void markLocalDestinationDeviceUUIDForAccounts(SVXDMessageStoreMap& map,
                                                          const std::vector<std::string>& accounts,
                                                          const std::string& deviceUUID);
    static void markAllMessageAsPendingDeleteForAccounts(SVXDMessageStoreMap& map,
                                                         const std::vector<std::string>& accounts,
                                                         const std::string& withDestinationDevice);
    static void deleteIncomingMessageWithGUID(SVXDMessageStoreMap& map,
                                              const std::optional<std::string>& guid);
    static void keepOpenedIncomingMessage(SVXDMessageStoreMap& map, const std::string& guid,
                                          const platform::Value::Dict& message,
                                          const platform::Value::Dict& opened);
    // `whenDone` (when set) runs once the delete has reached every store's file, as the one-store
    // form says; at once where there is no store.
    static void deleteOutgoingMessageWithGUID(SVXDMessageStoreMap& map,
                                              const std::optional<std::string>& guid,
                                              const std::optional<std::string>& alternateGUID,
                                              std::function<void()> whenDone = {});
    // Every store but class D's; class D's too when asked. At start-up every class is reset; at
    // the first unlock the class D messages in flight are left alone.
    static void markOutgoingMessagesAsUnsentIncludingClassD(SVXDMessageStoreMap& map, bool includingClassD);

    // The look-ups by GUID above over every store, joined.
    static std::vector<std::string> accountGUIDsForOutgoingMessageWithGUID(SVXDMessageStoreMap& map,
                                                                           const std::string& guid);
    static std::vector<std::string> topicsForIncomingMessageWithGUID(SVXDMessageStoreMap& map,
                                                                     const std::string& guid);

    // Joined over the stores with one limit shared by all: each store is asked with what is left
    // of it, and none once nothing is left. A limit below 1 gives an empty list at once.
    static OutgoingMessages allOutgoingMessagesPendingDeleteWithLimit(SVXDMessageStoreMap& map,
                                                                      std::int64_t limit);
    static OutgoingMessages outgoingMessagesWithEnqueueDateOlderThan(
        SVXDMessageStoreMap& map, std::int64_t time, const std::string& notToDestinationDeviceID,
        std::int64_t andLimit);
    static IncomingMessages incomingMessagesUpToLimit(SVXDMessageStoreMap& map, std::uint32_t limit,
                                                      std::uint8_t messageTransportType);
    static OutgoingMessages unsentOutgoingMessagesUpToLimit(
        SVXDMessageStoreMap& map, std::uint32_t limit, std::int32_t priority, bool wantsPayload,
        const std::optional<std::string>& localDestinationDeviceID);
    static OutgoingMessages unsentOutgoingMessagesUpToLimit(
        SVXDMessageStoreMap& map, std::uint32_t limit, std::int32_t priority,
        const std::optional<std::string>& localDestinationDeviceID);
    static OutgoingMessages allExpiredOutgoingMessages(SVXDMessageStoreMap& map, std::int64_t limit);
    // An account with messages in two classes is listed twice.
    static std::vector<std::string> uniqueAccountGUIDsForUnsentOutgoingMessages(SVXDMessageStoreMap& map,
                                                                                std::int64_t limit);
    static OutgoingMessages allUnsentOutgoingMessagesForAccounts(
        SVXDMessageStoreMap& map, const std::vector<std::string>& accounts,
        const std::optional<std::string>& localDestinationDeviceID, std::int64_t hardLimit);
    static OutgoingMessages allUnsentOutgoingMessagesForAccounts(
        SVXDMessageStoreMap& map, const std::vector<std::string>& accounts,
        const std::optional<std::string>& localDestinationDeviceID, std::int32_t priority,
        std::int64_t hardLimit, bool wantsPayload = false);
    // Joined without a limit.
    static OutgoingMessages allOutgoingMessagesOnAccountGUID(
        SVXDMessageStoreMap& map, const std::string& accountGUID,
        const std::optional<std::string>& localDestinationDeviceID);

    // Whether the stores' sizes (each in whole MB) add up to at least `threshold` MB.
    static bool databaseSizeBiggerThanThreshold(SVXDMessageStoreMap& map, std::int64_t threshold);
    // The account whose stored size within one class is the largest over all stores (the store
    // asked first on a tie); none when no store names one with a size above 0.
    static std::optional<std::string> largestPayloadSizeAccountUUID(SVXDMessageStoreMap& map);

    // Carries out the postponed deletions of the class D file's outgoing_messages_to_delete, each
    // by the store of its class, and clears the rows read only when stores of all three classes
    // exist (otherwise they are offered again next time). Waits on the class D worker: never call
    // it from there.
    static void deletePostponedMessages(SVXDMessageStoreMap& map);

  private:
    struct Core;
    class MemoryPressureListener;

    std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitInternal(
        std::uint32_t limit, std::uint32_t byteLimit, std::int32_t priority,
        const std::optional<std::string>& accountUUID, bool wantsPayload, bool requireVennic,
        const std::optional<std::string>& localDestinationDeviceID);
    // Both forms of storeIncomingMessage: a new GUID when `keptGUID` is none.
    // With `whenDurable`, `completion` hears once the row is written and `whenDurable` once it is synced.
    void storeIncoming(const std::optional<std::string>& keptGUID, const platform::Value::Dict& message,
                       const std::string& forTopic, const std::optional<std::string>& fromID, bool isLocal,
                       StoreIncomingCompletion completion, std::function<void(bool durable)> whenDurable = {});
    using GUIDLookup = std::vector<std::string> (*)(const std::string& guid, SVXDataProtectionClass);
    // A look-up by GUID on the worker, waited for.
    std::vector<std::string> valuesForGUID(const std::string& guid, GUIDLookup lookup);
    void performBlock(Operation operation);
    void performBlock(Operation operation, bool waitUntilDone);
    void performBlock(Operation operation, double afterDelay);
    // Queued: the operation's writes in one transaction, shared with the grouped writes queued
    // right behind it; `whenCommitted` runs on the worker once that transaction has committed (true)
    // or failed (false).
    void performGroupedWrite(Operation operation, std::function<void(bool committed)> whenCommitted,
                             std::function<void(bool committed)> whenWritten = {});

    const std::shared_ptr<Core> m_core;
    std::shared_ptr<MemoryPressureListener> m_listener;
};

}  // namespace svx
