// The rules by which the connection's send path passes over, refuses, withdraws or puts back
// messages: the traffic classes of the default paired device's connection, the budget service's
// word on resource transfers, the remote's service compatibility, cancelling queued messages by
// GUID, and putting an in-flight message back at the head of the queue.
#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service.h"
#include "daemon/core/traffic_classes.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "UTunConnection";
// The order in which classes are checked for having emptied.
constexpr std::array<std::uint32_t, 3> kClassOrder{1, 0, 2};
// The delivery error the metrics give a message the remote's service version cannot take.
constexpr std::uint64_t kDeliveryErrorServiceUnsupported = 3;

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

platform::Value classesValue(const std::optional<std::set<std::string>>& classes) {
    if (!classes)
        return platform::Value();
    return platform::Value(platform::Value::Array(classes->begin(), classes->end()));
}

}  // namespace

// --- traffic classes ---

bool SVXUTunConnection::messageIsAllowedToSendMessageOnTopic(const std::optional<std::string>& topic) const {
    if (!isTarrowConnection())
        return true;
    const auto allowed =
        m_collaborators.allowedTrafficClasses ? m_collaborators.allowedTrafficClasses() : std::nullopt;
    if (!allowed)
        return true;
    const auto service = topic && m_collaborators.serviceWithPushTopic
                             ? m_collaborators.serviceWithPushTopic(*topic)
                             : nullptr;
    const auto serviceClasses = service ? service->allowedTrafficClasses() : std::nullopt;
    if (SVXIsTrafficAllowed(*allowed, serviceClasses))
        return true;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Message on service %@ not allowed! Permitted traffic classes: %@ Universal traffic classes: %@",
        topic, classesValue(allowed), classesValue(serviceClasses));
    return false;
}

void SVXUTunConnection::trafficClassesChanged() {
    assertOnQueue();
    for (const auto& sending : sendingMessages()) {
        if (const auto local = sending->context())
            local->setDeniedToSend(false);
    }
    for (const auto& local : fallbackMessages())
        local->setDeniedToSend(false);
    if (m_deliveryQueue.messages()) {
        for (const auto& local : *m_deliveryQueue.messages())
            local->setDeniedToSend(false);
    }
    dequeueMessages();
}

// --- the budget service's word on resource transfers ---

void SVXUTunConnection::checkResourceAdmission(const SVXLocalDeliveryMessage& localMessage) {
    if (!m_collaborators.forceCheckAvailabilityForValues || !m_collaborators.priorityQueues)
        return;
    std::vector<std::string> values =
        localMessage.vennicIdentifiersOverride().value_or(std::vector<std::string>{});
    if (values.empty() && localMessage.topic() && m_collaborators.serviceWithPushTopic) {
        if (const auto service = m_collaborators.serviceWithPushTopic(*localMessage.topic()))
            values = service->vennicIdentifiers();
    }
    const std::string logString = platform::format("dequeueMessages check for %@ %u",
                                                   localMessage.messageUUID(), localMessage.messageID());
    // The chunk goes without waiting: the answer only affects later dequeues.
    m_collaborators.forceCheckAvailabilityForValues(
        std::move(values), m_priority, logString, workQueue(),
        [weak = weak_from_this(), topic = localMessage.topic()](bool canSend) {
            if (const auto self = weak.lock())
                self->admissionPolicyChangedForTopic(topic, canSend);
        });
}

void SVXUTunConnection::admissionPolicyChangedForTopic(const std::optional<std::string>& topic,
                                                       bool allowed) {
    const auto dequeueLater = [this] {
        performOnQueue([](SVXUTunConnection& self) { self.dequeueMessages(); });
    };
    if (!topic || topic->empty()) {
        if (m_admissionDeniedTopics)
            m_admissionDeniedTopics->clear();
        dequeueLater();
        return;
    }
    assertOnQueue();
    if (!m_admissionDeniedTopics)
        m_admissionDeniedTopics.emplace();
    if (allowed) {
        // Only a topic that was held back has anything to go on with: every piece of a transfer
        // is answered, and an answer that changes nothing takes no turn of the send path.
        if (m_admissionDeniedTopics->erase(*topic) != 0)
            dequeueLater();
        return;
    }
    // Only a refusal of what is still waiting to go counts: the newest queued message of the topic
    // must be a transfer.
    const auto& queued = m_deliveryQueue.messages();
    if (!queued)
        return;
    const auto newest = std::find_if(queued->rbegin(), queued->rend(),
                                     [&](const auto& local) { return local->topic() == topic; });
    if (newest != queued->rend() && (*newest)->resourcePath())
        m_admissionDeniedTopics->insert(*topic);
}

// --- service compatibility ---

bool SVXUTunConnection::checkServiceCompability(
    const std::shared_ptr<SVXSocketPairMessage>& message,
    const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage) {
    const std::uint32_t minimum = localMessage->minCompatibilityVersion();
    if (minimum == 0 ||
        (m_newServiceSupported && (minimum == 1 || minimum <= m_serviceMinCompatibilityVersion)))
        return true;
    if (m_collaborators.qldLogging) {
        m_collaborators.qldLogging().messageDeliveredForService(
            localMessage->qldTopic().value_or(""), localMessage->toDeviceID() == kSVXDefaultPairedDeviceID, 0,
            0, kDeliveryErrorServiceUnsupported, 0, static_cast<std::uint64_t>(localMessage->priority()));
    }
    removeSocketPairMessage(message, localMessage, "remote does not support new service",
                            kResponseServiceUnsupported);
    return false;
}

// --- cancelling ---

void SVXUTunConnection::cancelMessageID(const std::string& messageID, const std::string& topic) {
    assertOnQueue();
    // Only the named service's messages may go: without a topic nothing is cancelled.
    if (messageID.empty() || topic.empty())
        return;
    std::array<bool, 3> hadMessages{};
    for (const std::uint32_t c : kClassOrder)
        hadMessages[c] = inflightMessageCountForClass(c) != 0;
    std::vector<SVXLocalDeliveryQueue::MessagePtr> cancelled;
    if (const auto& queued = m_deliveryQueue.messages()) {
        for (const auto& local : *queued) {
            if (local->messageUUID() && equalsIgnoringCase(*local->messageUUID(), messageID) &&
                local->topic() == topic) {
                local->clearSocketPairMessage();
                cancelled.push_back(local);
            }
        }
    }
    if (!cancelled.empty()) {
        platform::Value::Array described;
        for (const auto& local : cancelled)
            described.emplace_back(local->description());
        SVX_LOG_DEFAULT(kLogCategory, "Cancelling messages %@", platform::Value(std::move(described)));
        m_deliveryQueue.removeMessages(cancelled);
        for (const auto& local : cancelled)
            m_statistics.markCachedBytesStale(local->dataProtectionClass());
        if (m_fallbackMessages) {
            std::erase_if(*m_fallbackMessages, [&](const auto& local) {
                return std::find(cancelled.begin(), cancelled.end(), local) != cancelled.end();
            });
            if (m_fallbackMessages->empty())
                m_fallbackMessages.reset();
        }
    }
    for (const std::uint32_t c : kClassOrder) {
        if (hadMessages[c] && inflightMessageCountForClass(c) == 0)
            handleBecomingEmptyForDataProtectionClass(c);
    }
}

// --- requeue ---

void SVXUTunConnection::requeueSendingMessage(const std::shared_ptr<SVXSocketPairMessage>& message,
                                              bool restartResource) {
    if (const auto sender = std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(message)) {
        // Going on, what the old link carried is no longer known to have arrived.
        if (restartResource)
            sender->reset();
        else
            sender->noteNewLink();
    }
    if (const auto local = message->context()) {
        m_deliveryQueue.pushMessage(local);
        m_statistics.removeMessageFromStatistics(*local);
        m_statistics.markCachedBytesStale(local->dataProtectionClass());
    }
}

}  // namespace svx
