// Queued incoming-message broadcasts: delivery at once when the clients are there, a queue per
// priority and service when they are not, waking the client application, time-outs, resets, drops
// and removal on acknowledgement.
//
// Locking: the caller's blocks and the queued blocks run with no table lock held, so a block may
// enqueue again or take the listener lock. The listener lock may be held around the calls that
// come from the listener code; the order is always listener lock, then the table lock.
#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <list>
#include <set>
#include <utility>

#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "platform/brimmond.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/qlm_connection.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/value.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kTransportLogCategory = "Transport";

// A broadcast that needs no acknowledgement is given up this long after it was queued.
constexpr double kQueuedBroadcastTimeout = 600.0;

// The key of the message that wakes a client application through its named service.
constexpr const char* kSVXClientWakeKey = "SVXClientWake";

// The priorities with a queue of their own, in the order the all-priority forms visit them.
constexpr std::int64_t kQueuedPriorities[] = {kSVXMessagePriorityUrgent, kSVXMessagePriorityDefault,
                                              kSVXMessagePrioritySync};
// Any value outside the three above selects the table for other priorities.
constexpr std::int64_t kOtherPriority = 0;

platform::Value describeServices(const std::set<std::string>& services) {
    platform::Value::Array out;
    out.reserve(services.size());
    for (const auto& service : services)
        out.emplace_back(service);
    return platform::namesForLog(platform::Value(std::move(out)));
}

// Lets go of the table lock around a block; a lock over nothing (a priority queue's table) stays
// as it is.
void pause(std::unique_lock<std::mutex>& lock) {
    // A lock over nothing does not own anything either, so it falls through here untouched.
    if (lock.owns_lock())
        lock.unlock();
}
void resume(std::unique_lock<std::mutex>& lock) {
    // std::unique_lock::lock() throws when there is no mutex or when the lock is already held, so
    // both cases are ruled out first.
    if (lock.mutex() && !lock.owns_lock())
        lock.lock();
}

// Every call of a caller's block goes through here: what it throws must not end the queue's work.
void callBroadcastBlock(const SVXIncomingMessageBroadcastBlock& block,
                        const platform::qlm::BroadcastProxy& proxy) {
    // The exception is logged and goes no further, and the callers get no sign of it: a block that
    // throws counts as run. Its broadcast is marked performed or leaves the queue just as after a
    // normal return, and is not retried for that reason.
    try {
        block(proxy);
    } catch (const std::exception& exception) {
        SVX_LOG_ERROR(kLogCategory, "SVXDaemon: Exception caught broadcasting message: %@",
                      std::string(exception.what()));
    } catch (...) {
        SVX_LOG_ERROR(kLogCategory, "SVXDaemon: Exception caught broadcasting message: %@",
                      std::string("unknown exception"));
    }
}

using RecordList = std::list<std::shared_ptr<SVXIncomingMessageBroadcast>>;

}  // namespace

// Chooses the protection of a table by its priority. The table for other priorities is shared and
// has a mutex. A valid priority gets an empty lock, so nothing here guards its table against other
// threads: work on it belongs on the queue of that priority, which is where the all-priority forms
// send it through performBlock.
std::unique_lock<std::mutex> SVXDaemon::lockBroadcastTable(std::int64_t priority) {
    if (SVXIsValidMessagePriority(priority))
        return {};
    return std::unique_lock(m_otherBroadcastAttemptsLock);
}

// ----- enqueueing ----------------------------------------------------------------------------------

void SVXDaemon::enqueueBroadcast(SVXIncomingMessageBroadcastBlock block,
                                 const std::optional<std::string>& forTopic,
                                 const std::optional<std::string>& entitlement,
                                 std::optional<std::int64_t> command, std::uint32_t capabilities,
                                 const std::optional<platform::qlm::MessageContext>& messageContext) {
    // A generic broadcast gets a fresh record with its default fields, then takes the same path as
    // an incoming message. The identifier is logged before the record is moved away in the call
    // below.
    auto broadcast = std::make_shared<SVXIncomingMessageBroadcast>();
    SVX_LOG_DEFAULT(kTransportLogCategory, "outgoing generic notification %lld",
                    static_cast<long long>(broadcast->broadcastID()));
    enqueueIncomingMessageBroadcast(std::move(block), std::move(broadcast), forTopic, entitlement, command,
                                    capabilities, messageContext);
}

// Decides between delivery now, queueing, or both. With a topic and a known service there are
// three inputs: whether targets are alive, whether an acknowledgement is needed, and whether the
// listener capabilities ask for a launch. For example, alive and needing an acknowledgement means
// deliver and also keep the record; not alive with launch wanted means queue and wake; not alive
// with neither means the block runs at once over an empty target list and nothing is queued.
void SVXDaemon::enqueueIncomingMessageBroadcast(
    SVXIncomingMessageBroadcastBlock block, std::shared_ptr<SVXIncomingMessageBroadcast> broadcastData,
    const std::optional<std::string>& forTopic, const std::optional<std::string>& entitlement,
    std::optional<std::int64_t> command, std::uint32_t capabilities,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (!broadcastData)
        broadcastData = std::make_shared<SVXIncomingMessageBroadcast>();
    const auto broadcastID = static_cast<long long>(broadcastData->broadcastID());
    SVX_LOG_DEFAULT(kTransportLogCategory, "starting to work on outgoing notification id %lld", broadcastID);
    // After a hard reset the block is not called at all, not even with a nil proxy, so a caller
    // can't count on it for cleanup in this case.
    if (m_isHardReset) {
        SVX_LOG_DEFAULT(kTransportLogCategory, "Daemon was hard reset, not enqueuing broadcast");
        return;
    }
    if (!block)
        return;
    const std::int64_t priority = broadcastData->messagePriority();

    // Without a topic there is no service to queue under, so the block runs at once and the record
    // is neither stored nor marked as performed.
    if (!forTopic) {
        callBroadcastBlock(block, broadcasterWithMessageContext(messageContext));
        return;
    }
    const std::string& topic = *forTopic;

    const ServicePointer service = serviceController().serviceWithPushTopic(topic);
    if (!service) {
        SVX_LOG_DEFAULT(kTransportLogCategory, "Couldn't find a valid service for the given topic %@", topic);
        // The block still runs, with an empty proxy, so that it can finish its own bookkeeping
        // although there is no one to send to. The record is not queued.
        callBroadcastBlock(block, platform::qlm::BroadcastProxy());
        return;
    }

    const bool wantsLaunch = (capabilities & kSVXListenerCapsLaunchOnDemand) != 0;
    std::optional<RemoteObjectList> targets;
    {
        // The lookup needs the listener lock, and the scope ends it before any block runs or any
        // table lock is taken further down.
        std::lock_guard lock(m_listenerLock);
        targets = lockedRemoteObjectsWithNotificationService(service, entitlement, command, capabilities);
    }
    const bool targetsAlive = targets.has_value() && !targets->empty();
    const bool needsAck = broadcastData->broadcastNeedsClientAck();
    SVX_LOG_DEFAULT(kTransportLogCategory,
                    "scheduling broadcast %lld on topic %@ to clients needsTargetAck %d targetsAlive %d "
                    "shouldLaunch %d",
                    broadcastID, topic, needsAck, targetsAlive, wantsLaunch);

    bool blocked = false;
    // Targets that are absent matter only if someone has to acknowledge or be launched; otherwise
    // the broadcast is finished here even with nobody listening.
    if (targetsAlive || (!needsAck && !wantsLaunch)) {
        // Older records of the same service go first, so a new message does not overtake them. If
        // one of them can't be delivered the result is false, and this broadcast joins the end of
        // the list instead. Records that merely wait for a client to declare their command do not
        // hold it back.
        if (processQueuedBroadcastsForServices({service->identifier()}, priority, false)) {
            // Without targets this is a proxy over nobody, not nil: nobody needed to be there.
            callBroadcastBlock(block, proxyForTargets(targets.value_or(RemoteObjectList{}), messageContext));
            broadcastData->setBroadcastPerformed(true);
        } else {
            blocked = true;
            SVX_LOG_DEFAULT(kTransportLogCategory,
                            "failed to deliver broadcast %lld to targets, enqueueing for later dispatch!",
                            broadcastID);
        }
    }

    // A broadcast that needs an acknowledgement is stored even when it has just been delivered. It
    // is then already marked performed, so processing passes over it until a reset clears the mark
    // or dequeueBroadcastWithID removes it.
    if (needsAck || blocked || (!targetsAlive && wantsLaunch)) {
        SVX_LOG_DEFAULT(kTransportLogCategory, "Enqueueing broadcast %lld on topic %@", broadcastID, topic);
        // Only records without acknowledgement get a start time. One that needs an acknowledgement
        // has none and so never times out in the queued block.
        std::optional<platform::Date> enqueueTime;
        if (!needsAck)
            enqueueTime = platform::Clock::now();
        // The block is in place before the record becomes visible to another thread.
        broadcastData->setBroadcastBlock(queuedBroadcastBlock(block, service, entitlement, command,
                                                              capabilities, broadcastData, topic,
                                                              messageContext, enqueueTime));
        // Taken only now, because processing the older records and running the block above must
        // happen without this lock.
        auto lock = lockBroadcastTable(priority);
        broadcastAttemptQueueFromPriority(priority)[service->identifier()].push_back(broadcastData);
    }

    // Comes after the record is queued, so a client that starts quickly finds it there.
    if (!targetsAlive && wantsLaunch)
        wakeClientsOfService(service, topic);

    SVX_LOG_DEFAULT(kTransportLogCategory, "done working on outgoing notification id %lld", broadcastID);
}

// Wraps the caller's block into the form kept in a queue. The wrapper returns true when the record
// is finished, whether delivered, dropped or timed out, and false when it has to stay and be tried
// again. Targets are looked up anew at each run, since the clients present when it was queued may
// have changed.
SVXIncomingMessageQueuedBlock SVXDaemon::queuedBroadcastBlock(
    SVXIncomingMessageBroadcastBlock block, ServicePointer service, std::optional<std::string> entitlement,
    std::optional<std::int64_t> command, std::uint32_t capabilities,
    std::weak_ptr<SVXIncomingMessageBroadcast> record, std::string topic,
    std::optional<platform::qlm::MessageContext> messageContext, std::optional<platform::Date> enqueueTime) {
    // `this` is safe: the block lives in one of this daemon's tables and only the daemon runs it.
    // The record is held weakly: it holds this block.
    const auto owner = record.lock();
    // The identifier is copied out because the record is held weakly and may be gone when the
    // block logs it.
    const std::int64_t broadcastID = owner ? owner->broadcastID() : 0;
    return [this, block = std::move(block), service = std::move(service),
            entitlement = std::move(entitlement), command, capabilities, record = std::move(record),
            broadcastID, topic = std::move(topic), messageContext = std::move(messageContext),
            enqueueTime](bool dropped) -> bool {
        // Dropping skips the lookup altogether: the block gets an empty proxy even if clients are
        // present.
        if (dropped) {
            callBroadcastBlock(block, platform::qlm::BroadcastProxy());
            return true;
        }
        std::optional<RemoteObjectList> targets;
        bool commandUndeclared = false;
        {
            std::lock_guard lock(m_listenerLock);
            targets = lockedRemoteObjectsWithNotificationService(service, entitlement, command, capabilities);
            // Nobody accepts this command, so the same lookup is repeated without it. If that
            // finds someone, a client of the service is there but has not declared the command.
            // Both lookups run under one hold of the listener lock, so they see the same set of
            // listeners.
            if (command && (!targets || targets->empty())) {
                const auto anyCommand = lockedRemoteObjectsWithNotificationService(
                    service, entitlement, std::nullopt, capabilities);
                commandUndeclared = anyCommand && !anyCommand->empty();
            }
        }
        if (const auto queued = record.lock()) {
            // Logged only when the state changes from not waiting to waiting, so repeated attempts
            // do not fill the log.
            if (commandUndeclared && !queued->waitsForItsCommand())
                SVX_LOG_DEFAULT(kTransportLogCategory,
                                "Broadcast %lld for topic %@ waits for a client that declares command %lld; "
                                "the later ones of its service go on",
                                static_cast<long long>(broadcastID), topic, static_cast<long long>(*command));
            // Written at every run that isn't a drop, so the mark clears itself once a client
            // declares the command or the last client goes away.
            // processQueuedBroadcastsForServices reads it right after the block returns, to tell a
            // record it may pass over from one that blocks its service.
            queued->setWaitsForItsCommand(commandUndeclared);
        }
        // Checked before the time-out, so a record that is overdue is still delivered if a client
        // is there now.
        if (targets && !targets->empty()) {
            SVX_LOG_DEFAULT(kTransportLogCategory, "Performing enqueued broadcast %lld for topic %@",
                            static_cast<long long>(broadcastID), topic);
            callBroadcastBlock(block, proxyForTargets(std::move(*targets), messageContext));
            return true;
        }
        // The age is looked at only when the record is processed; no timer is started here. Queued
        // at 1000 and tried at 1600, the age is exactly 600 and the record stays; at 1601 it is
        // given up. The absolute value means that a clock set back by more than 600 seconds ends
        // the wait as well.
        if (enqueueTime && std::fabs(platform::Clock::now().secondsSinceReferenceDate -
                                     enqueueTime->secondsSinceReferenceDate) > kQueuedBroadcastTimeout) {
            SVX_LOG_DEFAULT(
                kTransportLogCategory,
                "Broadcast %lld enqueued at %@ has timed out - Calling timed out broadcast block for "
                "topic %@ with nil broadcaster to allow cleanup",
                static_cast<long long>(broadcastID), *enqueueTime, topic);
            callBroadcastBlock(block, platform::qlm::BroadcastProxy());
            return true;
        }
        return false;
    };
}

// Tries to start the client application by one of two ways and reports nothing back, since the
// queued record is delivered by later processing in either case. A named service takes precedence:
// if one is set, the mellik notification is not posted, even when the connection can't be made.
void SVXDaemon::wakeClientsOfService(const ServicePointer& service, const std::string& topic) {
    if (const auto namedService = service->launchNamedServiceNotification()) {
        auto connection = platform::qlm::Connection::connect(*namedService, platform::Queue::main());
        if (!connection) {
            // Nobody listens there: the record simply waits.
            return;
        }
        (*connection)->setEventHandler([](const platform::qlm::Event&) {});
        (*connection)->resume();
        SVX_LOG_DEFAULT(kTransportLogCategory,
                        "Broadcasting qlm wake notification %@ to awaken clients of %@.", *namedService,
                        topic);
        const auto sent = (*connection)
                              ->send(platform::qlm::Message(platform::Value::Dict{
                                  {kSVXClientWakeKey, platform::Value(*namedService)}}));
        if (!sent)
            SVX_LOG_ERROR(kTransportLogCategory, "Cannot send the wake message to %@: %@", *namedService,
                          sent.error());
        // A small message is written to the socket by send(); cancelling only closes our end.
        (*connection)->cancel();
        return;
    }
    // Reached only for a service without a named service. With neither of the two set, nothing is
    // sent and the record stays queued until the service is processed again.
    if (const auto notification = service->launchMellikNotification()) {
        SVX_LOG_DEFAULT(kTransportLogCategory, "Broadcasting mellik notification %@ to awaken clients of %@.",
                        *notification, topic);
        if (auto posted = platform::Brimmond::shared().post(*notification); !posted)
            SVX_LOG_ERROR(kTransportLogCategory, "Cannot post %@: %@", *notification, posted.error());
    }
}

// ----- processing ----------------------------------------------------------------------------------

bool SVXDaemon::processQueuedBroadcastsForServices(const std::set<std::string>& services,
                                                   std::int64_t priority, bool forceRetry) {
    // Runs the undelivered records of each service from oldest to newest and returns false if at
    // least one service is blocked. Take A performed, B waiting for its command, C without a
    // client and D after it: A is skipped, B is set aside, C stops the service, D is not tried,
    // and the result is false. Had C been delivered, D would have been tried too.
    auto lock = lockBroadcastTable(priority);
    auto& slot = broadcastAttemptSlot(priority);
    // Nothing queued means nothing stands in the way, so a new broadcast may be delivered
    // directly.
    if (!slot || slot->empty() || services.empty())
        return true;
    SVX_LOG_DEFAULT(kTransportLogCategory,
                    "Processing queued broadcasts for services %@ priority %d forceRetry %d",
                    describeServices(services), static_cast<int>(priority), forceRetry);

    bool result = true;
    // The lock is let go during the loop, so it walks a copy that a block can't change through the
    // caller's set.
    const std::set<std::string> servicesCopy = services;
    for (const auto& service : servicesCopy) {
        bool serviceBlocked = false;
        // Records waiting for a client that declares their command, passed over in this turn.
        std::set<const SVXIncomingMessageBroadcast*> waitingAside;
        // Each turn finds the oldest record not yet delivered afresh: the table may change while a
        // block runs without the lock.
        while (slot) {
            // Looked up again at each turn: an iterator kept from before the block ran could point
            // into a list that has since been erased.
            auto list = slot->find(service);
            if (list == slot->end())
                break;
            auto record = std::find_if(list->second.begin(), list->second.end(), [&](const auto& r) {
                return !r->broadcastPerformed() && !waitingAside.contains(r.get());
            });
            if (record == list->second.end())
                break;
            // Copies of both the record and its block keep them alive while the block runs
            // unlocked, even if an acknowledgement removes the record from the list meanwhile.
            const std::shared_ptr<SVXIncomingMessageBroadcast> broadcast = *record;
            const SVXIncomingMessageQueuedBlock queuedBlock = broadcast->broadcastBlock();

            pause(lock);
            // A record without a block counts as finished; otherwise it would hold up its service
            // for good.
            const bool finished = queuedBlock ? queuedBlock(false) : true;
            resume(lock);

            SVX_LOG_DEFAULT(
                kTransportLogCategory,
                "previously enqueued broadcast %lld for service %@ succeeded %d needsClientAck %d "
                "forceRetry %d",
                static_cast<long long>(broadcast->broadcastID()), service, finished,
                broadcast->broadcastNeedsClientAck(), forceRetry);
            // Passing over this record lets the later ones of the service go on. It remains queued
            // and unperformed, and the next call tries it again because the set of passed-over
            // records lives only for this turn. Without that set the search would find the same
            // record again and never end.
            if (!finished && broadcast->waitsForItsCommand()) {
                waitingAside.insert(broadcast.get());
                continue;
            }
            // Stops at the first record that can't be delivered, to keep the order; the other
            // services are still processed.
            if (!finished) {
                serviceBlocked = true;
                break;
            }
            // Keeps the search above from choosing the record again, which matters for one that
            // stays in the list until it is acknowledged.
            broadcast->setBroadcastPerformed(true);
            // Removed by value, not by iterator, since the list may have changed while the block
            // ran. If the record is already gone, nothing is removed.
            if (!broadcast->broadcastNeedsClientAck() && slot) {
                if (auto again = slot->find(service); again != slot->end())
                    again->second.remove(broadcast);
            }
        }
        if (!slot)
            continue;
        // Empty lists are taken out of the table, so a service has an entry only while it has
        // records.
        if (auto list = slot->find(service); list != slot->end() && list->second.empty())
            slot->erase(list);
        if (serviceBlocked) {
            result = false;
            // printBroadcastAttemptMapForPriority takes the table lock itself, and std::mutex
            // can't be locked twice by one thread, so it has to be let go around the call.
            pause(lock);
            printBroadcastAttemptMapForPriority(priority, service);
            resume(lock);
        }
    }

    std::size_t remaining = 0;
    // Counts everything still stored, including records already delivered that wait for their
    // acknowledgement.
    if (slot) {
        for (const auto& service : servicesCopy)
            if (auto list = slot->find(service); list != slot->end())
                remaining += list->second.size();
    }
    // Comes after the last use of the slot, with the table lock still held.
    releaseBroadcastAttemptQueue(priority);
    if (remaining > 0)
        SVX_LOG_DEFAULT(kLogCategory, "Processed queued broadcast attempts - %lu remaining for %@",
                        static_cast<unsigned long>(remaining), describeServices(servicesCopy));
    return result;
}

// Marks the stored records as not performed, so the next processing sends them again, including
// those delivered but never acknowledged. It sends nothing itself and calls no block, which is why
// the lock can be held throughout.
void SVXDaemon::resetQueuedBroadcastsForServices(const std::set<std::string>& services,
                                                 std::int64_t priority) {
    auto lock = lockBroadcastTable(priority);
    auto& slot = broadcastAttemptSlot(priority);
    if (!slot || slot->empty() || services.empty())
        return;
    SVX_LOG_DEFAULT(kTransportLogCategory, "Resetting queued broadcasts for services %@ priority %d",
                    describeServices(services), static_cast<int>(priority));
    for (const auto& service : services) {
        if (auto list = slot->find(service); list != slot->end())
            for (const auto& broadcast : list->second)
                broadcast->setBroadcastPerformed(false);
    }
}

void SVXDaemon::dropQueuedBroadcastsForServices(const std::vector<ServicePointer>& services,
                                                std::int64_t priority) {
    auto lock = lockBroadcastTable(priority);
    auto& slot = broadcastAttemptSlot(priority);
    if (!slot || slot->empty() || services.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Dropping queued broadcasts for all services priority %d",
                    static_cast<int>(priority));
    for (const auto& service : services) {
        // The slot is tested for each service, because the blocks of the previous one ran without
        // the lock and the table may have been released since.
        if (!service || !slot)
            continue;
        auto list = slot->find(service->identifier());
        if (list == slot->end())
            continue;
        // Taken out whole first, so the blocks run over a list nobody else can reach.
        RecordList dropped = std::move(list->second);
        slot->erase(list);
        pause(lock);
        for (const auto& broadcast : dropped) {
            SVX_LOG_DEFAULT(kLogCategory, "Dropping %@ for %@", broadcast->messageUUID(),
                            service->identifier());
            // A record already performed had its block called with a proxy, so it is discarded
            // without a second call. The others get the dropped form, which passes an empty proxy
            // and allows cleanup.
            if (!broadcast->broadcastPerformed() && broadcast->broadcastBlock())
                broadcast->broadcastBlock()(true);
        }
        resume(lock);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Dropped queued broadcasts for all services priority %d",
                    static_cast<int>(priority));
    releaseBroadcastAttemptQueue(priority);
}

// Removes one record, normally on its acknowledgement, and hands it to the caller without running
// its block. The result is null if the service has no record that matches.
std::shared_ptr<SVXIncomingMessageBroadcast> SVXDaemon::dequeueBroadcastWithID(
    std::int64_t broadcastID, std::string_view forMessageUUID, std::string_view service,
    std::int64_t priority) {
    auto lock = lockBroadcastTable(priority);
    auto& slot = broadcastAttemptSlot(priority);
    if (!slot || slot->empty() || service.empty())
        return nullptr;
    SVX_LOG_DEFAULT(kTransportLogCategory, "Received request to drop enqueued broadcast %lld",
                    static_cast<long long>(broadcastID));
    std::shared_ptr<SVXIncomingMessageBroadcast> found;
    if (auto list = slot->find(std::string(service)); list != slot->end()) {
        auto record = std::find_if(list->second.begin(), list->second.end(), [&](const auto& r) {
            // Both the identifier and the message UUID have to match, the UUID without regard to
            // case. A record without a UUID can't be removed this way.
            return r->broadcastID() == broadcastID && r->messageUUID() &&
                   SVXDServiceEqualsIgnoringCase(*r->messageUUID(), forMessageUUID);
        });
        if (record != list->second.end()) {
            SVX_LOG_DEFAULT(kTransportLogCategory, "Dropping enqueued broadcast %lld",
                            static_cast<long long>(broadcastID));
            found = *record;
            list->second.erase(record);
            if (list->second.empty())
                slot->erase(list);
        }
    }
    releaseBroadcastAttemptQueue(priority);
    return found;
}

// Lets a record that is already queued acknowledge a different sequence number and sender. Only
// these two fields change; its place in the list, its identifier and its performed mark stay as
// they are. Returns true if a record was changed.
bool SVXDaemon::redirectAcknowledgementOfQueuedBroadcast(std::string_view messageUUID,
                                                         std::string_view service, std::int64_t priority,
                                                         std::uint32_t sequenceNumber,
                                                         const std::string& senderID) {
    auto lock = lockBroadcastTable(priority);
    auto& slot = broadcastAttemptSlot(priority);
    if (!slot || messageUUID.empty())
        return false;
    const auto list = slot->find(std::string(service));
    if (list == slot->end())
        return false;
    for (const auto& record : list->second) {
        // Records that expect no acknowledgement are passed over, as are those without a UUID. The
        // first match ends the search, so at most one record is changed.
        if (!record->broadcastNeedsClientAck() || !record->messageUUID() ||
            !SVXDServiceEqualsIgnoringCase(*record->messageUUID(), messageUUID))
            continue;
        SVX_LOG_DEFAULT(kTransportLogCategory,
                        "Enqueued broadcast %lld of message %@ now acknowledges sequence number %u",
                        static_cast<long long>(record->broadcastID()), std::string(messageUUID),
                        static_cast<unsigned>(sequenceNumber));
        record->setMessageSequenceNumber(sequenceNumber);
        record->setMessageSenderID(senderID);
        return true;
    }
    return false;
}

// ----- all priorities ------------------------------------------------------------------------------

void SVXDaemon::resetBroadcastQueuesForServices(const std::set<std::string>& services) {
    // The table with a mutex can be handled right here; the other three are handled in blocks
    // given to their own queues.
    resetQueuedBroadcastsForServices(services, kOtherPriority);
    // A weak reference, so that a pending block does not keep the daemon alive; if the daemon is
    // gone by then, the block does nothing. The services are captured by copy, because the
    // caller's set may no longer exist when the block runs.
    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    for (const std::int64_t priority : kQueuedPriorities) {
        priorityQueueController().performBlock(
            [weak, services, priority] {
                if (auto daemon = weak.lock())
                    daemon->resetQueuedBroadcastsForServices(services, priority);
            },
            priority);
    }
}

// Retries the queues of those services that appear in both sets, and must be called on the main
// queue. With services a and b and existing services b and c, only b is processed.
void SVXDaemon::flushBroadcastQueuesForServices(const std::set<std::string>& services,
                                                const std::set<std::string>& existingServices) {
    priorityQueueController().assertRunningOnMain();
    std::set<std::string> both;
    // std::set_intersection needs both ranges sorted alike, which std::set guarantees.
    std::set_intersection(services.begin(), services.end(), existingServices.begin(), existingServices.end(),
                          std::inserter(both, both.end()));
    if (both.empty())
        return;
    processQueuedBroadcastsForServices(both, kOtherPriority, true);
    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    for (const std::int64_t priority : kQueuedPriorities) {
        priorityQueueController().performBlock(
            [weak, both, priority] {
                if (auto daemon = weak.lock())
                    daemon->processQueuedBroadcastsForServices(both, priority, true);
            },
            priority);
    }
}

// Applies the drop to every table: the one for other priorities before this returns from its first
// call, the rest through their queues. The captured copies of the service pointers keep the
// services alive until the blocks have run.
void SVXDaemon::dropQueuedBroadcastsForServices(const std::vector<ServicePointer>& services) {
    dropQueuedBroadcastsForServices(services, kOtherPriority);
    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    for (const std::int64_t priority : kQueuedPriorities) {
        priorityQueueController().performBlock(
            [weak, services, priority] {
                if (auto daemon = weak.lock())
                    daemon->dropQueuedBroadcastsForServices(services, priority);
            },
            priority);
    }
}

// ----- inspection ----------------------------------------------------------------------------------

void SVXDaemon::printBroadcastAttemptMapForPriority(std::int64_t priority, std::string_view service) {
    // Takes the table lock itself, so a caller that holds it must let go first.
    auto lock = lockBroadcastTable(priority);
    SVX_LOG_DEFAULT(kTransportLogCategory, "Priority: %d Service: %@ ", static_cast<int>(priority), service);
    auto& slot = broadcastAttemptSlot(priority);
    if (!slot)
        return;
    if (auto list = slot->find(std::string(service)); list != slot->end())
        for (const auto& broadcast : list->second)
            SVX_LOG_DEFAULT(kTransportLogCategory, "\t\tBroadcast ID: %lld",
                            static_cast<long long>(broadcast->broadcastID()));
}

// Returns a snapshot of list sizes per service, delivered but unacknowledged records included. It
// covers just the table that has a mutex; an absent table gives an empty map.
std::map<std::string, std::size_t> SVXDaemon::queuedBroadcastCountsForOtherPriorities() {
    auto lock = lockBroadcastTable(kOtherPriority);
    std::map<std::string, std::size_t> counts;
    if (const auto& slot = broadcastAttemptSlot(kOtherPriority))
        for (const auto& [service, list] : *slot)
            counts[service] = list.size();
    return counts;
}

}  // namespace svx
