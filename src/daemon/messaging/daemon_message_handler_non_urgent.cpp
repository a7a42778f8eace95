// Non-urgent internet sends: stored messages of priorities 200 and 100 that go over the internet
// leave in batches, at most one per 30-minute timer period, while the push connection is up and a
// die roll against the time-of-day window's probability allows; combinable ones travel bulked.
// Also the keyed work queue of the incoming road.
#include <cmath>
#include <limits>

#include "daemon/accounts/account.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/send_road_support.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/multi_queue.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/timer.h"

namespace svx {

using namespace sendroad;

namespace {

// Everything hangs on one timer and one remembered time of day. A send attempt passes three gates
// in order (connection, time since the last batch, die roll), then gathers stored messages, merges
// what can be merged, starts the timer and hands each entry to the sender. The timer's firing
// leads back into the same attempt, and a live timer is what makes the second gate refuse. Stored
// copies are deleted once the sender reports its last call, or at once when an entry cannot be
// sent. The queue at the end shares nothing with this path.
constexpr const char* kLogCategory = "SVXDaemon";
// How many stored messages of a priority one batch looks at.
constexpr std::uint32_t kNonUrgentBatchQueryLimit = 10000;

// Gives log lines an absolute fire date by adding the remaining seconds to the current time: at
// 1000 with 300 seconds left it yields 1300. With no live timer the result is a null value.
platform::Value fireDateValue(const std::shared_ptr<platform::Timer>& timer) {
    if (!timer || !timer->isValid())
        return {};
    return platform::Value(
        platform::Date{platform::Clock::now().secondsSinceReferenceDate + timer->secondsUntilFire()});
}

}  // namespace

// Makes one attempt. The gates run cheapest refusal first, and the die comes last because rolling
// it records the attempt time; a refusal for connection or budget leaves that record untouched.
void SVXDaemonMessageHandler::processOutgoingNonUrgentInternetMessages() {
    m_priorityQueues.assertRunningOnMain();
    SVX_LOG_DEFAULT(kLogCategory, "_processOutgoingNonUrgentInternetMessages");
    if (!m_collaborators.pushIsConnected()) {
        SVX_LOG_DEFAULT(kLogCategory, "Push is not connected - skipping send attempt.");
        return;
    }
    if (!hasNonUrgentInternetSendingBudget()) {
        SVX_LOG_DEFAULT(kLogCategory, "Lack budget to perform non-urgent internet send, skipping.");
        return;
    }
    if (!rollDieForNonUrgentInternetSend()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We can't send further non-urgent internet messages in this window, skipping.");
        return;
    }
    // A timer can still be live here when it is within the slack of firing. It has to go, because
    // updateNonUrgentInternetSendTimer() keeps a valid timer, and the new batch would then get
    // only the few remaining seconds instead of a full period.
    if (m_nonUrgentInternetSendTimer) {
        m_nonUrgentInternetSendTimer->invalidate();
        m_nonUrgentInternetSendTimer.reset();
    }

    const std::optional<std::string> device = m_collaborators.pairedDeviceUniqueID();
    SVXDMessageStore::OutgoingMessages collected;
    // Internet messages record no local destination device: those are asked for besides the
    // ones recorded for the active paired device.
    std::vector<std::optional<std::string>> devices{device};
    // Without a paired device the list already holds the empty entry. Adding it again would run
    // the same query twice and collect each message twice.
    if (device)
        devices.emplace_back(std::nullopt);
    // Priority 200 is collected ahead of 100, so entries are built and sent in that order and a
    // 100 message can be merged into an earlier 200 one. The limit applies to each priority and
    // device pair, so with a paired device up to four queries of 10000 are made.
    for (const std::int32_t priority : {200, 100})
        for (const auto& each : devices) {
            auto some = SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
                m_messageStores, kNonUrgentBatchQueryLimit, priority, each);
            collected.insert(collected.end(), some.begin(), some.end());
        }
    // Returning here leaves no timer running, so an empty store does not use up the period and the
    // next attempt has budget at once.
    if (collected.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Processing stored %lu non-urgent internet outgoing messages",
                    static_cast<unsigned long>(collected.size()));

    // One outgoing send: the lead message, which carries any merged ones inside it, with the
    // account and class looked up for that lead. A null account marks an entry to be deleted
    // rather than sent.
    struct BatchEntry {
        std::shared_ptr<SVXDOutgoingMessage> message;
        std::shared_ptr<SVXDAccount> account;
        std::uint32_t dataProtectionClass = 0;
    };
    std::vector<BatchEntry> batch;
    std::size_t omitted = 0;
    for (const auto& message : collected) {
        auto account = m_collaborators.accountWithUniqueID(message->accountGUID().value_or(""));
        const auto& service = account ? account->service() : nullptr;
        const std::uint32_t dataProtectionClass = service ? service->dataProtectionClass() : 0;
        // Messages of local ad hoc services are left as they are: neither marked, sent nor deleted
        // here. They count only towards the omitted figure in the log.
        if (service && isLocalAdHocType(service->adHocServiceType())) {
            ++omitted;
            continue;
        }
        // An encrypted message starts an entry of its own and is never offered to an earlier one
        // for merging.
        if (message->dataToEncrypt() || message->encryptPayload()) {
            SVX_LOG_DEFAULT(kLogCategory, "Not combining encrypted message - %@",
                            optionalString(message->guid()));
            batch.push_back({message, account, dataProtectionClass});
        } else {
            // The first entry that accepts the message takes it. With A plain, B encrypted and C
            // plain and combinable with A, the batch becomes A carrying C, then B, and the log
            // reads from 3 to 2.
            auto into = std::find_if(batch.begin(), batch.end(), [&](const BatchEntry& entry) {
                return entry.message->canCombineWithMessage(message);
            });
            if (into != batch.end())
                into->message->combineWithMessage(message);
            else
                batch.push_back({message, account, dataProtectionClass});
        }
        // Each message kept for the batch is marked, merged ones included, since those have their
        // own stored rows. This happens before any hand-over to the sender.
        if (auto store = storeForClass(dataProtectionClass))
            store->markOutgoingMessageWithGUID(message->guid(), true);
    }
    if (batch.empty())
        return;
    // The period starts before the sends, so it counts from the batch itself and is spent even if
    // every send fails. It is reached only with a non-empty batch.
    updateNonUrgentInternetSendTimer();
    SVX_LOG_DEFAULT(kLogCategory,
                    "Reduced outgoing non-urgent internet messages from %lu to %lu (omitted %lu).",
                    static_cast<unsigned long>(collected.size()), static_cast<unsigned long>(batch.size()),
                    static_cast<unsigned long>(omitted));

    for (const auto& entry : batch) {
        SVX_LOG_DEFAULT(kLogCategory, "sendNonUrgentInternetMessage - finding Account");
        const auto message = entry.message;
        // Class and message are copied out of the entry because the completion callbacks can run
        // after the local batch is gone. The captured shared pointer keeps the message alive until
        // then.
        const std::uint32_t dataProtectionClass = entry.dataProtectionClass;
        // A message whose account is gone has no class to go by: it may lie in any class store.
        const bool inEveryStore = !entry.account;
        auto deleteOne = [this, dataProtectionClass, inEveryStore](
                             const std::optional<std::string>& guid,
                             const std::optional<std::string>& alternate) {
            if (inEveryStore)
                SVXDMessageStore::deleteOutgoingMessageWithGUID(m_messageStores, guid, alternate);
            else
                deleteOutgoingMessage(dataProtectionClass, guid, alternate);
        };
        // Removes the lead and everything merged into it. Only the lead is deleted with its
        // alternate GUID as well; messages without a GUID are passed over. The merged list is read
        // when this runs, not when the lambda is made.
        auto deleteAll = [message, deleteOne] {
            if (auto guid = message->guid()) {
                SVX_LOG_DEFAULT(kLogCategory, "Deleting non-urgent internet outgoing message with guid %@",
                                *guid);
                deleteOne(guid, message->alternateGUID());
            }
            for (const auto& combined :
                 message->combinedMessages().value_or(SVXDMessageStore::OutgoingMessages{}))
                if (auto guid = combined->guid()) {
                    SVX_LOG_DEFAULT(kLogCategory,
                                    "Deleting non-urgent internet outgoing combinedMessage with guid %@",
                                    *guid);
                    deleteOne(guid, std::nullopt);
                }
        };
        // With no account there is nothing to send through, so the entry is dropped from the
        // stores instead of being picked up again by later batches.
        if (!entry.account) {
            SVX_LOG_ERROR(kLogCategory, "No account found for ID: %@ - can't send %@",
                          optionalString(message->accountGUID()), optionalString(message->guid()));
            deleteAll();
            continue;
        }
        SVX_LOG_DEFAULT(kLogCategory, "sendNonUrgentInternetMessage - got account %@",
                        entry.account->smallDescription());
        const auto combined = message->combinedMessages();
        try {
            if (combined && !combined->empty()) {
                // The lead's body goes first, followed by the merged ones in the order they are
                // listed. A message without a body is skipped, so the array can be shorter than
                // the count logged below.
                platform::Value::Array bulked;
                if (auto map = message->message())
                    bulked.emplace_back(std::move(*map));
                for (const auto& other : *combined)
                    if (auto map = other->message())
                        bulked.emplace_back(std::move(*map));
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "account %@ sendNonUrgentInternetMessage: bulked: %lu to: %@ identifier: %@ guid: %@",
                    entry.account->smallDescription(), static_cast<unsigned long>(combined->size() + 1),
                    platform::redactedURIsForLog(
                        message->destinations().value_or(std::vector<std::string>{})),
                    optionalString(message->fromID()), optionalString(message->guid()));
                // Exactly one of the two body arguments is set: the array for a bulked send, the
                // single map for a lone one. The callback may come several times, and only the
                // last call deletes. Error and response code are just logged, so a failed send is
                // deleted too.
                m_collaborators.sendStoredMessage(
                    entry.account, std::nullopt, std::move(bulked), *message,
                    [message, deleteAll](std::int64_t code, const std::optional<platform::Error>& error,
                                         bool lastCall) {
                        SVX_LOG_DEFAULT(
                            kLogCategory,
                            "Deleting sent non-urgent internet message with guid %@? %@. Error? %@ response "
                            "code %ld",
                            optionalString(message->guid()), yesNo(lastCall),
                            error ? error->toValue() : platform::Value(), static_cast<long>(code));
                        if (lastCall)
                            deleteAll();
                    });
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Sending individual non-urgent internet message %@",
                                optionalString(message->guid()));
                // A lone message has a known account here, so its class names the one store to
                // delete from and no merged list needs walking.
                m_collaborators.sendStoredMessage(
                    entry.account, message->message(), std::nullopt, *message,
                    [this, message, dataProtectionClass](
                        std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
                        SVX_LOG_DEFAULT(
                            kLogCategory,
                            "Deleting sent non-urgent internet outgoing sole message with guid %@? %@. "
                            "Error? %@ response code %ld",
                            optionalString(message->guid()), yesNo(lastCall),
                            error ? error->toValue() : platform::Value(), static_cast<long>(code));
                        if (lastCall)
                            deleteOutgoingMessage(dataProtectionClass, message->guid(),
                                                  message->alternateGUID());
                    });
            }
        } catch (...) {
            // An exception while building or handing over one entry stays within that entry. It is
            // logged, the entry's messages are deleted, and the loop goes on with the next.
            logContainedException(std::current_exception());
            deleteAll();
        }
    }
}

// The spent timer is cleared before the attempt so that the budget check finds none pending. If a
// gate then refuses, no new timer is started from here.
void SVXDaemonMessageHandler::nonUrgentInternetSendTimerFired() {
    if (m_nonUrgentInternetSendTimer) {
        m_nonUrgentInternetSendTimer->invalidate();
        m_nonUrgentInternetSendTimer.reset();
    }
    SVX_LOG_DEFAULT(kLogCategory, "Non-urgent internet send timer fired.");
    processOutgoingNonUrgentInternetMessages();
}

void SVXDaemonMessageHandler::updateNonUrgentInternetSendTimer() {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Scheduling a non-urgent internet send timer if needed. Existing timer fire date? %@",
                    fireDateValue(m_nonUrgentInternetSendTimer));
    // A running period is never extended or restarted by a further call.
    if (m_nonUrgentInternetSendTimer && m_nonUrgentInternetSendTimer->isValid())
        return;
    // The timer fires once, on the main queue, which the attempt it starts asserts it is running
    // on.
    m_nonUrgentInternetSendTimer = platform::Timer::create(
        platform::Queue::main(), kSVXNonUrgentInternetSendInterval, false,
        [this] { nonUrgentInternetSendTimerFired(); },
        platform::Timer::Options{.name = "non-urgent internet send"});
}

// No live timer means budget. A live one refuses while its fire time is further off than the
// slack; within the slack the attempt may go ahead slightly early.
bool SVXDaemonMessageHandler::hasNonUrgentInternetSendingBudget() {
    const bool pending = m_nonUrgentInternetSendTimer && m_nonUrgentInternetSendTimer->isValid();
    const double distance = pending ? std::fabs(m_nonUrgentInternetSendTimer->secondsUntilFire()) : 0.0;
    SVX_LOG_DEFAULT(kLogCategory, "Checking _hasNonUrgentInternetSendingBudget, fireDate is %@, %f",
                    fireDateValue(m_nonUrgentInternetSendTimer), distance);
    if (pending && distance > kSVXNonUrgentInternetSendBudgetSlack) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Last non-urgent internet send was too recent...waiting until next lock or non-urgent internet "
            "send to try again. Next fire date is %@.",
            fireDateValue(m_nonUrgentInternetSendTimer));
        return false;
    }
    return true;
}

// Counts in UTC, so window bounds are compared in UTC seconds whatever the local time zone: 01:00
// UTC is 3600.
std::int32_t SVXDaemonMessageHandler::currentSecondsIntoDay() {
    return platform::Clock::secondsIntoUTCDay(platform::Clock::now());
}

// Finds the chance of sending now. A missing or wrongly typed window list gives 1.0, so bad
// configuration never blocks sending. Reads the last attempt time but does not change it.
double SVXDaemonMessageHandler::nonUrgentInternetSendProbabilityForCurrentWindow() {
    const platform::Value windows = m_collaborators.bagObjectForKey(kSVXNonUrgentSendWindowsBagKey);
    if (windows.isNull()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Non-urgent internet send probability windows are not specified in the server bag - returning "
            "1.0");
        return 1.0;
    }
    const platform::Value::Array* list = windows.asArray();
    if (!list) {
        SVX_LOG_ERROR(kLogCategory,
                      "Non-urgent internet send probability windows is not of the correct type! Returning "
                      "probability = "
                      "1.0. %@",
                      windows);
        return 1.0;
    }
    // This value stands when no usable window covers the current time, so outside the listed
    // windows sending is unrestricted.
    double probability = 1.0;
    const std::int32_t now = currentSecondsIntoDay();
    for (const platform::Value& window : *list) {
        const platform::Value::Dict* map = window.asDict();
        if (!map) {
            SVX_LOG_ERROR(kLogCategory,
                          "Non-urgent internet send probability window is not of the correct type! %@",
                          window);
            continue;
        }
        auto field = [map](const char* key) {
            auto it = map->find(key);
            return it == map->end() ? platform::Value() : it->second;
        };
        const platform::Value start = field("start-time");
        const platform::Value end = field("end-time");
        const platform::Value chance = field("probability");
        const auto startTime = start.asInt();
        const auto endTime = end.asInt();
        const auto windowProbability = chance.asReal();
        // A window lacking one of its three values is logged and passed over; later windows still
        // get their chance.
        if (!startTime || !endTime || !windowProbability) {
            SVX_LOG_ERROR(kLogCategory,
                          "Non-urgent internet send probability window is not fully defined: (%@, %@, %@)",
                          start, end, chance);
            continue;
        }
        // Both bounds are inclusive, and the first window that matches ends the search, so order
        // matters where windows overlap.
        if (now < *startTime || now > *endTime)
            continue;
        SVX_LOG_DEFAULT(kLogCategory,
                        "We are currently in send window (%@, %@, %@). The time is currently %ld", start, end,
                        chance, static_cast<long>(now));
        probability = std::clamp(*windowProbability, 0.0, 1.0);
        // Allows one roll per window. With a window of 3600 to 7200 and probability 0.25, an
        // attempt at 4000 rolls at 0.25 and is recorded; another at 5000 finds 4000 inside the
        // window and gets 0.0.
        if (m_nonUrgentInternetLastAttempt >= *startTime && m_nonUrgentInternetLastAttempt <= *endTime) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Last non-urgent internet message attempt %ld is in this window - forcing probability to 0.0",
                static_cast<long>(m_nonUrgentInternetLastAttempt));
            probability = 0.0;
        }
        break;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Using non-urgent internet send probability %f for the current window.",
                    probability);
    return probability;
}

// Decides by chance and records the attempt whatever the outcome, so a lost roll also uses up the
// window.
bool SVXDaemonMessageHandler::rollDieForNonUrgentInternetSend() {
    const std::int32_t now = currentSecondsIntoDay();
    const double probability = nonUrgentInternetSendProbabilityForCurrentWindow();
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Rolling die to attempt non-urgent internet send. Last check was %ld seconds ago. Probability = %f.",
        static_cast<long>(m_nonUrgentInternetLastAttempt < 1 ? -1 : now - m_nonUrgentInternetLastAttempt),
        probability);
    // Must come after the probability is computed. Stored earlier, the current time would fall
    // inside its own window and force the probability to 0.0.
    m_nonUrgentInternetLastAttempt = now;
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    // Zero needs its own exit: the comparison below is inclusive, so a roll of 0 would pass even
    // with probability 0.
    if (probability <= epsilon) {
        SVX_LOG_DEFAULT(kLogCategory, "Probability is 0, cannot send.");
        return false;
    }
    if (probability >= 1.0 - epsilon) {
        SVX_LOG_DEFAULT(kLogCategory, "Probability is >= 1, can send.");
        return true;
    }
    // Masking keeps 31 bits, giving 0 to 2147483647, which is scaled against 2 to the power 31. At
    // probability 0.25 the threshold is 536870912: that roll sends, 536870913 does not.
    const std::uint32_t roll = m_collaborators.random32() & 0x7FFFFFFFu;
    const bool canSend = static_cast<double>(roll) <= 2147483648.0 * probability;
    SVX_LOG_DEFAULT(kLogCategory, "Rolled the die - can send? %@", yesNo(canSend));
    return canSend;
}

// Queues incoming work under a key. The block is handed a done function, so its work can finish
// after the block itself has returned.
void SVXDaemonMessageHandler::enqueueBlock(std::function<void(std::function<void()> done)> block,
                                           double timeout, const std::string& key) {
    SVX_LOG_DEBUG(kLogCategory, " Enqueued item for key: %@    timeout: %f", key, timeout);
    // One queue object serves all keys and is created on first use, bound to the main queue. The
    // check takes no lock, so it relies on calls not overlapping.
    if (!m_incomingMessageMultiQueue)
        m_incomingMessageMultiQueue = std::make_unique<platform::MultiQueue>(platform::Queue::main());
    m_incomingMessageMultiQueue->addBlock(std::move(block), timeout, key, "enqueued message");
}

}  // namespace svx
