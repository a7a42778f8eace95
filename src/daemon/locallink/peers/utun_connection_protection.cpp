// The connection's message protection: OTR wrappers (per-topic and shared) toward the default
// paired device, public-key envelopes toward any other device, the waiting queues of OTR tokens
// and their negotiation outcomes, and incoming messages of a locked class held until its keys
// can be read.
#include <algorithm>
#include <utility>

#include "daemon/core/data_protection_class.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/identity/otr_token.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/device_properties.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {
namespace {

// Outgoing messages enter at sendEncryptedMessage(), which picks a token naming the session, parks
// the message under it and either flushes that queue or starts a negotiation. Incoming frames are
// opened by optionallyDecryptMessage() or, for the shared session, by the hook set on the socket,
// and both end in decryptOTREncryptedMessage(). m_tokenToOTRError joins the two directions: true
// means a negotiation for the token is under way and no second one is started. The negotiation
// outcomes clear it and put the in-flight messages back in the delivery queue, so they are sent
// again under the new state.
constexpr const char* kLogCategory = "UTunConnection";
constexpr std::int64_t kEncryptionTypeOTR = 0;
constexpr std::int64_t kEncryptionTypePublicKey = 1;
constexpr std::uint32_t kOTRVersion = 1;
// Zero is also the class used below when no dataProtectionClassForTopic is set, so such topics are
// treated as class C.
constexpr std::uint32_t kClassC = 0;
constexpr std::uint32_t kClassA = 1;
using platform::kSVXDefaultPairedDeviceID;

using Data = platform::Value::Data;
using Message = std::shared_ptr<SVXSocketPairMessage>;

// Topic "sync" at priority 300 gives "sync-300-0", and its resource transfers "sync-300-1", so the
// two kinds run in separate sessions. Sender and receiver each build the token from their own
// data, so a change to this format must be made on both sides.
std::string perTopicToken(const std::string& topic, std::int32_t priority, std::uint32_t flag) {
    return platform::format("%@-%u-%1u", topic, static_cast<unsigned>(priority), flag);
}

// "sync-300-0" gives "sync", "300" and "0". Empty pieces are kept and even an empty token yields
// one piece, so parts[0] can be read without a check; the callers that read parts[2] check the
// size first.
std::vector<std::string> tokenParts(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dash = token.find('-', start);
        parts.push_back(token.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos)
            return parts;
        start = dash + 1;
    }
}

// A held frame is rebuilt from its bytes each time it arrives, so a repeat is a different object
// and only the byte comparison recognises it.
bool sameMessage(const Message& a, const Message& b) {
    return a == b || (a && b && a->underlyingData() == b->underlyingData());
}

}  // namespace

std::uint16_t SVXUTunConnection::serviceStreamID() {
    static const std::uint16_t id = SVXUTunDeliveryController::hashForString(kConnectionServiceName);
    return id;
}

bool SVXUTunConnection::otrOn() const {
    // Either switch turns it on: the socket then carries no stream encryption, so a clear wrapper
    // must never be chosen while the delivery controller asked for OTR.
    return m_enableOTR || (m_collaborators.enableOTR && m_collaborators.enableOTR());
}

void SVXUTunConnection::setEnableOTR(bool enable) {
    assertOnQueue();
    if (enable == m_enableOTR)
        return;
    // Set before the session blocks are registered and the error map is cleared. Clearing it in
    // both directions matters: a token still marked from before the switch would make
    // sendEncryptedMessage() wait for an outcome instead of starting a negotiation.
    m_enableOTR = enable;
    if (enable)
        registerOTRSessionBlocks();
    m_tokenToOTRError.clear();
    SVX_LOG_DEFAULT(kLogCategory, "%@ OTR for UTunConnection %p, priority %d", enable ? "Enable" : "Disable",
                    static_cast<const void*>(this), m_priority);
}

void SVXUTunConnection::registerOTRSessionBlocks() {
    // The flag is set only when there is something to register with, because the first test ends
    // the condition. A call made without the collaborator therefore leaves a later one free to
    // register, while a second successful call would deliver each outcome twice.
    if (!m_collaborators.otrAddSessionBlock || std::exchange(m_otrSessionBlocksRegistered, true))
        return;
    const auto weak = weak_from_this();
    m_collaborators.otrAddSessionBlock(
        kSVXOTRSessionBlockTypeCompletion,
        [weak](const std::string& token) {
            if (const auto self = weak.lock())
                self->handleOTRNegotiationComplete(token);
        },
        m_priority);
    m_collaborators.otrAddSessionBlock(
        kSVXOTRSessionBlockTypeTimeout,
        [weak](const std::string& token) {
            if (const auto self = weak.lock())
                self->handleOTRNegotiationTimeout(token);
        },
        m_priority);
}

void SVXUTunConnection::installOTRHooks(SVXSocketPairConnection& connection) {
    // The delivery controller's switch alone puts the socket under OTR: the negotiations this
    // socket starts must find their way back to it.
    if (otrOn())
        registerOTRSessionBlocks();
    const auto weak = weak_from_this();
    // These hooks serve the shared session, where the socket encrypts and decrypts the pieces
    // itself. They hold the connection weakly, and once it is gone they answer with nothing, the
    // same answer as for a failed operation.
    connection.setOTREncryptionBlock(
        [weak](const Data& data, const std::string& token) -> std::optional<Data> {
            const auto self = weak.lock();
            return self ? self->encryptDataWithOTR(data, token) : std::nullopt;
        },
        [weak](const SVXSocketPairMessage& message) -> std::optional<Data> {
            const auto self = weak.lock();
            return self ? self->decryptOTREncryptedMessage(message) : std::nullopt;
        });
    // The replay reaches this connection only while it lives.
    auto& center = platform::NotificationCenter::defaultCenter();
    // The hooks may be installed again for a new socket. Without removing the earlier observer,
    // one notification would start the replay twice.
    center.removeObserver(m_classStorageObserver);
    m_classStorageObserver =
        center.addObserver(SVXOTRKeyStorageClassStorageIsAvailableNotification, nullptr, nullptr,
                           [weak](const platform::NotificationCenter::Notification& notification) {
                               if (const auto self = weak.lock())
                                   self->classStorageBecameAvailable(notification);
                           });
}

// Without the collaborator nothing starts and errorHandler is not called, so callers must not
// count on hearing back.
void SVXUTunConnection::startOTRNegotiation(const std::string& token, bool reset,
                                            std::function<void(std::int64_t)> errorHandler) {
    if (m_collaborators.otrStartNegotiation)
        m_collaborators.otrStartNegotiation(token, reset, std::move(errorHandler));
}

// --- sending ---

void SVXUTunConnection::sendEncryptedMessage(const std::shared_ptr<SVXSocketPairMessage>& message) {
    assertOnQueue();
    if (!message)
        return;
    if (!isTarrowConnection()) {
        sendPublicKeyEncryptedMessage(message);
        return;
    }
    const auto local = message->context();
    // A message with neither a topic nor a priority is the connection's own traffic. It goes out
    // on the service stream at the connection's priority, in a clear wrapper and past the waiting
    // queues, so it does not depend on a negotiated session.
    std::optional<std::string> topic = local ? local->topic() : std::nullopt;
    std::int32_t priority = local ? local->priority() : 0;
    const bool isResourceTransfer = message->command() == kSVXSocketPairCommandResourceTransfer;
    bool unprotected = false;
    if (!topic && priority == 0) {
        topic = kConnectionServiceName;
        priority = m_priority;
        unprotected = true;
    }
    const std::uint32_t flag = isResourceTransfer ? 1 : 0;
    std::string token;
    // A shared token names priority and protection class, so topics of one class share a session.
    // A per-topic token names the topic and whether the message is a transfer. The third piece
    // therefore means something different in each mode, and its readers have to know which mode
    // applies.
    if (m_useSharedOTRSession) {
        const std::uint32_t protectionClass = m_collaborators.dataProtectionClassForTopic
                                                  ? m_collaborators.dataProtectionClassForTopic(*topic)
                                                  : 0;
        token = SVXOTRTokenForPriorityAndDataProtectionClass(static_cast<std::uint32_t>(priority),
                                                             protectionClass);
    } else {
        token = perTopicToken(*topic, priority, flag);
    }
    const std::uint16_t streamID = SVXUTunDeliveryController::hashForString(*topic);

    if (unprotected) {
        if (m_useSharedOTRSession)
            SVX_LOG_DEFAULT(kLogCategory, "Send OTR message for %@ E:0.", token);
        sendOTREncryptedMessage(message, false, streamID, priority, 0, token);
        return;
    }
    // Parked first even when it can go at once: flushing the whole queue sends the messages that
    // waited earlier ahead of this one.
    m_tokenToOTREncryptionQueue[token].push_back(message);
    if (!otrOn()) {
        sendOTREncryptionQueue(token, streamID);
        return;
    }
    // The service stream counts as ready without a session, because its wrappers are not
    // encrypted.
    const bool ready = streamID == serviceStreamID() ||
                       (m_collaborators.otrIsSessionReady && m_collaborators.otrIsSessionReady(token));
    if (ready) {
        sendOTREncryptionQueue(token, streamID);
        return;
    }
    // Another message has already started the negotiation. This one stays parked until the outcome
    // requeues it or a later send finds the session ready and flushes the queue.
    if (m_tokenToOTRError[token]) {
        SVX_LOG_DEFAULT(kLogCategory, "OTR session negotiation for %@ is in progress", token);
        return;
    }
    // Marked before the negotiation starts, so an outcome that arrives at once clears the mark
    // rather than being overwritten by it.
    m_tokenToOTRError[token] = true;
    SVX_LOG_DEFAULT(kLogCategory, "Waiting OTR session for %04x(%@) ...", static_cast<unsigned>(streamID),
                    token);
    startOTRNegotiation(token, false, [weak = weak_from_this(), message](std::int64_t error) {
        // Before the first unlock no session can be found: the message cannot go.
        if (error != kSVXOTRStartErrorClassUnavailable)
            return;
        if (const auto self = weak.lock()) {
            // The waiting queues belong to the connection's queue, so the work moves there. The
            // message is taken out of them before it is completed; otherwise a later flush would
            // still send it.
            self->performOnQueue([message](SVXUTunConnection& connection) {
                for (auto& [token, waiting] : connection.m_tokenToOTREncryptionQueue)
                    std::erase(waiting, message);
                connection.removeSocketPairMessage(message, message->context(),
                                                   "Data protection class unavailable",
                                                   kResponseDataProtectionClassUnavailable);
            });
        }
    });
}

void SVXUTunConnection::sendOTREncryptionQueue(const std::string& token, std::uint16_t streamID) {
    assertOnQueue();
    const auto parts = tokenParts(token);
    if (parts.size() < 3) {
        SVX_LOG_ERROR(kLogCategory, "_sendOTREncryptionQueue: invalid OTR token %@", token);
        return;
    }
    // The third piece travels on as flag: the protection class for a shared token, the transfer
    // mark for a per-topic one. "sync-300-1" gives priority 300 and flag 1. A token with fewer
    // than three pieces has already returned, with its messages still parked.
    const std::int32_t priority = SVXOTRTokenPieceIntegerValue(parts[1]);
    const auto flag = static_cast<std::uint32_t>(SVXOTRTokenPieceIntegerValue(parts[2]));
    // With OTR off, or on the service stream, the message still gets its wrapper but is marked as
    // not encrypted, which the receiver reads before it looks for a session.
    const bool encrypt = streamID != serviceStreamID() && otrOn();
    // The list is moved out and its entry erased before anything is sent, so a message parked
    // during the sending starts a new list and does not disturb this loop.
    const auto waiting = std::move(m_tokenToOTREncryptionQueue[token]);
    m_tokenToOTREncryptionQueue.erase(token);
    for (const auto& message : waiting)
        sendOTREncryptedMessage(message, encrypt, streamID, priority, flag, token);
}

void SVXUTunConnection::sendOTREncryptedMessage(const std::shared_ptr<SVXSocketPairMessage>& message,
                                                bool useEncryption, std::uint16_t streamID,
                                                std::int32_t priority, std::uint32_t flag,
                                                const std::string& token) {
    if (!message || message->cancelled() || !m_socketConnection)
        return;
    // The local message's ID goes out as the wrapper's sequence number, so the frame can be
    // matched to that message. Zero is the last resort when the message has no number either.
    const auto local = message->context();
    // A message of the connection's own carries no local message: its own number stands in.
    const std::uint32_t sequenceNumber = local ? local->messageID() : message->sequenceNumber().value_or(0);
    std::shared_ptr<SVXSocketPairMessage> wrapper;
    if (m_useSharedOTRSession) {
        // The socket-pair connection encrypts it, fragment by fragment, as it writes.
        wrapper =
            SVXSocketPairOTRMessage::initWithVersion(kOTRVersion, false, useEncryption, flag, streamID,
                                                     priority, sequenceNumber, message->underlyingData());
    } else {
        std::optional<Data> bytes = message->underlyingData();
        if (useEncryption)
            bytes = encryptDataWithOTR(*bytes, token);
        if (!bytes)
            return;  // left in flight for the send path
        SVX_LOG_DEFAULT(kLogCategory, "Send OTR message for %@ E:%u SN:%u.", token,
                        static_cast<unsigned>(useEncryption), sequenceNumber);
        // Here flag is the transfer mark, whereas in the shared branch above the same argument is
        // the protection class. The bytes were encrypted before wrapping, so a failed encryption
        // returns before a wrapper exists and nothing goes out in clear.
        wrapper = SVXSocketPairOTREncryptedMessage::initWithVersion(
            kOTRVersion, useEncryption, streamID, priority, sequenceNumber, flag != 0, std::move(*bytes));
    }
    // The wrapper carries the topic and local message of what it wraps, since neither can be read
    // from the protected bytes.
    wrapper->setTopic(message->topic());
    wrapper->setContext(local);
    m_socketConnection->sendDataMessage(wrapper, true);
}

std::optional<Data> SVXUTunConnection::encryptDataWithOTR(const Data& data, const std::string& token) {
    std::int32_t error = 0;
    std::optional<Data> result;
    if (m_collaborators.encryptMessageData)
        result = m_collaborators.encryptMessageData(data, token, kSVXDefaultPairedDeviceID,
                                                    kEncryptionTypeOTR, m_priority, &error);
    // Both signs count: an error code with a result is a failure, and so is no result with error
    // 0, which is also what a missing collaborator looks like.
    if (error != 0 || !result) {
        SVX_LOG_ERROR(kLogCategory, "Failed to encrypt UTunConnection message! Error %d", error);
        return std::nullopt;
    }
    return result;
}

void SVXUTunConnection::sendPublicKeyEncryptedMessage(const std::shared_ptr<SVXSocketPairMessage>& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Send public key encrypted message.");
    if (!m_socketConnection)
        return;
    const Data plain = message->underlyingData();
    std::int32_t error = 0;
    std::optional<Data> cipher;
    if (m_collaborators.encryptMessageData)
        cipher = m_collaborators.encryptMessageData(plain, std::nullopt, m_uniqueID, kEncryptionTypePublicKey,
                                                    m_priority, &error);
    // On failure nothing is sent; the message does not fall back to clear text.
    if (error != 0 || !cipher) {
        SVX_LOG_ERROR(kLogCategory, "Failed to encrypt UTunConnection message! Error %d", error);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Encrypted message for device unique ID %@  original size: %lu  encrypted size: %lu",
                    m_uniqueID, plain.size(), cipher->size());
    const auto envelope = SVXSocketPairEncryptedMessage::initWithData(std::move(*cipher));
    envelope->setTopic(message->topic());
    envelope->setContext(message->context());
    m_socketConnection->sendDataMessage(envelope, false);
}

// --- receiving ---

std::shared_ptr<SVXSocketPairMessage> SVXUTunConnection::optionallyDecryptMessage(
    const std::shared_ptr<SVXSocketPairMessage>& message) {
    assertOnQueue();
    if (!message)
        return message;
    const auto command = message->command();
    if (command != kSVXSocketPairCommandEncrypted && command != kSVXSocketPairCommandOTREncrypted)
        return message;
    std::optional<Data> bytes;
    if (!isTarrowConnection())
        bytes = decryptPublicKeyEncryptedMessage(*message);
    else if (command == kSVXSocketPairCommandEncrypted)
        bytes = message->data();
    else
        bytes = decryptOTREncryptedMessage(*message);
    if (!bytes)
        return message;
    auto opened = SVXSocketPairMessage::messageWithData(*bytes);
    if (!opened)
        return message;
    // Only an encrypted OTR frame vouches for what it carried.
    if (command == kSVXSocketPairCommandOTREncrypted && message->encrypted().value_or(false))
        opened->setOpenedFromEncryptedOTR(true);
    return opened;
}

// Accepts both frame kinds: OTREncrypted with a per-topic token, and OTR from the shared session.
// An empty result covers rejected, held and failed frames alike; what follows for the session has
// been arranged here, so the caller has nothing to add.
std::optional<Data> SVXUTunConnection::decryptOTREncryptedMessage(const SVXSocketPairMessage& message) {
    const auto command = message.command();
    if (command != kSVXSocketPairCommandOTREncrypted && command != kSVXSocketPairCommandOTR) {
        SVX_LOG_ERROR(kLogCategory, "Attempt to decrypt invalid message type %u.",
                      static_cast<unsigned>(command));
        return std::nullopt;
    }
    if (command == kSVXSocketPairCommandOTREncrypted && m_useSharedOTRSession)
        SVX_LOG_ERROR(
            kLogCategory,
            "*** Recv old OTREncryptedMessage but remote device asserts useSharedOTRSession message %@",
            message.description());
    const std::uint32_t version = message.versionNumber().value_or(0);
    const bool encrypted = message.encrypted().value_or(false);
    const std::uint16_t streamID = message.streamID().value_or(0);
    const std::int32_t priority = message.priority().value_or(0);
    const std::uint32_t sequenceNumber = message.sequenceNumber().value_or(0);
    std::optional<std::string> topic =
        m_collaborators.topicForStreamID ? m_collaborators.topicForStreamID(streamID) : std::nullopt;
    // With neither dynamic services nor a shared session, a stream without a topic is accepted
    // only if it is the connection's own service stream at its own priority. In the other modes
    // the frame goes on with an empty topic name.
    if (!topic && !m_supportDynamicServices && !m_useSharedOTRSession) {
        if (streamID == serviceStreamID() && priority == m_priority) {
            topic = kConnectionServiceName;
        } else {
            SVX_LOG_ERROR(
                kLogCategory,
                "*** Recv OTR message with unknown topic, command:%d, sequenceNumber:%u, streamID:%04x, "
                "version:%u, priority:%d",
                static_cast<int>(command), sequenceNumber, static_cast<unsigned>(streamID), version,
                priority);
            return std::nullopt;
        }
    }
    const std::string topicName = topic.value_or("");
    std::string token;
    std::uint32_t protectionClass = 0;
    if (command == kSVXSocketPairCommandOTREncrypted) {
        // Rebuilt from the frame's fields the way the sender built it: stream of "sync", priority
        // 300 and a transfer give "sync-300-1". The class comes from the local lookup here, while
        // a shared frame brings its own.
        token = perTopicToken(topicName, priority, message.fileXfer().value_or(false) ? 1 : 0);
        protectionClass = m_collaborators.dataProtectionClassForTopic
                              ? m_collaborators.dataProtectionClassForTopic(topicName)
                              : 0;
        SVX_LOG_DEFAULT(kLogCategory, "Recv OTR message for %@ E:%u SN:%u.", token,
                        static_cast<unsigned>(encrypted), sequenceNumber);
    } else {
        protectionClass = message.protectionClass().value_or(0);
        token = SVXOTRTokenForPriorityAndDataProtectionClass(static_cast<std::uint32_t>(priority),
                                                             protectionClass);
    }
    // A clear wrapper needs no session or keys, so it returns before the holding and readiness
    // checks. A frame without data gives empty bytes, not a failure.
    if (!encrypted)
        return message.data().value_or(Data{});

    // The held copy is the protected frame itself, replayed later as it came.
    const auto held = [&] { return SVXSocketPairMessage::messageWithData(message.underlyingData()); };
    // Class C is checked before any decryption: with its session store unavailable an attempt
    // would fail and start a needless negotiation. Class A is held further down, and only if its
    // session turns out not to be ready.
    if (protectionClass == kClassC &&
        storeIncomingDataMessageIfNeeded(kClassC, held(), topicName, sequenceNumber)) {
        SVX_LOG_DEFAULT(kLogCategory, "Stored class C OTR message for %@, sequneceNumber:%u.", topicName,
                        sequenceNumber);
        return std::nullopt;
    }
    bool ready = streamID == serviceStreamID() ||
                 (m_collaborators.otrIsSessionReady && m_collaborators.otrIsSessionReady(token));
    bool usedFallback = false;
    // A session that can carry messages but was not marked ready may still open the frame. It is
    // marked ready only after decryption has succeeded, so a failed try does not change the state
    // used for sending.
    if (!ready && m_collaborators.otrHasMessagableSession && m_collaborators.otrHasMessagableSession(token)) {
        ready = true;
        usedFallback = true;
    }
    if (ready) {
        std::int32_t error = 0;
        std::optional<Data> plain;
        if (m_collaborators.decryptMessageData)
            plain = m_collaborators.decryptMessageData(message.data().value_or(Data{}), token,
                                                       kSVXDefaultPairedDeviceID, kEncryptionTypeOTR,
                                                       priority, &error);
        if (error == 0 && plain) {
            if (usedFallback && m_collaborators.otrSetSessionReady)
                m_collaborators.otrSetSessionReady(token);
            // The token is copied into the closure because the error map is touched on the
            // connection's queue, while this method can also be reached through the socket's hook.
            performOnQueue([token](SVXUTunConnection& self) { self.handleOTRDecryptionSuccess(token); });
            return plain;
        }
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "*** OTR session for %@ is not ready.", token);
        if (protectionClass == kClassA &&
            storeIncomingDataMessageIfNeeded(kClassA, held(), topicName, sequenceNumber)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Stored class A OTR message for %@ sequenceNumber:%u, ignore decryption failure.",
                            topicName, sequenceNumber);
            return std::nullopt;
        }
    }
    // Reached when decryption failed, or when no session was usable and the frame was not held. A
    // held frame returns earlier, so locked keys do not cause a session reset.
    performOnQueue([token](SVXUTunConnection& self) { self.handleOTRDecryptionError(token); });
    return std::nullopt;
}

std::optional<Data> SVXUTunConnection::decryptPublicKeyEncryptedMessage(const SVXSocketPairMessage& message) {
    const Data cipher = message.data().value_or(Data{});
    std::int32_t error = 0;
    std::optional<Data> plain;
    if (m_collaborators.decryptMessageData)
        plain = m_collaborators.decryptMessageData(cipher, std::nullopt, m_uniqueID, kEncryptionTypePublicKey,
                                                   m_priority, &error);
    if (error != 0 || !plain) {
        SVX_LOG_ERROR(kLogCategory, "Failed to decrypt UTunConnection message! Error %d", error);
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Decrypted message for device unique ID %@  original size: %lu  unencrypted size: %lu",
                    m_uniqueID, cipher.size(), plain->size());
    // Only a message that decrypted gets this far. The first one binds the peer's unique ID to
    // this UUID; once a peer is recorded for the UUID, later messages leave the binding alone.
    if (m_hzquuid && !m_uniqueID.empty() && m_collaborators.lockedLurvanePeerID &&
        !m_collaborators.lockedLurvanePeerID(*m_hzquuid)) {
        SVX_LOG_DEFAULT(kLogCategory, "Decrypted lurvane message, lock peer %@ for btUUID %@.", m_uniqueID,
                        m_hzquuid);
        if (m_collaborators.lockLurvanePeer)
            m_collaborators.lockLurvanePeer(m_uniqueID, *m_hzquuid);
    }
    return plain;
}

// Callers pass closures that write to their local variables and read them right after this
// returns, so the lock collaborator must run the work before it returns.
void SVXUTunConnection::underOTRKeyStorageLock(const std::function<void()>& work) const {
    if (m_collaborators.withOTRKeyStorageLock)
        m_collaborators.withOTRKeyStorageLock(work);
    else
        work();
}

bool SVXUTunConnection::storeIncomingDataMessageIfNeeded(std::uint32_t dataProtectionClass,
                                                         const std::shared_ptr<SVXSocketPairMessage>& message,
                                                         const std::string& topic,
                                                         std::uint32_t sequenceNumber) {
    if (!message)
        return false;
    bool held = false;
    const char* className = dataProtectionClass == kClassC ? "C" : "A";
    // The check and the append happen under one hold of the lock that the replay also takes to
    // empty the list. A frame is thus either in the list before it is taken, or sees the list
    // already gone.
    auto check = [&] {
        const std::string key = SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
        const auto it = m_dataProtectedIncomingMessages.find(key);
        // Frames already held make later ones wait too, even if the keys have become readable.
        // With 5 and 6 held and the replay still to come, 7 is put behind them instead of being
        // delivered first.
        const bool alreadyHolding = it != m_dataProtectedIncomingMessages.end() && !it->second.empty();
        // The missing collaborators count differently: without the session store check class C is
        // taken as locked, while without isUnderLock class A is taken as unlocked.
        const bool locked = dataProtectionClass == kClassC
                                ? !(m_collaborators.isSessionStoreAvailableForDataProtectionClass &&
                                    m_collaborators.isSessionStoreAvailableForDataProtectionClass(kClassC))
                                : (m_collaborators.isUnderLock && m_collaborators.isUnderLock());
        if (!locked && !alreadyHolding)
            return;
        // Set before the duplicate check, so a repeat also returns true: its first copy is
        // waiting, and the caller must neither decrypt nor report the second.
        held = true;
        auto& pending = m_dataProtectedIncomingMessages[key];
        if (std::any_of(pending.begin(), pending.end(),
                        [&](const Message& m) { return sameMessage(m, message); })) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Session key store is not available for class %s, but %@ message (%u) is already stored.",
                className, topic, sequenceNumber);
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory,
                        "Session key store is not available for class %s, holding on to %@ message (%u)",
                        className, topic, sequenceNumber);
        // The frame keeps its protected form and its place in order of arrival; the replay opens
        // it as if it had just come in.
        pending.push_back(message);
        SVX_LOG_DEFAULT(kLogCategory, "Current pending messages %lu", pending.size());
    };
    underOTRKeyStorageLock(check);
    return held;
}

std::size_t SVXUTunConnection::heldIncomingMessageCount(std::uint32_t dataProtectionClass) const {
    std::size_t count = 0;
    auto read = [&] {
        const auto it = m_dataProtectedIncomingMessages.find(
            SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass));
        count = it == m_dataProtectedIncomingMessages.end() ? 0 : it->second.size();
    };
    underOTRKeyStorageLock(read);
    return count;
}

void SVXUTunConnection::classStorageBecameAvailable(
    const platform::NotificationCenter::Notification& notification) {
    // The closure owns a copy of the notification, so classString below, which points into its
    // user info, stays valid for the whole replay.
    performOnQueue([notification](SVXUTunConnection& self) {
        self.assertOnQueue();
        const auto* info = notification.userInfo.asDict();
        // Without user info the iterator is an empty placeholder; the test of info in the next
        // line comes first, so it is neither compared nor read.
        const auto it = info ? info->find(SVXOTRKeyStorageClassKey) : decltype(info->end()){};
        const auto* classString = info && it != info->end() ? it->second.asString() : nullptr;
        if (!classString) {
            SVX_LOG_ERROR(kLogCategory, "UTunConnection - No class storage key specified in notification %@",
                          notification.name);
            return;
        }
        std::vector<Message> pending;
        auto take = [&] {
            const auto found = self.m_dataProtectedIncomingMessages.find(*classString);
            if (found == self.m_dataProtectedIncomingMessages.end())
                return;
            // The list is taken out whole and its entry erased before the replay. Were the entry
            // still there, storeIncomingDataMessageIfNeeded() would see frames already held and
            // hold the replayed ones again.
            pending = std::move(found->second);
            self.m_dataProtectedIncomingMessages.erase(found);
            if (!pending.empty())
                SVX_LOG_DEFAULT(kLogCategory,
                                "Class %@ storage keys are available, processing %d pending messages",
                                *classString, static_cast<int>(pending.size()));
        };
        self.underOTRKeyStorageLock(take);
        // The replay runs after the lock is released, since it leads back to code that takes the
        // lock itself. If the class is locked again meanwhile, the remaining frames are simply
        // held anew.
        for (const auto& message : pending) {
            // Each frame returns by the way its kind came: per-topic frames through the
            // connection, shared-session frames through the socket, whose hook opens them.
            if (message->command() == kSVXSocketPairCommandOTREncrypted)
                self.processIncomingDataMessage(message);
            else if (message->command() == kSVXSocketPairCommandOTR && self.m_socketConnection)
                self.m_socketConnection->processStoredIncomingMessage(message);
        }
    });
}

// --- negotiation outcomes ---

void SVXUTunConnection::requeueMessages(const std::string& token) {
    const auto parts = tokenParts(token);
    if (parts.size() < 3) {
        SVX_LOG_ERROR("Warning", "_otrTokenToArray: invalid OTR token %@", token);
        return;
    }
    // The shared session carries one class of every topic; a topic's own session its messages of
    // one kind (transfers or not).
    const bool shared = parts[0] == kSVXOTRReservedTopic;
    // For a shared token this is compared with the protection class of a message's topic, for a
    // per-topic token with whether the message is a transfer. Messages without a local message
    // match neither and stay in flight.
    const std::int32_t third = SVXOTRTokenPieceIntegerValue(parts[2]);
    const auto belongs = [&](const Message& message) {
        const auto local = message->context();
        if (!local)
            return false;
        if (shared) {
            const std::uint32_t protectionClass =
                m_collaborators.dataProtectionClassForTopic && local->topic()
                    ? m_collaborators.dataProtectionClassForTopic(*local->topic())
                    : 0;
            return static_cast<std::int32_t>(protectionClass) == third;
        }
        const bool isTransfer =
            std::dynamic_pointer_cast<SVXSocketPairResourceTransferSender>(message) != nullptr;
        return local->topic() == parts[0] && isTransfer == (third != 0);
    };
    // Walking from the end and pushing to the head keeps their former order.
    std::vector<Message> requeued;
    // With 1, 2, 3 in flight and 4 queued, 3 goes to the head first, then 2, then 1, which gives
    // 1, 2, 3, 4. The matches are removed from the in-flight list only after the walk, because
    // removing them during it would invalidate the iterators.
    for (auto it = sendingMessages().rbegin(); it != sendingMessages().rend(); ++it) {
        if (belongs(*it)) {
            requeueSendingMessage(*it);
            requeued.push_back(*it);
        }
    }
    for (const auto& message : requeued)
        removeFromSendingMessages(message);
    SVX_LOG_DEFAULT(kLogCategory, "Requeued %d sending messages for %@.", static_cast<int>(requeued.size()),
                    token);
    // The requeued messages will be sent afresh, so copies still parked under the token would go
    // out a second time at the next flush. Dequeuing comes last, once the lists agree.
    m_tokenToOTREncryptionQueue.erase(token);
    dequeueMessages();
}

void SVXUTunConnection::handleOTRNegotiationComplete(const std::string& token) {
    assertOnQueue();
    // Readiness is set before the requeue, because the requeue starts sending again and
    // sendEncryptedMessage() would otherwise find no ready session and negotiate once more.
    if (m_collaborators.otrSetSessionReady)
        m_collaborators.otrSetSessionReady(token);
    // The wait is over: should the session be dropped later (the OTR switch resets every
    // session), the next message must start a negotiation, not wait behind this finished one.
    m_tokenToOTRError[token] = false;
    requeueMessages(token);
}

void SVXUTunConnection::handleOTRNegotiationTimeout(const std::string& token) {
    assertOnQueue();
    const auto parts = tokenParts(token);
    // A shared token is of no use to a peer without shared sessions, so a retry is pointless. The
    // mark is cleared and the messages go back to the queue, to be sent under per-topic tokens.
    if (parts[0] == kSVXOTRReservedTopic && !m_useSharedOTRSession) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "OTR negotiation timed out for %@ but remote device doesn't support shared session.",
                        token);
    } else if (nonThreadSafeIsConnected()) {
        SVX_LOG_DEFAULT(kLogCategory, "OTR negotiation timed out for %@, retry.", token);
        // The mark stays true and the messages stay parked during the retry; the next outcome
        // settles both. Without a connection a retry could not reach the peer, so the other branch
        // clears the state instead.
        startOTRNegotiation(token, true);
        return;
    } else {
        SVX_LOG_DEFAULT(kLogCategory,
                        "OTR negotiation timed out for %@, clear error state and requeue all messages.",
                        token);
    }
    m_tokenToOTRError[token] = false;
    requeueMessages(token);
}

void SVXUTunConnection::handleOTRDecryptionSuccess(const std::string& token) {
    assertOnQueue();
    // Looked up with find so that frames which open normally do not add map entries. Clearing the
    // mark lets a later failure start a negotiation again.
    if (const auto it = m_tokenToOTRError.find(token); it != m_tokenToOTRError.end() && it->second) {
        SVX_LOG_DEFAULT(kLogCategory, "Clear OTR error map for %@.", token);
        it->second = false;
    }
}

void SVXUTunConnection::handleOTRDecryptionError(const std::string& token) {
    assertOnQueue();
    // Several frames may fail before one negotiation ends. The first sets the mark and resets the
    // session; the others find it set and do not restart what is under way.
    if (m_tokenToOTRError[token]) {
        SVX_LOG_DEFAULT(kLogCategory, "OTR session for %@ is in error state, skip negotiation.", token);
    } else {
        m_tokenToOTRError[token] = true;
        SVX_LOG_DEFAULT(kLogCategory, "Set OTR error map for %@.", token);
        startOTRNegotiation(token, true);
    }
    const auto parts = tokenParts(token);
    if (parts.size() < 3) {
        SVX_LOG_ERROR(kLogCategory, "_handleOTRDecryptionError: invalid OTR token %@", token);
        return;
    }
    // A shared token's third piece is the protection class, so the socket's pending messages of
    // that class are dropped. This happens on each failure, also when the negotiation was skipped
    // above.
    if (parts[0] == kSVXOTRReservedTopic && m_socketConnection)
        m_socketConnection->removePendingMessagesForProtectionClass(
            static_cast<std::uint32_t>(SVXOTRTokenPieceIntegerValue(parts[2])));
}

void SVXUTunConnection::forceOTRNegotiation(const std::string& topic, std::int32_t priority,
                                            SVXOTRSessionInfo::TestBlock completion) {
    if (m_collaborators.priorityQueues)
        m_collaborators.priorityQueues().assertRunningWithPriority(priority);
    // The last piece is 0, so this renegotiates the session of the topic's ordinary messages, not
    // that of its transfers.
    const std::string token = perTopicToken(topic, priority, 0);
    SVX_LOG_DEFAULT(
        "SVXUTunConnection",
        "Calling SVXOTRController:startOTRNegotiationWithDeviceIfNeeded to force session negotiation.");
    // The completion is registered before the negotiation starts; otherwise a quick outcome could
    // arrive before there was a block to call.
    if (m_collaborators.otrSetTestBlock)
        m_collaborators.otrSetTestBlock(std::move(completion), token);
    startOTRNegotiation(token, true);
}

}  // namespace svx
