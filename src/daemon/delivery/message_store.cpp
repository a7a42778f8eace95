#include "daemon/delivery/message_store.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "daemon/delivery/incoming_message_record.h"
#include "daemon/delivery/message_database.h"
#include "daemon/delivery/outgoing_message_record.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/file_util.h"
#include "platform/fornask.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"

namespace svx {

using platform::LogLevel;
using platform::Value;

#define SVX_STORE_LOG(fmt, ...) \
    SVX_LOG_WITH("SVXFoundation", "SVXDMessageStore", LogLevel::Default, fmt __VA_OPT__(, ) __VA_ARGS__)
// Warnings go to the warning log and to the transport log, where sends are followed.
#define SVX_STORE_WARN(fmt, ...)                                                                       \
    do {                                                                                               \
        SVX_LOG_WITH("SVXFoundation", "Warning", LogLevel::Error, fmt __VA_OPT__(, ) __VA_ARGS__);     \
        SVX_LOG_WITH("SVXFoundation", "Transport", LogLevel::Default, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

namespace {

constexpr std::int64_t kAccountListLimit = 1000;
constexpr std::int32_t kUrgentPriority = 300;

std::string exceptionText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// A map as a log line may show it: its size and keys, never its values.
std::string describeMap(const Value::Dict& map) {
    std::string text = "{" + std::to_string(map.size()) + " keys";
    std::size_t shown = 0;
    for (const auto& [key, value] : map) {
        text += shown == 0 ? ": " : ", ";
        if (++shown > 8) {
            text += "...";
            break;
        }
        text += key.size() > 64 ? key.substr(0, 64) + "..." : key;
    }
    return text + "}";
}

std::string describeOptionalMap(const std::optional<Value::Dict>& map) {
    return map ? describeMap(*map) : std::string("(none)");
}

// The send parameters as a log line may show them: IDs and sizes.
std::string describeParameters(const SVXSendParameters& p) {
    std::string text = "<SVXSendParameters account=" + p.accountUniqueID;
    text += " topic=" + p.topic;
    text += " priority=" + std::to_string(p.priority);
    if (p.identifier)
        text += " identifier=" + *p.identifier;
    if (p.alternateCallbackID)
        text += " alternate=" + *p.alternateCallbackID;
    if (p.command)
        text += " command=" + std::to_string(*p.command);
    text += " destinations=" + std::to_string(p.destinations.size());
    text += " message=" + describeOptionalMap(p.message);
    text += " protobuf=" + describeOptionalMap(p.protobuf);
    text += " data=" + std::to_string(p.data ? p.data->size() : 0) + " bytes";
    text += " dataToEncrypt=" + std::to_string(p.dataToEncrypt ? p.dataToEncrypt->size() : 0) + " bytes>";
    return text;
}

std::string describeDestinations(const std::vector<std::string>& destinations) {
    return std::to_string(destinations.size()) + " destinations";
}

std::string describeAccounts(const std::vector<std::string>& accounts) {
    std::string text = "(";
    for (std::size_t i = 0; i < accounts.size(); ++i)
        text += (i ? ", " : "") + accounts[i];
    return text + ")";
}

std::int64_t nowSeconds() {
    const double seconds = platform::Clock::now().secondsSinceReferenceDate;
    return std::isfinite(seconds) ? static_cast<std::int64_t>(std::trunc(seconds)) : 0;
}

std::int64_t dateSeconds(const std::optional<platform::Date>& date) {
    if (!date || !std::isfinite(date->secondsSinceReferenceDate))
        return 0;
    const double seconds = std::trunc(date->secondsSinceReferenceDate);
    constexpr double kLimit = 9.2e18;
    return static_cast<std::int64_t>(std::fmax(-kLimit, std::fmin(kLimit, seconds)));
}

std::optional<platform::Date> dateOf(std::int64_t seconds) {
    if (seconds <= 0)
        return std::nullopt;
    return platform::Date{static_cast<double>(seconds)};
}

std::optional<Value::Data> encodeStrings(const std::vector<std::string>& strings) {
    Value::Array array;
    array.reserve(strings.size());
    for (const std::string& string : strings)
        array.emplace_back(string);
    return platform::ZqwEncodeArray(array);
}

// An encoded array of strings; anything else is not ours and reads as absent.
std::optional<std::vector<std::string>> decodeStrings(const std::optional<Value::Data>& blob) {
    if (!blob)
        return std::nullopt;
    const std::optional<Value::Array> array = platform::ZqwDecodeArray(*blob);
    if (!array)
        return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(array->size());
    for (const Value& element : *array) {
        if (!element.asString())
            return std::nullopt;
        strings.push_back(*element.asString());
    }
    return strings;
}

std::optional<Value::Dict> decodeMap(const std::optional<Value::Data>& blob) {
    return blob ? platform::ZqwDecodeDictionary(*blob) : std::nullopt;
}

// One outgoing row as a message object.
std::shared_ptr<SVXDOutgoingMessage> messageFromRow(const SVXOutgoingMessageRecordProperties& row,
                                                    bool includeMessagePayloads) {
    SVXDOutgoingMessage::Properties p;
    try {
        if (includeMessagePayloads) {
            p.message = decodeMap(row.messageData);
            p.protobuf = decodeMap(row.protobufData);
        }
        p.destinations = decodeStrings(row.destinations);
        p.vennicIdentifiersOverride = decodeStrings(row.vennicIdentifiers);
        p.deliveryStatusContext = decodeMap(row.deliveryStatusContext);
    } catch (...) {
        SVX_STORE_WARN("Hit exception %@ decoding outgoing SVX message!",
                       exceptionText(std::current_exception()));
        p.message.reset();
        p.protobuf.reset();
        p.destinations.reset();
        p.vennicIdentifiersOverride.reset();
        p.deliveryStatusContext.reset();
    }
    if (includeMessagePayloads) {
        p.data = row.data;
        p.dataToEncrypt = row.dataToEncrypt;
    }
    p.fromID = row.fromIdentifier;
    p.accountGUID = row.accountGUID;
    p.useDictAsTopLevel = row.useTopLevelDict;
    p.encryptPayload = row.encryptPayload;
    p.compressPayload = row.compressPayload;
    p.wantsResponse = row.wantsResponse;
    p.expirationDate = dateOf(row.expirationDate);
    p.enforceRemoteTimeouts = row.enforceRemoteTimeout;
    p.command = row.command;
    p.wantsDeliveryStatus = row.wantsDeliveryStatus;
    p.messageUUID = row.messageUUID;
    p.priority = static_cast<std::int32_t>(row.priority);
    p.guid = row.guid;
    p.alternateGUID = row.alternateGUID;
    p.identifier = row.identifier;
    p.forcedLocal = row.forcedLocal;
    p.peerResponseIdentifier = row.peerResponseIdentifier;
    p.expectsPeerResponse = row.expectsPeerResponse;
    p.wantsAppAck = row.wantsAppAck;
    p.fireAndForget = row.fireAndForget;
    p.nonWaking = row.nonWaking;
    p.storedSize = row.storedSize;
    p.bypassVennic = row.bypassVennic;
    p.mainAccountGuid = row.mainAccountGUID;
    if (row.localDestinationDeviceUUID && !row.localDestinationDeviceUUID->empty())
        p.localDestinationDeviceUUID = row.localDestinationDeviceUUID;
    p.enqueuedDate = dateOf(row.enqueuedDate);
    p.queueOneIdentifier = row.queueOneIdentifier;
    return std::make_shared<SVXDOutgoingMessage>(std::move(p));
}

// Rows to objects, in order; none for no rows.
std::optional<SVXDMessageStore::OutgoingMessages> messagesFromRecords(
    const std::vector<SVXOutgoingMessageRecordRef>& records, bool includeMessagePayloads,
    SVXDataProtectionClass dataProtectionClass) {
    std::optional<SVXDMessageStore::OutgoingMessages> messages;
    for (const SVXOutgoingMessageRecordRef& record : records) {
        std::optional<SVXOutgoingMessageRecordRow> row =
            SVXOutgoingMessageRecordBulkCopy(record, dataProtectionClass);
        if (!row)
            continue;
        std::shared_ptr<SVXDOutgoingMessage> message =
            messageFromRow(row->properties, includeMessagePayloads);
        if (!messages)
            messages.emplace();
        messages->push_back(std::move(message));
    }
    return messages;
}

// A GUID that names exactly one entry of the files directory: clients choose GUIDs, and one must
// never steer a recursive removal elsewhere.
bool isPlainPathComponent(std::string_view guid) {
    return platform::files::isPlainPathComponent(guid);
}

void removeResourceDirectory(const std::string& guid) {
    if (!isPlainPathComponent(guid)) {
        SVX_STORE_LOG("Not removing resource files of outgoing message %@: not a plain file name", guid);
        return;
    }
    const std::optional<std::filesystem::path> home = platform::fornask::mobileUserDirectory();
    std::error_code error;
    if (!home || home->empty() || !std::filesystem::is_directory(*home, error)) {
        SVX_STORE_LOG("Not removing resource files of outgoing message %@: no home directory", guid);
        return;
    }
    std::filesystem::remove_all(*home / "Library/Sorvex/files" / guid, error);
}

}  // namespace

// --- the store's own state, shared with the work it has queued so that it outlives the object ---

struct SVXDMessageStore::Core : std::enable_shared_from_this<SVXDMessageStore::Core> {
    std::atomic<SVXDataProtectionClass> dataProtectionClass{kSVXDataProtectionClassC};
    std::shared_ptr<platform::Queue> ivarQueue = platform::Queue::createSerial("SVXMessageStore-ivarQueue");
    // On ivarQueue only.
    std::shared_ptr<platform::Timer> databaseCloseTimer;
    // Set by every finished operation on the worker; the idle close counts from it.
    std::atomic<double> databaseLastUpdateTime{0};
    // Whether a close timer is armed or on its way to ivarQueue: an operation that finds one need
    // not wake that queue, the timer reads the time of the last operation when it fires.
    std::atomic<bool> databaseCloseTimerArmed{false};

    SVXDataProtectionClass protectionClass() const { return dataProtectionClass.load(); }

    void armCloseTimerOnIvarQueue(double delay) {
        std::weak_ptr<Core> weak = weak_from_this();
        databaseCloseTimer = platform::Timer::create(
            *ivarQueue, delay, false,
            [weak] {
                if (std::shared_ptr<Core> core = weak.lock())
                    core->closeTimerFired();
            },
            platform::Timer::Options{.leeway = delay / 10, .name = "SVXMessageStore-databaseClose"});
    }

    void setDatabaseCloseTimerOnIvarQueue() {
        if (databaseCloseTimer && databaseCloseTimer->isValid())
            return;
        armCloseTimerOnIvarQueue(kSVXMessageStoreIdleCloseInterval);
    }

    void closeTimerFired() {
        const double remaining = kSVXMessageStoreIdleCloseInterval -
                                 (platform::Clock::monotonicNow() - databaseLastUpdateTime.load());
        // A one-shot timer is spent once it fired: the pushed-back close takes its place.
        if (remaining > 0)
            armCloseTimerOnIvarQueue(remaining);
        else
            closeDatabaseOnIvarQueue();
    }

    void clearDatabaseCloseTimerOnIvarQueue() {
        if (databaseCloseTimer)
            databaseCloseTimer->invalidate();
        databaseCloseTimer.reset();
        databaseCloseTimerArmed.store(false);
    }

    void closeDatabaseOnIvarQueue() {
        clearDatabaseCloseTimerOnIvarQueue();
        const SVXDataProtectionClass c = protectionClass();
        SVXDatabasePerformBlock([c] { SVXDatabaseSaveAndTeardown(c); }, true, c);
    }

    // The wrapper every operation runs in on the worker.
    void run(const Operation& operation, bool invalidateCaches) {
        try {
            operation();
        } catch (...) {
            SVX_STORE_WARN("Exception performing database block %@", exceptionText(std::current_exception()));
            return;
        }
        if (invalidateCaches)
            SVXDatabaseInvalidateCaches(protectionClass());
        databaseLastUpdateTime.store(platform::Clock::monotonicNow());
        if (databaseCloseTimerArmed.exchange(true))
            return;
        std::weak_ptr<Core> weak = weak_from_this();
        ivarQueue->async([weak] {
            if (std::shared_ptr<Core> core = weak.lock())
                core->setDatabaseCloseTimerOnIvarQueue();
        });
    }
};

class SVXDMessageStore::MemoryPressureListener : public platform::SystemMonitorListener {
  public:
    explicit MemoryPressureListener(SVXDMessageStore& store) : m_store(store) {}
    void systemDidEnterMemoryPressure() override { m_store.systemDidEnterMemoryPressure(); }
    void systemDidLeaveMemoryPressure() override { m_store.systemDidLeaveMemoryPressure(); }

  private:
    SVXDMessageStore& m_store;
};

SVXDMessageStore::SVXDMessageStore()
    : m_core(std::make_shared<Core>()), m_listener(std::make_shared<MemoryPressureListener>(*this)) {
    platform::SystemMonitor::shared().addListener(m_listener);
}

SVXDMessageStore::SVXDMessageStore(SVXDataProtectionClass dataProtectionClass) : SVXDMessageStore() {
    setDataProtectionClass(dataProtectionClass);
}

SVXDMessageStore::~SVXDMessageStore() {
    platform::SystemMonitor::shared().removeListener(m_listener.get());
    // The idle timer holds the core weakly; stop it so that it does not close a database the
    // store no longer looks after. Work already queued keeps the core alive until it has run.
    std::shared_ptr<Core> core = m_core;
    core->ivarQueue->async([core] { core->clearDatabaseCloseTimerOnIvarQueue(); });
}

void SVXDMessageStore::setDataProtectionClass(SVXDataProtectionClass dataProtectionClass) {
    m_core->dataProtectionClass.store(dataProtectionClass);
}

SVXDataProtectionClass SVXDMessageStore::dataProtectionClass() const {
    return m_core->protectionClass();
}

platform::Queue& SVXDMessageStore::queue() const {
    return *m_core->ivarQueue;
}

// --- running operations ---

void SVXDMessageStore::performBlock(Operation operation) {
    if (!operation)
        return;
    std::shared_ptr<Core> core = m_core;
    SVXDatabasePerformBlock([core, operation = std::move(operation)] { core->run(operation, false); }, false,
                            core->protectionClass());
}

void SVXDMessageStore::performBlock(Operation operation, bool waitUntilDone) {
    if (!operation)
        return;
    std::shared_ptr<Core> core = m_core;
    SVXDatabasePerformBlock([core, operation = std::move(operation)] { core->run(operation, true); },
                            waitUntilDone, core->protectionClass());
}

void SVXDMessageStore::performBlock(Operation operation, double afterDelay) {
    if (!operation)
        return;
    std::shared_ptr<Core> core = m_core;
    SVXDatabasePerformBlockAfterDelay(
        [core, operation = std::move(operation)] { core->run(operation, true); }, afterDelay,
        core->protectionClass());
}

void SVXDMessageStore::performGroupedWrite(Operation operation,
                                           std::function<void(bool committed)> whenCommitted,
                                           std::function<void(bool committed)> whenWritten) {
    if (!operation)
        return;
    std::shared_ptr<Core> core = m_core;
    SVXDatabasePerformGroupedWrite([core, operation = std::move(operation)] { core->run(operation, false); },
                                   std::move(whenCommitted), core->protectionClass(), std::move(whenWritten));
}

void SVXDMessageStore::performInitialHousekeeping() {
    const SVXDataProtectionClass c = dataProtectionClass();
    performBlock([c] {
        SVX_STORE_LOG("Performing initial database housekeeping");
        SVX_STORE_LOG("  => Setting cache size");
        SVXDatabaseSetDefaultPageCacheSize(10);
        SVX_LOG_WITH("SVXFoundation", "Database", LogLevel::Default, "  => Invalidating caches");
        SVXDatabaseInvalidateCaches(c);
    });
}

void SVXDMessageStore::prepareDatabase(std::function<void()> whenDone) {
    const SVXDataProtectionClass c = dataProtectionClass();
    performBlock([c, whenDone = std::move(whenDone)] {
        SVXDatabaseEnsureSetup(c);
        if (whenDone)
            whenDone();
    });
}

void SVXDMessageStore::closeDatabase() {
    std::shared_ptr<Core> core = m_core;
    core->ivarQueue->async([core] { core->closeDatabaseOnIvarQueue(); });
}

void SVXDMessageStore::systemDidEnterMemoryPressure() {
    SVX_STORE_LOG("Under memory pressure, closing database");
    closeDatabase();
}

void SVXDMessageStore::systemDidLeaveMemoryPressure() {
    SVX_STORE_LOG("Leaving memory pressure, database remains closed");
}

// --- outgoing messages ---

void SVXDMessageStore::storeOutgoingMessageWithSendParameters(
    const SVXSendParameters& parameters, const std::string& guid, bool canSend, bool canBypassSimilarMessages,
    const std::shared_ptr<platform::Queue>& fromQueue, StoreOutgoingCompletion completion,
    std::function<void(bool durable)> whenDurable) {
    if (!fromQueue || !fromQueue->isCurrent()) {
        SVX_LOG_FAULT("SVXDMessageStore", "storeOutgoingMessageWithSendParameters called off its queue %@",
                      fromQueue ? fromQueue->label() : std::string("(null)"));
        std::abort();
    }
    SVX_STORE_LOG("Asked to store outgoing message with GUID %@", guid);
    if (parameters.destinations.empty() || parameters.accountUniqueID.empty()) {
        SVX_STORE_WARN("Ignoring storeOutgoingMessageWithSendParameters: %@ destinations: %@ accountID: %@",
                       describeParameters(parameters), describeDestinations(parameters.destinations),
                       parameters.accountUniqueID);
        return;
    }
    if (parameters.bypassStorage) {
        SVX_STORE_LOG("Asked to bypass storage for message with GUID %@", guid);
        if (completion)
            completion(guid, true, true);
        if (whenDurable)
            whenDurable(true);
        return;
    }

    SVXOutgoingMessageRecordProperties row;
    try {
        if (parameters.message)
            row.messageData = platform::ZqwEncodeDictionary(*parameters.message);
        row.data = parameters.data;
        if (parameters.protobuf)
            row.protobufData = platform::ZqwEncodeDictionary(*parameters.protobuf);
        row.destinations = encodeStrings(parameters.destinations);
        if (!row.destinations)
            SVX_STORE_WARN("Bad destinationData for outgoing message %@!",
                           describeDestinations(parameters.destinations));
        if (parameters.deliveryStatusContext && parameters.deliveryStatusContext->asDict())
            row.deliveryStatusContext =
                platform::ZqwEncodeDictionary(*parameters.deliveryStatusContext->asDict());
        if (parameters.vennicIdentifiersOverride)
            row.vennicIdentifiers = encodeStrings(*parameters.vennicIdentifiersOverride);
    } catch (...) {
        SVX_STORE_WARN("Hit exception %@ encoding outgoing SVX message!",
                       exceptionText(std::current_exception()));
    }
    row.alternateGUID = parameters.alternateCallbackID;
    row.accountGUID = parameters.accountUniqueID;
    row.fromIdentifier = parameters.fromID;
    row.dataToEncrypt = parameters.dataToEncrypt;
    row.encryptPayload = parameters.encryptPayload;
    row.compressPayload = parameters.compressPayload;
    row.useTopLevelDict = parameters.useDictAsTopLevel;
    row.wantsResponse = parameters.wantsResponse;
    row.expirationDate = dateSeconds(parameters.expirationDate);
    row.command = parameters.command.value_or(0);
    row.wantsDeliveryStatus = parameters.wantsDeliveryStatus;
    row.messageUUID = parameters.messageUUID;
    row.priority = parameters.priority;
    row.identifier = parameters.identifier;
    row.forcedLocal = parameters.localDelivery;
    row.peerResponseIdentifier = parameters.peerResponseIdentifier;
    row.expectsPeerResponse = parameters.expectsPeerResponse;
    row.wantsAppAck = parameters.wantsAppAck;
    row.nonWaking = parameters.nonWaking;
    row.fireAndForget = parameters.fireAndForget;
    row.bypassVennic = parameters.bypassVennic;
    row.queueOneIdentifier = parameters.queueOneIdentifier;
    row.enforceRemoteTimeout = parameters.enforceRemoteTimeouts;
    row.mainAccountGUID = parameters.mainAccountUUID;
    // The device queries match no device as the empty string.
    row.localDestinationDeviceUUID = parameters.localDestinationDeviceUUID.value_or("");
    row.pendingDelete = false;
    row.storedSize = static_cast<std::int64_t>((row.messageData ? row.messageData->size() : 0) +
                                               (row.data ? row.data->size() : 0) +
                                               (row.protobufData ? row.protobufData->size() : 0));

    const SVXDataProtectionClass c = dataProtectionClass();
    const bool daemonDeathResend = parameters.daemonDeathResend;
    // Weakly: the caller's queue may be gone before the worker gets to this row.
    std::weak_ptr<platform::Queue> weakQueue = fromQueue;
    // What the write found, told to the caller only once its transaction has reached the disk.
    struct Outcome {
        bool answered = false;  // the caller hears of it (a redundant resend does not)
        bool stored = false;
        bool maySendNow = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto write = [c, row = std::move(row), guid, canSend, canBypassSimilarMessages, daemonDeathResend,
                  outcome]() mutable {
        *outcome = Outcome{};
        SVXDatabaseEnsureSetup(c);
        bool maySendNow = false;
        if (canSend && canBypassSimilarMessages) {
            maySendNow = true;
        } else if (canSend) {
            const bool similar =
                SVXOutgoingMessageRecordHasSimilarUnsentMessages(row.accountGUID, row.priority, false, c);
            SVX_STORE_LOG(
                "Asked to send Message with guid: %@  database check for similiar messages that should be "
                "sent "
                "first says %@",
                guid, similar ? "YES" : "NO");
            maySendNow = !similar;
        }
        if (daemonDeathResend && SVXOutgoingMessageRecordExistsWithGUID(guid, row.alternateGUID, c)) {
            SVX_STORE_LOG(
                "We already have message with guid %@ alternate %@ in the database, dropping this redundant "
                "resend without calling completion.",
                guid, row.alternateGUID.value_or("(null)"));
            return;
        }
        if (row.queueOneIdentifier)
            SVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(row.queueOneIdentifier, c);
        row.guid = guid.empty() ? platform::stringGUID() : guid;
        row.date = nowSeconds();
        row.enqueuedDate = nowSeconds();
        row.isSent = maySendNow;
        outcome->stored = SVXOutgoingMessageRecordCreateWithProperties(row, c) != nullptr;
        outcome->maySendNow = maySendNow;
        outcome->answered = true;
    };
    auto answer = [outcome, guid, weakQueue, completion = std::move(completion)](bool committed) {
        std::shared_ptr<platform::Queue> queue = weakQueue.lock();
        if (!outcome->answered || !completion || !queue)
            return;
        queue->async([completion, guid, stored = outcome->stored && committed,
                      maySendNow = outcome->maySendNow] { completion(guid, stored, maySendNow); });
    };
    if (!whenDurable) {
        performGroupedWrite(std::move(write), std::move(answer));
        return;
    }
    // Written first, then synced: the answer is queued before the news of the sync.
    performGroupedWrite(
        std::move(write),
        [outcome, weakQueue, whenDurable = std::move(whenDurable)](bool committed) {
            std::shared_ptr<platform::Queue> queue = weakQueue.lock();
            if (!outcome->answered || !queue)
                return;
            queue->async([whenDurable, durable = outcome->stored && committed] { whenDurable(durable); });
        },
        std::move(answer));
}

void SVXDMessageStore::markOutgoingMessageWithGUID(const std::optional<std::string>& guid, bool asSent) {
    if (!guid || guid->empty())
        return;
    const SVXDataProtectionClass c = dataProtectionClass();
    performGroupedWrite(
        [c, guid = *guid, asSent] {
            SVXDatabaseEnsureSetup(c);
            SVXOutgoingMessageRecordMarkSent(guid, asSent, c);
        },
        {});
}

void SVXDMessageStore::markAllOutgoingMessagesAsUnsent() {
    const SVXDataProtectionClass c = dataProtectionClass();
    performBlock([c] {
        SVXDatabaseEnsureSetup(c);
        SVXOutgoingMessageRecordMarkAllUnsent(c);
    });
}

void SVXDMessageStore::markLocalDestinationDeviceUUIDForAccounts(const std::vector<std::string>& accounts,
                                                                 const std::string& deviceUUID) {
    const SVXDataProtectionClass c = dataProtectionClass();
    performBlock([c, accounts, deviceUUID] {
        SVXDatabaseEnsureSetup(c);
        SVX_STORE_LOG("Performing MarkingLocalDestiations with accounts %@ and device %@",
                      describeAccounts(accounts), deviceUUID);
        SVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(accounts, deviceUUID, c);
    });
}

void SVXDMessageStore::markAllMessageAsPendingDeleteForAccounts(const std::vector<std::string>& accounts,
                                                                const std::string& withDestinationDevice) {
    const SVXDataProtectionClass c = dataProtectionClass();
    performBlock([c, accounts, withDestinationDevice] {
        SVXDatabaseEnsureSetup(c);
        SVX_STORE_LOG("Marking all pending delete messages for account %@", describeAccounts(accounts));
        SVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(accounts, withDestinationDevice,
                                                                            c);
    });
}

void SVXDMessageStore::deleteOutgoingMessageWithGUID(const std::optional<std::string>& guid,
                                                     const std::optional<std::string>& alternateGUID,
                                                     std::function<void()> whenDone) {
    if (!guid || guid->empty()) {
        if (whenDone)
            whenDone();
        return;
    }
    const SVXDataProtectionClass c = dataProtectionClass();
    if (!SVXDatabaseCopySharedRecordStore(c)) {
        // No worker to queue on (class A while locked): the record layer postpones the delete
        // into the class D file, so that the message is not sent again once the class opens.
        SVXOutgoingMessageRecordDeleteMessage(*guid, alternateGUID, c);
        removeResourceDirectory(*guid);
        if (whenDone)
            whenDone();
        return;
    }
    performGroupedWrite(
        [c, guid = *guid, alternateGUID] {
            SVXDatabaseEnsureSetup(c);
            SVXOutgoingMessageRecordDeleteMessage(guid, alternateGUID, c);
            removeResourceDirectory(guid);
        },
        // Whoever waits for the delete hears of it once it is on the disk, also when the database
        // let it down.
        [whenDone = std::move(whenDone)](bool) {
            if (whenDone)
                whenDone();
        },
        // Committed without waiting for its sync, which the store's sync thread does: the next
        // message's row, queued on the worker right behind this delete, need not wait for it. A
        // delete whose transaction did not commit is tried once more on its own, which postpones
        // it when that fails as well.
        [c, guid = *guid, alternateGUID](bool committed) {
            if (!committed)
                SVXOutgoingMessageRecordDeleteMessage(guid, alternateGUID, c);
        });
}

void SVXDMessageStore::deletePostponedMessages(const std::vector<SVXMessageToDelete>& messages) {
    const SVXDataProtectionClass c = dataProtectionClass();
    performBlock([c, messages] { SVXOutgoingMessageRecordDeletePostponedMessages(messages, c); });
}

// --- outgoing queries ---

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allOutgoingMessagesOnAccountGUID(
    const std::string& accountGUID, const std::optional<std::string>& localDestinationDeviceID) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<OutgoingMessages> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = messagesFromRecords(SVXOutgoingMessageRecordCopyMessagesForAccount(
                                             accountGUID, localDestinationDeviceID, c, false),
                                         false, c);
        },
        true);
    return result;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allExpiredOutgoingMessages(
    std::int64_t limit) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<OutgoingMessages> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result =
                messagesFromRecords(SVXOutgoingMessageRecordCopyExpiredMessages(limit, c, false), false, c);
        },
        true);
    return result;
}

std::vector<std::string> SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(std::int64_t limit) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::vector<std::string> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = SVXOutgoingMessageRecordCopyUniqueAccountGUIDsForUnsentMessages(limit, c);
        },
        true);
    return result;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
    const std::vector<std::string>& accounts, const std::optional<std::string>& localDestinationDeviceID,
    std::int64_t hardLimit) {
    if (accounts.empty())
        return OutgoingMessages{};
    // This form's record query selects by account alone: every device's messages.
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<OutgoingMessages> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = messagesFromRecords(
                SVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(accounts, hardLimit, c, false), false,
                c);
        },
        true);
    (void)localDestinationDeviceID;
    return result;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
    const std::vector<std::string>& accounts, std::int32_t priority,
    const std::optional<std::string>& localDestinationDeviceID, std::int64_t hardLimit, bool wantsPayload) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<OutgoingMessages> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = messagesFromRecords(
                SVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(
                    accounts, priority, localDestinationDeviceID, hardLimit, c, wantsPayload),
                wantsPayload, c);
        },
        true);
    return result;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::allOutgoingMessagesPendingDeleteWithLimit(
    std::int64_t limit) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<OutgoingMessages> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = messagesFromRecords(SVXOutgoingMessageRecordCopyPendingDeleteMessages(limit, c, false),
                                         false, c);
        },
        true);
    return result;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::outgoingMessagesWithEnqueueDateOlderThan(
    std::int64_t time, const std::string& notToDestinationDeviceID, std::int64_t andLimit) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<OutgoingMessages> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = messagesFromRecords(SVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(
                                             time, notToDestinationDeviceID, andLimit, c, false),
                                         false, c);
        },
        true);
    return result;
}

std::vector<std::string> SVXDMessageStore::unsentUrgentAccountUUIDs() {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::vector<std::string> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(kAccountListLimit,
                                                                               kUrgentPriority, false, c);
        },
        true);
    return result;
}

std::vector<std::string> SVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringVennicOverrides(
    bool requiringOverrides, std::int32_t priority) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::vector<std::string> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = SVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(kAccountListLimit, priority,
                                                                               requiringOverrides, c);
        },
        true);
    return result;
}

std::set<std::string> SVXDMessageStore::vennicIdentifiersOverrideForAccountWithGUID(
    const std::optional<std::string>& accountGUID, std::int32_t priority) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::set<std::string> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            for (const Value::Data& blob :
                 SVXOutgoingMessageRecordCopyVennicIdentifiers(accountGUID, priority, c)) {
                try {
                    if (std::optional<std::vector<std::string>> identifiers = decodeStrings(blob))
                        result.insert(identifiers->begin(), identifiers->end());
                } catch (...) {
                    SVX_STORE_WARN("Hit exception %@ decoding outgoing vennic identifier overrides!",
                                   exceptionText(std::current_exception()));
                }
            }
        },
        true);
    return result;
}

std::int64_t SVXDMessageStore::databaseSizeInMB() {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::int64_t bytes = 0;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            bytes = SVXOutgoingMessageRecordGetTotalStoredSize(c);
        },
        true);
    return bytes / (1024 * 1024);
}

std::optional<std::vector<std::string>> SVXDMessageStore::largestPayloadSizeAccountUUID() {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<std::vector<std::string>> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            if (auto largest = SVXOutgoingMessageRecordCopyLargestPayloadAccountGUID(c))
                result = std::vector<std::string>{largest->first, largest->second};
        },
        true);
    return result;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::unsentOutgoingMessagesUpToLimitInternal(
    std::uint32_t limit, std::uint32_t byteLimit, std::int32_t priority,
    const std::optional<std::string>& accountUUID, bool wantsPayload, bool requireVennic,
    const std::optional<std::string>& localDestinationDeviceID) {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::optional<OutgoingMessages> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            std::vector<SVXOutgoingMessageRecordRef> records =
                byteLimit == 0 ? SVXOutgoingMessageRecordCopyUnsentMessagesForPriority(
                                     limit, priority, accountUUID, requireVennic, localDestinationDeviceID, c,
                                     wantsPayload)
                               : SVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
                                     limit, byteLimit, priority, accountUUID, requireVennic,
                                     localDestinationDeviceID, c, wantsPayload);
            result = messagesFromRecords(records, wantsPayload, c);
        },
        true);
    return result;
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
    std::uint32_t limit, std::int32_t priority, const std::optional<std::string>& localDestinationDeviceID) {
    return unsentOutgoingMessagesUpToLimitInternal(limit, 0, priority, std::nullopt, true, false,
                                                   localDestinationDeviceID);
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
    std::uint32_t limit, std::int32_t priority, bool wantsPayload,
    const std::optional<std::string>& localDestinationDeviceID) {
    return unsentOutgoingMessagesUpToLimitInternal(limit, 0, priority, std::nullopt, wantsPayload, false,
                                                   localDestinationDeviceID);
}

std::optional<SVXDMessageStore::OutgoingMessages> SVXDMessageStore::unsentNonUrgentMessagesForAccountUUID(
    const std::optional<std::string>& accountUUID, std::int32_t priority, std::uint32_t byteLimit,
    std::uint32_t upToLimit, const std::optional<std::string>& localDestinationDeviceID,
    bool includingBudgetBypass) {
    return unsentOutgoingMessagesUpToLimitInternal(upToLimit, byteLimit, priority, accountUUID, true,
                                                   !includingBudgetBypass, localDestinationDeviceID);
}

// --- incoming messages ---

void SVXDMessageStore::storeIncomingMessage(const Value::Dict& message, const std::string& forTopic,
                                            const std::optional<std::string>& fromID, bool isLocal,
                                            StoreIncomingCompletion completion) {
    storeIncoming(std::nullopt, message, forTopic, fromID, isLocal, std::move(completion));
}

void SVXDMessageStore::storeIncomingMessageUnlessKept(const std::string& guid, const Value::Dict& message,
                                                      const std::string& forTopic,
                                                      const std::optional<std::string>& fromID,
                                                      StoreIncomingCompletion completion) {
    storeIncoming(guid, message, forTopic, fromID, false, std::move(completion));
}

void SVXDMessageStore::storeIncomingMessageUnlessKept(const std::string& guid, const Value::Dict& message,
                                                      const std::string& forTopic,
                                                      const std::optional<std::string>& fromID,
                                                      StoreIncomingCompletion whenWritten,
                                                      std::function<void(bool durable)> whenDurable) {
    storeIncoming(guid, message, forTopic, fromID, false, std::move(whenWritten),
                  whenDurable ? std::move(whenDurable) : [](bool) {});
}

void SVXDMessageStore::storeIncoming(const std::optional<std::string>& keptGUID, const Value::Dict& message,
                                     const std::string& forTopic, const std::optional<std::string>& fromID,
                                     bool isLocal, StoreIncomingCompletion completion,
                                     std::function<void(bool durable)> whenDurable) {
    if (forTopic.empty()) {
        SVX_STORE_WARN("Ignoring storeMessage: %@ forTopic: %@ fromID: %@", describeMap(message), forTopic,
                       fromID.value_or("(null)"));
        return;
    }
    // What comes from outside never names itself opened: only keepOpenedIncomingMessage does.
    Value::Dict kept = message;
    kept.erase(kSVXStoredIncomingOpenedResultKey);
    std::optional<Value::Data> messageData = platform::ZqwEncodeDictionary(kept);
    if (!messageData) {
        SVX_STORE_WARN("Bad message data for incoming message %@!", describeMap(message));
        return;
    }
    const SVXDataProtectionClass c = dataProtectionClass();
    // What the write found, told to the caller only once its transaction has reached the disk. A
    // group that fails runs the write again on its own, so each run starts afresh.
    struct Outcome {
        std::string guid;
        bool kept = false;
        bool stored = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto write = [c, keptGUID, messageData = std::move(messageData), forTopic, fromID, isLocal, outcome] {
        SVXDatabaseEnsureSetup(c);
        *outcome = Outcome{keptGUID ? *keptGUID : platform::stringGUID()};
        // The look-up and the write run on this store's one worker: no other write comes between.
        outcome->kept = keptGUID && !SVXIncomingMessageRecordCopyTopicsForGUID(outcome->guid, c).empty();
        outcome->stored = outcome->kept || SVXIncomingMessageRecordCreateWithProperties(
                                               outcome->guid, forTopic, fromID.value_or(""), messageData,
                                               nowSeconds(), isLocal, c) != nullptr;
    };
    auto answer = [outcome, completion = std::move(completion)](bool committed) {
        if (!completion)
            return;
        platform::Queue::main().async([completion, guid = outcome->guid,
                                       stored = outcome->stored && committed,
                                       kept = outcome->kept] { completion(guid, stored, !kept); });
    };
    if (!whenDurable) {
        performGroupedWrite(std::move(write), std::move(answer));
        return;
    }
    performGroupedWrite(
        std::move(write),
        [outcome, whenDurable = std::move(whenDurable)](bool committed) {
            whenDurable(committed && outcome->stored);
        },
        std::move(answer));
}

void SVXDMessageStore::storeIncomingMessage(const Value::Dict& message, const std::string& forTopic,
                                            const std::optional<std::string>& fromID,
                                            StoreIncomingCompletion completion) {
    storeIncomingMessage(message, forTopic, fromID, false, std::move(completion));
}

SVXDMessageStore::IncomingMessages SVXDMessageStore::incomingMessagesUpToLimit(
    std::uint32_t limit, std::uint8_t messageTransportType) {
    const SVXDataProtectionClass c = dataProtectionClass();
    IncomingMessages result;
    std::vector<std::string> undecodable;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            const std::int64_t isLocal = messageTransportType == 1 ? 1 : 0;
            for (const SVXIncomingMessageRecordRef& record :
                 SVXIncomingMessageRecordCopyMessagesUpToLimit(limit, isLocal, c)) {
                std::optional<SVXIncomingMessageRecordRow> row = SVXIncomingMessageRecordBulkCopy(record, c);
                if (!row)
                    continue;
                std::optional<Value::Dict> message;
                try {
                    message = decodeMap(row->messageData);
                } catch (...) {
                    SVX_STORE_WARN("Exception handling message %@, %@", row->guid.value_or("(null)"),
                                   exceptionText(std::current_exception()));
                }
                if (!message) {
                    SVX_STORE_WARN("Bad messageData for incoming message %@!", row->guid.value_or("(null)"));
                    if (row->guid)
                        undecodable.push_back(*row->guid);
                    continue;
                }
                result.push_back(std::make_shared<SVXDIncomingMessage>(std::move(message), row->fromID,
                                                                       row->topic, row->guid, row->isLocal));
            }
        },
        true);
    // Queued behind this read, in order, as any other caller's delete would be.
    for (const std::string& guid : undecodable)
        deleteIncomingMessageWithGUID(guid);
    return result;
}

void SVXDMessageStore::keepOpenedIncomingMessage(const std::string& guid, const Value::Dict& message,
                                                 const Value::Dict& opened) {
    Value::Dict map = message;
    map[kSVXStoredIncomingOpenedResultKey] = Value(opened);
    std::optional<Value::Data> messageData = platform::ZqwEncodeDictionary(map);
    if (guid.empty() || !messageData)
        return;
    const SVXDataProtectionClass c = dataProtectionClass();
    performGroupedWrite(
        [c, guid, messageData = std::move(*messageData)] {
            SVXDatabaseEnsureSetup(c);
            SVXIncomingMessageRecordSetMessageDataForGUID(guid, messageData, c);
        },
        {});
}

void SVXDMessageStore::deleteIncomingMessageWithGUID(const std::optional<std::string>& guid) {
    if (!guid || guid->empty())
        return;
    const SVXDataProtectionClass c = dataProtectionClass();
    performGroupedWrite(
        [c, guid = *guid] {
            SVXDatabaseEnsureSetup(c);
            SVXIncomingMessageRecordDeleteMessageForGUID(guid, c);
        },
        {});
}

// --- look-ups by GUID ---

std::vector<std::string> SVXDMessageStore::accountGUIDsForOutgoingMessageWithGUID(const std::string& guid) {
    return valuesForGUID(guid, SVXOutgoingMessageRecordCopyAccountGUIDsForGUID);
}

std::vector<std::string> SVXDMessageStore::topicsForIncomingMessageWithGUID(const std::string& guid) {
    return valuesForGUID(guid, SVXIncomingMessageRecordCopyTopicsForGUID);
}

std::vector<std::string> SVXDMessageStore::valuesForGUID(const std::string& guid, GUIDLookup lookup) {
    if (guid.empty())
        return {};
    const SVXDataProtectionClass c = dataProtectionClass();
    std::vector<std::string> result;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            result = lookup(guid, c);
        },
        true);
    return result;
}

// --- migration support ---

void SVXDMessageStore::updateInternalMigrationVersionOnDatabaseWithValue(std::int32_t value) {
    const SVXDataProtectionClass c = dataProtectionClass();
    performBlock([c, value] {
        SVXDatabaseEnsureSetup(c);
        SVXOutgoingMessageRecordSetInternalMigrationVersion(value, c);
    });
}

std::int32_t SVXDMessageStore::internalMigrationVersionOnDatabase() {
    const SVXDataProtectionClass c = dataProtectionClass();
    std::int64_t value = 0;
    performBlock(
        [&] {
            SVXDatabaseEnsureSetup(c);
            value = SVXOutgoingMessageRecordGetInternalMigrationVersion(c);
        },
        true);
    return static_cast<std::int32_t>(value);
}

}  // namespace svx
