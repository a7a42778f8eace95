// The class side of the message store: what the daemon asks of the stores of every class at once.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/delivery/message_database.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "platform/fornask.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDMessageStore";

template <class List>
void appendAll(List& result, List&& part) {
    result.insert(result.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
}

template <class List>
void appendAll(List& result, std::optional<List>&& part) {
    if (part)
        appendAll(result, std::move(*part));
}

// Asks the stores one after the other with what is left of `limit`: its low 32 bits as a signed
// number, less what the result holds already.
template <class List, class Ask>
List joinWithSharedLimit(SVXDMessageStoreMap& map, std::int64_t limit, Ask&& ask) {
    List result;
    const std::int64_t shared = static_cast<std::int32_t>(static_cast<std::uint32_t>(limit));
    for (const auto& store : map.messageStores()) {
        const std::int64_t remaining = shared - static_cast<std::int64_t>(result.size());
        if (remaining < 1)
            break;
        appendAll(result, ask(*store, remaining));
    }
    return result;
}

template <class Each>
void forEachStore(SVXDMessageStoreMap& map, Each&& each) {
    for (const auto& store : map.messageStores())
        each(*store);
}

}  // namespace

std::shared_ptr<SVXDMessageStore> SVXDMessageStore::sharedInstanceForDataProtectionClass(
    std::uint32_t dataProtectionClass) {
    return SVXDMessageStoreMap::sharedInstance().getOrCreateMessageStoreForDataProtectionClass(
        dataProtectionClass);
}

SVXDMessageStore& SVXDMessageStore::sharedInstance() {
    static SVXDMessageStore* store = new SVXDMessageStore();
    return *store;
}

std::optional<std::vector<std::string>> SVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringVennicOverrides(
    SVXDMessageStoreMap& map, bool requiringOverrides, std::int32_t priority,
    std::uint32_t dataProtectionClass) {
    if (auto store = map.getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass))
        return store->unsentNonUrgentAccountUUIDsRequiringVennicOverrides(requiringOverrides, priority);
    return std::nullopt;
}

std::optional<std::vector<std::string>> SVXDMessageStore::unsentUrgentAccountUUIDsWithDataProtectionClass(
    SVXDMessageStoreMap& map, std::uint32_t dataProtectionClass) {
    if (auto store = map.getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass))
        return store->unsentUrgentAccountUUIDs();
    return std::nullopt;
}

void SVXDMessageStore::markLocalDestinationDeviceUUIDForAccounts(SVXDMessageStoreMap& map,
                                                                 const std::vector<std::string>& accounts,
                                                                 const std::string& deviceUUID) {
    forEachStore(map, [&](SVXDMessageStore& store) {
        store.markLocalDestinationDeviceUUIDForAccounts(accounts, deviceUUID);
    });
}

void SVXDMessageStore::markAllMessageAsPendingDeleteForAccounts(SVXDMessageStoreMap& map,
                                                                const std::vector<std::string>& accounts,
                                                                const std::string& withDestinationDevice) {
    forEachStore(map, [&](SVXDMessageStore& store) {
        store.markAllMessageAsPendingDeleteForAccounts(accounts, withDestinationDevice);
    });
}

void SVXDMessageStore::deleteIncomingMessageWithGUID(SVXDMessageStoreMap& map,
                                                     const std::optional<std::string>& guid) {
    forEachStore(map, [&](SVXDMessageStore& store) { store.deleteIncomingMessageWithGUID(guid); });
}

void SVXDMessageStore::deleteOutgoingMessageWithGUID(SVXDMessageStoreMap& map,
                                                     const std::optional<std::string>& guid,
                                                     const std::optional<std::string>& alternateGUID,
                                                     std::function<void()> whenDone) {
    const auto stores = map.messageStores();
    if (!whenDone) {
        for (const auto& store : stores)
            store->deleteOutgoingMessageWithGUID(guid, alternateGUID);
        return;
    }
    if (stores.empty()) {
        whenDone();
        return;
    }
    // Each store's worker reports on its own; the last report runs `whenDone`.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(stores.size());
    auto done = std::make_shared<std::function<void()>>(std::move(whenDone));
    for (const auto& store : stores)
        store->deleteOutgoingMessageWithGUID(guid, alternateGUID, [remaining, done] {
            if (remaining->fetch_sub(1) == 1)
                (*done)();
        });
}

void SVXDMessageStore::keepOpenedIncomingMessage(SVXDMessageStoreMap& map, const std::string& guid,
                                                 const platform::Value::Dict& message,
                                                 const platform::Value::Dict& opened) {
    forEachStore(map,
                 [&](SVXDMessageStore& store) { store.keepOpenedIncomingMessage(guid, message, opened); });
}

std::vector<std::string> SVXDMessageStore::accountGUIDsForOutgoingMessageWithGUID(SVXDMessageStoreMap& map,
                                                                                  const std::string& guid) {
    std::vector<std::string> result;
    forEachStore(map, [&](SVXDMessageStore& store) {
        appendAll(result, store.accountGUIDsForOutgoingMessageWithGUID(guid));
    });
    return result;
}

std::vector<std::string> SVXDMessageStore::topicsForIncomingMessageWithGUID(SVXDMessageStoreMap& map,
                                                                            const std::string& guid) {
    std::vector<std::string> result;
    forEachStore(map, [&](SVXDMessageStore& store) {
        appendAll(result, store.topicsForIncomingMessageWithGUID(guid));
    });
    return result;
}

void SVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(SVXDMessageStoreMap& map,
                                                                   bool includingClassD) {
    forEachStore(map, [&](SVXDMessageStore& store) {
        if (store.dataProtectionClass() != kSVXDataProtectionClassD || includingClassD)
            store.markAllOutgoingMessagesAsUnsent();
    });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::allOutgoingMessagesPendingDeleteWithLimit(
    SVXDMessageStoreMap& map, std::int64_t limit) {
    return joinWithSharedLimit<OutgoingMessages>(
        map, limit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.allOutgoingMessagesPendingDeleteWithLimit(remaining);
        });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::outgoingMessagesWithEnqueueDateOlderThan(
    SVXDMessageStoreMap& map, std::int64_t time, const std::string& notToDestinationDeviceID,
    std::int64_t andLimit) {
    return joinWithSharedLimit<OutgoingMessages>(
        map, andLimit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.outgoingMessagesWithEnqueueDateOlderThan(time, notToDestinationDeviceID, remaining);
        });
}

SVXDMessageStore::IncomingMessages SVXDMessageStore::incomingMessagesUpToLimit(
    SVXDMessageStoreMap& map, std::uint32_t limit, std::uint8_t messageTransportType) {
    return joinWithSharedLimit<IncomingMessages>(
        map, limit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.incomingMessagesUpToLimit(static_cast<std::uint32_t>(remaining),
                                                   messageTransportType);
        });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
    SVXDMessageStoreMap& map, std::uint32_t limit, std::int32_t priority, bool wantsPayload,
    const std::optional<std::string>& localDestinationDeviceID) {
    return joinWithSharedLimit<OutgoingMessages>(
        map, limit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.unsentOutgoingMessagesUpToLimit(static_cast<std::uint32_t>(remaining), priority,
                                                         wantsPayload, localDestinationDeviceID);
        });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
    SVXDMessageStoreMap& map, std::uint32_t limit, std::int32_t priority,
    const std::optional<std::string>& localDestinationDeviceID) {
    return joinWithSharedLimit<OutgoingMessages>(
        map, limit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.unsentOutgoingMessagesUpToLimit(static_cast<std::uint32_t>(remaining), priority,
                                                         localDestinationDeviceID);
        });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::allExpiredOutgoingMessages(SVXDMessageStoreMap& map,
                                                                                std::int64_t limit) {
    return joinWithSharedLimit<OutgoingMessages>(map, limit,
                                                 [&](SVXDMessageStore& store, std::int64_t remaining) {
                                                     return store.allExpiredOutgoingMessages(remaining);
                                                 });
}

std::vector<std::string> SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(
    SVXDMessageStoreMap& map, std::int64_t limit) {
    return joinWithSharedLimit<std::vector<std::string>>(
        map, limit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.uniqueAccountGUIDsForUnsentOutgoingMessages(remaining);
        });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
    SVXDMessageStoreMap& map, const std::vector<std::string>& accounts,
    const std::optional<std::string>& localDestinationDeviceID, std::int64_t hardLimit) {
    return joinWithSharedLimit<OutgoingMessages>(
        map, hardLimit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.allUnsentOutgoingMessagesForAccounts(accounts, localDestinationDeviceID, remaining);
        });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
    SVXDMessageStoreMap& map, const std::vector<std::string>& accounts,
    const std::optional<std::string>& localDestinationDeviceID, std::int32_t priority, std::int64_t hardLimit,
    bool wantsPayload) {
    return joinWithSharedLimit<OutgoingMessages>(
        map, hardLimit, [&](SVXDMessageStore& store, std::int64_t remaining) {
            return store.allUnsentOutgoingMessagesForAccounts(accounts, priority, localDestinationDeviceID,
                                                              remaining, wantsPayload);
        });
}

SVXDMessageStore::OutgoingMessages SVXDMessageStore::allOutgoingMessagesOnAccountGUID(
    SVXDMessageStoreMap& map, const std::string& accountGUID,
    const std::optional<std::string>& localDestinationDeviceID) {
    OutgoingMessages result;
    forEachStore(map, [&](SVXDMessageStore& store) {
        appendAll(result, store.allOutgoingMessagesOnAccountGUID(accountGUID, localDestinationDeviceID));
    });
    return result;
}

bool SVXDMessageStore::databaseSizeBiggerThanThreshold(SVXDMessageStoreMap& map, std::int64_t threshold) {
    std::int64_t total = 0;
    forEachStore(map, [&](SVXDMessageStore& store) { total += store.databaseSizeInMB(); });
    return total >= threshold;
}

std::optional<std::string> SVXDMessageStore::largestPayloadSizeAccountUUID(SVXDMessageStoreMap& map) {
    std::int64_t best = 0;
    std::optional<std::string> account;
    forEachStore(map, [&](SVXDMessageStore& store) {
        const std::optional<std::vector<std::string>> pair = store.largestPayloadSizeAccountUUID();
        if (!pair || pair->size() != 2)
            return;
        // The record layer's decimal text, read in full: cut to 32 bits, an account storing more
        // than 2 GiB would wrap and lose to a small one. Text that is no number counts as 0.
        std::int64_t size = 0;
        const std::string& text = (*pair)[1];
        if (std::from_chars(text.data(), text.data() + text.size(), size).ec != std::errc())
            size = 0;
        if (size > best) {
            best = size;
            account = (*pair)[0];
        }
    });
    return account;
}

void SVXDMessageStore::deletePostponedMessages(SVXDMessageStoreMap& map) {
    using platform::fornask::Database;
    using platform::fornask::Statement;
    using platform::fornask::ThreadedRecordStore;

    std::map<std::uint32_t, std::vector<SVXMessageToDelete>> byClass;
    std::int64_t count = 0;
    std::int64_t maxRowID = -1;
    SVXDatabasePerformBlock(
        [&] {
            SVXDatabasePerformLockedSectionForQueryForReading(
                [&](ThreadedRecordStore&, Database&, Statement& statement) {
                    // The table is reached through statements only: each row is read by column.
                    while (statement.step() == platform::fornask::kResultRow) {
                        ++count;
                        maxRowID = std::max(maxRowID, statement.integer64Result(0));
                        SVXMessageToDelete entry;
                        entry.dataProtectionClass = static_cast<std::uint32_t>(statement.integer64Result(1));
                        entry.GUID = statement.copyStringResult(2).value_or(std::string());
                        entry.alternateGUID = statement.copyStringResult(3);
                        byClass[entry.dataProtectionClass].push_back(std::move(entry));
                    }
                },
                "SELECT ROWID, data_protection_class, guid, alternate_guid FROM outgoing_messages_to_delete;",
                kSVXDataProtectionClassD);
        },
        true, kSVXDataProtectionClassD);
    if (count == 0)
        return;

    bool seenA = false;
    bool seenC = false;
    bool seenD = false;
    forEachStore(map, [&](SVXDMessageStore& store) {
        const SVXDataProtectionClass storeClass = store.dataProtectionClass();
        switch (storeClass) {
            case kSVXDataProtectionClassA:
                seenA = true;
                break;
            case kSVXDataProtectionClassC:
                seenC = true;
                break;
            case kSVXDataProtectionClassD:
                seenD = true;
                break;
        }
        auto found = byClass.find(static_cast<std::uint32_t>(storeClass));
        store.deletePostponedMessages(found == byClass.end() ? std::vector<SVXMessageToDelete>{}
                                                             : found->second);
    });
    // A class without a store has not had its entries: they stay for the next call.
    if (!(seenA && seenC && seenD))
        return;
    SVX_LOG_INFO(kLogCategory, "Clearing postponed messages");
    SVXDatabasePerformBlock(
        [&] {
            SVXDatabasePerformLockedSectionForQueryForWriting(
                [&](ThreadedRecordStore&, Database&, Statement& statement) {
                    statement.bindInt64(1, maxRowID);
                    if (statement.perform() != platform::fornask::kResultDone)
                        SVX_LOG_INFO(kLogCategory, "Could not clear postponed messages");
                },
                "DELETE FROM outgoing_messages_to_delete WHERE ROWID <= ?;", kSVXDataProtectionClassD);
        },
        true, kSVXDataProtectionClassD);
}

}  // namespace svx
