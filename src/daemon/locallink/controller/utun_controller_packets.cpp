// SVXUTunController: the packet paths between a device's virtual interface and its link.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "daemon/core/monotonic_time.h"
#include "daemon/locallink/controller/utun_checksum.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/controller/utun_incoming_packet.h"
#include "daemon/locallink/controller/utun_outgoing_packet.h"
#include "daemon/locallink/controller/utun_segment.h"
#include "daemon/locallink/controller/utun_tcp_reset.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";
constexpr std::int32_t kRemoveCodeDecryptionFailure = 5301;

const std::uint8_t* addressBytes(const platform::SVXSockAddrWrapper& address) {
    return address.family() == platform::kSVXAddressFamilyIPv6 ? address.record().bytes + 8 : nullptr;
}

bool sameAddress(const platform::SVXSockAddrWrapper& one, const platform::SVXSockAddrWrapper& other) {
    const std::uint8_t* a = addressBytes(one);
    const std::uint8_t* b = addressBytes(other);
    return a && b && std::memcmp(a, b, 16) == 0;
}

// The table's own reference to a connection, so that removing it keeps it alive to the end.
std::shared_ptr<SVXGenericConnection> sharedConnection(SVXDeviceConnectionInfo& record,
                                                       const SVXGenericConnection* connection) {
    for (auto* table : {record.connectionsTableByLocalRemotePortKey(), record.incomingEncryptionTableBySSRC(),
                        record.outgoingEncryptionTableBySSRC()})
        for (int i = 0; i < table->elementCount; ++i)
            if (table->elements[i].object.get() == connection)
                return table->elements[i].object;
    for (const auto& [id, candidate] : record.connectionsByID())
        if (candidate.get() == connection)
            return candidate;
    return nullptr;
}

}  // namespace

bool SVXUTunController::writeResetIntoInterface(SVXDeviceConnectionInfo& record, const std::uint8_t* reset) {
    const auto& vif = record.vifRef();
    return vif && vif->writeIPPayload(record.remoteSA(), record.localSA(), platform::kOqnProtocolTCP, reset,
                                      kUTunTCPResetLength);
}

UTunOutgoingPacketContext SVXUTunController::outgoingPacketContext(
    SVXDeviceConnectionInfo& record, const std::shared_ptr<SVXGenericConnection>& connection) {
    UTunOutgoingPacketContext context;
    context.vifName = record.vifName();
    context.encryptionEnabled = m_encryptionEnabled;
    context.logPackets = m_logPackets;
    context.send = [this, &record](platform::SVXLinkPacketBuffer* packet) {
        if (!m_linkManager) {
            platform::SVXLinkPacketBufferRelease(packet);
            return kSVXLinkSendResultBufferFull;
        }
        return m_linkManager->sendPacketBuffer(packet, record.deviceUniqueID(), record.hzquuid());
    };
    context.removeConnection = [this, &record, connection](SVXGenericConnection&, std::int32_t code,
                                                           const std::string& reason) {
        removeConnection(connection, record, code, reason);
    };
    context.now = [] { return SVXMonotonicTime(); };
    return context;
}

void SVXUTunController::answerSegmentWithoutConnection(SVXDeviceConnectionInfo& record,
                                                       const UTunSegment& segment) {
    const std::string& vifName = record.vifName();
    SVX_LOG_DEFAULT(kLogCategory, "%s: cannot find connection for outgoing packet [%u => %u] in [%s]",
                    vifName, segment.sourcePort, segment.destinationPort, record.description());
    if (segment.protocol != 6)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "reset TCP using seq:%08x ack:%08x", segment.sequenceNumber,
                    segment.acknowledgementNumber);
    std::uint8_t reset[kUTunTCPResetLength];
    UTunMakeResetForSegment(reset, segment, addressBytes(record.remoteSA()), addressBytes(record.localSA()));
    const bool written = writeResetIntoInterface(record, reset);
    SVX_LOG_DEFAULT(kLogCategory, "%s: write generated reset %s <= %s neRet=%d\n\t\t<= data[%s]", vifName,
                    record.localSA().description(), record.remoteSA().description(), written ? 0 : errno,
                    UTunHexPrefix(reset, kUTunTCPResetLength, kUTunTCPResetLength));
}

bool SVXUTunController::outgoingSegmentHasItsAddresses(SVXDeviceConnectionInfo& record,
                                                       const platform::OqnIPPayload& payload,
                                                       const UTunSegment& segment,
                                                       const SVXGenericConnection* connection) {
    // The ports alone do not tell a connection: any local user can send from another address of
    // the interface with a connection's ports, and the peer would take it as that connection's.
    const auto& pair = connection ? connection->addressPair() : std::nullopt;
    const platform::SVXSockAddrWrapper& local = pair ? pair->localAddress() : record.localSA();
    const platform::SVXSockAddrWrapper& remote = pair ? pair->remoteAddress() : record.remoteSA();
    if (sameAddress(payload.source, local) && sameAddress(payload.destination, remote))
        return true;
    if (const auto events = m_foreignSegmentLog.take(SVXMonotonicTime()))
        SVX_LOG_DEFAULT(kLogCategory,
                        "%s: dropping outgoing packet [%u => %u] from %s to %s: not the addresses of %s "
                        "(%llu more dropped since the last line)",
                        record.vifName(), segment.sourcePort, segment.destinationPort,
                        payload.source.addressString(), payload.destination.addressString(),
                        connection ? "its connection" : "the link",
                        static_cast<unsigned long long>(*events - 1));
    return false;
}

namespace {

// The segment of a payload the interface read; none, logged, for another protocol (its bytes shown
// when `showDropped`) or a segment too short for its kind. `payloadLog` logs the segment's ports and
// first bytes, which only the packet log asks for.
std::optional<UTunSegment> readPayload(const std::string& vifName, const platform::OqnIPPayload& payload,
                                       bool showDropped, bool payloadLog) {
    if (payload.upperProtocol != platform::kOqnProtocolTCP &&
        payload.upperProtocol != platform::kOqnProtocolUDP) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: dropping unknown proto[%u] packet [%s]", vifName,
                        static_cast<unsigned>(payload.upperProtocol),
                        showDropped ? UTunHexPrefix(payload.bytes, payload.length, payload.length) : "--");
        return std::nullopt;
    }
    auto segment = UTunSegment::read(payload.upperProtocol, payload.bytes, payload.length);
    if (!segment) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: dropping short proto[%u] packet (%uB)", vifName,
                        static_cast<unsigned>(payload.upperProtocol), payload.length);
        return std::nullopt;
    }
    if (payloadLog)
        SVX_LOG_DEFAULT(kLogCategory, "%s: Payload Handler! %u => %u proto:%d (len=%ld)\n\t\t=> data[%s%s]",
                        vifName, segment->sourcePort, segment->destinationPort,
                        static_cast<int>(segment->protocol), static_cast<long>(segment->length),
                        UTunHexPrefix(payload.bytes, payload.length, 40), UTunCutMark(payload.length, 40));
    return segment;
}

}  // namespace

void SVXUTunController::handleIPPayload(const platform::OqnIPPayload& payload,
                                        SVXDeviceConnectionInfo& record) {
    const auto segment = readPayload(record.vifName(), payload, true, m_logPackets);
    if (!segment)
        return;
    if (record.suspendTraffic()) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: device %s is suspending traffic", record.vifName(),
                        record.hzquuid());
        return;
    }
    const std::uint32_t portKey = (std::uint32_t{segment->sourcePort} << 16) | segment->destinationPort;
    SVXGenericConnection* found = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
        record.connectionsTableByLocalRemotePortKey(), portKey);
    if (!outgoingSegmentHasItsAddresses(record, payload, *segment, found))
        return;
    const std::shared_ptr<SVXGenericConnection> connection =
        found ? sharedConnection(record, found) : nullptr;
    if (!connection && !(segment->protocol == 6 && segment->has(kUTunTCPFlagRST))) {
        answerSegmentWithoutConnection(record, *segment);
        return;
    }
    const std::int32_t result = UTunEncapsulateAndSendSegment(outgoingPacketContext(record, connection),
                                                              connection.get(), *segment, payload.bytes);
    // The kernel keeps what the interface holds until the link reports space again.
    if ((result == kSVXLinkSendResultBufferFull || result == kSVXLinkSendResultSuccessWait) &&
        record.utunSocket() != -1)
        m_transportThread->suspendSocket(record.utunSocket(), platform::TransportThread::kDirectionRead);
}

void SVXUTunController::handleReadMultiple(const platform::OqnIPPayload* payloads, std::uint32_t count,
                                           SVXDeviceConnectionInfo& record) {
    const std::string& vifName = record.vifName();
    const std::uint32_t batchSize = std::min(m_vifMaxPendingPackets, SVXDCI_OutgoingPacketList::kCapacity);
    if (count > batchSize) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: numPackets %u != max %u - dropping excess", vifName, count,
                        batchSize);
        count = batchSize;
    }
    SVXDCI_OutgoingPacketList& urgent = record.urgentPackets();
    SVXDCI_OutgoingPacketList& regular = record.regularPackets();
    if (urgent.pending() > 0)
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%s: payload handler called while there are pending outgoing urgent packets - [%u] dropped",
            vifName, urgent.pending());
    if (regular.pending() > 0)
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%s: payload handler called while there are pending outgoing regular packets - [%u] dropped",
            vifName, regular.pending());
    urgent.clear();
    regular.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        const platform::OqnIPPayload& payload = payloads[i];
        const auto segment = readPayload(vifName, payload, m_logPackets, false);
        if (!segment)
            continue;
        const std::uint32_t portKey = (std::uint32_t{segment->sourcePort} << 16) | segment->destinationPort;
        SVXGenericConnection* found = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
            record.connectionsTableByLocalRemotePortKey(), portKey);
        if (!outgoingSegmentHasItsAddresses(record, payload, *segment, found))
            continue;
        if (!found && !(segment->protocol == 6 && segment->has(kUTunTCPFlagRST))) {
            answerSegmentWithoutConnection(record, *segment);
            continue;
        }
        // Pure acknowledgements and the packets of urgent connections overtake the batch's data.
        const bool isUrgent = SVXDCI_OutgoingPacketList::savePacket(
            urgent, regular, payload, *segment, found ? sharedConnection(record, found) : nullptr);
        if (count == 1)
            SVX_LOG_DEFAULT(kLogCategory, "%s: handleMultiple - saving packet to list (urgent: %d)", vifName,
                            isUrgent ? 1 : 0);
        else
            SVX_LOG_DEFAULT(kLogCategory,
                            "%s: handleMultiple - saving packet #%u (total %u) to list (urgent: %d)", vifName,
                            i, count, isUrgent ? 1 : 0);
    }
    flushPendingPackets(record);
}

bool SVXUTunController::flushPendingPackets(SVXDeviceConnectionInfo& record) {
    bool stopped = sendPacketList(record, record.urgentPackets());
    if (!stopped)
        stopped = sendPacketList(record, record.regularPackets());
    if (stopped && record.utunSocket() != -1)
        m_transportThread->suspendSocket(record.utunSocket(), platform::TransportThread::kDirectionRead);
    return stopped;
}

bool SVXUTunController::sendPacketList(SVXDeviceConnectionInfo& record, SVXDCI_OutgoingPacketList& list) {
    return list.sendFromNextPacket([&](const std::shared_ptr<SVXGenericConnection>& connection,
                                       const std::optional<UTunSegment>& segment, const std::uint8_t* bytes) {
        if (m_logPackets && segment)
            SVX_LOG_DEFAULT(kLogCategory,
                            "%s: Payload Handler! %u => %u proto:%d (len=%ld)\n\t\t=> data[%s%s]",
                            record.vifName(), segment->sourcePort, segment->destinationPort,
                            static_cast<int>(segment->protocol), static_cast<long>(segment->length),
                            UTunHexPrefix(bytes, segment->length, 40), UTunCutMark(segment->length, 40));
        if (record.suspendTraffic()) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: device %s is suspending traffic", record.vifName(),
                            record.hzquuid());
            return static_cast<std::int32_t>(kSVXLinkSendResultBufferFull);  // stays saved; reading stops
        }
        // A connection removed since the batch takes its packets with it; only resets travel alone.
        if (!segment || (!connection && !(segment->protocol == 6 && segment->has(kUTunTCPFlagRST))))
            return kUTunSendResultNotSent;
        return UTunEncapsulateAndSendSegment(outgoingPacketContext(record, connection), connection.get(),
                                             *segment, bytes);
    });
}

void SVXUTunController::resetTCPConnection(SVXGenericConnection* connection,
                                           SVXDeviceConnectionInfo& record) {
    if (!connection)
        return;
    const std::uint32_t sequence = connection->expectedNextIncomingSequenceNumber();
    const std::uint32_t acknowledgement = connection->expectedNextOutgoingSequenceNumber();
    SVX_LOG_DEFAULT(kLogCategory, "reset TCP using seq:%08x ack:%08x", sequence, acknowledgement);
    const auto& pair = connection->addressPair();
    if (!pair) {
        connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionResetReceived);
        return;
    }
    // Linux's TCP information has no next send and receive sequence numbers, so the reset made
    // from the kernel's own numbers is not sent: this one, from the connection's bookkeeping, is.
    std::uint8_t reset[kUTunTCPResetLength];
    UTunMakeTCPReset(reset, pair->remoteAddress().port(), pair->localAddress().port(), sequence, true,
                     acknowledgement);
    UTunTCPChecksum(addressBytes(pair->remoteAddress()), addressBytes(pair->localAddress()), reset,
                    kUTunTCPResetLength);
    const auto& vif = record.vifRef();
    const bool written = vif && vif->writeIPPayload(pair->remoteAddress(), pair->localAddress(),
                                                    platform::kOqnProtocolTCP, reset, kUTunTCPResetLength);
    SVX_LOG_DEFAULT(kLogCategory, "%s: write generated reset ports[%s] neRet=%d\n\t\t<= data[%s]",
                    record.vifName(), pair->shortDescription(), written ? 0 : errno,
                    UTunHexPrefix(reset, kUTunTCPResetLength, kUTunTCPResetLength));
    connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionResetReceived);
}

bool SVXUTunController::linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                                             const SVXOptionalString&, const std::string& hzquuid) {
    return handleIncomingPacket(packet, hzquuid);
}

bool SVXUTunController::handleIncomingPacket(platform::SVXLinkPacketBuffer& packet,
                                             const std::string& hzquuid) {
    SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid);
    if (!record) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: waiting for first openSocket", hzquuid);
        return true;
    }
    const UTunIncomingPacket decoded = UTunDecodeIncomingPacket(*record, m_encryptionEnabled, packet);
    switch (decoded.action) {
        case UTunIncomingAction::Refuse:
            return false;
        case UTunIncomingAction::Drop:
            return true;
        case UTunIncomingAction::RemoveConnection:
            removeConnection(
                sharedConnection(*record, decoded.connection), *record, kRemoveCodeDecryptionFailure,
                platform::format("Decryption failure: %u", static_cast<unsigned>(decoded.srtpResult)));
            return true;
        case UTunIncomingAction::ResetControlChannel:
            resetTCPConnection(decoded.connection, *record);
            return true;
        case UTunIncomingAction::Write:
            break;
    }
    const auto& vif = record->vifRef();
    const bool written = vif && vif->writeIPPayload(record->remoteSA(), record->localSA(), decoded.protocol,
                                                    decoded.segment, decoded.length);
    if (m_logPackets) {
        std::uint16_t remotePort = 0;
        std::uint16_t localPort = 0;
        if (decoded.length >= 4) {
            remotePort = static_cast<std::uint16_t>((decoded.segment[0] << 8) | decoded.segment[1]);
            localPort = static_cast<std::uint16_t>((decoded.segment[2] << 8) | decoded.segment[3]);
        }
        SVX_LOG_DEFAULT(kLogCategory,
                        "%s: write ippayload (proto=%u) %u <= %u neRet=%d niseq:%08x\n\t\t<= data[%s%s]",
                        record->vifName(), static_cast<unsigned>(decoded.protocol), localPort, remotePort,
                        written ? 0 : errno, decoded.nextSequenceNumber,
                        UTunHexPrefix(decoded.segment, decoded.length, 40), UTunCutMark(decoded.length, 40));
    }
    return true;
}

}  // namespace svx
