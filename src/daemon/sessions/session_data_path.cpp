// SVXDSession: how the client's datagrams reach the peer. A legacy session relays between the
// client's socket and its media connection, protecting each datagram with SRTP behind a 4-byte
// header once SRTP is set up; a tunnel session has the local-link controller open a socket to the
// peer device and hands it to the session's owner.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/entitlements.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "daemon/sessions/session.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/peer_uri.h"
#include "platform/qlm_invocation.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDSession";

std::size_t dataHash(const platform::Value::Data& data) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Why a client's descriptor cannot be the session's socket (empty when it can): the relay reads
// and writes datagrams through it, so anything but a stream or datagram socket of the Unix or
// internet families is refused before it is watched or kept.
std::string whyNotASessionSocket(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::string("it cannot be examined: ") + std::strerror(errno);
    if (!S_ISSOCK(status.st_mode))
        return "it is not a socket";
    int type = 0;
    int domain = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        (type != SOCK_STREAM && type != SOCK_DGRAM))
        return "it is neither a stream nor a datagram socket";
    length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6))
        return "it is not a Unix or internet socket";
    return {};
}

}  // namespace

// --- SRTP ---

bool SVXDSession::setupEncryption(std::uint32_t SSRCSend, std::uint16_t seqSendStart) {
    KeyMaterial keyMaterial;
    std::uint32_t SSRCRecv;
    std::uint16_t seqRecvStart;
    {
        std::lock_guard lock(m_mutex);
        keyMaterial = m_keyMaterial;
        SSRCRecv = m_SSRCRecv;
        seqRecvStart = m_seqRecvStart;
        platform::secureZero(m_keyMaterial.data(), m_keyMaterial.size());
    }
    const std::int32_t version = m_peerProtocolVersion > 1 ? 1 : 0;
    SRTPSessionRelease(m_encryptionState);
    const bool ok = SRTPSessionInit(m_encryptionState, keyMaterial.data(), keyMaterial.size(), m_isInitiator,
                                    SSRCSend, seqSendStart, SSRCRecv, seqRecvStart, version) == 0;
    platform::secureZero(keyMaterial.data(), keyMaterial.size());
    std::lock_guard lock(m_mutex);
    m_SSRCSend = SSRCSend;
    m_seqSendStart = seqSendStart;
    m_seqSend = seqSendStart;
    m_encryptionInitialized = ok;
    return ok;
}

bool SVXDSession::encryptionInitialized() const {
    std::lock_guard lock(m_mutex);
    return m_encryptionInitialized;
}

// --- the client's socket ---

bool SVXDSession::claimForClient(const std::string& listenerID) {
    bool claimed = false;
    {
        std::lock_guard lock(m_mutex);
        if (!listenerID.empty() && m_clientID.empty()) {
            m_clientID = listenerID;
            claimed = true;
        } else if (!listenerID.empty() && platform::equalsIgnoringCase(m_clientID, listenerID)) {
            return true;
        }
    }
    if (claimed) {
        SVX_LOG_DEFAULT(kLogCategory, "Session %@ is owned by its claiming client %@", m_uniqueID,
                        listenerID);
        return true;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Ignoring client %@ for session %@, it is not the session's owner",
                    listenerID, m_uniqueID);
    return false;
}

void SVXDSession::startListeningOnClientSocket(const std::string& listenerID, platform::qlm::UniqueFd socket,
                                               bool) {
    // Checked before the claim: a refused descriptor makes no one the session's owner.
    if (const std::string why = whyNotASessionSocket(socket.get()); !why.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Refusing descriptor %d from client %@ as the socket of session %@: %@",
                      socket.get(), listenerID, m_uniqueID, why);
        socket.reset();
        return;
    }
    if (!claimForClient(listenerID)) {
        socket.reset();
        return;
    }
    if (!m_isLegacy) {
        // The tunnel's client has its own socket to the peer: this one is not used.
        socket.reset();
        return;
    }
    std::lock_guard lock(m_mutex);
    if (m_baseSocketPairConnection) {
        SVX_LOG_ERROR(kLogCategory, "%@ - We're already listening on socket %d", kLogCategory,
                      m_baseSocketPairConnection->socket());
        // Neither used nor kept.
        socket.reset();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Starting to listen on raw client socket %d", socket.get());
    m_baseSocketPairConnection = std::make_shared<SVXBaseSocketPairConnection>(
        std::move(socket), platform::Queue::main(),
        std::weak_ptr<SVXBaseSocketPairConnectionDelegate>(m_anchor));
}

bool SVXDSession::hasClientSocket() const {
    std::lock_guard lock(m_mutex);
    return m_baseSocketPairConnection != nullptr;
}

void SVXDSession::cleanupSocketPairConnection() {
    std::shared_ptr<SVXBaseSocketPairConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = std::move(m_baseSocketPairConnection);
    }
    if (connection)
        connection->endSession();
}

// --- the relay ---

void SVXDSession::connectionReceivedData(SVXSessionConnection&, const platform::Value::Data& data) {
    std::shared_ptr<SVXBaseSocketPairConnection> client;
    bool encrypted;
    {
        std::lock_guard lock(m_mutex);
        client = m_baseSocketPairConnection;
        encrypted = m_encryptionInitialized;
    }
    if (!client)
        return;
    if (!encrypted) {
        client->sendData(data);
        return;
    }
    if (data.size() > kSVXDSessionMaximumMediaPacketLength) {
        SVX_LOG_ERROR(kLogCategory, "Data size is bigger than %d, ending call...",
                      static_cast<int>(kSVXDSessionMaximumMediaPacketLength));
        endSessionWithReason(kSVXDSessionEndReasonBadMediaData);
        return;
    }
    if (data.size() <= kSVXDSessionMediaHeaderLength) {
        SVX_LOG_ERROR(kLogCategory, "Data size is too small, ending call...");
        endSessionWithReason(kSVXDSessionEndReasonBadMediaData);
        return;
    }
    const auto magic = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    if (magic != kSVXDSessionMediaMagic) {
        SVX_LOG_ERROR(kLogCategory, "Magic number doesn't match 0x%04x, ignoring...",
                      static_cast<unsigned>(magic));
        return;
    }
    const auto sequence = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    platform::Value::Data plain(data.begin() + kSVXDSessionMediaHeaderLength, data.end());
    const int result = SRTPTransformPacket(m_encryptionState.SRTPRecv, sequence, plain.data(),
                                           static_cast<std::int32_t>(plain.size()));
    if (result != 0) {
        SVX_LOG_ERROR(kLogCategory, "Stream decryption transform error %d", result);
        return;
    }
    SVX_LOG_DEBUG(kLogCategory,
                  "Received data Pantrel -> Daemon  (after decrypt data hash: %lu)  (length: %lu)",
                  static_cast<unsigned long>(dataHash(plain)), static_cast<unsigned long>(plain.size()));
    client->sendData(plain);
}

void SVXDSession::connectionDidReceiveData(SVXBaseSocketPairConnection&, const platform::Value::Data& data) {
    std::shared_ptr<SVXSessionConnection> connection;
    bool encrypted;
    std::uint16_t sequence;
    {
        std::lock_guard lock(m_mutex);
        connection = m_connection;
        encrypted = m_encryptionInitialized;
        sequence = m_seqSend;
    }
    SVX_LOG_DEBUG(kLogCategory,
                  "Sending data Daemon -> Pantrel  (before encrypt data hash: %lu seq: %u)  (length: %lu)",
                  static_cast<unsigned long>(dataHash(data)), static_cast<unsigned>(sequence),
                  static_cast<unsigned long>(data.size()));
    if (!encrypted) {
        if (connection)
            connection->sendData(data);
        return;
    }
    platform::Value::Data packet(kSVXDSessionMediaHeaderLength + data.size());
    std::copy(data.begin(), data.end(), packet.begin() + kSVXDSessionMediaHeaderLength);
    const int result = SRTPTransformPacket(m_encryptionState.SRTPSend, sequence,
                                           packet.data() + kSVXDSessionMediaHeaderLength,
                                           static_cast<std::int32_t>(data.size()));
    if (result != 0) {
        SVX_LOG_ERROR(kLogCategory, "Stream encryption transform error %d", result);
        endSessionWithReason(kSVXDSessionEndReasonEncryptionFailed);
        return;
    }
    packet[0] = static_cast<std::uint8_t>(kSVXDSessionMediaMagic >> 8);
    packet[1] = static_cast<std::uint8_t>(kSVXDSessionMediaMagic & 0xFF);
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence & 0xFF);
    {
        std::lock_guard lock(m_mutex);
        m_seqSend = static_cast<std::uint16_t>(sequence + 1);
    }
    if (connection)
        connection->sendData(packet);
}

// --- the tunnel's device socket ---

platform::Value::Dict SVXDSession::socketOptionsForDevice(const std::optional<std::string>& device,
                                                          const std::optional<std::string>& deviceUniqueID,
                                                          const OptionalData&) const {
    using platform::Value;
    Value::Dict options{
        {SVXOpenSocketOptionAccountKey, Value(SVXOpenSocketOptionAccountDefault)},
        {SVXOpenSocketOptionServiceKey, Value(m_serviceIdentifier)},
        {SVXOpenSocketOptionStreamNameKey, Value(m_uniqueID)},
        {SVXOpenSocketOptionPriorityKey,
         Value(m_isLegacy ? kSVXDSessionLegacySocketPriority : kSVXDSessionTunnelSocketPriority)},
        {SVXOpenSocketOptionPhoneCallKey, Value(true)},
        {SVXOpenSocketOptionProtocolKey, Value(SVXOpenSocketOptionProtocolUDP)},
    };
    if (device)
        options[SVXOpenSocketOptionHzqUUIDKey] = Value(*device);
    if (deviceUniqueID && remoteUseCloudPairedControlChannel())
        options[SVXOpenSocketOptionDeviceUniqueIDKey] = Value(*deviceUniqueID);
    if (m_peerProtocolVersion > 1)
        options[SVXOpenSocketOptionSRTPProtocolVersionKey] = Value(1);
    return options;
}

void SVXDSession::openSocketToDevice(const std::string& device) {
    SVX_LOG_DEFAULT(kLogCategory, "open socket for session");
    const auto options = socketOptionsForDevice(device, acceptedDeviceUniqueID(), acceptedDeviceToken());
    if (!m_collaborators.openSocketWithOptions) {
        endSessionWithReason(kSVXDSessionEndReasonDeviceSocketFailed);
        return;
    }
    m_collaborators.openSocketWithOptions(options, [anchor = m_anchor](
                                                       platform::qlm::UniqueFd socket,
                                                       const std::optional<platform::Error>& error) {
        SVX_LOG_DEFAULT(kLogCategory, "Open socket for session complete (socket: %d) (error: %@)",
                        socket.get(), error ? platform::Value(error->description()) : platform::Value());
        // A session gone in the meantime leaves the descriptor to close here.
        anchor->with([&](SVXDSession& session) { session.handOverDeviceSocket(std::move(socket), error); });
    });
}

void SVXDSession::handOverDeviceSocket(platform::qlm::UniqueFd socket,
                                       const std::optional<platform::Error>& error) {
    clearAllTimers();
    if (error || !socket.valid()) {
        endSessionWithReason(kSVXDSessionEndReasonDeviceSocketFailed);
        return;
    }
    platform::Value::Dict context{
        {kSVXObjectContextSessionIDKey, platform::Value(m_uniqueID)},
        {kSVXObjectContextTypeKey, platform::Value(kSVXDSessionObjectTypeDeviceSocket)}};
    // The message holds its own duplicate; the session's descriptor closes when `socket` goes.
    auto message = platform::qlm::makeObjectMessage(
        std::make_shared<const platform::qlm::UniqueFd>(platform::qlm::UniqueFd::duplicate(socket.get())),
        platform::Value(std::move(context)));
    socket.reset();
    const std::string owner = clientID();
    // Only the session's owner may have its peer's socket: no other client, however entitled.
    const bool delivered = message && !owner.empty() && m_collaborators.sendObjectToClient &&
                           m_collaborators.sendObjectToClient(owner, kSVXSessionPrivateEntitlement,
                                                              m_serviceIdentifier, message.value());
    if (!delivered) {
        SVX_LOG_ERROR(kLogCategory,
                      "No owner client %@ with the private entitlement to hand the socket of session %@ to",
                      owner, m_uniqueID);
        endSessionWithReason(kSVXDSessionEndReasonDeviceSocketFailed);
    }
}

void SVXDSession::closeSocketToDevice(const std::string& device) {
    SVX_LOG_DEFAULT(kLogCategory, "Closing socket for session");
    if (m_collaborators.closeSocketWithOptions)
        m_collaborators.closeSocketWithOptions(
            socketOptionsForDevice(device, acceptedDeviceUniqueID(), acceptedDeviceToken()));
    notifyClientsSessionStopped();
}

}  // namespace svx
