/*
 * Carries framed messages both ways over one connected, non-blocking socket that a shared
 * transport thread watches. After initWithSocket has taken the descriptor, start() registers a
 * read and a write callback; reads rebuild frames from arbitrary chunks, open OTR messages, join
 * fragments and hand the result to the delegate. Outgoing messages wait in a queue and are turned
 * into bytes one piece at a time, each piece being written out before the next is taken. Both
 * directions share the state under m_lock, which the internal helpers expect to be held already.
 * Delegate calls are posted to the delegate's own queue, and closing is done once, through
 * endSessionLocked.
 */
#include "daemon/locallink/socketpair/socket_pair_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "daemon/identity/otr_token.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLog = "SPConnection";

// The device reports a full send buffer as error 35; on Linux that is EAGAIN (or EWOULDBLOCK).
bool isWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A missing field reads as 0, so callers cannot tell it from a field that really holds 0. For a
// header without a readable length this means a frame with an empty body.
std::uint32_t unsignedOrZero(std::optional<std::uint32_t> value) {
    return value.value_or(0);
}

}  // namespace

// Returns nullptr when the thread or queue is missing or the descriptor is negative, and in those
// cases the descriptor still belongs to the caller. On success the connection owns it and closes
// it. The object has to live in a shared_ptr, because start() and the delegate calls build on
// weak_from_this and shared_from_this. Nothing is read until start() is called.
std::shared_ptr<SVXSocketPairConnection> SVXSocketPairConnection::initWithSocket(
    int socket, std::shared_ptr<platform::Queue> queue,
    std::weak_ptr<SVXSocketPairConnectionDelegate> delegate, std::int32_t priority,
    std::shared_ptr<platform::TransportThread> transportThread) {
    if (!transportThread || !queue)
        return nullptr;
    if (socket < 0) {
        SVX_LOG_ERROR(kLog, "%@ instance created with a dead file descriptor!", "SVXSocketPairConnection");
        return nullptr;
    }
    // Writes wait for the next write event instead of blocking the transport thread.
    const int flags = fcntl(socket, F_GETFL);
    if (flags >= 0)
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    return std::shared_ptr<SVXSocketPairConnection>(new SVXSocketPairConnection(
        socket, std::move(queue), std::move(delegate), priority, std::move(transportThread)));
}

SVXSocketPairConnection::SVXSocketPairConnection(int socket, std::shared_ptr<platform::Queue> queue,
                                                 std::weak_ptr<SVXSocketPairConnectionDelegate> delegate,
                                                 std::int32_t priority,
                                                 std::shared_ptr<platform::TransportThread> transportThread)
    : m_delegate(std::move(delegate)),
      m_delegateQueue(std::move(queue)),
      m_transportThread(std::move(transportThread)),
      m_priority(priority),
      m_connectedSocket(socket) {
    m_headerData.reserve(SVXSocketPairMessage::headerDataSize());
}

// The last reference may be dropped on any thread, for instance by a finished delegate block, so
// the socket is taken off the transport thread in a block of its own. That block copies the thread
// pointer and the descriptor, since the object is gone by the time it runs. After endSessionLocked
// the descriptor is -1 and nothing is left to do.
SVXSocketPairConnection::~SVXSocketPairConnection() {
    const int socket = m_connectedSocket;
    if (socket < 0)
        return;
    m_transportThread->addBlock([transport = m_transportThread, socket](bool cancelled) {
        // A cancelled thread has dropped its sockets already; the descriptor is still ours to close.
        if (!cancelled)
            transport->removeSocket(socket);
        close(socket);
    });
}

std::string SVXSocketPairConnection::description() const {
    return platform::format("<SVXSocketPairConnection %p priority %d>", static_cast<const void*>(this),
                            m_priority);
}

// Registration happens on the transport thread, and the callbacks hold only weak pointers, so a
// registered socket does not keep its connection alive. Each callback takes m_lock before it calls
// into the connection, which is why the read and write methods do not lock themselves.
void SVXSocketPairConnection::start() {
    std::weak_ptr<SVXSocketPairConnection> weak = weak_from_this();
    m_transportThread->addBlock([weak](bool cancelled) {
        auto self = weak.lock();
        if (cancelled || !self)
            return;
        // The session can end between the call to start() and this block, so the descriptor is
        // read again here, under the lock. A value of -1 means it is closed already and must not
        // be registered.
        int socket = -1;
        {
            std::lock_guard lock(self->m_lock);
            socket = self->m_connectedSocket;
        }
        if (socket < 0)
            return;
        self->m_transportThread->addSocket(
            socket,
            [weak] {
                if (auto connection = weak.lock()) {
                    std::lock_guard lock(connection->m_lock);
                    connection->processBytesAvailable();
                }
            },
            [weak] {
                if (auto connection = weak.lock()) {
                    std::lock_guard lock(connection->m_lock);
                    connection->sendToConnectedSocket();
                }
            });
    });
}

// Hands the closing to the transport thread and waits for it; the bare this in the block relies on
// that wait. Do not call it with m_lock held: the block takes the lock on the transport thread
// while the caller is still waiting, and neither could go on.
void SVXSocketPairConnection::endSession(const char* callerFunction, const char* callerFile, int callerLine) {
    SVX_LOG_DEFAULT(kLog, "%@ endSession at %@!", description(),
                    platform::format("%s (%s:%d)", callerFunction, callerFile, callerLine));
    m_transportThread->addSyncBlock([this] {
        std::lock_guard lock(m_lock);
        endSessionLocked();
    });
}

// Expects m_lock to be held. The first call closes the socket and sets it to -1; later calls
// return at the check, so connectionDidClose is posted once however many paths report an error.
void SVXSocketPairConnection::endSessionLocked() {
    if (m_connectedSocket < 0)
        return;
    SVX_LOG_DEFAULT(kLog, "%@ removing socket %d from transport thread!", description(), m_connectedSocket);
    // The socket leaves the transport thread before it is closed. The system may give a closed
    // descriptor number to the next file opened, and the thread would then be watching something
    // that is not this connection.
    m_transportThread->removeSocket(m_connectedSocket);
    m_writeSocketIsResumed = false;
    close(m_connectedSocket);
    m_connectedSocket = -1;
    callDelegateWithBlock(
        [](SVXSocketPairConnectionDelegate& d, SVXSocketPairConnection& c) { d.connectionDidClose(c); });
}

// Posts the block instead of running it, so the delegate does not run inside the code that holds
// m_lock and can call the locking methods of this class. The posted block holds strong references
// to both delegate and connection until it has run. If the delegate is already gone, the event is
// dropped.
void SVXSocketPairConnection::callDelegateWithBlock(
    std::function<void(SVXSocketPairConnectionDelegate&, SVXSocketPairConnection&)> block) {
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    m_delegateQueue->async([delegate = std::move(delegate), self = shared_from_this(),
                            block = std::move(block)] { block(*delegate, *self); });
}

// Reading

void SVXSocketPairConnection::processBytesAvailable() {
    SVX_LOG_DEBUG(kLog, "_processBytesAvailable");
    if (m_connectedSocket < 0)
        return;
    // Each read event takes at most one chunk. A chunk may end in the middle of a header or
    // payload, so the partial frame is kept in m_headerData, m_currentMessageData and
    // m_currentDataLength until the next event.
    std::array<std::uint8_t, kReadChunkSize> buffer;
    const ssize_t count = recv(m_connectedSocket, buffer.data(), buffer.size(), 0);
    if (count < 0) {
        // errno is copied at once, because the logging calls that follow may change it.
        const int error = errno;
        // A readiness report that no longer holds is not an error of the stream.
        if (isWouldBlock(error) || error == EINTR)
            return;
        SVX_LOG_ERROR(kLog, "Error %d received on socket", error);
        SVX_LOG_ERROR(kLog, "Error when receiving bytes, closing connection");
        endSessionLocked();
        return;
    }
    if (count == 0) {
        SVX_LOG_DEFAULT(kLog, "Remote side closed the connection, cleaning up");
        endSessionLocked();
        return;
    }
    // The flag works once: it is cleared before the notice is posted, and the delegate hears about
    // further bytes only after setNotifyWhenConnectionReceivesBytes(true) is called again.
    if (m_notifyWhenConnectionReceivesBytes) {
        m_notifyWhenConnectionReceivesBytes = false;
        callDelegateWithBlock([](SVXSocketPairConnectionDelegate& d, SVXSocketPairConnection& c) {
            d.connectionDidReceiveBytes(c);
        });
    }
    m_bytesReceived += static_cast<std::int32_t>(count);

    const std::size_t headerSize = SVXSocketPairMessage::headerDataSize();
    const std::size_t total = static_cast<std::size_t>(count);
    std::size_t offset = 0;
    // One chunk can hold several frames, and each pass handles at most one. If the header size
    // were 5 and 3 bytes were held from the last event, a chunk of 10 would give 2 to the header
    // and leave 8 for the payload and whatever follows it.
    while (offset < total) {
        if (m_headerData.size() < headerSize) {
            const std::size_t missing = headerSize - m_headerData.size();
            const std::size_t take = std::min(missing, total - offset);
            m_headerData.insert(m_headerData.end(), buffer.begin() + offset, buffer.begin() + offset + take);
            offset += take;
            // Only the pass that completes the header reads the length. Later passes over the same
            // frame find the header full and go straight to the payload with the length stored
            // here.
            if (take == missing) {
                m_currentDataLength =
                    unsignedOrZero(SVXSocketPairMessage::dataLengthFromHeaderData(m_headerData));
                const std::uint32_t limit = m_maxAllowedMessageSize;
                // The length is checked before any payload byte is stored. A length equal to the
                // limit is accepted; a larger one ends the session, and the rest of the chunk is
                // dropped with it.
                if (m_currentDataLength > limit) {
                    SVX_LOG_ERROR(kLog, "Received message size: %u, maximum allowed size: %u",
                                  m_currentDataLength, limit);
                    endSessionLocked();
                    return;
                }
            }
        }
        // The payload buffer grows with the bytes that arrive: the announced length comes from the
        // other device and is not reserved ahead.
        if (!m_currentMessageData && m_currentDataLength != 0)
            m_currentMessageData.emplace();
        const std::size_t have = m_currentMessageData ? m_currentMessageData->size() : 0;
        // For a length of 300 with 100 payload bytes in this chunk, take is 100 and the loop ends;
        // the next event asks for at most the missing 200. Bytes beyond the announced length stay
        // in the chunk and start the next header.
        if (m_currentDataLength > have && offset < total) {
            const std::size_t take = std::min<std::size_t>(m_currentDataLength - have, total - offset);
            m_currentMessageData->insert(m_currentMessageData->end(), buffer.begin() + offset,
                                         buffer.begin() + offset + take);
            offset += take;
        }
        const std::size_t payload = m_currentMessageData ? m_currentMessageData->size() : 0;
        // The header check is needed besides the length check: with half a header the length is
        // still 0 and no payload exists, so 0 == 0 would pass for a finished frame. A full header
        // with length 0 is a complete frame and is parsed with an empty body.
        if (m_headerData.size() == headerSize && payload == m_currentDataLength) {
            static const Data kEmpty;
            auto message = SVXSocketPairMessage::messageWithHeaderData(
                m_headerData, m_currentMessageData ? *m_currentMessageData : kEmpty);
            // A frame this side cannot read (a command it does not know, a body its parser
            // refuses) leaves no message, but its length kept the framing: the stream goes on
            // with the next frame, as a newer peer expects of an older one.
            if (!message)
                noteSkippedFrame();
            else if (!processIncomingMessage(std::move(message))) {
                SVX_LOG_ERROR(kLog, "_processIncomingMessage failed.");
                return;
            }
            // Runs for delivered and skipped frames alike. The next byte is taken as the start of
            // a header only because m_headerData is empty again.
            m_currentMessageData.reset();
            m_headerData.clear();
            m_currentDataLength = 0;
        }
        sampleThroughput();
    }
}

// Must be called before the frame state is cleared, since the log line reads the command byte and
// the length from it. The first skipped frame is reported at once; if 40 more follow within the
// interval they are only counted, and the next one after it reports 41.
void SVXSocketPairConnection::noteSkippedFrame() {
    ++m_skippedFrames;
    const double now = platform::Clock::monotonicNow();
    // The other side can send such frames without end: one line now and then says how many.
    if (m_lastSkippedFrameReport && now - *m_lastSkippedFrameReport < kSkippedFrameReportInterval)
        return;
    SVX_LOG_ERROR(
        kLog,
        "Skipping unreadable socket-pair frame (command %u, %u bytes), %u skipped since the last report",
        unsigned(m_headerData[0]), m_currentDataLength, m_skippedFrames);
    m_skippedFrames = 0;
    m_lastSkippedFrameReport = now;
}

// Smooths the receive rate in bits per second, updating it once at least a second has passed. With
// 250000 bytes in 2.0 seconds the instant rate is 1000000; an earlier average of 500000 becomes
// 450000 + 100000 = 550000. The first call only sets the starting time.
void SVXSocketPairConnection::sampleThroughput() {
    const double now = platform::Clock::monotonicNow();
    if (m_lastDateCheck == 0)
        m_lastDateCheck = now;
    const double elapsed = now - m_lastDateCheck;
    if (elapsed < 1.0)
        return;
    const double instant = (double(m_bytesReceived) * 8.0) / elapsed;
    m_prevBPS = m_prevBPS * 0.9 + instant * 0.1;
    SVX_LOG_DEBUG(kLog, "BPS: avg %f instant %f", m_prevBPS, instant);
    m_bytesReceived = 0;
    m_lastDateCheck = now;
}

// Unwraps in the reverse order of sending: first the OTR layer, then the fragments. Returns false
// only when reassembly failed and the session has been ended, so the read loop must stop. A
// message that is dropped or still incomplete returns true. m_lock is held throughout, also while
// the decryption hook runs.
bool SVXSocketPairConnection::processIncomingMessage(std::shared_ptr<SVXSocketPairMessage> message) {
    const bool isOTR = message->command() == kSVXSocketPairCommandOTR;
    std::shared_ptr<SVXSocketPairMessage> otrFrame;
    bool decrypted = false;
    if (isOTR) {
        otrFrame = message;
        std::optional<Data> plaintext;
        if (m_decryptionBlock)
            plaintext = m_decryptionBlock(*message);
        decrypted = plaintext.has_value();
        // From here message is the inner message and otrFrame keeps the outer one for the log.
        // Without a decryption hook, or when it returns nothing, message becomes null: the frame
        // is dropped and the stream goes on.
        message = plaintext ? SVXSocketPairMessage::messageWithData(*plaintext) : nullptr;
        if (message && otrFrame->encrypted().value_or(false))
            message->setOpenedFromEncryptedOTR(true);
    }
    if (!message)
        return true;

    std::uint32_t fragmentIndex = 0;
    if (message->command() == kSVXSocketPairCommandFragmentedMessage) {
        fragmentIndex = unsignedOrZero(message->fragmentIndex());
        const std::uint32_t fragmentedID = unsignedOrZero(message->fragmentedMessageID());
        const std::uint32_t totalCount = unsignedOrZero(message->totalFragmentCount());
        // The count comes from the other device: the list grows by the fragments that arrive.
        auto& fragments = m_incomingDataFragments[fragmentedID];
        fragments.push_back(message);
        // With a total count of 3, the first two fragments are stored and return here, and the
        // third goes on to reassembly. A missing count reads as 0, so such a fragment is passed to
        // reassembly straight away.
        if (fragments.size() < totalCount)
            return true;
        // The list is moved out before the erase, because fragments refers into the map entry that
        // the erase destroys. The ID is then free for a later message.
        const auto pieces = std::move(fragments);
        m_incomingDataFragments.erase(fragmentedID);
        auto original = SVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(pieces);
        if (!original) {
            SVX_LOG_ERROR(kLog, "FragmentedMessage: can't reassemble message from %u pieces", totalCount);
            m_currentMessageData.reset();
            endSessionLocked();
            return false;
        }
        // Protected only when every piece came out of an encrypted frame: one clear piece would
        // otherwise pass its bytes off as protected.
        original->setOpenedFromEncryptedOTR(std::all_of(
            pieces.begin(), pieces.end(), [](const auto& piece) { return piece->openedFromEncryptedOTR(); }));
        message = std::move(original);
    }

    // A plain data message leads to two delegate calls, first with its bytes and sequence number,
    // then with the message object. Other commands lead only to the second.
    callDelegateWithBlock([message](SVXSocketPairConnectionDelegate& d, SVXSocketPairConnection& c) {
        if (message->command() == kSVXSocketPairCommandData)
            d.connectionDidReceiveData(c, message->data().value_or(Data{}),
                                       unsignedOrZero(message->sequenceNumber()));
        d.connectionDidReceiveDataMessage(c, message);
    });

    if (otrFrame && m_topicForStreamIDBlock) {
        if (auto topic = m_topicForStreamIDBlock(otrFrame->streamID().value_or(0)))
            SVX_LOG_DEBUG(
                kLog, "Recv OTR message for %@-%u-%u E:%u SN:%u FI:%u D:%u T:%@", kSVXOTRReservedTopic,
                unsigned(otrFrame->priority().value_or(0)), unsignedOrZero(otrFrame->protectionClass()),
                unsigned(otrFrame->encrypted().value_or(false)), unsignedOrZero(otrFrame->sequenceNumber()),
                fragmentIndex, unsigned(decrypted), *topic);
    }
    return true;
}

// Feeds a message that did not just come from the socket through the same decryption, reassembly
// and delivery as a received one. It takes m_lock itself, as the read callback does for the normal
// path.
void SVXSocketPairConnection::processStoredIncomingMessage(std::shared_ptr<SVXSocketPairMessage> message) {
    if (!message)
        return;
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLog, "Process stored data message (Encrypted:%u, SN:%u, StreamID:%u).",
                    unsigned(message->encrypted().value_or(false)), unsignedOrZero(message->sequenceNumber()),
                    unsigned(message->streamID().value_or(0)));
    processIncomingMessage(std::move(message));
}

// Sending

bool SVXSocketPairConnection::sendDataMessage(std::shared_ptr<SVXSocketPairMessage> message,
                                              bool canFragment) {
    if (!message)
        return true;
    const bool isOTR = message->command() == kSVXSocketPairCommandOTR;
    const std::size_t measured =
        isOTR ? (message->data() ? message->data()->size() : 0) : message->underlyingDataLength();
    {
        std::lock_guard lock(m_lock);
        // A fragmentation size of 0 turns splitting off. With a size of 1000, a message measuring
        // 1000 goes whole and one of 1001 is split. The OTR case measures only the payload, the
        // others the whole serialised message.
        if (canFragment && m_fragmentationSize != 0 && measured > m_fragmentationSize) {
            auto entry = std::make_shared<FragmentedEntry>();
            auto fragments = SVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessage(
                *message, m_currentOutgoingFragmentedMessageID, m_fragmentationSize);
            entry->remainingFragments.assign(fragments.begin(), fragments.end());
            entry->totalFragmentCount = static_cast<std::uint32_t>(fragments.size());
            // The ID moves on only after the fragments were made with it, so they all carry the
            // same value and the next split message gets another. All fragments form one queue
            // entry, which counts as one message in flight.
            entry->fragmentedMessageID = m_currentOutgoingFragmentedMessageID++;
            entry->originalMessage = std::move(message);
            m_outgoingMessageArray.emplace_back(std::move(entry));
        } else {
            m_outgoingMessageArray.emplace_back(std::move(message));
        }
        // m_sentAtOnce stays set from a direct send until the next write event. Messages arriving
        // in between stay in the queue for the transport thread, in the order they came.
        if (!m_outgoingData && !m_sentAtOnce)
            queueNextOutgoingData();
        // A lone message on a connection whose socket has taken everything so far leaves from
        // here: handing it to the transport thread cost that thread's wake-up and a round of its
        // poll before every message left. A burst queues behind it as before.
        if (!m_sentAtOnce && m_isConnected && !m_writeSocketIsResumed && m_connectedSocket >= 0 &&
            m_outgoingData && m_outgoingMessageArray.empty())
            sendAtOnceLocked();
    }
    // The transport thread writes whatever the socket did not take, and once all is written
    // tells the delegate the connection became empty, as for every message.
    std::weak_ptr<SVXSocketPairConnection> weak = weak_from_this();
    m_transportThread->addBlock([weak](bool cancelled) {
        auto self = weak.lock();
        if (cancelled || !self)
            return;
        std::lock_guard lock(self->m_lock);
        // The flag keeps a burst of messages from resuming a direction that is already resumed. It
        // changes only under m_lock, together with the resume or suspend it stands for.
        if (!self->m_writeSocketIsResumed && self->m_connectedSocket >= 0) {
            self->m_transportThread->resumeSocket(self->m_connectedSocket,
                                                  platform::TransportThread::kDirectionWrite);
            self->m_writeSocketIsResumed = true;
        }
    });
    return true;
}

// Returns a reference into the entry, so it is valid only while the entry, or the FragmentedEntry
// it shares, is alive. For a split message this is the original, not a fragment.
const std::shared_ptr<SVXSocketPairMessage>& SVXSocketPairConnection::entryMessage(
    const OutgoingEntry& entry) {
    if (auto* message = std::get_if<std::shared_ptr<SVXSocketPairMessage>>(&entry))
        return *message;
    return std::get<std::shared_ptr<FragmentedEntry>>(entry)->originalMessage;
}

// Takes one whole message or one fragment from the front of the queue and turns it into
// m_outgoingData; call it only when that is empty. False means an empty queue or an entry that
// cannot be used. True does not promise bytes, because encryption may have given none.
bool SVXSocketPairConnection::queueNextOutgoingData() {
    if (m_outgoingMessageArray.empty())
        return false;
    OutgoingEntry entry = std::move(m_outgoingMessageArray.front());
    m_outgoingMessageArray.pop_front();

    // For a split message this reference points into the shared FragmentedEntry, not into the
    // local variant. It therefore stays valid below, after the entry has been moved back into the
    // queue.
    const std::shared_ptr<SVXSocketPairMessage>& original = entryMessage(entry);
    if (!original) {
        SVX_LOG_ERROR(kLog, "unknown object in _outgoingMessageArray");
        return false;
    }
    const bool isOTR = original->command() == kSVXSocketPairCommandOTR;
    const bool shouldEncrypt = isOTR && original->shouldEncrypt().value_or(false);
    // An OTR message goes out as a new version-1 OTR message around what was taken when it is
    // encrypted now or fragmented; without bytes from the hook nothing is written for it.
    bool wrapInOTR = false;
    std::optional<Data> otrBytes;
    bool wholeMessageTaken = false;
    std::uint32_t fragmentIndex = 0;
    std::string token;
    if (isOTR)
        token = SVXOTRTokenForPriorityAndDataProtectionClass(
            static_cast<std::uint32_t>(original->priority().value_or(0)),
            unsignedOrZero(original->protectionClass()));
    // Encryption happens when a piece is taken, not when it is queued, so hooks set later still
    // apply to waiting messages. Without a hook the result is empty and no bytes go out.
    auto encrypt = [&](const Data& plaintext) -> std::optional<Data> {
        return m_encryptionBlock ? m_encryptionBlock(plaintext, token) : std::nullopt;
    };

    if (auto* fragmented = std::get_if<std::shared_ptr<FragmentedEntry>>(&entry)) {
        auto& pending = (*fragmented)->remainingFragments;
        if (pending.empty())
            return false;
        auto fragment = std::move(pending.front());
        pending.pop_front();
        fragmentIndex = unsignedOrZero(fragment->fragmentIndex());
        if (isOTR) {
            wrapInOTR = true;
            // Each fragment is wrapped on its own, so the receiver has to open every OTR frame
            // before it can join the pieces.
            otrBytes = shouldEncrypt ? encrypt(fragment->underlyingData()) : fragment->underlyingData();
        } else {
            m_outgoingData = fragment->underlyingData();
        }
        // Requeueing at the back lets other messages pass between fragments. With A split in three
        // and B waiting, the order on the wire is A1, B, A2, A3.
        if (!pending.empty())
            m_outgoingMessageArray.push_back(std::move(entry));  // behind whatever was queued meanwhile
        else
            wholeMessageTaken = true;
    } else {
        wholeMessageTaken = true;
        if (shouldEncrypt) {
            wrapInOTR = true;
            otrBytes = encrypt(original->data().value_or(Data{}));
        } else {
            m_outgoingData = original->underlyingData();
        }
    }

    if (wrapInOTR) {
        if (otrBytes) {
            auto wrapped = SVXSocketPairOTRMessage::initWithVersion(
                1, shouldEncrypt, shouldEncrypt, unsignedOrZero(original->protectionClass()),
                original->streamID().value_or(0), original->priority().value_or(0),
                unsignedOrZero(original->sequenceNumber()), std::move(*otrBytes));
            wrapped->setTopic(original->topic());
            wrapped->setContext(original->context());
            m_outgoingData = wrapped->underlyingData();
        }
        if (original->topic())
            SVX_LOG_DEBUG(kLog, "Send OTR message for %@ E:%u SN:%u FI:%u T:%@.", token,
                          unsigned(shouldEncrypt), unsignedOrZero(original->sequenceNumber()), fragmentIndex,
                          *original->topic());
    }
    // A split message counts as taken only with its last fragment, so the fragments before it do
    // not trigger the notice.
    if (wholeMessageTaken)
        notifyLowWaterMarkIfReached();
    return true;
}

// The mark itself is included, and the notice repeats: with a mark of 2, no call is made at 3
// waiting entries, but one is made at 2, another at 1 and another at 0. The piece held in
// m_outgoingData is not counted.
void SVXSocketPairConnection::notifyLowWaterMarkIfReached() {
    if (m_outgoingMessageArray.size() > m_inFlightMessageCountLowWaterMark)
        return;
    callDelegateWithBlock([](SVXSocketPairConnectionDelegate& d, SVXSocketPairConnection& c) {
        d.connectionDidReachInFlightMessageLowWaterMark(c);
    });
}

// Writing

void SVXSocketPairConnection::sendToConnectedSocket() {
    m_isConnected = true;
    m_sentAtOnce = false;
    if (m_connectedSocket < 0) {
        SVX_LOG_ERROR(kLog, "Connected socket closed, cannot send data, cleaning up...");
        endSessionLocked();
        return;
    }
    if (!m_outgoingData) {
        if (m_outgoingMessageArray.empty()) {
            SVX_LOG_DEBUG(kLog, "No data to send on socket, suspending socket");
            // A socket with free buffer space keeps reporting that it is writable, so with nothing
            // to send the write direction is suspended; otherwise the thread would wake up again
            // and again. sendDataMessage resumes it.
            m_writeSocketIsResumed = false;
            m_transportThread->suspendSocket(m_connectedSocket, platform::TransportThread::kDirectionWrite);
            callDelegateWithBlock([](SVXSocketPairConnectionDelegate& d, SVXSocketPairConnection& c) {
                d.connectionBecameEmpty(c);
            });
            return;
        }
        if (!queueNextOutgoingData()) {
            SVX_LOG_ERROR(kLog, "Failed to queue outgoing data - possible message fragmentation issue");
            endSessionLocked();
            return;
        }
        // A message whose encryption gave nothing was taken without bytes: the next event goes on.
        if (!m_outgoingData)
            return;
    }
    const Data& data = *m_outgoingData;
    // MSG_NOSIGNAL: a peer that went away is an error of this send, not a signal to the process.
    const ssize_t sent = send(m_connectedSocket, data.data() + m_currentOutgoingDataIndex,
                              data.size() - m_currentOutgoingDataIndex, MSG_NOSIGNAL);
    if (sent >= 0) {
        SVX_LOG_DEBUG(kLog, "Sent %ld bytes. Remaining outgoingData %lu", long(sent),
                      static_cast<unsigned long>(data.size()));
        // send may take only part of the data. Of 1000 bytes with 600 taken, the index becomes 600
        // and the next event sends the remaining 400 from there; only then is the buffer dropped
        // and the index reset.
        m_currentOutgoingDataIndex += static_cast<std::uint32_t>(sent);
        if (m_currentOutgoingDataIndex >= data.size()) {
            m_outgoingData.reset();
            m_currentOutgoingDataIndex = 0;
        }
        return;
    }
    const int error = errno;
    if (isWouldBlock(error) || error == EINTR) {
        SVX_LOG_DEBUG(kLog, "socket timeout, ignoring...");
        return;
    }
    SVX_LOG_ERROR(kLog, "got send error %d, cleaning up...", error);
    endSessionLocked();
}

// Never waits and never ends the session: a socket that would block or fails leaves the bytes
// to the transport thread's write, which meets the same error and ends the session there.
void SVXSocketPairConnection::sendAtOnceLocked() {
    const Data& data = *m_outgoingData;
    // Set before the outcome is known, so even a send that took nothing leaves the following
    // messages to the transport thread. The shared index tells that thread at which byte to
    // continue.
    m_sentAtOnce = true;
    const ssize_t sent = send(m_connectedSocket, data.data() + m_currentOutgoingDataIndex,
                              data.size() - m_currentOutgoingDataIndex, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return;
    m_currentOutgoingDataIndex += static_cast<std::uint32_t>(sent);
    if (m_currentOutgoingDataIndex >= data.size()) {
        m_outgoingData.reset();
        m_currentOutgoingDataIndex = 0;
    }
}

// Removes only waiting OTR messages that are meant to be encrypted. A split message loses all its
// remaining fragments at once, while a piece already in m_outgoingData is still written, since
// cutting it short would break the framing for the receiver.
void SVXSocketPairConnection::removePendingMessagesForProtectionClass(std::uint32_t protectionClass) {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLog, "Removing pending OTR messages for protection class %u.", protectionClass);
    const auto before = m_outgoingMessageArray.size();
    std::erase_if(m_outgoingMessageArray, [&](const OutgoingEntry& entry) {
        const auto& message = entryMessage(entry);
        return message && message->command() == kSVXSocketPairCommandOTR &&
               message->shouldEncrypt().value_or(false) &&
               unsignedOrZero(message->protectionClass()) == protectionClass;
    });
    if (const auto removed = before - m_outgoingMessageArray.size(); removed != 0)
        SVX_LOG_DEFAULT(kLog, "Removed %d pending OTR messages.", int(removed));
    notifyLowWaterMarkIfReached();
}

// Accessors

bool SVXSocketPairConnection::isConnected() const {
    std::lock_guard lock(m_lock);
    return m_isConnected;
}

// Also looks at the piece being written, unlike inFlightMessageCount, which can be 0 while the
// last bytes are still waiting for the socket.
bool SVXSocketPairConnection::isEmpty() const {
    std::lock_guard lock(m_lock);
    return !m_outgoingData && m_outgoingMessageArray.empty();
}

std::uint32_t SVXSocketPairConnection::inFlightMessageCount() const {
    std::lock_guard lock(m_lock);
    return static_cast<std::uint32_t>(m_outgoingMessageArray.size());
}

// Returns a separate list made under the lock, in queue order. A partly sent message appears once,
// as its original.
std::vector<std::shared_ptr<SVXSocketPairMessage>> SVXSocketPairConnection::inFlightMessages() const {
    std::lock_guard lock(m_lock);
    std::vector<std::shared_ptr<SVXSocketPairMessage>> messages;
    for (const auto& entry : m_outgoingMessageArray)
        messages.push_back(entryMessage(entry));
    return messages;
}

std::uint32_t SVXSocketPairConnection::fragmentationSize() const {
    std::lock_guard lock(m_lock);
    return m_fragmentationSize;
}

// Applies to messages passed to sendDataMessage from now on; those already queued keep the form
// they were given.
void SVXSocketPairConnection::setFragmentationSize(std::uint32_t size) {
    std::lock_guard lock(m_lock);
    m_fragmentationSize = size;
}

std::uint32_t SVXSocketPairConnection::inFlightMessageCountLowWaterMark() const {
    std::lock_guard lock(m_lock);
    return m_inFlightMessageCountLowWaterMark;
}

void SVXSocketPairConnection::setInFlightMessageCountLowWaterMark(std::uint32_t mark) {
    std::lock_guard lock(m_lock);
    m_inFlightMessageCountLowWaterMark = mark;
}

void SVXSocketPairConnection::setNotifyWhenConnectionReceivesBytes(bool notify) {
    std::lock_guard lock(m_lock);
    m_notifyWhenConnectionReceivesBytes = notify;
}

// Both hooks are replaced together under the lock, so no message sees one old and one new. They
// are later called with m_lock held and should not wait for another thread that needs this
// connection.
void SVXSocketPairConnection::setOTREncryptionBlock(EncryptionBlock encryptionBlock,
                                                    DecryptionBlock decryptionBlock) {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLog, "SocketPairConnection (%p) add OTR blocks (enc:%p dec:%p).",
                    static_cast<const void*>(this),
                    static_cast<const void*>(encryptionBlock ? &m_encryptionBlock : nullptr),
                    static_cast<const void*>(decryptionBlock ? &m_decryptionBlock : nullptr));
    m_encryptionBlock = std::move(encryptionBlock);
    m_decryptionBlock = std::move(decryptionBlock);
}

// The topic found through this hook is used only for the debug line about received OTR messages;
// delivery does not depend on it.
void SVXSocketPairConnection::setTopicForStreamIDBlock(TopicForStreamIDBlock block) {
    std::lock_guard lock(m_lock);
    m_topicForStreamIDBlock = std::move(block);
}

}  // namespace svx
