// The connection's send path: accepting a message, moving queued messages into flight, writing
// one message, removing and completing, expiry, and becoming empty.
#include <algorithm>
#include <map>
#include <mutex>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "UTunConnection";
constexpr const char* kPreferencesDomain = "com.orvale.svx";
constexpr const char* kDisableLocalDeliveryKey = "DisableLocalDelivery";
// The order in which classes are checked for having emptied.
constexpr std::array<std::uint32_t, 3> kClassOrder{1, 0, 2};
// The delivery error the metrics give an expired message.
constexpr std::uint64_t kDeliveryErrorTimedOut = 101;

// Read once, at the first dequeue of any connection, and never again while the process runs.
bool localDeliveryDisabled() {
    // The flag and the cached value are function-local statics, so every connection in the process
    // shares one answer. std::call_once makes a second caller wait until the first has stored its
    // result, which matters because connections of different priorities run on different queues.
    static std::once_flag once;
    static bool disabled = false;
    std::call_once(once, [] {
        const platform::Value value =
            platform::Preferences::shared().copyValue(kDisableLocalDeliveryKey, kPreferencesDomain);
        // A value that yields no boolean counts as false, so local delivery stays on unless the
        // preference turns it off.
        disabled = value.asBool().value_or(false);
    });
    return disabled;
}

// A piece of a file being sent, bare or in its protection wrapper: what waits at the socket for
// a local message with a resource is one of its pieces (the replies to a transfer have none).
bool isResourceTransferPiece(const SVXSocketPairMessage& message) {
    // The piece is recognised through the local message it belongs to, not through its command, so
    // it must have been given its context before it reaches the socket. dequeueMessages does that
    // for each chunk.
    return message.context() && message.context()->resourcePath();
}

}  // namespace

// While nothing is in flight this returns a shared empty list, so callers can loop without
// checking the optional. The reference goes stale when m_sendingMessages is changed or reset, so
// copy the pointers you need before removing anything.
const std::vector<std::shared_ptr<SVXSocketPairMessage>>& SVXUTunConnection::sendingMessages() const {
    static const std::vector<std::shared_ptr<SVXSocketPairMessage>> none;
    return m_sendingMessages ? *m_sendingMessages : none;
}

const std::vector<std::shared_ptr<SVXLocalDeliveryMessage>>& SVXUTunConnection::fallbackMessages() const {
    static const std::vector<std::shared_ptr<SVXLocalDeliveryMessage>> none;
    return m_fallbackMessages ? *m_fallbackMessages : none;
}

// A suspended link keeps its socket but counts as not connected, so both halves of the test are
// needed. No queue is asserted here, and a caller off the connection's queue gets no ordering
// against changes to these two fields.
bool SVXUTunConnection::nonThreadSafeIsConnected() const {
    SVX_LOG_DEBUG(kLogCategory, "_socketConnection %p, _connectionSuspended %@",
                  static_cast<const void*>(m_socketConnection.get()), m_connectionSuspended ? "YES" : "NO");
    return m_socketConnection && !m_connectionSuspended;
}

bool SVXUTunConnection::isConnected() const {
    assertOnQueue();
    return nonThreadSafeIsConnected();
}

// The delegate is called directly, before the timer work and on the caller's queue, unlike the
// room and empty reports below, which are posted to the main queue.
void SVXUTunConnection::connectivityChanged() {
    if (const auto delegate = m_delegate.lock())
        delegate->connectionConnectivityChanged(*this);
    // A change of the link starts the fallback count over from the oldest waiting message.
    dropFallbackTimer();
    resetFallbackTimeout(0, false);
}

// Takes a message in, in a fixed order: an older message it replaces goes first, then it gets an
// expiry, joins the queue and the fallback list, may start a dequeue pass, and finally pulls the
// expiry timer forward if it is due sooner. Messages given without a socket just stay queued.
void SVXUTunConnection::sendMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message) {
    assertOnQueue();
    if (!message)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ enqueuing%@ message %@ messageCount %lu - QoS=0x%x", description(),
                    message->nonWaking() ? " (non waking)" : "", message->description(),
                    m_deliveryQueue.count(),
                    m_collaborators.priorityQueues ? static_cast<unsigned>(workQueue().qos()) : 0u);

    if (message->topic() && message->queueOneIdentifier()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Message with topic %@ has queueOneIdentifier %@, flushing older messages that match.",
            message->topic(), message->queueOneIdentifier());
        // The pointer comparison keeps a message that is handed in a second time from matching
        // itself and being completed as replaced.
        const auto matches = [&](const std::shared_ptr<SVXLocalDeliveryMessage>& older) {
            return older && older != message && older->topic() == message->topic() &&
                   older->queueOneIdentifier() == message->queueOneIdentifier();
        };
        // Messages in flight are searched before the queue, and each search stops at its first
        // match, so one send replaces at most one older message. The match is copied out and
        // removed after the loops because the removal erases from the very lists being walked.
        std::shared_ptr<SVXSocketPairMessage> inFlight;
        std::shared_ptr<SVXLocalDeliveryMessage> older;
        for (const auto& sending : sendingMessages()) {
            if (matches(sending->context())) {
                inFlight = sending;
                older = sending->context();
                break;
            }
        }
        if (!older && m_deliveryQueue.messages()) {
            for (const auto& queued : *m_deliveryQueue.messages()) {
                if (matches(queued)) {
                    older = queued;
                    break;
                }
            }
        }
        // With no match both pointers are null and the call returns at once. With a match found
        // only in the queue, inFlight is null, so the in-flight list and its statistics are left
        // alone.
        removeSocketPairMessage(inFlight, older, "queue one identifier", kResponseReplaced);
    }

    // An expiry set by the sender is kept. The default is counted from now, so time spent waiting
    // in the queue uses it up as well. The date is needed below, where it is dereferenced for the
    // timer.
    if (!message->expirationDate()) {
        const double expiry = isHeskelPeer() ? kProximityPeerDefaultExpiry : kDefaultExpiry;
        message->setExpirationDate(platform::Date{platform::Clock::now().secondsSinceReferenceDate + expiry});
    }
    // Manual removal makes dequeueMessages leave the message in the queue after a piece is sent,
    // so later rounds and passes can find it again and take the next piece.
    if (message->resourcePath())
        message->setManualQueueRemoval(true);
    m_deliveryQueue.enqueueMessage(message);
    m_statistics.markCachedBytesStale(message->dataProtectionClass());
    // Enqueue time is read from the monotonic clock, while expiry uses the wall clock, so the two
    // values must not be compared with each other.
    message->setTimeEnqueued(platform::Clock::monotonicNow());

    if (message->fallbackBlock()) {
        if (!m_fallbackMessages)
            m_fallbackMessages.emplace();
        m_fallbackMessages->push_back(message);
        resetFallbackTimeout(0, false);
    }

    // Without a socket the count is zero, so the pass is still tried; dequeueMessages then finds
    // the link down, logs it and leaves the queue as it is.
    const std::uint32_t waiting = m_socketConnection ? m_socketConnection->inFlightMessageCount() : 0;
    if (waiting < kMaxMessagesWaitingAtSocket) {
        // A non-waking message does not start a pass while the peer sleeps, but it is already
        // queued, so a pass started by something else can take it along.
        if (!message->nonWaking() || m_isPeerAwake) {
            SVX_LOG_DEFAULT(kLogCategory, "%@ socket buffer is empty, dequeuing a message.", description());
            dequeueMessages();
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "%@ Waiting for remote device wake before dequeuing message.",
                            description());
        }
    }

    // Here -1 stands for no running timer. With a timer due in 100 seconds and a message that
    // expires in 30, the timer is set again for the message; with one due in 20 seconds it stays,
    // as it fires early enough.
    const double fireIn =
        m_timeoutTimer && m_timeoutTimer->isValid() ? m_timeoutTimer->secondsUntilFire() : -1;
    const double dueIn = message->expirationDate()->secondsSinceReferenceDate -
                         platform::Clock::now().secondsSinceReferenceDate;
    if (fireIn < 0 || fireIn > dueIn)
        resetTimeout(message->expirationDate());
}

// One pass of the send loop. It first collects the services that may not send now, then moves up
// to the free number of messages from the queue to the in-flight list and the socket, and at the
// end reports classes that lost their last message on the way. Returns before the loop need no
// such report, since nothing has been removed yet.
void SVXUTunConnection::dequeueMessages() {
    assertOnQueue();
    // Taken before the loop because an unreadable resource is removed inside it and may empty its
    // class; the end of the pass compares against this snapshot.
    const std::array<bool, 3> hadSending = classesWithSendingMessages();

    const auto waitingAtSocket = m_socketConnection ? m_socketConnection->inFlightMessages()
                                                    : std::vector<std::shared_ptr<SVXSocketPairMessage>>{};
    const std::uint32_t n = static_cast<std::uint32_t>(waitingAtSocket.size());
    // This guard also protects the unsigned subtraction in the loop bound below, which would wrap
    // to a huge count for a larger n. A count equal to the maximum passes here and gives zero
    // rounds.
    if (n > kMaxMessagesWaitingAtSocket) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "%@ utun socket pair connection inFlightMessageCount %u (max %u) - do not dequeue",
                        description(), n, kMaxMessagesWaitingAtSocket);
        return;
    }

    if (!m_admissionDeniedTopics)
        m_admissionDeniedTopics.emplace();
    // A copy, so services added during this pass do not end up in the lasting set of denied
    // topics.
    std::set<std::string> skip = *m_admissionDeniedTopics;
    // A transfer keeps up to kResourceTransferWindow of its pieces waiting at the socket, so that
    // the socket is written while the next pieces are read; any other message waiting there takes
    // its service out of this pass, as does a full window.
    std::map<std::string, std::uint32_t> piecesAtSocket;
    for (const auto& waiting : waitingAtSocket) {
        if (!waiting->topic())
            continue;
        if (isResourceTransferPiece(*waiting) &&
            ++piecesAtSocket[*waiting->topic()] < kResourceTransferWindow)
            continue;
        skip.insert(*waiting->topic());
    }
    for (const auto& [topic, pieces] : piecesAtSocket)
        if (pieces >= kResourceTransferWindow)
            skip.insert(topic);
    // A service whose first message is still waiting for its OTR session is held back, so that
    // later messages of that topic do not overtake it.
    for (const auto& [token, waitingForOTR] : m_tokenToOTREncryptionQueue) {
        if (!waitingForOTR.empty() && waitingForOTR.front()->context() &&
            waitingForOTR.front()->context()->topic())
            skip.insert(*waitingForOTR.front()->context()->topic());
    }

    SVX_LOG_DEFAULT(kLogCategory, "%@ _dequeueMessage - %@ messageCount %lu", description(), m_identifier,
                    m_deliveryQueue.count());
    if (localDeliveryDisabled()) {
        SVX_LOG_ERROR("Warning", "**** Local SVX connectivity is disabled, only using cloud ****");
        return;
    }
    if (!isConnected()) {
        SVX_LOG_DEFAULT(kLogCategory, "Sending transport is not available, waiting...");
        return;
    }

    // Each round sends one message or one piece. With a limit of six and four already waiting, two
    // rounds are left.
    for (std::uint32_t round = 0; round < kMaxMessagesWaitingAtSocket - n; ++round) {
        std::shared_ptr<SVXSocketPairMessage> candidate;
        std::shared_ptr<SVXLocalDeliveryMessage> local;
        // Looks for the next message that may go. The skip set does not change in this loop, so
        // its progress depends on the queue passing over a message once it is marked as denied.
        while (true) {
            candidate = m_deliveryQueue.nextSocketPairMessageNotOnServices(skip);
            if (!candidate)
                break;
            local = candidate->context();
            // A socket-pair form without its local message cannot be sent or completed, so it is
            // treated like an empty queue and ends the pass.
            if (!local) {
                candidate.reset();
                break;
            }
            if (!messageIsAllowedToSendMessageOnTopic(local->topic())) {
                local->setDeniedToSend(true);
                continue;
            }
            if (checkServiceCompability(candidate, local))
                break;
        }
        // Leaving by break, not return, keeps the check for emptied classes at the end. The power
        // assertion is released only when nothing is awaiting an acknowledgement either.
        if (!candidate) {
            if (sendingMessages().empty())
                clearSendingPowerAssertionWithReason("No messages waiting for acks");
            break;
        }

        // An ordinary message leaves the queue as it goes in flight; from here the in-flight list
        // holds it until it is acknowledged, expires or is removed. A resource stays in both until
        // its last piece has been read.
        if (!local->manualQueueRemoval()) {
            local->clearSocketPairMessage();
            m_deliveryQueue.dequeueMessage(local);
        }
        ensureSendingPowerAssertion();
        const std::string topic = local->topic().value_or("");
        candidate->setTopic(local->topic());
        chooseStreamID(candidate, topic);

        const auto sender = std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(candidate);
        if (!m_sendingMessages)
            m_sendingMessages.emplace();
        if (sender) {
            // The sender is already listed if an earlier round sent one of its pieces. Taking it
            // out and adding it again keeps it listed once, at the end. The removal resets the
            // optional when the sender was the only entry, hence the second emplace before the
            // push.
            removeFromSendingMessages(candidate);
            if (!m_sendingMessages)
                m_sendingMessages.emplace();
            // Every chunk of a non-urgent transfer asks the budget service again.
            if (m_priority != kSVXMessagePriorityUrgent)
                checkResourceAdmission(*local);
        }
        m_sendingMessages->push_back(candidate);
        if (local->topic() && !sender)
            skip.insert(*local->topic());

        // For a transfer the in-flight list holds the sender, while the socket gets the single
        // chunk read from it. Acknowledgement and removal therefore concern the whole file, not
        // one piece.
        std::shared_ptr<SVXSocketPairMessage> toSend = candidate;
        if (sender) {
            SVX_LOG_DEBUG(kLogCategory, "%@ resource transfer sender %@", description(),
                          sender->description());
            sender->setMaxChunkSize(kResourceChunkSize);
            sender->setResumeResourceTransfers(m_resumeResourceTransfers);
            const auto chunk = sender->nextMessage();
            if (!chunk) {
                SVX_LOG_DEFAULT(kLogCategory, "%@ cannot read message to deliver for resource transfer %@",
                                description(), sender->description());
                // An unreadable file completes the message with its own response code and ends the
                // pass. Services not yet reached wait for the next dequeue.
                removeSocketPairMessage(sender, local, "cannot read chunk of resource",
                                        kResponseResourceUnreadable);
                break;
            }
            // Asked after the chunk was read, so this is true together with the last piece.
            // Clearing the form and leaving the queue any earlier would lose the remaining pieces.
            if (sender->isDone()) {
                local->clearSocketPairMessage();
                m_deliveryQueue.dequeueMessage(local);
            }
            // The context links the piece to its local message: it is what isResourceTransferPiece
            // looks at and what sendSocketMessage stamps with the send time.
            chunk->setContext(local);
            chunk->setTopic(local->topic());
            toSend = chunk;
            // The service's turn ends with the file's last piece or a full window.
            if (local->topic() &&
                (sender->isDone() || ++piecesAtSocket[*local->topic()] >= kResourceTransferWindow))
                skip.insert(*local->topic());
        }
        ensureSendingPowerAssertion();
        // Set before the statistics and metrics below, which read it back. For a transfer it is
        // the size of this piece, overwritten by the next one.
        local->setSentMessageDataSize(static_cast<std::uint32_t>(toSend->underlyingDataLength()));
        m_statistics.addOutgoingMessageSize(local->sentMessageDataSize(), local->topic(),
                                            local->dataProtectionClass(), sender != nullptr);
        SVX_LOG_DEFAULT(
            kLogCategory, "Message %@ added to queue, total message count %d, sendingTopics count %d",
            toSend->description(), static_cast<int>(m_sendingMessages ? m_sendingMessages->size() : 0),
            static_cast<int>(skip.size()));
        if (shouldQldLogMessage(*local) && m_collaborators.qldLogging) {
            m_collaborators.qldLogging().messageSentForService(
                local->qldTopic().value_or(""), isTarrowConnection(), local->sentMessageDataSize(),
                currentLink(), static_cast<std::uint64_t>(local->priority()));
        }
        sendSocketMessage(toSend);
        // The file's next piece is read while this one waits for its acknowledgement.
        if (sender && !sender->isDone())
            sender->prepareNextPiece();
    }

    handleClassesBecomingEmpty(hadSending);
}

// Decides whether the topic's name travels with the message and which number stands for it. An ID
// known from the outgoing map replaces the name. Otherwise the name goes along with an ID from our
// incoming map, so the other side can learn it. For example, a topic agreed as 7 goes out as 7
// without its name, while a new topic may go as 1 with its name.
void SVXUTunConnection::chooseStreamID(const std::shared_ptr<SVXSocketPairMessage>& message,
                                       const std::string& topic) {
    // Without dynamic services, or for a message kind without a stream ID, the topic's hash stays.
    if (!m_supportDynamicServices || !message->streamID())
        return;
    if (!m_supportDynamicServicesOptimization) {
        message->setUseDynamicServiceName(true);
        return;
    }
    std::uint16_t streamID = 0;
    bool created = false;
    bool instanceChanged = false;
    // The third argument is false here and true in the lookup below: an ID for sending must
    // already be known, whereas one for receiving may be created on the spot.
    if (m_outgoingServiceMap->translateServiceName(topic, &streamID, false, &created, m_remoteInstanceID,
                                                   &instanceChanged)) {
        SVX_LOG_DEFAULT(kLogCategory, "Translated message %@ with servicename %@ to streamID %u",
                        message->description(), topic, streamID);
        message->setStreamID(streamID);
        message->setUseDynamicServiceName(false);
        return;
    }
    message->setUseDynamicServiceName(true);
    const std::uint16_t oldID = message->streamID().value_or(0);
    std::uint16_t incomingID = 0;
    created = false;
    instanceChanged = false;
    if (!m_incomingServiceMap->translateServiceName(topic, &incomingID, true, &created, m_remoteInstanceID,
                                                    &instanceChanged)) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Remote instance changed while receiving message %@ with topic %@ - continue and dispatch "
            "reconnect",
            message->description(), topic);
        // With no usable incoming ID the message keeps its name and gets stream ID 0, and the
        // topic's counter is left as it was.
        message->setStreamID(0);
        return;
    }
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Piggybacking message %@ with servicename %@ with incoming streamID %u created %@ (old id %u)",
        message->description(), topic, incomingID, created ? "YES" : "NO", oldID);
    // This message tells the other side our ID, so the topic's count starts again from zero.
    message->setStreamID(incomingID);
    if (!m_incomingServiceMapUpdateCounter)
        m_incomingServiceMapUpdateCounter.emplace();
    (*m_incomingServiceMapUpdateCounter)[topic] = 0;
}

// The single gate to the socket for messages in either state. Forms that may be written as they
// stand go straight out; all others are handed to sendEncryptedMessage. The flag for ignoring the
// sequence number affects only the log line.
void SVXUTunConnection::sendSocketMessage(const std::shared_ptr<SVXSocketPairMessage>& message,
                                          bool ignoreSequenceNumber) {
    assertOnQueue();
    if (!message)
        return;
    const auto local = message->context();
    // A local message's socket-pair form was built with the message ID as its sequence number, and
    // every kind that carries one keeps it: the connection keeps no counter of its own.
    if (local)
        local->setTimeSent(platform::Clock::now().secondsSinceReferenceDate);
    if (!ignoreSequenceNumber) {
        const auto sequence = message->sequenceNumber();
        SVX_LOG_DEFAULT(kLogCategory, "%@ Sending message[%lu] %@ %@.", m_identifier,
                        static_cast<unsigned long>(local ? local->messageID() : 0),
                        sequence ? platform::format("with sequenceNumber %u", *sequence) : std::string(),
                        message->description());
    }
    if (messageHasValidEncryptionStatus(*message)) {
        // With the socket gone nothing is written, but the message keeps its place in the
        // in-flight list, because this method does not touch that list.
        if (m_socketConnection)
            m_socketConnection->sendDataMessage(message, isTarrowConnection());
    } else {
        sendEncryptedMessage(message);
    }
}

void SVXUTunConnection::removeFromSendingMessages(const std::shared_ptr<SVXSocketPairMessage>& message) {
    if (!m_sendingMessages)
        return;
    // Resetting an emptied list keeps the rule that an engaged optional has entries.
    // removeSocketPairMessage relies on it when it tests the optional alone before it releases the
    // power assertion.
    std::erase(*m_sendingMessages, message);
    if (m_sendingMessages->empty())
        m_sendingMessages.reset();
}

// The common end of a message, for replacement, expiry and unreadable files. Either argument may
// be null: the socket-pair form stands for the in-flight side, the local message for the queue,
// fallback list and completion. It does not report emptied classes, so a caller must compare the
// counts before and after.
void SVXUTunConnection::removeSocketPairMessage(
    const std::shared_ptr<SVXSocketPairMessage>& socketPairMessage,
    const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage, const std::string& reason,
    std::int32_t responseCode) {
    assertOnQueue();
    if (!socketPairMessage && !localMessage)
        return;
    if (socketPairMessage) {
        if (localMessage)
            m_statistics.removeMessageFromStatistics(*localMessage);
        removeFromSendingMessages(socketPairMessage);
        if (!m_sendingMessages)
            clearSendingPowerAssertionWithReason("No in flight messages remaining");
    }
    if (localMessage) {
        // A receiver that cancelled knows already; for any other reason it is told.
        if (responseCode != kResponseResourceTransferCancelled &&
            responseCode != kResponseResourceTransferRefused)
            tellReceiverOfGivenUpResourceTransfer(*localMessage);
        // The block, the code and the device ID are copied into the posted work, since it runs
        // later on the main queue, when the message itself may be gone. A missing device ID
        // becomes an empty string.
        if (const auto& completion = localMessage->completionBlock()) {
            performOnMain([completion, responseCode, deviceID = localMessage->toDeviceID().value_or("")] {
                completion(responseCode, deviceID);
            });
        }
        m_deliveryQueue.dequeueMessage(localMessage);
        m_statistics.markCachedBytesStale(localMessage->dataProtectionClass());
        if (m_fallbackMessages) {
            std::erase(*m_fallbackMessages, localMessage);
            if (m_fallbackMessages->empty())
                m_fallbackMessages.reset();
        }
    }
    // The count adds queue and in-flight list, so a transfer that still has pieces to read is
    // counted twice.
    SVX_LOG_DEFAULT(kLogCategory, "Message %@ %@ %@ removed, total message count %d - %@",
                    socketPairMessage ? socketPairMessage->description() : std::string("(null)"),
                    localMessage ? localMessage->description() : std::string("(null)"),
                    localMessage ? localMessage->messageUUID() : std::nullopt,
                    static_cast<int>(m_deliveryQueue.count() + sendingMessages().size()), reason);
    if (!socketPairMessage) {
        if (localMessage)
            localMessage->clearSocketPairMessage();
    } else {
        // The form may still be held elsewhere, such as by the socket. Cutting its context and
        // marking it cancelled tells such a holder that no local message stands behind it. This
        // comes after the log line, which still describes both.
        socketPairMessage->setContext(nullptr);
        socketPairMessage->setCancelled(true);
    }
}

bool SVXUTunConnection::shouldQldLogMessage(const SVXLocalDeliveryMessage& message) const {
    return message.command().value_or(0) != kCommandExcludedFromMetrics;
}

void SVXUTunConnection::messageTimedOut(const std::shared_ptr<SVXSocketPairMessage>& socketPairMessage,
                                        const std::shared_ptr<SVXLocalDeliveryMessage>& localMessage) {
    assertOnQueue();
    if (!localMessage)
        return;
    const std::uint32_t c = localMessage->dataProtectionClass();
    // The count is taken before the removal so that only a change from some to none is reported. A
    // class that was empty already stays silent.
    const std::size_t before = inflightMessageCountForClass(c);
    if (shouldQldLogMessage(*localMessage) && m_collaborators.qldLogging) {
        m_collaborators.qldLogging().messageDeliveredForService(
            localMessage->qldTopic().value_or(""), isTarrowConnection(), localMessage->sentMessageDataSize(),
            currentLink(), kDeliveryErrorTimedOut, 0, static_cast<std::uint64_t>(localMessage->priority()));
    }
    removeSocketPairMessage(socketPairMessage, localMessage, "timed out", kResponseTimedOut);
    if (before != 0 && inflightMessageCountForClass(c) == 0)
        handleBecomingEmptyForDataProtectionClass(c);
}

// Compares the classes in flight before and after a piece of work and reports each that went from
// some to none. Before {true, true, false} and after {false, true, false}, only class 0 is
// reported.
void SVXUTunConnection::handleClassesBecomingEmpty(const std::array<bool, 3>& hadSending) {
    if (std::find(hadSending.begin(), hadSending.end(), true) == hadSending.end())
        return;
    const std::array<bool, 3> hasSending = classesWithSendingMessages();
    for (const std::uint32_t c : kClassOrder) {
        if (hadSending[c] && !hasSending[c])
            handleBecomingEmptyForDataProtectionClass(c);
    }
}

void SVXUTunConnection::handleBecomingEmptyForDataProtectionClass(std::uint32_t dataProtectionClass) {
    assertOnQueue();
    // An empty connection reports that alone, in place of room in a single class.
    if (isEmpty()) {
        handleBecomingEmpty();
        return;
    }
    // The posted work holds only a weak reference, so it does not keep the connection alive, and
    // both connection and delegate are looked up again when it runs. If either is gone the report
    // is dropped.
    performOnMain([weak = weak_from_this(), dataProtectionClass] {
        const auto self = weak.lock();
        if (const auto delegate = self ? self->m_delegate.lock() : nullptr)
            delegate->connectionHasSpaceForMessages(*self, dataProtectionClass);
    });
}

void SVXUTunConnection::handleBecomingEmpty() {
    assertOnQueue();
    clearSendingPowerAssertionWithReason("All queues are empty");
    performOnMain([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (const auto delegate = self ? self->m_delegate.lock() : nullptr)
            delegate->connectionIsEmpty(*self);
    });
}

// Creates the assertion only if none is held, so it can be called for each message. An existing
// one is not renewed, and its timeout keeps running from its creation.
void SVXUTunConnection::ensureSendingPowerAssertion() {
    if (m_sendingPowerAssertion)
        return;
    m_sendingPowerAssertion =
        platform::PowerAssertion::create(kSendingPowerAssertionName, kSendingPowerAssertionTimeout);
    SVX_LOG_DEFAULT(kLogCategory, "%@ created sending power assertion %@", description(),
                    m_sendingPowerAssertion->name());
}

void SVXUTunConnection::clearSendingPowerAssertionWithReason(const std::string& reason) {
    if (!m_sendingPowerAssertion)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Clearing power assertion: %@", reason);
    m_sendingPowerAssertion.reset();
}

// --- protection ---

bool SVXUTunConnection::messageHasValidEncryptionStatus(const SVXSocketPairMessage& message) const {
    // The command alone decides. An OTR wrapper passes whether its content is encrypted or clear,
    // so whoever builds a clear wrapper has to decide beforehand that the link allows it.
    const auto command = message.command();
    return command == kSVXSocketPairCommandHandshake || command == kSVXSocketPairCommandEncrypted ||
           command == kSVXSocketPairCommandOTREncrypted;
}

}  // namespace svx
