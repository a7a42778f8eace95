// The connection's receive path: the callbacks of its socket-pair connection, the gates a
// received message passes (protection, expiry, handshake), the stream ID and topic with the
// service-map feedback, the dispatch by command with the up-calls to the peer, and the
// acknowledgements the receiver sends. Decrypted content is never logged: lengths and UUIDs only.
#include <algorithm>
#include <array>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/gzip.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "UTunConnection";
using Data = platform::Value::Data;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// A gzipped buffer's contents; anything else (an uncompressed buffer included) as it is.
Data optionallyDecompressData(const Data& data) {
    // Bytes that are not gzip come back unchanged, so this can be called on data whose compression
    // is uncertain, or called twice on the same payload, as the proxy and quillo branches below
    // do.
    return platform::VroCopyGunzippedData(data).value_or(data);
}

// How a payload appears in the log: its length and the message's UUID, never its bytes.
std::string payloadSummary(const Data& data, const std::optional<std::string>& messageUUID) {
    return platform::format(" %zu bytes (message %@)", data.size(), messageUUID);
}

// Tells which messages acceptedWhileOTRIsOn may let through although they were not opened from
// encryption: acknowledgements, service maps, and the resume and cancel forms of a resource
// transfer. Another transfer type, or a command not listed, gives false and so needs protection. A
// command added here becomes acceptable in the clear.
bool isConnectionsOwnMessage(const SVXSocketPairMessage& message) {
    switch (message.command()) {
        case kSVXSocketPairCommandAck:
        case kSVXSocketPairCommandExpiredAck:
        case kSVXSocketPairCommandServiceMap:
            return true;
        case kSVXSocketPairCommandResourceTransfer: {
            const auto type = message.transferType();
            return type == SVXSocketPairResourceTransferMessage::kTypeResume ||
                   type == SVXSocketPairResourceTransferMessage::kTypeCancel;
        }
        default:
            return false;
    }
}

}  // namespace

// Maps a socket command to the number the delegate sees in info.command, using the command as the
// index. For example, command 3 gives 243, and both 6 and 22 give 227. A result of -1 means there
// is no counterpart: command 21 hits a -1 entry, and command 40 lies past the table. The entries
// are 16-bit signed because they must hold both -1 and values above 127.
std::int64_t SVXUTunConnection::socketToNiceCommand(std::uint8_t command) {
    static constexpr std::array<std::int16_t, 40> kServerCommands{
        242, -1,  -1,  243, -1,  -1,  227, 244, 232, 233,  // 0-9
        234, 235, 236, 237, 140, 141, 143, 144, 146, 147,  // 10-19
        149, -1,  227, -1,  -1,  228, 229, 100, 101, 102,  // 20-29
        104, 105, 106, 107, 180, 190, 195, -1,  -1,  -1,   // 30-39
    };
    return command < kServerCommands.size() ? kServerCommands[command] : -1;
}

// Without the collaborator callback there is no topic. Callers treat that as an ordinary outcome,
// not an error.
std::optional<std::string> SVXUTunConnection::topicForStreamID(std::uint16_t streamID) const {
    return m_collaborators.topicForStreamID ? m_collaborators.topicForStreamID(streamID) : std::nullopt;
}

// --- callbacks of the socket-pair connection ---

void SVXUTunConnection::connectionDidReceiveDataMessage(
    SVXSocketPairConnection& connection, const std::shared_ptr<SVXSocketPairMessage>& message) {
    assertOnQueue();
    // An earlier socket-pair connection may still deliver: only the current one counts.
    if (&connection != m_socketConnection.get() || !message)
        return;
    // Both the fallback note and the device activity are updated before the message passes any
    // gate, so a message that is dropped later still counts as a sign that the local link works.
    clearLastFallbackWithReason("message received via local link");
    if (m_collaborators.noteDefaultDeviceActivity)
        m_collaborators.noteDefaultDeviceActivity();
    processIncomingDataMessage(message);
}

void SVXUTunConnection::connectionDidReceiveBytes(SVXSocketPairConnection& connection) {
    if (&connection != m_socketConnection.get())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ connectionDidReceiveBytes %@", description(), connection.description());
    clearLastFallbackWithReason("local link did receive bytes");
    if (m_collaborators.noteDefaultDeviceActivity)
        m_collaborators.noteDefaultDeviceActivity();
    // Arriving bytes, an emptied connection and the low water mark all lead to dequeueMessages, so
    // each of these events gives waiting outgoing messages another chance to be sent.
    dequeueMessages();
}

void SVXUTunConnection::connectionBecameEmpty(SVXSocketPairConnection& connection) {
    assertOnQueue();
    if (&connection != m_socketConnection.get())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ connectionBecameEmpty %@", description(), connection.description());
    dequeueMessages();
}

void SVXUTunConnection::connectionDidReachInFlightMessageLowWaterMark(SVXSocketPairConnection& connection) {
    assertOnQueue();
    if (&connection != m_socketConnection.get())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ connectionDidReachInFlightMessageLowWaterMark %@", description(),
                    connection.description());
    dequeueMessages();
}

void SVXUTunConnection::connectionDidClose(SVXSocketPairConnection& connection) {
    assertOnQueue();
    if (&connection != m_socketConnection.get())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ informed that utun socket pair connection %@ has closed...",
                    description(), connection.description());
    // The old socket is stopped before a new start is tried, and the start depends on m_enabled: a
    // disabled connection stays down after a close. The kind of connection decides which start
    // routine is used.
    nonThreadSafeStopConnection("connectionDidClose");
    if (!m_enabled)
        return;
    if (isTarrowConnection())
        startConnection();
    else
        startConnectionForLurvanePeer();
}

// --- one received message ---

bool SVXUTunConnection::acceptedWhileOTRIsOn(const SVXSocketPairMessage& received,
                                             const SVXSocketPairMessage& opened) const {
    // Called by processIncomingDataMessage for a Tarrow connection with OTR enabled. `received` is
    // the message as it arrived and `opened` is what decryption made of it; both refer to the same
    // object when nothing was opened. A handshake passes in the clear, as does anything that came
    // out of encrypted OTR.
    if (received.command() == kSVXSocketPairCommandHandshake || opened.openedFromEncryptedOTR())
        return true;
    // An encrypted per-topic form passes: what its decryption opens is protected, and a form
    // that did not open carries no command of its own.
    if (received.command() == kSVXSocketPairCommandOTREncrypted && received.encrypted().value_or(false))
        return true;
    // Compares addresses, not contents, so the caller has to pass the very same object twice when
    // no wrapper was opened. Passing a copy would make a bare message look wrapped and subject it
    // to the stream check below.
    const bool fromWrapper = &opened != &received;
    // From here on the message is known to be unprotected, so anything that is not the
    // connection's own control traffic is refused, whatever stream it names.
    if (!isConnectionsOwnMessage(opened))
        return false;
    // A per-topic clear wrapper must name the service stream. A shared clear wrapper was already
    // opened by the socket-pair connection, so its message arrives like one sent bare; neither is
    // more authentic than the other.
    if (fromWrapper)
        return received.command() == kSVXSocketPairCommandOTREncrypted &&
               received.streamID() == serviceStreamID();
    return true;
}

// Runs a message through the gates in a fixed order: encryption status, decryption, OTR policy,
// expiry, handshake, and stream resolution. Dispatch comes last. A message stopped at a gate never
// reaches the delegate, and apart from the expired ack it gets no acknowledgement, since ordinary
// ones are sent from dispatch or later by the daemon.
void SVXUTunConnection::processIncomingDataMessage(const std::shared_ptr<SVXSocketPairMessage>& message) {
    assertOnQueue();
    if (!message)
        return;
    // Taken before dispatch, because an ack handled there can finish the last sending message of a
    // class. handleClassesBecomingEmpty needs this earlier state to tell a class that has just
    // become empty from one that was already empty.
    const std::array<bool, 3> hadInFlight = classesWithSendingMessages();

    // This check looks at the message as it arrived and rejects for connections other than Tarrow
    // ones. A Tarrow connection is judged after decryption instead, where the opened message's
    // command is known.
    if (!messageHasValidEncryptionStatus(*message) && !isTarrowConnection()) {
        SVX_LOG_ERROR(kLogCategory, "%@ received a message that we cannot accept without encryption! %@",
                      description(), message->description());
        return;
    }
    // A null result means there was nothing to open, or it did not open. Falling back to the same
    // pointer keeps `opened` non-null and lets the later comparison opened != message stand for
    // "was decrypted".
    auto opened = optionallyDecryptMessage(message);
    if (!opened)
        opened = message;
    SVX_LOG_DEFAULT(kLogCategory, "Got incoming data message %@ (originally %@) with command %d",
                    opened->description(), message->description(), static_cast<int>(opened->command()));
    SVX_LOG_DEFAULT(kLogCategory, "%@ did decrypt message? %@", description(), yesNo(opened != message));
    if (isTarrowConnection() && m_enableOTR && !acceptedWhileOTRIsOn(*message, *opened)) {
        SVX_LOG_ERROR(kLogCategory, "%@ received a message that we cannot accept without encryption! %@",
                      description(), message->description());
        return;
    }

    // Everything after this point reads the opened message: expiry, command, stream ID and
    // sequence number come from the inner message, not from its wrapper.
    const auto& m = *opened;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Received message has messageUUID %@ peerResponseID %@ expectsPeerResponse? %@ wantsAppAck "
        "%@ remoteExpiryDate: %@",
        m.messageUUID(), m.peerResponseIdentifier(), yesNo(m.expectsPeerResponse().value_or(false)),
        yesNo(m.wantsAppAck().value_or(false)),
        m.expiryDate() ? platform::format("%f", m.expiryDate()->secondsSinceReferenceDate)
                       : std::string("(null)"));
    // The remaining time must be negative to expire: an expiry of 100.0 at time 100.5 leaves -0.5
    // and is refused, while exactly 0 still passes. A message with no expiry date skips the check.
    // Since this precedes the handshake gate, an expired message is answered even while a
    // handshake is awaited.
    if (m.expiryDate() &&
        m.expiryDate()->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate < 0) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Recived a message that has passed its expiry date, sending back an expired ack "
                        "MessageUUID: %@",
                        m.messageUUID());
        sendExpiredAckForMessage(m);
        return;
    }
    // Until dispatch has seen a handshake and cleared m_needsHandshake, every other command that
    // gets this far is dropped. The log collection is limited to internal installs.
    if (m_needsHandshake && m.command() != kSVXSocketPairCommandHandshake) {
        SVX_LOG_ERROR(kLogCategory, "%@ [%@] received a %d message when it was expecting a handshake!",
                      description(), m_identifier, static_cast<int>(m.command()));
        SVX_LOG_ERROR(kLogCategory, "Incompatible SVX version number!");
        SVX_LOG_ERROR(kLogCategory,
                      "Incompatible SVX version number - please make sure your build versions match!");
        if (platform::DeviceSupport::shared().isInternalInstall())
            dumpLogs();
        return;
    }
    std::uint16_t streamID = 0;
    std::optional<std::string> topic;
    // False means drop. Dispatch has not run yet, so neither an ack nor an up-call has happened
    // for this message.
    if (!resolveStreamIDAndTopic(m, streamID, topic))
        return;
    dispatchIncomingMessage(opened, streamID, topic);

    handleClassesBecomingEmpty(hadInFlight);
}

// Finds the topic a message belongs to. Returning true does not promise a topic: it stays empty
// when the message has no stream ID, when topicForStreamID knows none, or for stream 0 with the
// optimization on. Returning false means the topic was required but could not be found. Both
// outputs are reset first, so no earlier value survives.
bool SVXUTunConnection::resolveStreamIDAndTopic(const SVXSocketPairMessage& message, std::uint16_t& streamID,
                                                std::optional<std::string>& topic) {
    streamID = 0;
    topic.reset();
    if (!message.streamID())
        return true;
    streamID = *message.streamID();
    // Without dynamic services the stream IDs are looked up through topicForStreamID, and the
    // service maps are not consulted.
    if (!m_supportDynamicServices) {
        topic = topicForStreamID(streamID);
        return true;
    }
    // A spelled-out topic takes precedence over any mapping, and is also used to update the
    // service maps for later messages.
    topic = message.topic();
    if (topic) {
        noteTopicCarryingMessage(message, *topic, streamID);
        return true;
    }
    // Without the optimization the sender may not shorten a topic to an ID, so a missing topic is
    // an error here, even for stream 0. The topicForStreamID result appears in the log but is not
    // used as a substitute.
    if (!m_supportDynamicServicesOptimization) {
        SVX_LOG_ERROR(kLogCategory,
                      "UTunConnection Error: missing expected message topic!! (no optimization) streamID %u  "
                      "(topicForStreamID %@)",
                      streamID, topicForStreamID(streamID));
        return false;
    }
    // Stream 0 is not a mapped ID, so it passes without a topic instead of failing the lookup
    // below.
    if (streamID == 0)
        return true;
    std::string name;
    bool instanceChanged = false;
    // The incoming map holds the IDs this side assigned and announced to the sender. The remote
    // instance ID is passed along because such an ID means something only to the instance it was
    // announced to; the map reports a mismatch through instanceChanged.
    if (m_incomingServiceMap->translateStreamID(streamID, &name, m_remoteInstanceID, &instanceChanged)) {
        if (const auto sequence = message.sequenceNumber())
            SVX_LOG_DEFAULT(kLogCategory,
                            "Incoming message %@ servicename-found %@ streamID %u sequenceNumber %u",
                            message.description(), name, streamID, *sequence);
        else
            SVX_LOG_DEFAULT(kLogCategory, "Incoming message %@ servicename-found %@ streamID %u",
                            message.description(), name, streamID);
        topic = std::move(name);
        return true;
    }
    // The ID cannot be interpreted, so the message is given up and the reconnect may happen at
    // once. noteTopicCarryingMessage, by contrast, still has a usable topic and defers its
    // reconnect.
    if (instanceChanged) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Remote instance changed while receiving message %@ - drop and reconnect",
                        message.description());
        if (m_enabled)
            startConnection();
        return false;
    }
    SVX_LOG_ERROR(
        kLogCategory,
        "UTunConnection Error: missing expected message topic!! (supports optimization) streamID %u  "
        "(topicForStreamID %@)",
        streamID, topicForStreamID(streamID));
    return false;
}

void SVXUTunConnection::noteTopicCarryingMessage(const SVXSocketPairMessage& message,
                                                 const std::string& topic, std::uint16_t streamID) {
    // The ID maps and the update counter serve the optimization alone; without it the sender goes
    // on spelling topics out.
    if (!m_supportDynamicServicesOptimization)
        return;
    bool instanceChanged = false;
    // The sender spelled the topic out with the stream ID it receives that topic under: ours to use.
    if (streamID != 0)
        m_outgoingServiceMap->associateServiceName(topic, streamID, m_remoteInstanceID, &instanceChanged);
    // If the first association already revealed a changed instance, no incoming ID is assigned or
    // announced on this connection; the code goes straight to the reconnect.
    if (!instanceChanged) {
        std::uint16_t incomingID = 0;
        bool created = false;
        // The reverse direction: finds the ID under which this side wants to receive the topic,
        // creating one if needed. `created` reports whether the entry is new.
        if (m_incomingServiceMap->translateServiceName(topic, &incomingID, true, &created, m_remoteInstanceID,
                                                       &instanceChanged)) {
            if (!m_incomingServiceMapUpdateCounter)
                m_incomingServiceMapUpdateCounter.emplace();
            auto& counters = *m_incomingServiceMapUpdateCounter;
            // Per topic the counter goes from absent to 1, then 2, and on the third message to 0
            // with the announcement sent. A stored 0 matches none of the branches, so it stays 0
            // and marks the topic as announced. Erasing the entry instead would restart the count
            // and announce again after three more messages.
            const auto it = counters.find(topic);
            if (it != counters.end() && it->second >= 2) {
                // The third spelled-out message tells the sender our ID, once per socket.
                it->second = 0;
                const auto serviceMap = SVXSocketPairServiceMapMessage::initWithReason(1, incomingID, topic);
                sendSocketMessage(serviceMap, true);
                SVX_LOG_DEFAULT(kLogCategory,
                                "Incoming message %@ servicename %@ streamID-found %u newly-created %@ "
                                "(serviceMapMessage %@)",
                                message.description(), topic, incomingID, yesNo(created),
                                serviceMap->description());
            } else if (it == counters.end()) {
                counters[topic] = 1;
            } else if (it->second > 0) {
                ++it->second;
            }
        } else if (!created) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Cannot create mapping while receiving message %@ with topic %@ - continuing",
                            message.description(), topic);
        }
    }
    // Reached with the topic still valid, so the message itself is not lost: the caller goes on to
    // dispatch it whether or not the instance changed.
    if (!instanceChanged)
        return;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Remote instance changed while receiving message %@ with topic %@ - continue and dispatch "
        "reconnect",
        message.description(), topic);
    // The restart is handed to performOnQueue instead of being called here, since the current
    // message still has to be dispatched. m_enabled is read when the block runs, so a connection
    // disabled in the meantime is not started again.
    performOnQueue([](SVXUTunConnection& self) {
        if (self.m_enabled)
            self.startConnection();
    });
}

// Builds the info record, acknowledges or records the message, then runs the first branch that
// matches its command. Expects a message that has passed the gates, with the stream ID and topic
// from resolveStreamIDAndTopic. A command that no branch matches ends here without an up-call.
void SVXUTunConnection::dispatchIncomingMessage(const std::shared_ptr<SVXSocketPairMessage>& message,
                                                std::uint16_t streamID,
                                                const std::optional<std::string>& topic) {
    const auto& m = *message;
    const auto command = m.command();
    const auto sequence = m.sequenceNumber();
    // A missing flag counts as compressed. This works for plain payloads too, because
    // decompression hands back bytes it does not recognise as gzip.
    const bool compressed = m.compressed().value_or(true);
    const std::string peerID = m_hzquuid.value_or(std::string());

    SVXUTunReceivedMessageInfo info;
    info.topic = topic;
    info.command = socketToNiceCommand(command);
    // A Tarrow connection reports the default paired device ID, others the peer's ID, or an empty
    // string if there is none. The proxy and quillo branches replace this with the peer's ID for
    // both kinds.
    info.fromID = isTarrowConnection() ? std::string(kSVXDefaultPairedDeviceID) : peerID;
    // Zero stands for "no sequence number"; handlers that need the real number read `sequence`
    // instead.
    info.messageID = sequence.value_or(0);
    info.wantsAppAck = m.wantsAppAck().value_or(false);
    info.expectsPeerResponse = m.expectsPeerResponse().value_or(false);
    info.peerResponseIdentifier = m.peerResponseIdentifier();
    info.messageUUID = m.messageUUID();
    info.isCompressed = compressed;

    const Data received = m.data().value_or(Data{});
    // A lambda, so that decompression is paid for only in branches that use the payload; acks,
    // handshakes and service maps never call it.
    const auto prepared = [&] { return compressed ? optionallyDecompressData(received) : received; };
    // Callers pass the size after decompression, so the statistics and the QLD log count content
    // bytes, not bytes on the wire. The QLD log takes a plain string, hence an empty one for a
    // message without a topic.
    const auto account = [&](std::size_t size) {
        m_statistics.addIncomingMessageSize(size, topic);
        if (m_collaborators.qldLogging)
            m_collaborators.qldLogging().messageReceivedForService(topic.value_or(std::string()),
                                                                   isTarrowConnection(), size, currentLink());
    };
    // Locked once, which keeps the peer alive through the up-call. If it is already gone the
    // pointer is null: the message is still acknowledged or recorded, counted and logged, but not
    // delivered.
    const auto delegate = m_delegate.lock();
    // These commands go to sendAckForMessage before their handler runs. Data, protobuf and
    // dictionary messages are recorded by noteAwaitingAck instead, and their ack follows when
    // sendAckForMessageWithSequenceNumber is called.
    const bool ackFirst = (command >= 8 && command <= 20) || (command >= 25 && command <= 36) ||
                          command == kSVXSocketPairCommandError;
    if (ackFirst)
        sendAckForMessage(m);
    // Handlers run only for a message with a sequence number.
    if (!sequence && command != kSVXSocketPairCommandHandshake &&
        command != kSVXSocketPairCommandServiceMap && command != kSVXSocketPairCommandFragmentedMessage &&
        command != kSVXSocketPairCommandResourceTransfer)
        return;
    // Noted before the up-call: the daemon may acknowledge from within it.
    if (command == kSVXSocketPairCommandData || command == kSVXSocketPairCommandProtobuf ||
        command == kSVXSocketPairCommandDictionary)
        noteAwaitingAck(*sequence);

    // Dereferencing `sequence` is valid here thanks to the early return above. The handshake,
    // service map, fragment and resource transfer branches are exempt from that return and must
    // not dereference it.
    if (command == kSVXSocketPairCommandData || (command >= 14 && command <= 20)) {
        const Data payload = prepared();
        SVX_LOG_DEBUG(kLogCategory, "incoming data sequence number %u\n", *sequence);
        SVX_LOG_DEFAULT(
            kLogCategory,
            "* Receiving local data payload of size: %d   for streamID: %d  messageSequenceNumber %d  "
            "compressed %@",
            static_cast<int>(payload.size()), static_cast<int>(streamID), static_cast<int>(*sequence),
            yesNo(compressed));
        account(payload.size());
        if (delegate)
            delegate->connectionDataReceived(*this, payload, info);
    } else if (command == kSVXSocketPairCommandAck || command == kSVXSocketPairCommandExpiredAck) {
        processIncomingAck(m);
    } else if (command == kSVXSocketPairCommandProtobuf) {
        // The command value alone does not prove the object's class, so the cast confirms it
        // before an SVXProtobuf is built. A mismatch is logged and not delivered.
        if (!dynamic_cast<const SVXSocketPairProtobufMessage*>(&m)) {
            SVX_LOG_ERROR(
                kLogCategory,
                "LocalDelivery: SVXSocketPairCommandProtobufMessage received incompatible data message of "
                "type %@",
                m.description());
            return;
        }
        SVXProtobuf protobuf(received, m.type().value_or(0), m.isResponse().value_or(false));
        SVX_LOG_DEBUG(kLogCategory, "incoming protobuf sequence number %u\n", *sequence);
        SVX_LOG_DEFAULT(kLogCategory, "* Receiving local protobuf %@ for streamID %d  compressed %@",
                        platform::format("type %u,%@", unsigned(m.type().value_or(0)),
                                         payloadSummary(received, m.messageUUID())),
                        static_cast<int>(streamID), yesNo(compressed));
        // Decompressed after construction so that the log can give both sizes; setData must come
        // before the accounting and the up-call, which both use the final content.
        if (compressed) {
            auto decompressed = optionallyDecompressData(protobuf.data());
            SVX_LOG_DEFAULT(kLogCategory, "Decompressed local protobuf message data from: %u  to: %u",
                            static_cast<unsigned>(protobuf.data().size()),
                            static_cast<unsigned>(decompressed.size()));
            protobuf.setData(std::move(decompressed));
        }
        account(protobuf.data().size());
        if (delegate)
            delegate->connectionProtobufReceived(*this, protobuf, info);
    } else if (command == kSVXSocketPairCommandHandshake) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "%@ [%@] received handshake with version %u. We require %u. Needs handshake? %@",
                        description(), m_identifier, m.versionNumber().value_or(0), kHandshakeVersion,
                        yesNo(m_needsHandshake));
        // Any version completes the handshake: versions are logged, not compared.
        m_needsHandshake = false;
    } else if (command == kSVXSocketPairCommandDictionary || (command >= 8 && command <= 13)) {
        SVX_LOG_DEBUG(kLogCategory, "incoming message sequence number %u\n", *sequence);
        const Data payload = prepared();
        // Counts the decompressed size, while the log line below reports the size as received; for
        // a compressed message the two numbers differ.
        account(payload.size());
        SVX_LOG_DEFAULT(
            kLogCategory,
            "* Receiving local message payload of size: %d for streamID: %d  messageSequenceNumber %d  "
            "compressed %@",
            static_cast<int>(received.size()), static_cast<int>(streamID), static_cast<int>(*sequence),
            yesNo(compressed));
        if (delegate)
            delegate->connectionMessageReceived(*this, payload, info);
    } else if (command == kSVXSocketPairCommandAppAck) {
        SVX_LOG_DEBUG(kLogCategory, "incoming app ack sequence number %u\n", *sequence);
        if (delegate)
            delegate->connectionReceivedAppLevelAckWithTopic(*this, topic, info.fromID, *sequence,
                                                             m.peerResponseIdentifier());
    } else if (command == kSVXSocketPairCommandFragmentedMessage) {
        SVX_LOG_DEFAULT(kLogCategory, "SocketPairConnection should have consumed this and never pass it up");
    } else if (command == kSVXSocketPairCommandResourceTransfer) {
        // Resource transfers: pieces, resumes and cancels (utun_connection_resource_transfer.cpp);
        // only a finished transfer needs a sequence number, for its up-call.
        processIncomingResourceTransferMessage(message, m.messageUUID(), streamID, topic, info.wantsAppAck,
                                               info.expectsPeerResponse, m.peerResponseIdentifier(),
                                               isTarrowConnection());
    } else if (command == 25 || command == 26) {
        // Command 25 is delivered through connectionDataReceived, and 26 through
        // connectionMessageReceived.
        const bool outgoing = command == 25;
        if (outgoing)
            SVX_LOG_DEFAULT(kLogCategory, "GOT SOCKET PAIR COMMAND MESSAGE OUTGOING NICE PROXY %@",
                            m.description());
        else
            SVX_LOG_DEFAULT(kLogCategory, "GOT SOCKET PAIR COMMAND MESSAGE INCOMING NICE PROXY %@",
                            m.description());
        const Data payload = prepared();
        const int size = static_cast<int>(payload.size());
        if (outgoing)
            SVX_LOG_DEFAULT(
                kLogCategory,
                "* GOT SOCKET PAIR COMMAND MESSAGE OUTGOING NICE PROXY Receiving local data payload of "
                "size: %d   for streamID: %d  messageSequenceNumber %d  compressed %@",
                size, static_cast<int>(streamID), static_cast<int>(*sequence), yesNo(compressed));
        else
            SVX_LOG_DEFAULT(
                kLogCategory,
                "* (PROCESSED) GOT SOCKET PAIR COMMAND MESSAGE INCOMMING NICE PROXY Receiving local data "
                "payload of size: %d   for streamID: %d  messageSequenceNumber %d  compressed %@",
                size, static_cast<int>(streamID), static_cast<int>(*sequence), yesNo(compressed));
        info.fromID = peerID;
        // The incoming form is passed through decompression once more, so a gzipped payload is
        // unpacked even when its compressed flag is false; plain bytes are unaffected. The
        // outgoing form is delivered as prepared.
        if (delegate && outgoing)
            delegate->connectionDataReceived(*this, payload, info);
        else if (delegate)
            delegate->connectionMessageReceived(*this, optionallyDecompressData(payload), info);
    } else if ((command >= 27 && command <= 36) || command == kSVXSocketPairCommandError) {
        SVX_LOG_DEFAULT(kLogCategory, "GOT SOCKET PAIR COMMAND INCOMMING QUILLO COMMAND %@", m.description());
        const Data payload = prepared();
        SVX_LOG_DEFAULT(
            kLogCategory,
            "* (PROCESSED) GOT SOCKET PAIR COMMAND MESSAGE quillo Command Receiving local data payload "
            "of size: %d   for streamID: %d  messageSequenceNumber %d  compressed %@",
            static_cast<int>(payload.size()), static_cast<int>(streamID), static_cast<int>(*sequence),
            yesNo(compressed));
        // The delegate gets an encoded dictionary instead of the raw payload: "dd" holds the
        // content and "U" the message UUID, if there is one. A message without data still produces
        // an up-call, with an empty map.
        platform::Value::Dict map;
        if (m.data()) {
            const Data opened = optionallyDecompressData(payload);
            SVX_LOG_DEFAULT(kLogCategory, "DECOMPRESSED QUILLO DECRYPTED DATA WAS%@",
                            payloadSummary(opened, m.messageUUID()));
            map.emplace("dd", platform::Value(opened));
            if (m.messageUUID())
                map.emplace("U", platform::Value(*m.messageUUID()));
        }
        SVX_LOG_DEFAULT(
            kLogCategory, "Passing %@ Down to UTUN",
            platform::format("map of %zu keys,%@", map.size(), payloadSummary(payload, m.messageUUID())));
        // Set before the up-call, as info is passed with it. If the dictionary cannot be encoded,
        // the delegate receives an empty payload.
        info.fromID = peerID;
        if (delegate)
            delegate->connectionMessageReceived(*this, platform::ZqwEncodeDictionary(map).value_or(Data{}),
                                                info);
    } else if (command == kSVXSocketPairCommandServiceMap) {
        SVX_LOG_DEFAULT(kLogCategory, "Got ServiceMapMessage reason %u serviceName %@ streamID %u",
                        unsigned(m.reason().value_or(0)), m.serviceName(),
                        unsigned(m.mappedStreamID().value_or(0)));
        // The counterpart of the announcement sent in noteTopicCarryingMessage: the other side
        // names the ID it wants for a service, so it goes into the outgoing map. Without a name
        // there is nothing to associate.
        if (m.serviceName()) {
            bool instanceChanged = false;
            m_outgoingServiceMap->associateServiceName(*m.serviceName(), m.mappedStreamID().value_or(0),
                                                       m_remoteInstanceID, &instanceChanged);
        }
    }
}

// --- acknowledgements the receiver sends ---

void SVXUTunConnection::noteAwaitingAck(std::uint32_t sequenceNumber) {
    // A copy sent again by the same instance is the same message: one receipt.
    const AwaitingAck receipt{sequenceNumber, m_remoteInstanceID};
    // A receipt is the pair of number and instance, so number 7 from instance A and number 7 from
    // instance B are two entries, while a repeat of 7 from A adds nothing.
    if (std::find(m_awaitingAcks.begin(), m_awaitingAcks.end(), receipt) != m_awaitingAcks.end())
        return;
    m_awaitingAcks.push_back(receipt);
    // Bounds the list by discarding the oldest receipt. An ack requested later for a discarded one
    // finds no receipt and is sent like any unrecorded number.
    if (m_awaitingAcks.size() > kAwaitingAcksKept)
        m_awaitingAcks.pop_front();
}

void SVXUTunConnection::sendAckForMessageWithSequenceNumber(std::uint32_t sequenceNumber) {
    // A receipt of the current instance is the one acknowledged: what an earlier instance sent
    // the daemon mostly keeps for its clients, and acknowledges late. Only a number this
    // connection received from an earlier instance alone is withheld; one it has no receipt of
    // (taken by an earlier run of this daemon) goes as it always did.
    const auto ofNumber = [&](const AwaitingAck& awaiting) {
        return awaiting.sequenceNumber == sequenceNumber;
    };
    // With receipts (7, A) and (7, B) and B current, acknowledging 7 takes the exact match (7, B)
    // and sends. With (7, A) alone, the exact search fails, the search by number finds it, and the
    // ack is withheld.
    auto receipt = std::find(m_awaitingAcks.begin(), m_awaitingAcks.end(),
                             AwaitingAck{sequenceNumber, m_remoteInstanceID});
    if (receipt == m_awaitingAcks.end())
        receipt = std::find_if(m_awaitingAcks.begin(), m_awaitingAcks.end(), ofNumber);
    if (receipt != m_awaitingAcks.end()) {
        // Read before the erase, which invalidates the iterator. The receipt is removed in either
        // case, so a withheld one does not linger.
        const bool fromEarlierInstance = receipt->remoteInstanceID != m_remoteInstanceID;
        m_awaitingAcks.erase(receipt);
        if (fromEarlierInstance) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Not acknowledging message %u: it came from an earlier instance of the other "
                            "device",
                            sequenceNumber);
            return;
        }
    }
    {
        // The mutex covers m_sentAcks, which sentAckSequenceNumbers reads without requiring the
        // queue. The inner block releases it before the ack is built and sent.
        std::lock_guard lock(m_ackMutex);
        m_sentAcks.push_back(sequenceNumber);
        if (m_sentAcks.size() > kSentAcksKept)
            m_sentAcks.pop_front();
    }
    // Reached only when the ack is really going out; a withheld one returns earlier and leaves the
    // transfer state untouched.
    noteIncomingResourceTransferAcknowledged(sequenceNumber);
    const auto ack = SVXSocketPairAckMessage::initWithSequenceNumber(sequenceNumber);
    // Acknowledging also enables the connection, and does so before the ack is handed to
    // sendSocketMessage. The expired ack follows the same order.
    setEnabled(true);
    SVX_LOG_DEFAULT(kLogCategory, "Sending ack %@ for received sequence number %d", ack->description(),
                    static_cast<int>(sequenceNumber));
    sendSocketMessage(ack, true);
}

// Returns a copy made under the lock, oldest first and holding at most kSentAcksKept numbers, so
// the caller can use it while new acks are being recorded.
std::vector<std::uint32_t> SVXUTunConnection::sentAckSequenceNumbers() const {
    std::lock_guard lock(m_ackMutex);
    return {m_sentAcks.begin(), m_sentAcks.end()};
}

void SVXUTunConnection::sendAckForMessage(const SVXSocketPairMessage& message) {
    assertOnQueue();
    // A message without a sequence number has nothing to refer to and is passed over silently,
    // which lets dispatch call this before it checks for the number.
    if (const auto sequence = message.sequenceNumber())
        sendAckForMessageWithSequenceNumber(*sequence);
}

// Unlike an ordinary ack, this one neither consults the receipts nor adds to m_sentAcks: the
// message was refused at the expiry gate, before any receipt could be noted for it.
void SVXUTunConnection::sendExpiredAckForMessage(const SVXSocketPairMessage& message) {
    assertOnQueue();
    const auto sequence = message.sequenceNumber();
    if (!sequence)
        return;
    const auto ack = SVXSocketPairExpiredAckMessage::initWithSequenceNumber(*sequence);
    setEnabled(true);
    SVX_LOG_DEFAULT(kLogCategory, "Sending Expired ack %@ for received sequence number %d",
                    ack->description(), static_cast<int>(*sequence));
    sendSocketMessage(ack, true);
}

void SVXUTunConnection::dumpLogs() {
    // The flag is static, so the notice appears once per process, shared by all connections,
    // however many messages arrive before a handshake.
    static std::once_flag once;
    // The platform's diagnostic log collection does not exist here: the notice is all there is.
    std::call_once(once, [] {
        SVX_LOG_DEFAULT(kLogCategory, "Popping dialog to alert the user of the SVX version mismatch");
    });
}

}  // namespace svx
