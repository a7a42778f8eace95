// The connection's acknowledgements of sent messages and its flushes: an ack (or expired ack)
// takes its message out of flight, measures the round trip and completes the message; the peer's
// flush completes everything with its reason, its drop only what may no longer go on its topic.
#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "UTunConnection";
// The link manager's link types (the links library sits above this one).
constexpr std::int64_t kLinkNone = 0;
constexpr std::int64_t kLinkBluetooth = 1;
constexpr std::int64_t kLinkInfraWifi = 2;
constexpr std::int64_t kLinkUnknown = 3;
// The delivery error the metrics give a flushed message.
constexpr std::uint64_t kFlushedDeliveryError = 102;
constexpr double kRTTWeight = 0.9;

}  // namespace

std::int64_t SVXUTunConnection::currentLink() const {
    assertOnQueue();
    if (!nonThreadSafeIsConnected())
        return kLinkNone;
    if (!isTarrowConnection())
        return kLinkUnknown;
    const std::int64_t link = m_collaborators.currentDefaultDeviceLinkType
                                  ? m_collaborators.currentDefaultDeviceLinkType()
                                  : kLinkNone;
    return link == kLinkBluetooth || link == kLinkInfraWifi ? link : kLinkNone;
}

void SVXUTunConnection::processIncomingAck(const SVXSocketPairMessage& ack) {
    const auto sequence = ack.sequenceNumber();
    if (!sequence)
        return;
    const auto n = *sequence;
    std::size_t index = 0;
    std::shared_ptr<SVXSocketPairMessage> entry;
    if (m_sendingMessages) {
        for (; index < m_sendingMessages->size(); ++index) {
            if ((*m_sendingMessages)[index]->sequenceNumber() == n) {
                entry = (*m_sendingMessages)[index];
                break;
            }
        }
    }
    const auto local = entry ? entry->context() : nullptr;
    if (!local) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Message id %d ACK'd but it already timed out...",
                        static_cast<int>(n));
        return;
    }
    local->processAckForSocketPairMessage(entry);
    if (local->isDoneSending()) {
        const double timeSent = local->timeSent();
        const double instantaneous = platform::Clock::now().secondsSinceReferenceDate - timeSent;
        m_rtt = m_rtt == 0 ? instantaneous : m_rtt * kRTTWeight + instantaneous * (1.0 - kRTTWeight);
        SVX_LOG_DEFAULT(kLogCategory, "  => Message id %d ACK'd RTT: %f  [instantaneous %f]  time sent: %f",
                        static_cast<int>(n), m_rtt, instantaneous, timeSent);
        if (shouldQldLogMessage(*local) && m_collaborators.qldLogging) {
            m_collaborators.qldLogging().messageDeliveredForService(
                local->qldTopic().value_or(std::string()), isTarrowConnection(), local->sentMessageDataSize(),
                static_cast<std::uint64_t>(currentLink()), 0,
                static_cast<std::uint64_t>(instantaneous * 1000),
                static_cast<std::uint64_t>(local->priority()));
        }
        if (std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(entry)) {
            // The receiver acknowledges a transfer only once it has the whole file: an ack that
            // meets a round started again after a broken link completes it all the same, and
            // the rest of that round stays here.
            local->clearSocketPairMessage();
            m_deliveryQueue.dequeueMessage(local);
        }
        if (local->completionBlock()) {
            const std::int32_t code =
                ack.command() == kSVXSocketPairCommandExpiredAck ? kResponseTimedOut : kResponseAcknowledged;
            performOnMain([completion = local->completionBlock(), code,
                           deviceID = local->toDeviceID().value_or("")] { completion(code, deviceID); });
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Removing ack'd message[%u] with sequenceNumber %u (index=%lu)",
                    static_cast<unsigned>(local->messageID()), n, static_cast<unsigned long>(index));
    m_statistics.removeMessageFromStatistics(*local);
    m_statistics.markCachedBytesStale(local->dataProtectionClass());
    m_sendingMessages->erase(m_sendingMessages->begin() + static_cast<std::ptrdiff_t>(index));
    SVX_LOG_DEFAULT(kLogCategory, "Message %@ removed after ack, total message count %d",
                    entry->description(),
                    static_cast<int>(m_deliveryQueue.count() + m_sendingMessages->size()));
    if (m_sendingMessages->empty())
        m_sendingMessages.reset();
    if (!m_sendingMessages)
        clearSendingPowerAssertionWithReason("No in flight messages remaining");
    if (m_fallbackMessages) {
        std::erase(*m_fallbackMessages, local);
        if (m_fallbackMessages->empty())
            m_fallbackMessages.reset();
    }
    entry->setContext(nullptr);
    entry->setCancelled(true);
    dequeueMessages();
}

void SVXUTunConnection::dropDisallowedMessages() {
    assertOnQueue();
    flushMessagesAll(false, kResponseTopicDisallowed);
}

void SVXUTunConnection::flushAllMessagesForReason(std::int32_t reason) {
    assertOnQueue();
    flushMessagesAll(true, reason == 0 ? kResponseFlushed : reason);
}

void SVXUTunConnection::flushMessagesAll(bool all, std::int32_t responseCode) {
    assertOnQueue();
    SVX_LOG_DEFAULT(kLogCategory, "Flush all messages for peer %@", kSVXDefaultPairedDeviceID);
    const auto complete = [&](const SVXLocalDeliveryMessage& local) {
        m_statistics.removeMessageFromStatistics(local);
        m_statistics.markCachedBytesStale(local.dataProtectionClass());
        if (local.completionBlock()) {
            performOnMain(
                [completion = local.completionBlock(), responseCode,
                 deviceID = local.toDeviceID().value_or("")] { completion(responseCode, deviceID); });
        }
    };
    if (m_sendingMessages) {
        const auto inFlight = *m_sendingMessages;
        std::vector<std::shared_ptr<SVXSocketPairMessage>> removed;
        for (const auto& entry : inFlight) {
            const auto local = entry->context();
            if (!local || (!all && messageIsAllowedToSendMessageOnTopic(local->topic())))
                continue;
            if (shouldQldLogMessage(*local) && m_collaborators.qldLogging) {
                m_collaborators.qldLogging().messageDeliveredForService(
                    local->qldTopic().value_or(std::string()), isTarrowConnection(),
                    local->sentMessageDataSize(), static_cast<std::uint64_t>(currentLink()),
                    kFlushedDeliveryError, 0, static_cast<std::uint64_t>(local->priority()));
            }
            complete(*local);
            tellReceiverOfGivenUpResourceTransfer(*local);
            m_deliveryQueue.dequeueMessage(local);
            entry->setContext(nullptr);
            entry->setCancelled(true);
            removed.push_back(entry);
        }
        std::erase_if(*m_sendingMessages, [&](const auto& entry) {
            return std::find(removed.begin(), removed.end(), entry) != removed.end();
        });
    }
    if (m_deliveryQueue.messages()) {
        const auto queued = *m_deliveryQueue.messages();
        for (const auto& local : queued) {
            if (!all && messageIsAllowedToSendMessageOnTopic(local->topic()))
                continue;
            complete(*local);
            tellReceiverOfGivenUpResourceTransfer(*local);
            local->clearSocketPairMessage();
            m_deliveryQueue.dequeueMessage(local);
        }
    }
    m_fallbackMessages.reset();
    m_tokenToOTREncryptionQueue.clear();
    // Flushed with everything: what the other device was sending here is given up too.
    if (all)
        dropIncomingResourceTransfers();
}

}  // namespace svx
