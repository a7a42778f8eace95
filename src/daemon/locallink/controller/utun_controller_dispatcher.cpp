// SVXUTunController's control-message dispatcher: what the peer's control messages do once their
// checks accepted them (Hello, channel set-up and close, encrypted set-up, the encryption
// handshake), and the completion of a set-up's internal socket.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "daemon/core/monotonic_time.h"
#include "daemon/locallink/controller/port_map.h"
#include "daemon/locallink/controller/socket_traffic_class.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/device_properties.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";
constexpr const char* kSettingsDomain = "com.orvale.svx";
constexpr std::uint32_t kControlChannelPortKey = 0x04000400;
constexpr std::int32_t kRemoveCodeStale = 5050;
constexpr const char* kRemoveReasonStale = "stale connection";
constexpr std::int32_t kRemoveCodeRemoteClose = 5051;
constexpr const char* kRemoveReasonRemoteClose = "remote close";
constexpr std::int32_t kRemoveCodeUnclaimed = 5052;
constexpr const char* kRemoveReasonUnclaimed = "unclaimed connection";
constexpr std::int64_t kErrorSocketFailed = 5005;
constexpr std::uint16_t kControlChannelPort = 1024;
// Each connection the peer sets up holds an internal socket until a client of ours claims it: a
// peer may keep this many unclaimed at once, and each waits this long for its client.
constexpr std::size_t kMaxUnclaimedPeerConnections = 64;
constexpr double kUnclaimedPeerConnectionTimeout = 30;
// Both directions take 30 bytes of the combined key: a shorter key cannot set SRTP up.
constexpr std::size_t kSetupKeyMaterialLength = 60;

std::uint32_t portKey(const SVXSockAddrWrapperPair& pair) {
    return std::uint32_t{pair.localAddress().port()} << 16 | pair.remoteAddress().port();
}

template <class Integer>
Integer randomInteger() {
    Integer value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1)
        std::abort();  // no randomness: no key may be made
    return value;
}

std::size_t unclaimedConnectionCount(SVXDeviceConnectionInfo& record) {
    std::size_t count = 0;
    for (const auto& [id, connection] : record.connectionsByID())
        if (!(connection->stateFlags() & kSVXGenericConnectionOpened))
            ++count;
    return count;
}

// Whether `pair` names ports another connection of the record holds: the control channel's, a
// port-table entry of another connection, or a port a local connection drew and has not been
// answered on yet. `self` is the connection the pair is for, if it exists.
bool portsTaken(SVXDeviceConnectionInfo& record, const SVXSockAddrWrapperPair& pair,
                const SVXGenericConnection* self) {
    const std::uint16_t localPort = pair.localAddress().port();
    if (localPort == kControlChannelPort)
        return true;
    const SVXGenericConnection* holder = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
        record.connectionsTableByLocalRemotePortKey(), portKey(pair));
    if (holder && holder != self)
        return true;
    const bool ownPort =
        self && self->addressPair() && self->addressPair()->localAddress().port() == localPort;
    return localPort >= kSVXPortMapFirstRandomPort && SVXPortMap_IsPortUsed(record.portMap(), localPort) &&
           !ownPort;
}

std::string uuidText(const SVXUTunHelloMessage::UUIDBytes& bytes) {
    return platform::UUID(bytes).string();
}

}  // namespace

std::optional<std::string> SVXUTunController::controlChannelVersionForHzquuid(
    const std::string& hzquuid) const {
    std::lock_guard lock(m_controlChannelVersionCacheLock);
    const auto found = m_controlChannelVersionCache.find(hzquuid);
    if (found == m_controlChannelVersionCache.end())
        return std::nullopt;
    return found->second;
}

void SVXUTunController::receiveControlChannelMessage(const platform::Value::Data& message,
                                                     const std::string& hzquuid,
                                                     const std::optional<std::string>&) {
    SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid);
    const std::string name = record ? record->vifName() : hzquuid;
    SVX_LOG_DEBUG(kLogCategory, "%s: control message parsing..", name);
    if (message.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s: control message too small", name);
        return;
    }
    if (!record)
        return;
    const std::span<const std::uint8_t> bytes(message);
    switch (message[0]) {
        case UTCMType_Hello:
            receiveHello(bytes, *record);
            return;
        case UTCMType_SetupChannel:
        case UTCMType_SetupEncryptedChannel:
            receiveSetupChannel(bytes, *record);
            return;
        case UTCMType_CloseChannel:
            receiveCloseChannel(bytes, *record);
            return;
        case UTCMType_CompressionRequest:
            (void)processCompressionRequest(bytes, *record);
            return;
        case UTCMType_CompressionResponse:
            (void)processCompressionResponse(bytes, *record);
            return;
        case UTCMType_OTRNegotiationData:
            if (record->controlChannel())
                (void)record->controlChannel()->processOTRNegotiationMessage(message);
            return;
        case UTCMType_EncryptControlChannel:
            receiveEncryptControlChannel(bytes, *record);
            return;
        default:
            SVX_LOG_ERROR(kLogCategory, "%s: got invalid control message %d", name, int{message[0]});
            return;
    }
}

void SVXUTunController::receiveHello(std::span<const std::uint8_t> message, SVXDeviceConnectionInfo& record) {
    auto hello = readHelloMessage(message, record.vifName());
    if (!hello)
        return;
    // The fields act on the record before anything else is looked at.
    if (hello->instanceID) {
        record.setInstanceID(hello->instanceID->data());
        SVX_LOG_DEFAULT(kLogCategory, "Instance ID: %s", uuidText(*hello->instanceID));
    }
    if (hello->capabilityFlags) {
        record.setCapabilityFlags(*hello->capabilityFlags);
        SVX_LOG_DEFAULT(kLogCategory, "Capability flags: %llu", *hello->capabilityFlags);
    }
    if (hello->serviceMinCompatibilityVersion) {
        record.setServiceMinCompatibilityVersion(*hello->serviceMinCompatibilityVersion);
        SVX_LOG_DEFAULT(kLogCategory, "Service minimum compatibility version: %u",
                        *hello->serviceMinCompatibilityVersion);
    }
    std::optional<std::string> deviceUniqueID;
    if (hello->deviceUniqueID) {
        deviceUniqueID = uuidText(*hello->deviceUniqueID);
        SVX_LOG_DEFAULT(kLogCategory, "Device uniqueID: %@", *deviceUniqueID);
    }
    if (!hello->controlChannelVersion) {
        SVX_LOG_ERROR(kLogCategory, "%s: control message: hello control channel version is nil",
                      record.vifName());
        return;
    }
    std::uint32_t minimum = hello->minCompatibilityVersion, maximum = hello->maxCompatibilityVersion;
    if (auto value = preferences().copyValue("pairedMinCompatibilityVersion", kSettingsDomain).asIntegral())
        minimum = static_cast<std::uint32_t>(*value);
    if (auto value = preferences().copyValue("pairedMaxCompatibilityVersion", kSettingsDomain).asIntegral())
        maximum = static_cast<std::uint32_t>(*value);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "%s: got control message: hello (controlChannelVersion: [%s], productName: [%s], productVersion: "
        "[%s], productBuildVersion: [%s], model: [%s], protocol: %u minCompatibilityVersion: %u "
        "maxCompatibilityVersion: %u deviceUniqueID: %@)",
        record.vifName(), *hello->controlChannelVersion, hello->productName.value_or(""),
        hello->productVersion.value_or(""), hello->productBuildVersion.value_or(""),
        hello->model.value_or(""), hello->protocolVersion, minimum, maximum, deviceUniqueID);
    record.setControlChannelVersion(hello->controlChannelVersion);
    {
        std::lock_guard lock(m_controlChannelVersionCacheLock);
        m_controlChannelVersionCache[record.hzquuid()] = *hello->controlChannelVersion;
    }
    if (record.hzquuid() != platform::kSVXDefaultPairedDeviceID)
        return;
    // The record belongs to the transport thread: its flags go to the main queue as they are now.
    pairedDeviceHelloReceived({.buildVersion = hello->productBuildVersion.value_or(""),
                               .productVersion = hello->productVersion.value_or(""),
                               .productName = hello->productName.value_or(""),
                               .pairingProtocolVersion = hello->protocolVersion,
                               .minCompatibilityVersion = minimum,
                               .maxCompatibilityVersion = maximum,
                               .capabilityFlags = record.capabilityFlags(),
                               .deviceUniqueID = deviceUniqueID.value_or("")});
}

void SVXUTunController::receiveSetupChannel(std::span<const std::uint8_t> message,
                                            SVXDeviceConnectionInfo& record) {
    auto setup = readSetupChannelMessage(message, record.vifName());
    if (!setup)
        return;
    const bool encrypted = setup->encrypted;
    if (encrypted && setup->keyMaterial.size() < kSetupKeyMaterialLength) {
        // SRTP takes 60 bytes of the combined key; none is read past a shorter one.
        SVX_LOG_ERROR(kLogCategory,
                      "%s: SetupEncryptedChannel key material of %u bytes is too short, dropped",
                      record.vifName(), setup->keyMaterial.size());
        OPENSSL_cleanse(setup->keyMaterial.data(), setup->keyMaterial.size());
        return;
    }
    const auto id = SVXGenericConnectionID::idWithAccount(setup->account, setup->service, setup->name);
    auto found = record.connectionsByID().find(id);
    std::shared_ptr<SVXGenericConnection> connection =
        found == record.connectionsByID().end() ? nullptr : found->second;
    const auto localSA =
        platform::SVXSockAddrWrapper::wrapperWithWrapper(record.localSA(), setup->remotePort);
    const auto remoteSA =
        platform::SVXSockAddrWrapper::wrapperWithWrapper(record.remoteSA(), setup->localPort);
    const SVXSockAddrWrapperPair pair(localSA, remoteSA);
    const std::string connectionText = connection ? connection->description() : std::string("(null)");
    if (encrypted)
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%s: got control message: setup encrypted channel ssrc:%08x startSeq:%04x proto:%d "
            "ports[%u:::%u] remoteGUID[%s] forLocalGUID[%s] account:[%s] service[%s] name[%s] for "
            "connection[%s] deviceInfo[%s]",
            record.vifName(), setup->SSRC, setup->startSequenceNumber, setup->protocol, setup->localPort,
            setup->remotePort, setup->senderGUID, setup->answeredGUID.value_or("(null)"), setup->account,
            setup->service, setup->name, connectionText, record.hzquuid());
    else
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%s: got control message: setup channel proto:%d ports[%u:::%u] remoteGUID[%s] "
            "forLocalGUID[%s] account:[%s] service[%s] name[%s] for connection[%s] deviceInfo[%s]",
            record.vifName(), setup->protocol, setup->localPort, setup->remotePort, setup->senderGUID,
            setup->answeredGUID.value_or("(null)"), setup->account, setup->service, setup->name,
            connectionText, record.hzquuid());

    const auto wipeReceivedKey = [&] {
        OPENSSL_cleanse(setup->keyMaterial.data(), setup->keyMaterial.size());
    };
    if (setup->answeredGUID && !connection) {
        SVX_LOG_DEFAULT(kLogCategory, "control message in reply to cleaned up connection");
        wipeReceivedKey();
        return;
    }
    if (connection && setup->answeredGUID && *setup->answeredGUID != connection->localConnectionGUID()) {
        // An answer to an earlier connection of the same name: ours is the current one. A close for
        // the peer's attempt would need a sender GUID it does not have, so nothing is sent.
        SVX_LOG_DEFAULT(
            kLogCategory,
            "control message not for current connection - assume local is current for now (message is "
            "old) and send CloseChannel for remote attempt");
        wipeReceivedKey();
        return;
    }
    if (connection && setup->answeredGUID &&
        (connection->stateFlags() & kSVXGenericConnectionControlReceived)) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "control message repeated for current connection - assume local is current and remote "
            "reconciled");
        wipeReceivedKey();
        return;
    }
    // The peer's pair is taken by a new connection, one the peer starts over, and one whose
    // crossing request wins; it never displaces another connection's entry.
    const bool takesPeersPair = !connection ||
                                (connection->stateFlags() & kSVXGenericConnectionControlReceived) ||
                                connection->localConnectionGUID() > setup->senderGUID;
    if (takesPeersPair && portsTaken(record, pair, connection.get())) {
        if (const auto events = m_refusedSetupLog.take(SVXMonotonicTime()))
            SVX_LOG_ERROR(kLogCategory,
                          "%s: refusing the peer's set-up ports[%u:::%u] account:[%s] service[%s] name[%s]: "
                          "the ports are taken (%llu more set-ups refused since the last line)",
                          record.vifName(), setup->localPort, setup->remotePort, setup->account,
                          setup->service, setup->name, static_cast<unsigned long long>(*events - 1));
        wipeReceivedKey();
        return;
    }
    if (!connection && unclaimedConnectionCount(record) >= kMaxUnclaimedPeerConnections) {
        if (const auto events = m_refusedSetupLog.take(SVXMonotonicTime()))
            SVX_LOG_ERROR(kLogCategory,
                          "%s: refusing the peer's set-up account:[%s] service[%s] name[%s]: %zu connections "
                          "wait for a client already (%llu more set-ups refused since the last line)",
                          record.vifName(), setup->account, setup->service, setup->name,
                          kMaxUnclaimedPeerConnections, static_cast<unsigned long long>(*events - 1));
        wipeReceivedKey();
        return;
    }
    if (connection && (connection->stateFlags() & kSVXGenericConnectionControlReceived)) {
        // The peer started the connection over.
        removeConnection(connection, record, kRemoveCodeStale, kRemoveReasonStale);
        checkSuspendTrafficForDevice(record, true);
        connection = nullptr;
    }
    if (connection) {
        if (encrypted &&
            connection->keyMaterialLength() != static_cast<std::int32_t>(setup->keyMaterial.size())) {
            SVX_LOG_ERROR(kLogCategory, "%s: nonmatching key material length (local:%u remote:%u)",
                          record.vifName(), connection->keyMaterialLength(), setup->keyMaterial.size());
            wipeReceivedKey();
            return;
        }
        // Crossing requests settle on the pair of the side whose GUID sorts lower.
        if (connection->localConnectionGUID() > setup->senderGUID) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: found connection [%s] - remote wins", record.vifName(),
                            connection->description());
            connection->setAddressPair(pair);
        }
    } else {
        connection = encrypted
                         ? SVXGenericConnection::initWithConnectionID(
                               id, setup->protocol, static_cast<std::int32_t>(setup->keyMaterial.size()))
                         : SVXGenericConnection::initWithConnectionID(id, setup->protocol);
        if (encrypted && !connection->localKeyMaterial()) {
            SVX_LOG_ERROR(kLogCategory, "%s: no key material for the encrypted channel", record.vifName());
            wipeReceivedKey();
            return;
        }
        connection->setAddressPair(pair);
        record.connectionsByID()[id] = connection;
        closeIfUnclaimedAfterTimeout(connection, record);
        std::optional<platform::Value::Data> answer;
        if (encrypted) {
            std::uint32_t ssrc = 0;
            do
                ssrc = randomInteger<std::uint32_t>();
            while (SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(record.outgoingEncryptionTableBySSRC(),
                                                                   ssrc));
            connection->setSSRCSend(ssrc);
            connection->setSeqSendStart(randomInteger<std::uint16_t>());
            connection->setSeqSend(connection->seqSendStart());
            connection->setEncryptionEnabled(true);
            SVX_LOG_DEFAULT(
                kLogCategory,
                "%s: send setup encrypted channel message ports[%u:::%u] guid[%s] ssrc:%08x startSeq:%04x",
                record.vifName(), setup->remotePort, setup->localPort, connection->localConnectionGUID(),
                ssrc, connection->seqSendStart());
            answer = createSetupEncryptedChannelMessage(
                setup->protocol, setup->remotePort, setup->localPort, connection->localConnectionGUID(),
                setup->senderGUID, setup->account, setup->service, setup->name, ssrc,
                connection->seqSendStart(),
                std::span(connection->localKeyMaterial(),
                          static_cast<std::size_t>(connection->keyMaterialLength())));
            SimpleUInt32ToObjectTable_SetObjectForKey(record.outgoingEncryptionTableBySSRC(), ssrc,
                                                      connection);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "%s: send setup channel message ports[%u:::%u] guid[%s]",
                            record.vifName(), setup->remotePort, setup->localPort,
                            connection->localConnectionGUID());
            answer = createSetupChannelMessage(setup->protocol, setup->remotePort, setup->localPort,
                                               connection->localConnectionGUID(), setup->senderGUID,
                                               setup->account, setup->service, setup->name);
        }
        if (record.controlChannel())
            record.controlChannel()->sendMessage(answer);
        if (answer)
            OPENSSL_cleanse(answer->data(), answer->size());
        connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionControlSent);
    }

    if (encrypted) {
        connection->setSSRCRecv(setup->SSRC);
        connection->setSeqRecvStart(setup->startSequenceNumber);
        // Both ends combine the two halves the same way, so both hold one key; it lives only in
        // the SRTP state.
        std::vector<std::uint8_t> combined(connection->localKeyMaterial(),
                                           connection->localKeyMaterial() + connection->keyMaterialLength());
        for (std::size_t i = 0; i < combined.size(); ++i)
            combined[i] ^= setup->keyMaterial[i];
        wipeReceivedKey();
        if (record.controlChannelVersion().value_or("") != "1")
            connection->setSrtpProtocolVersion(1);
        (void)SRTPSessionInit(*connection->encryptionState(), combined.data(), combined.size(),
                              connection->localConnectionGUID() > setup->senderGUID, connection->SSRCSend(),
                              connection->seqSendStart(), connection->SSRCRecv(), connection->seqRecvStart(),
                              connection->srtpProtocolVersion());
        OPENSSL_cleanse(combined.data(), combined.size());
        SimpleUInt32ToObjectTable_SetObjectForKey(record.incomingEncryptionTableBySSRC(),
                                                  connection->SSRCRecv(), connection);
    }

    connection->setUint32Key(portKey(*connection->addressPair()));
    SimpleUInt32ToObjectTable_SetObjectForKey(record.connectionsTableByLocalRemotePortKey(),
                                              connection->uint32Key(), connection);
    connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionControlReceived);
    connection->setRemoteConnectionGUID(setup->senderGUID);
    openInternalSocketForConnection(connection, record, encrypted);
}

void SVXUTunController::closeIfUnclaimedAfterTimeout(const std::shared_ptr<SVXGenericConnection>& connection,
                                                     SVXDeviceConnectionInfo& record) {
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = sharedDeviceConnectionInfo(record);
    std::weak_ptr<SVXGenericConnection> weakConnection = connection;
    platform::Queue::main().asyncAfter(
        kUnclaimedPeerConnectionTimeout, [this, alive, weakRecord, weakConnection] {
            if (alive.expired())
                return;
            m_transportThread->addBlock([this, alive, weakRecord, weakConnection](bool cancelled) {
                if (cancelled || alive.expired())
                    return;
                const auto record = weakRecord.lock();
                const auto connection = weakConnection.lock();
                if (!record || !connection || (connection->stateFlags() & kSVXGenericConnectionOpened) ||
                    !connection->connectionID())
                    return;
                // Only the connection still standing under its ID: one the peer made anew has its own timer.
                const auto found = record->connectionsByID().find(*connection->connectionID());
                if (found == record->connectionsByID().end() || found->second != connection)
                    return;
                removeConnection(connection, *record, kRemoveCodeUnclaimed, kRemoveReasonUnclaimed);
                checkSuspendTrafficForDevice(*record, true);
            });
        });
}

void SVXUTunController::openInternalSocketForConnection(
    const std::shared_ptr<SVXGenericConnection>& connection, SVXDeviceConnectionInfo& record,
    bool encrypted) {
    const std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = sharedDeviceConnectionInfo(record);
    const std::string hzquuid = record.hzquuid();
    internalOpenSocketWithDestination(
        hzquuid, connection->addressPair()->localAddress(), connection->addressPair()->remoteAddress(),
        connection->protocol(), TrafficClassForSVXOpenSocketPriorityLevel(connection->priority()),
        [this, connection, weakRecord, hzquuid, encrypted](const std::optional<std::string>&, std::uint64_t,
                                                           const std::uint8_t*, std::uint16_t, int socket,
                                                           const std::optional<platform::Error>& error) {
            if (error || socket < 0) {
                SVX_LOG_ERROR(kLogCategory, "error creating socket with [%s] [%s]", hzquuid,
                              error ? error->description() : std::string("(null)"));
                if (auto handler = connection->openSocketCompletionHandler()) {
                    connection->setOpenSocketCompletionHandler(nullptr);
                    connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionHandlerCalled);
                    connection->completionQueue().async([handler = std::move(handler), error] {
                        handler(std::nullopt, 0, nullptr, 0, -1, error);
                    });
                } else {
                    connection->setSd(-1);
                    connection->setConnectError(error);
                }
                return;
            }
            connection->setSdOriginal(socket);
            if (encrypted)
                SVX_LOG_DEFAULT(kLogCategory, "about to wait for connect ready");
            else
                SVX_LOG_DEFAULT(kLogCategory, "about to wait for connect ready for socket %d", socket);
            m_transportThread->addSocket(socket, nullptr, [this, connection, weakRecord, socket] {
                internalSocketConnectReady(connection, weakRecord, socket);
            });
            if (encrypted)
                SVX_LOG_DEFAULT(kLogCategory, "scheduled wait for connect ready");
            else
                SVX_LOG_DEFAULT(kLogCategory, "scheduled wait for connect ready for socket %d", socket);
        });
}

void SVXUTunController::internalSocketConnectReady(const std::shared_ptr<SVXGenericConnection>& connection,
                                                   const std::weak_ptr<SVXDeviceConnectionInfo>& weakRecord,
                                                   int socket) {
    m_transportThread->removeSocket(socket);
    connection->setSdOriginal(-1);
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        pending = errno;
    const auto record = weakRecord.lock();
    const std::string name = record ? record->vifName() : std::string("(null)");
    std::optional<platform::Error> error;
    int descriptor = socket;
    if (pending != 0) {
        error =
            platform::Error::withDescription(kSVXUTunErrorDomain, kErrorSocketFailed,
                                             platform::format("%@: socket failed (errno=%d)", name, pending));
        ::close(socket);
        descriptor = -1;
    }
    if (descriptor != -1)
        connection->setSdCopy(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (auto handler = connection->openSocketCompletionHandler()) {
        connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionHandlerCalled);
        connection->setOpenSocketCompletionHandler(nullptr);
        SVXUTunSetSocketTrafficClass(
            descriptor, TrafficClassForSVXOpenSocketPriorityLevel(connection->socketTrafficClass()));
        std::optional<std::string> version;
        std::uint64_t flags = 0;
        std::array<std::uint8_t, 16> instanceID{};
        std::uint16_t serviceMinimum = 0;
        if (record) {
            version = record->controlChannelVersion();
            flags = record->capabilityFlags();
            instanceID = record->instanceID();
            serviceMinimum = record->serviceMinCompatibilityVersion();
        }
        connection->completionQueue().async(
            [handler = std::move(handler), version, flags, instanceID, serviceMinimum, descriptor, error] {
                handler(version, flags, instanceID.data(), serviceMinimum, descriptor, error);
            });
    } else {
        connection->setSd(descriptor);
        connection->setConnectError(error);
    }
    // A connected socket's sending direction negotiates its compression context.
    if (!error && record && connection->compressionInfo().state() < 2)
        startCompressionForConnection(connection.get(), record.get());
}

void SVXUTunController::receiveCloseChannel(std::span<const std::uint8_t> message,
                                            SVXDeviceConnectionInfo& record) {
    const auto close = readCloseChannelMessage(message, record.vifName());
    if (!close)
        return;
    const auto id = SVXGenericConnectionID::idWithAccount(close->account, close->service, close->name);
    const auto found = record.connectionsByID().find(id);
    const std::shared_ptr<SVXGenericConnection> connection =
        found == record.connectionsByID().end() ? nullptr : found->second;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "%s: got control message: close channel remoteConnectionGUID[%s] account:[%s] service[%s] "
        "name[%s] for connection[%s] deviceInfo[%s]",
        record.vifName(), close->senderGUID.value_or("(null)"), close->account, close->service, close->name,
        connection ? connection->description() : std::string("(null)"), record.hzquuid());
    if (!connection || !close->senderGUID || connection->remoteConnectionGUID() != *close->senderGUID ||
        (connection->stateFlags() & kSVXGenericConnectionResetReceived))
        return;
    removeConnection(connection, record, kRemoveCodeRemoteClose, kRemoveReasonRemoteClose);
    checkSuspendTrafficForDevice(record, true);
}

void SVXUTunController::receiveEncryptControlChannel(std::span<const std::uint8_t> message,
                                                     SVXDeviceConnectionInfo& record) {
    const auto flags = readEncryptControlChannelMessage(message, record.vifName());
    if (!flags || !record.controlChannel())
        return;
    SVXUTunControlChannel& channel = *record.controlChannel();
    const bool pairedLocally = *flags & kSVXUTunEncryptFlagPairedLocally;
    const bool pairedRemotely = *flags & kSVXUTunEncryptFlagPairedRemotely;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "%s: got control message: encrypt control channel flags %d ispairedlocally %d ispairedremotely "
        "%d (isencrypting: %d ispairedlocally %d ispairedremotely %d)",
        record.vifName(), *flags, pairedRemotely, pairedLocally, channel.isDefaultPairedDeviceEncrypting(),
        channel.isDefaultPairedDevicePairedLocally(), channel.isDefaultPairedDevicePairedRemotely());
    if (channel.isDefaultPairedDeviceEncrypting())
        return;
    channel.setIsDefaultPairedDevicePairedRemotely(pairedLocally);
    if (pairedLocally && pairedRemotely) {
        resetTCPConnection(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
                               record.connectionsTableByLocalRemotePortKey(), kControlChannelPortKey),
                           record);
        channel.encryptControlChannelForDefaultPairedDevice();
    } else if (channel.isDefaultPairedDevicePairedLocally() && pairedLocally) {
        channel.sendPriorityMessage(createEncryptControlChannelMessage(true, true));
    }
}

}  // namespace svx
