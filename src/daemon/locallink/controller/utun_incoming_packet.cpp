#include "daemon/locallink/controller/utun_incoming_packet.h"

#include "daemon/locallink/controller/device_connection_info.h"
#include "daemon/locallink/controller/generic_connection.h"
#include "daemon/locallink/controller/utun_checksum.h"
#include "daemon/locallink/controller/utun_segment.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/header_compressor.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";
constexpr std::uint32_t kPrefixLength = 8;
constexpr std::uint16_t kControlChannelPort = 1024;
constexpr std::uint32_t kForwardWindow = 0x3FFFFFFF;

// The 16 address bytes of an IPv6 wrapper; none for another family.
const std::uint8_t* addressBytes(const platform::SVXSockAddrWrapper& address) {
    return address.family() == platform::kSVXAddressFamilyIPv6 ? address.record().bytes + 8 : nullptr;
}

UTunIncomingPacket outcome(UTunIncomingAction action, SVXGenericConnection* connection = nullptr) {
    UTunIncomingPacket result;
    result.action = action;
    result.connection = connection;
    return result;
}

UTunIncomingPacket tooShort(const SVXDeviceConnectionInfo& record, const char* what, std::uint32_t length) {
    SVX_LOG_DEFAULT(kLogCategory, "%s: packet too short for its %s (%uB) - packet is corrupt",
                    record.hzquuid(), what, length);
    return outcome(UTunIncomingAction::Refuse);
}

// Steps after the segment is known: the connection's TCP bookkeeping or UDP checks, then the
// checksum for this side's addresses.
UTunIncomingPacket finishSegment(SVXDeviceConnectionInfo& record, bool encryptionEnabled, bool decrypted,
                                 SVXGenericConnection* connection, const UTunSegment& segment,
                                 std::uint8_t* bytes, std::uint16_t localPort, std::uint16_t remotePort) {
    const std::string& vifName = record.vifName();
    const std::uint8_t* peer = addressBytes(record.remoteSA());
    const std::uint8_t* self = addressBytes(record.localSA());
    const bool expectEncrypted =
        connection && encryptionEnabled && connection->encryptionEnabled() && !decrypted;
    if (segment.protocol == 6) {
        if (!connection) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "%s: dropping TCP (no connection) %dB (flags[%02X] [%s%s%s%s])) for %u <= %u",
                            vifName, segment.length, segment.flags, segment.letterSYN(), segment.letterRST(),
                            segment.letterPSH(), segment.letterACK(), localPort, remotePort);
            return outcome(UTunIncomingAction::Drop);
        }
        UTunTCPChecksum(peer, self, bytes, segment.length);
        std::uint32_t next = segment.sequenceNumber + segment.payloadLength();
        if (expectEncrypted) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: dropping TCP (unencrypted) - expect to be encrypted", vifName);
            return outcome(UTunIncomingAction::Drop, connection);
        }
        const std::int32_t flags = connection->stateFlags();
        if (segment.has(kUTunTCPFlagSYN)) {
            next += 1;
            if (!(flags & kSVXGenericConnectionReceivedPacket)) {
                connection->setStateFlags(flags | kSVXGenericConnectionReceivedPacket);
                connection->setFirstIncomingSYNSequenceNumber(segment.sequenceNumber);
                connection->setExpectedNextIncomingSequenceNumber(next);
            } else if (localPort == kControlChannelPort &&
                       segment.sequenceNumber != connection->firstIncomingSYNSequenceNumber() &&
                       !segment.has(kUTunTCPFlagACK)) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Control channel reestablishment request from [%s]\n\t\t<= data[%s%s]",
                                record.hzquuid(), UTunHexPrefix(bytes, segment.length, 40),
                                UTunCutMark(segment.length, 40));
                record.setControlChannelCachedSYN(platform::Value::Data(bytes, bytes + segment.length));
                return outcome(UTunIncomingAction::ResetControlChannel, connection);
            }
        } else {
            if (!(flags & kSVXGenericConnectionReceivedPacket)) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "%s: dropping TCP (unexpected - no first packet) %dB (flags[%02X] [%s%s%s%s])) for %u "
                    "<= %u",
                    vifName, segment.length, segment.flags, segment.letterSYN(), segment.letterRST(),
                    segment.letterPSH(), segment.letterACK(), localPort, remotePort);
                return outcome(UTunIncomingAction::Drop, connection);
            }
            if (next - connection->expectedNextIncomingSequenceNumber() < kForwardWindow)
                connection->setExpectedNextIncomingSequenceNumber(next);
        }
        if (segment.has(kUTunTCPFlagRST)) {
            SVX_LOG_DEFAULT(kLogCategory, "Got reset for connection %s", connection->description());
            connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionResetReceived);
        }
        UTunIncomingPacket result = outcome(UTunIncomingAction::Write, connection);
        result.nextSequenceNumber = next;
        return result;
    }
    if (!connection) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: dropping UDP (no connection) %dB for %u <= %u", vifName,
                        segment.length, localPort, remotePort);
        return outcome(UTunIncomingAction::Drop);
    }
    if (expectEncrypted) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: dropping UDP (unencrypted) %dB for %u <= %u", vifName,
                        segment.length, localPort, remotePort);
        return outcome(UTunIncomingAction::Drop, connection);
    }
    UTunUDPChecksum(peer, self, bytes, segment.length);
    return outcome(UTunIncomingAction::Write, connection);
}

}  // namespace

UTunIncomingPacket UTunDecodeIncomingPacket(SVXDeviceConnectionInfo& record, bool encryptionEnabled,
                                            platform::SVXLinkPacketBuffer& packet) {
    const std::string& hzquuid = record.hzquuid();
    if (!packet.data || packet.length < 1)
        return tooShort(record, "header", packet.length < 0 ? 0 : static_cast<std::uint32_t>(packet.length));
    std::uint8_t* view = packet.data;
    std::uint32_t length = static_cast<std::uint32_t>(packet.length);

    // Encryption prefix.
    SVXGenericConnection* connection = nullptr;
    bool decrypted = false;
    if (encryptionEnabled && (view[0] & 0xE0) == 0xE0) {
        if (length < 2 || view[1] != 0x00 || view[0] != 0xE0) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: encryption expects 0xe000 - packet is corrupt", hzquuid);
            return outcome(UTunIncomingAction::Refuse);
        }
        if (length < kPrefixLength + 1)
            return tooShort(record, "encryption prefix", length);
        const std::uint16_t sequence = static_cast<std::uint16_t>((view[2] << 8) | view[3]);
        const std::uint32_t ssrc = (std::uint32_t{view[4]} << 24) | (std::uint32_t{view[5]} << 16) |
                                   (std::uint32_t{view[6]} << 8) | view[7];
        connection =
            SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(record.incomingEncryptionTableBySSRC(), ssrc);
        if (!connection) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: unable to find decryption context for ssrc:%08x data:[%s%s]",
                            hzquuid, ssrc, UTunHexPrefix(view, length, 40), UTunCutMark(length, 40));
            return outcome(UTunIncomingAction::Drop);
        }
        view += kPrefixLength;
        length -= kPrefixLength;
        const int result = SRTPTransformPacket(connection->encryptionState()->SRTPRecv, sequence, view,
                                               static_cast<std::int32_t>(length));
        if (result != 0) {
            UTunIncomingPacket failure = outcome(UTunIncomingAction::RemoveConnection, connection);
            failure.srtpResult = result;
            return failure;
        }
        decrypted = true;
    }

    // Header byte.
    const std::uint8_t header = view[0];
    const std::uint8_t protocolField = (header >> 5) & 0x03;
    if (protocolField > 1) {
        if (connection && connection->encryptionEnabled()) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: dropping unknown proto[0x%01x] packet (encrypted) [%s]",
                            hzquuid, protocolField, UTunHexPrefix(view, length, 40));
            return outcome(UTunIncomingAction::Drop, connection);
        }
        SVX_LOG_DEFAULT(kLogCategory, "%s: dropping unknown proto[0x%01x] packet [%s]", hzquuid,
                        protocolField, UTunHexPrefix(view, length, 40));
        return outcome(UTunIncomingAction::Refuse);
    }
    const std::uint8_t protocol = protocolField == 1 ? 6 : 17;
    const std::string& vifName = record.vifName();

    std::uint8_t* segmentStart = nullptr;
    std::uint32_t segmentLength = 0;
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    if (header & 0x80) {
        std::uint16_t cid = header & 0x0F;
        std::uint32_t headerLength = 1;
        if (header & 0x10) {
            if (length < 3)
                return tooShort(record, "connection identifier", length);
            cid = static_cast<std::uint16_t>((view[1] << 8) | view[2]);
            headerLength = 3;
        }
        if (connection) {
            if (connection->compressionInfo().remoteCID() != cid) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "%s: found connection with mismatched (remoteCID 0x%04x != remoteCID 0x%04x)",
                                vifName, connection->compressionInfo().remoteCID(), cid);
                return outcome(UTunIncomingAction::Drop, connection);
            }
        } else {
            SimpleUInt32ToObjectTable_EnumerateAndRemove(
                record.connectionsTableByLocalRemotePortKey(),
                [&](std::uint32_t, SVXGenericConnection* candidate, bool* stop, bool*) {
                    if (candidate && candidate->compressionInfo().remoteCID() == cid) {
                        connection = candidate;
                        *stop = true;
                    }
                });
            if (!connection) {
                SVX_LOG_DEFAULT(kLogCategory, "%s: failed to resolve connection for remoteCID 0x%04x",
                                vifName, cid);
                return outcome(UTunIncomingAction::Drop);
            }
        }
        const platform::SVXHCContext* context = connection->compressionInfo().remoteContext();
        if (!context) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: remoteContext is nil for remoteCID %d, decompression failed.",
                            vifName, cid);
            return outcome(UTunIncomingAction::Drop, connection);
        }
        segmentStart = view + headerLength;
        segmentLength = length - headerLength;
        // The rebuilt header grows back over the prefix, the header and the buffer's own head room.
        const std::uint8_t* roomStart = packet.data;
        if (packet.data >= packet.storage() && packet.data <= packet.storage() + packet.storageSize)
            roomStart = packet.storage();
        const auto headRoom = static_cast<std::uint32_t>(segmentStart - roomStart);
        int result = context->protocol == protocol ? 0 : platform::kSVXHCErrorMalformed;
        if (result == 0)
            result = platform::SVXHC_DecompressSimple(&segmentStart, &segmentLength, headRoom, context);
        if (result != 0) {
            SVX_LOG_DEFAULT(kLogCategory, "%s: SVXHC_DecompressSimple failed (%d)", vifName, result);
            return outcome(UTunIncomingAction::Refuse);
        }
        if (const auto& pair = connection->addressPair()) {
            remotePort = pair->remoteAddress().port();
            localPort = pair->localAddress().port();
        }
    } else {
        segmentStart = view + 1;
        segmentLength = length - 1;
        if (segmentLength < 4)
            return tooShort(record, "ports", segmentLength);
        remotePort = static_cast<std::uint16_t>((segmentStart[0] << 8) | segmentStart[1]);
        localPort = static_cast<std::uint16_t>((segmentStart[2] << 8) | segmentStart[3]);
    }
    const auto segment = UTunSegment::read(protocol, segmentStart, segmentLength);
    if (!segment)
        return tooShort(record, protocol == 6 ? "TCP header" : "UDP header", segmentLength);

    if (!connection)
        connection = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
            record.connectionsTableByLocalRemotePortKey(), (std::uint32_t{localPort} << 16) | remotePort);
    UTunIncomingPacket result = finishSegment(record, encryptionEnabled, decrypted, connection, *segment,
                                              segmentStart, localPort, remotePort);
    if (result.action == UTunIncomingAction::Write) {
        result.protocol = protocol;
        result.segment = segmentStart;
        result.length = segmentLength;
        connection->setPacketsReceived(connection->packetsReceived() + 1);
        connection->setBytesReceived(connection->bytesReceived() + static_cast<std::uint64_t>(packet.length));
    }
    return result;
}

}  // namespace svx
