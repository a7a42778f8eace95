// The connection's side of resource transfers: which receiver a piece belongs to, what a piece
// that does not fit asks the sender for (resume at the received count, or start again), how
// either side cancels, and how a finished file is handed up, once, as a dictionary message.
// The receiver and sender objects do the file work: a received file is written only in the
// incoming files folder, under a name the receiver makes; nothing the other device sends becomes
// part of a path.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "daemon/core/qld_logging.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "UTunConnection";
constexpr const char* kPreferencesDomain = "com.orvale.svx";
constexpr const char* kReceiverErrorKey = "ResourceTransferReceiverError";
constexpr const char* kErrorOverrideKey = "ResourceTransferErrorOverride";
constexpr std::uint8_t kDefaultErrorOverride = 4;

using TransferMessage = SVXSocketPairResourceTransferMessage;
using Receiver = SVXSocketPairResourceTransferReceiver;
using Sender = SVXSocketPairResourceTransferSender;

// A sender told there is no room for its file ends it as refused, not as cancelled.
static_assert(Receiver::kErrorNotEnoughSpace == SVXUTunConnection::kResourceTransferRefusedReason);

// While the receiver-error setting is on, the error every first piece meets instead of a
// receiver; none while it is off.
std::optional<std::uint8_t> receiverErrorOverride() {
    auto& preferences = platform::Preferences::shared();
    if (!preferences.copyValue(kReceiverErrorKey, kPreferencesDomain).asBool().value_or(false))
        return std::nullopt;
    const auto code = preferences.copyValue(kErrorOverrideKey, kPreferencesDomain).asInt();
    return code && *code >= 0 && *code <= 0xFF ? static_cast<std::uint8_t>(*code) : kDefaultErrorOverride;
}

// The sender of that transfer, when the message is one.
std::shared_ptr<Sender> senderOfTransfer(const std::shared_ptr<SVXSocketPairMessage>& message,
                                         const std::string& messageUUID) {
    auto sender = std::dynamic_pointer_cast<Sender>(message);
    if (!sender || !sender->context() || sender->context()->messageUUID() != messageUUID)
        return nullptr;
    return sender;
}

// The byte a resume asks for, within the file: an offset past its end comes from a device that
// does not know the file, so the sender starts again rather than read or send past it.
std::uint64_t resumeOffsetWithinFile(const Sender& sender, const std::string& messageUUID,
                                     std::uint64_t byteOffset) {
    if (byteOffset == 0)
        return 0;
    std::error_code error;
    const auto size = std::filesystem::file_size(sender.resourcePath(), error);
    if (error || byteOffset <= size)
        return byteOffset;
    SVX_LOG_DEFAULT(kLogCategory, "Resume offset %llu for %@ lies past the file's %llu bytes, starting again",
                    static_cast<unsigned long long>(byteOffset), messageUUID,
                    static_cast<unsigned long long>(size));
    return 0;
}

// A receiver that asks for a piece the link delivered later pieces after has those kept: only
// that piece goes again (if it held more, it asks again). Anything else goes on from the offset.
void goOnFromResumeOffset(Sender& sender, const std::string& messageUUID, std::uint64_t offset) {
    const std::uint64_t was = sender.nextByte();
    if (offset != 0 && sender.resendPieceAlone(offset)) {
        SVX_LOG_DEFAULT(kLogCategory, "Resending the piece of %@ at %llu alone, then going on at %llu",
                        messageUUID, static_cast<unsigned long long>(offset),
                        static_cast<unsigned long long>(was));
        return;
    }
    sender.setNextByte(offset);
}

}  // namespace

void SVXUTunConnection::resetIncomingResourceTransfersForNewSocket() {
    if (m_resumeResourceTransfers) {
        m_resumingIncomingResourceTransfers.clear();
        m_resettingIncomingResourceTransfers.clear();
    } else {
        // The partial files go with their receivers.
        m_incomingResourceTransfers.clear();
    }
}

void SVXUTunConnection::dropIncomingResourceTransfers() {
    m_incomingResourceTransfers.clear();
    m_resumingIncomingResourceTransfers.clear();
}

void SVXUTunConnection::giveUpIncomingResourceTransfer(const std::string& uuid) {
    const auto it = m_incomingResourceTransfers.find(uuid);
    if (it == m_incomingResourceTransfers.end())
        return;
    const std::uint16_t streamID = it->second.streamID;
    const std::optional<std::string> topic = it->second.topic;
    m_incomingResourceTransfers.erase(it);  // the partial file goes with its receiver
    m_resumingIncomingResourceTransfers.erase(uuid);
    if (!m_resumeResourceTransfers)
        return;
    // A sender still at it hears the end, and its later pieces are ignored.
    m_resettingIncomingResourceTransfers.insert(uuid);
    sendResourceTransferControlMessage(
        TransferMessage::cancelMessageWithSequenceNumber(0, streamID, uuid, Receiver::kErrorCannotStoreFile),
        topic);
}

void SVXUTunConnection::makeRoomForIncomingResourceTransfer() {
    while (m_incomingResourceTransfers.size() >= kMaxIncomingResourceTransfers) {
        const auto oldest = std::min_element(
            m_incomingResourceTransfers.begin(), m_incomingResourceTransfers.end(),
            [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Giving up incoming file %@ at %llu bytes, the oldest of %zu unfinished, to make room "
            "for another",
            oldest->first, static_cast<unsigned long long>(oldest->second.receiver->totalBytesReceived()),
            m_incomingResourceTransfers.size());
        giveUpIncomingResourceTransfer(std::string(oldest->first));
    }
}

std::unique_ptr<Receiver> SVXUTunConnection::makeIncomingResourceTransferReceiver(
    const TransferMessage& piece, const std::string& uuid, std::uint8_t* error) {
    // Room first, then the space: a transfer given up for room gives its space back too.
    makeRoomForIncomingResourceTransfer();
    // Each round gives up one transfer, so the table's size bounds the rounds.
    for (std::size_t round = 0; round <= kMaxIncomingResourceTransfers; ++round) {
        std::uint8_t made = Receiver::kErrorNone;
        auto receiver = Receiver::initWithMessage(piece, m_resumeResourceTransfers, &made,
                                                  m_collaborators.incomingFilesFreeBytes);
        if (error)
            *error = made;
        if (receiver || made != Receiver::kErrorNotEnoughSpace)
            return receiver;
        // A sender killed in the middle of a large file leaves its promise of space behind: without
        // this, that one transfer would refuse every later file.
        const double now = platform::Clock::monotonicNow();
        auto oldest = m_incomingResourceTransfers.end();
        for (auto it = m_incomingResourceTransfers.begin(); it != m_incomingResourceTransfers.end(); ++it)
            if (it->first != uuid &&
                now - it->second.lastPieceAt >= kAbandonedIncomingResourceTransferSeconds &&
                (oldest == m_incomingResourceTransfers.end() || it->second.started < oldest->second.started))
                oldest = it;
        if (oldest == m_incomingResourceTransfers.end())
            return nullptr;
        SVX_LOG_DEFAULT(kLogCategory,
                        "Giving up incoming file %@ at %llu bytes, without a piece for %.0f s, to make "
                        "room for another",
                        oldest->first,
                        static_cast<unsigned long long>(oldest->second.receiver->totalBytesReceived()),
                        now - oldest->second.lastPieceAt);
        giveUpIncomingResourceTransfer(std::string(oldest->first));
    }
    return nullptr;
}

bool SVXUTunConnection::answerRepeatedIncomingResourceTransfer(const std::string& uuid) {
    const auto finished =
        std::find_if(m_finishedIncomingResourceTransfers.begin(), m_finishedIncomingResourceTransfers.end(),
                     [&](const auto& entry) {
                         return entry.messageUUID == uuid && entry.remoteInstanceID == m_remoteInstanceID;
                     });
    if (finished == m_finishedIncomingResourceTransfers.end())
        return false;
    // The sender lost the acknowledgement (or has not had it yet) and starts over: the file was
    // handed up once and is not taken again.
    if (!finished->acknowledged) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Incoming file %@ came again before it was acknowledged: the acknowledgement follows "
                        "once it is kept",
                        uuid);
        return true;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Incoming file %@ came again after it was acknowledged: acknowledging it again", uuid);
    sendSocketMessage(SVXSocketPairAckMessage::initWithSequenceNumber(finished->sequenceNumber), true);
    return true;
}

void SVXUTunConnection::noteIncomingResourceTransferAcknowledged(std::uint32_t sequenceNumber) {
    for (auto& finished : m_finishedIncomingResourceTransfers) {
        if (finished.sequenceNumber == sequenceNumber && finished.remoteInstanceID == m_remoteInstanceID &&
            !finished.acknowledged) {
            finished.acknowledged = true;
            return;
        }
    }
}

void SVXUTunConnection::tellReceiverOfGivenUpResourceTransfer(const SVXLocalDeliveryMessage& local) {
    // Only a receiver that resumes transfers reads a cancel, and only one that had a piece holds
    // anything of the file.
    if (!m_resumeResourceTransfers || !local.resourcePath() || local.sentMessageDataSize() == 0 ||
        !local.messageUUID())
        return;
    GivenUpResourceTransfer givenUp{*local.messageUUID(), local.domainHash().value_or(0), local.topic()};
    if (!m_socketConnection) {
        m_resourceTransfersGivenUpWhileDisconnected.push_back(std::move(givenUp));
        if (m_resourceTransfersGivenUpWhileDisconnected.size() > kGivenUpResourceTransfersKept)
            m_resourceTransfersGivenUpWhileDisconnected.pop_front();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Telling the receiver that outgoing file %@ is given up",
                    givenUp.messageUUID);
    sendResourceTransferControlMessage(
        TransferMessage::cancelMessageWithSequenceNumber(0, givenUp.streamID, givenUp.messageUUID,
                                                         kResourceTransferGivenUpReason),
        givenUp.topic);
}

void SVXUTunConnection::tellReceiverOfResourceTransfersGivenUpWhileDisconnected() {
    auto givenUp = std::move(m_resourceTransfersGivenUpWhileDisconnected);
    m_resourceTransfersGivenUpWhileDisconnected.clear();
    if (!m_resumeResourceTransfers)
        return;
    for (const auto& transfer : givenUp) {
        SVX_LOG_DEFAULT(kLogCategory, "Telling the receiver that outgoing file %@ was given up",
                        transfer.messageUUID);
        sendResourceTransferControlMessage(
            TransferMessage::cancelMessageWithSequenceNumber(0, transfer.streamID, transfer.messageUUID,
                                                             kResourceTransferGivenUpReason),
            transfer.topic);
    }
}

void SVXUTunConnection::processIncomingResourceTransferMessage(
    const std::shared_ptr<SVXSocketPairMessage>& message, const std::optional<std::string>& messageUUID,
    std::uint16_t streamID, const std::optional<std::string>& topic, bool wantsAppAck,
    bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
    bool isDefaultPairedDevice) {
    assertOnQueue();
    if (!messageUUID || messageUUID->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "SVXSocketPairCommandResourceTransferMessage requires a messageUUID");
        return;
    }
    const auto* piece = dynamic_cast<const TransferMessage*>(message.get());
    if (!piece) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "SVXSocketPairCommandResourceTransferMessage should be SVXSocketPairResourceTransferMessage");
        return;
    }
    const std::string& uuid = *messageUUID;
    Receiver* receiver = nullptr;
    if (!m_resumeResourceTransfers) {
        receiver = takeResourceTransferPieceWithoutResumption(*piece, uuid);
    } else {
        switch (piece->transferType().value_or(0xFF)) {
            case TransferMessage::kTypePiece:
                receiver = takeResourceTransferPiece(*piece, uuid, streamID, topic);
                break;
            case TransferMessage::kTypeFirstPiece:
                receiver = takeResourceTransferFirstPiece(*piece, uuid, streamID, topic);
                break;
            case TransferMessage::kTypeResume:
                resumeOutgoingResourceTransfer(uuid, piece->byteOffset().value_or(0));
                return;
            case TransferMessage::kTypeCancel:
                cancelResourceTransfer(uuid, piece->cancelReason().value_or(0));
                return;
            default:
                return;
        }
    }
    if (receiver)
        finishIncomingResourceTransfer(*piece, uuid, topic, wantsAppAck, expectsPeerResponse,
                                       peerResponseIdentifier, isDefaultPairedDevice);
}

// --- receiving, with resumption ---

Receiver* SVXUTunConnection::takeResourceTransferPiece(const TransferMessage& piece, const std::string& uuid,
                                                       std::uint16_t streamID,
                                                       const std::optional<std::string>& topic) {
    if (const auto it = m_incomingResourceTransfers.find(uuid); it != m_incomingResourceTransfers.end()) {
        Receiver& receiver = *it->second.receiver;
        std::uint8_t error = Receiver::kErrorNone;
        const bool taken = receiver.appendMessage(piece, &error);
        if (!taken && error != Receiver::kErrorNone) {
            cutOffIncomingResourceTransfer(piece, uuid, streamID, topic, error);
            return nullptr;
        }
        if (taken) {
            it->second.lastPieceAt = platform::Clock::monotonicNow();
            if (!receiver.isMissingBytes()) {
                m_resumingIncomingResourceTransfers.erase(uuid);
                return &receiver;
            }
        }
        // Bytes before this piece went missing, or it was not taken (it holds bytes already here,
        // or lies out of reach): the sender is asked to go on at the received count, once for
        // each count. A piece that comes again after the missing ones arrived thus moves the
        // sender past what is here, instead of having it all sent again.
        const std::uint64_t received = receiver.totalBytesReceived();
        const auto asked = m_resumingIncomingResourceTransfers.find(uuid);
        if (asked == m_resumingIncomingResourceTransfers.end() || asked->second != received) {
            sendResourceTransferControlMessage(
                TransferMessage::resumeMessageWithSequenceNumber(0, streamID, uuid, received), topic);
            m_resumingIncomingResourceTransfers[uuid] = received;
            SVX_LOG_DEFAULT(
                kLogCategory,
                "SVXSocketPairCommandResourceTransferMessage received %@ @ incorrect offset %llu (should "
                "be @%llu)",
                uuid, static_cast<unsigned long long>(piece.byteOffset().value_or(0)),
                static_cast<unsigned long long>(received));
        }
        return taken ? &receiver : nullptr;
    }
    // A late piece of a transfer already handed up asks for nothing: a restart would deliver the
    // file twice.
    if (m_resettingIncomingResourceTransfers.contains(uuid) ||
        std::any_of(m_finishedIncomingResourceTransfers.begin(), m_finishedIncomingResourceTransfers.end(),
                    [&](const auto& finished) { return finished.messageUUID == uuid; }))
        return nullptr;
    sendResourceTransferControlMessage(TransferMessage::resumeMessageWithSequenceNumber(0, streamID, uuid, 0),
                                       topic);
    m_resettingIncomingResourceTransfers.insert(uuid);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "SVXSocketPairCommandResourceTransferMessage cannot find receiver for message %@ - asking "
        "sender to reset",
        uuid);
    return nullptr;
}

Receiver* SVXUTunConnection::takeResourceTransferFirstPiece(const TransferMessage& piece,
                                                            const std::string& uuid, std::uint16_t streamID,
                                                            const std::optional<std::string>& topic) {
    if (answerRepeatedIncomingResourceTransfer(uuid))
        return nullptr;
    m_resettingIncomingResourceTransfers.erase(uuid);
    if (const auto it = m_incomingResourceTransfers.find(uuid); it != m_incomingResourceTransfers.end()) {
        // The sender started again while this side holds part of the file: it goes on from there.
        if (!m_resumingIncomingResourceTransfers.contains(uuid)) {
            const std::uint64_t received = it->second.receiver->totalBytesReceived();
            sendResourceTransferControlMessage(
                TransferMessage::resumeMessageWithSequenceNumber(0, streamID, uuid, received), topic);
            m_resumingIncomingResourceTransfers[uuid] = received;
            SVX_LOG_DEFAULT(kLogCategory,
                            "SVXSocketPairCommandResourceTransferMessage already receiving message %@ @%llu",
                            uuid, static_cast<unsigned long long>(received));
        }
        return nullptr;
    }
    std::uint8_t error = 0;
    std::unique_ptr<Receiver> made;
    const auto override = receiverErrorOverride();
    if (override)
        error = *override;
    else
        made = makeIncomingResourceTransferReceiver(piece, uuid, &error);
    if (made) {
        m_resumingIncomingResourceTransfers.erase(uuid);
        auto& slot = m_incomingResourceTransfers[uuid];
        slot = {std::move(made), ++m_incomingResourceTransfersStarted, platform::Clock::monotonicNow(),
                streamID, topic};
        return slot.receiver.get();
    }
    if (error == Receiver::kErrorNotEnoughSpace && !override)
        SVX_LOG_DEFAULT(kLogCategory, "Refusing incoming file %@ of %llu bytes: not enough free space for it",
                        uuid, static_cast<unsigned long long>(piece.totalSize().value_or(0)));
    else
        SVX_LOG_DEFAULT(
            kLogCategory,
            "SVXSocketPairCommandResourceTransferMessage could not create receiver from message %@ (reason "
            "%d)",
            uuid, static_cast<int>(error));
    // Error 0 lets the sender go on: its next pieces are answered with a restart request.
    if (error != 0) {
        const auto cancel = TransferMessage::cancelMessageWithSequenceNumber(0, streamID, uuid, error);
        m_resettingIncomingResourceTransfers.insert(uuid);
        sendResourceTransferControlMessage(cancel, topic);
    }
    return nullptr;
}

// --- receiving, without resumption ---

Receiver* SVXUTunConnection::takeResourceTransferPieceWithoutResumption(const TransferMessage& piece,
                                                                        const std::string& uuid) {
    if (const auto it = m_incomingResourceTransfers.find(uuid); it != m_incomingResourceTransfers.end()) {
        if (it->second.receiver->appendMessage(piece)) {
            it->second.lastPieceAt = platform::Clock::monotonicNow();
            return it->second.receiver.get();
        }
        // A piece that does not fit ends the partial file, and its slot; one that opens a
        // transfer starts over.
        m_incomingResourceTransfers.erase(it);
    }
    if (piece.transferType() == TransferMessage::kTypeFirstPiece &&
        answerRepeatedIncomingResourceTransfer(uuid))
        return nullptr;
    if (auto made = makeIncomingResourceTransferReceiver(piece, uuid, nullptr)) {
        auto& slot = m_incomingResourceTransfers[uuid];
        slot = {std::move(made), ++m_incomingResourceTransfersStarted, platform::Clock::monotonicNow(),
                piece.streamID().value_or(0), piece.topic()};
        return slot.receiver.get();
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "SVXSocketPairCommandResourceTransferMessage could not create receiver from message %@",
                    piece.description());
    return nullptr;
}

// --- finishing ---

void SVXUTunConnection::finishIncomingResourceTransfer(
    const TransferMessage& piece, const std::string& uuid, const std::optional<std::string>& topic,
    bool wantsAppAck, bool expectsPeerResponse, const std::optional<std::string>& peerResponseIdentifier,
    bool isDefaultPairedDevice) {
    const auto it = m_incomingResourceTransfers.find(uuid);
    if (it == m_incomingResourceTransfers.end())
        return;
    const auto finished = it->second.receiver->finalizedMessageDictionaryIfDone();
    if (!finished) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "SVXSocketPairCommandResourceTransferMessage received - waiting for more");
        return;
    }
    // The file is the message's now: the receiver leaves before the up-call, whatever it does.
    const std::unique_ptr<Receiver> receiver = std::move(it->second.receiver);
    m_incomingResourceTransfers.erase(it);
    const auto sequence = piece.sequenceNumber();
    m_finishedIncomingResourceTransfers.push_back({uuid, sequence.value_or(0), m_remoteInstanceID, false});
    if (m_finishedIncomingResourceTransfers.size() > kFinishedIncomingResourceTransfersKept)
        m_finishedIncomingResourceTransfers.pop_front();

    SVX_LOG_DEFAULT(kLogCategory, "SVXSocketPairCommandResourceTransferMessage received and completed");
    m_statistics.addIncomingMessageSize(receiver->totalBytesReceived(), topic);
    if (m_collaborators.qldLogging)
        m_collaborators.qldLogging().messageReceivedForService(
            topic.value_or(std::string()), isDefaultPairedDevice, piece.data() ? piece.data()->size() : 0,
            currentLink());
    if (!sequence)
        return;
    SVXUTunReceivedMessageInfo info;
    info.topic = topic;
    info.command = socketToNiceCommand(piece.command());
    info.fromID = m_hzquuid.value_or(std::string());
    info.messageID = *sequence;
    info.wantsAppAck = wantsAppAck;
    info.expectsPeerResponse = expectsPeerResponse;
    info.peerResponseIdentifier = peerResponseIdentifier;
    info.messageUUID = uuid;
    info.isCompressed = false;
    noteAwaitingAck(*sequence);
    if (const auto delegate = m_delegate.lock())
        delegate->connectionMessageReceived(
            *this, platform::ZqwEncodeDictionary(*finished).value_or(platform::Value::Data{}), info);
}

// --- the sending side ---

void SVXUTunConnection::resumeOutgoingResourceTransfer(const std::string& uuid, std::uint64_t byteOffset) {
    const auto logResume = [&](const Sender& sender) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "SVXSocketPairCommandResourceTransferMessage got resume message for %@ @ %llu (was sending "
            "%llu)",
            uuid, static_cast<unsigned long long>(byteOffset),
            static_cast<unsigned long long>(sender.nextByte()));
    };
    for (const auto& entry : sendingMessages()) {
        const auto sender = senderOfTransfer(entry, uuid);
        if (!sender)
            continue;
        logResume(*sender);
        const auto local = sender->context();
        const std::uint64_t offset = resumeOffsetWithinFile(*sender, uuid, byteOffset);
        const auto& queued = m_deliveryQueue.messages();
        const bool stillQueued = queued && std::find(queued->begin(), queued->end(), local) != queued->end();
        // Starting again puts the message back at the front. So does going on from an offset once
        // every piece was out (the message had left the queue): the rest must be read again.
        if (offset == 0 || !stillQueued) {
            m_deliveryQueue.pushMessage(local);
            m_statistics.markCachedBytesStale(local->dataProtectionClass());
            removeFromSendingMessages(sender);
        }
        // While queued the message keeps this sender; one that had left it builds a new one,
        // which goes on from where this one was.
        auto next = std::dynamic_pointer_cast<Sender>(local->socketPairMessage());
        if (!next)
            next = sender;
        if (next != sender) {
            next->setNextByte(sender->nextByte());
            next->setLinkStartByte(sender->linkStartByte());
        }
        goOnFromResumeOffset(*next, uuid, offset);
        dequeueMessages();
        return;
    }
    if (const auto& queued = m_deliveryQueue.messages()) {
        for (const auto& local : *queued) {
            if (local->messageUUID() != uuid)
                continue;
            const auto form = local->socketPairMessage();
            if (const auto sender = std::dynamic_pointer_cast<Sender>(form)) {
                logResume(*sender);
                goOnFromResumeOffset(*sender, uuid, resumeOffsetWithinFile(*sender, uuid, byteOffset));
            } else {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "SVXSocketPairCommandResourceTransferMessage got resume message for %@ @ %llu "
                    "(ignoring nonmatching message %@)",
                    uuid, static_cast<unsigned long long>(byteOffset),
                    form ? form->description() : std::string("(null)"));
            }
            return;
        }
    }
    SVX_LOG_DEFAULT(
        kLogCategory,
        "SVXSocketPairCommandResourceTransferMessage got resume message for %@ @ %llu (sender not found)",
        uuid, static_cast<unsigned long long>(byteOffset));
}

void SVXUTunConnection::cancelResourceTransfer(const std::string& uuid, std::uint8_t cancelReason) {
    if (const auto it = m_incomingResourceTransfers.find(uuid); it != m_incomingResourceTransfers.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Got cancel message for incoming file %@ cancelReason %u", uuid,
                        static_cast<unsigned>(cancelReason));
        m_incomingResourceTransfers.erase(it);  // the partial file goes with its receiver
        m_resumingIncomingResourceTransfers.erase(uuid);
        return;
    }
    const std::int32_t code = cancelReason == kResourceTransferRefusedReason
                                  ? kResponseResourceTransferRefused
                                  : kResponseResourceTransferCancelled;
    for (const auto& entry : sendingMessages()) {
        const auto sender = senderOfTransfer(entry, uuid);
        if (!sender)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Got cancel message for %@ cancelReason %u", uuid,
                        static_cast<unsigned>(cancelReason));
        SVX_LOG_DEFAULT(kLogCategory, "Got cancel message for outgoing file %@ cancelReason %u", uuid,
                        static_cast<unsigned>(cancelReason));
        // Out of the queue and out of flight, completed on the main queue.
        const auto local = sender->context();
        removeSocketPairMessage(sender, local, "resource transfer cancelled by the receiver", code);
        return;
    }
    if (const auto& queued = m_deliveryQueue.messages()) {
        for (const auto& local : *queued) {
            if (local->messageUUID() != uuid)
                continue;
            if (SVXLocalDeliveryMessage::niceToSocketCommand(local->command().value_or(-1)) !=
                kSVXSocketPairCommandResourceTransfer)
                break;
            // Found only in the queue: it leaves the queue too, or it would still be sent and
            // complete a second time once acknowledged.
            SVX_LOG_DEFAULT(kLogCategory, "Got cancel message for outgoing file %@ cancelReason %u", uuid,
                            static_cast<unsigned>(cancelReason));
            const auto cancelled = local;
            removeSocketPairMessage(nullptr, cancelled, "resource transfer cancelled by the receiver", code);
            return;
        }
    }
    SVX_LOG_DEFAULT(
        kLogCategory,
        "SVXSocketPairCommandResourceTransferMessage got cancel message for %@ cancelReason %u, but no "
        "sender or receiver found",
        uuid, static_cast<unsigned>(cancelReason));
}

void SVXUTunConnection::cutOffIncomingResourceTransfer(const TransferMessage& piece, const std::string& uuid,
                                                       std::uint16_t streamID,
                                                       const std::optional<std::string>& topic,
                                                       std::uint8_t reason) {
    const auto it = m_incomingResourceTransfers.find(uuid);
    if (it == m_incomingResourceTransfers.end())
        return;
    SVX_LOG_DEFAULT(kLogCategory,
                    "Cutting off incoming file %@: %zu bytes at %llu cannot be stored within its declared "
                    "%llu bytes",
                    uuid, piece.data() ? piece.data()->size() : std::size_t{0},
                    static_cast<unsigned long long>(piece.byteOffset().value_or(0)),
                    static_cast<unsigned long long>(it->second.receiver->totalSize()));
    m_incomingResourceTransfers.erase(it);
    m_resumingIncomingResourceTransfers.erase(uuid);
    // Its later pieces are ignored, as those of a refused first piece are.
    m_resettingIncomingResourceTransfers.insert(uuid);
    sendResourceTransferControlMessage(
        TransferMessage::cancelMessageWithSequenceNumber(0, streamID, uuid, reason), topic);
}

void SVXUTunConnection::sendResourceTransferControlMessage(const std::shared_ptr<TransferMessage>& message,
                                                           const std::optional<std::string>& topic) {
    if (m_supportDynamicServices && m_supportDynamicServicesOptimization) {
        message->setStreamID(kResourceTransferControlStreamID);
    } else if (m_supportDynamicServices) {
        message->setTopic(topic);
        message->setUseDynamicServiceName(topic.has_value());
    }
    // Replies are not numbered like messages: they keep sequence number 0.
    sendSocketMessage(message, true);
}

}  // namespace svx
