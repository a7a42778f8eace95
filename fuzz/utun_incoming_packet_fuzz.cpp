// Link packets arrive from the paired device. The input is one packet for a device with a TCP and
// a UDP connection, each with a decompression context and the TCP one also with an SRTP receive
// context. Whatever the bytes, decoding must neither crash nor touch memory outside the packet
// buffer, and a segment it hands on for writing must lie inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/locallink/controller/device_connection_info.h"
#include "daemon/locallink/controller/generic_connection.h"
#include "daemon/locallink/controller/utun_incoming_packet.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/header_compressor.h"
#include "platform/log.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

std::shared_ptr<svx::SVXGenericConnection> makeConnection(svx::SVXDeviceConnectionInfo& record, int protocol,
                                                          std::uint16_t localPort, std::uint16_t cid) {
    auto connection = svx::SVXGenericConnection::initWithConnectionID(
        svx::SVXGenericConnectionID("fuzz", "fuzz." + std::to_string(protocol), "name"), protocol,
        static_cast<std::int32_t>(svx::kSRTPKeyMaterialLength));
    connection->setAddressPair(svx::SVXSockAddrWrapperPair(
        *svx::platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::1", localPort),
        *svx::platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::2", 1024)));
    connection->compressionInfo().setRemoteCID(cid);
    connection->compressionInfo().setRemoteContext(svx::platform::SVXHCContextRef(
        svx::platform::SVXHC_CreateContext(protocol, cid, 1024, localPort, 0, 0)));
    SimpleUInt32ToObjectTable_SetObjectForKey(record.connectionsTableByLocalRemotePortKey(),
                                              (std::uint32_t{localPort} << 16) | 1024, connection);
    return connection;
}

struct Device {
    svx::SVXDeviceConnectionInfo record;
    std::shared_ptr<svx::SVXGenericConnection> tcp;
    std::shared_ptr<svx::SVXGenericConnection> udp;

    Device() {
        svx::platform::Log::setMinimumLevel(svx::platform::LogLevel::Fault);
        record.setHzquuid("fuzz-device");
        record.setVifName("utun-fuzz");
        record.setRemoteSA(*svx::platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::2", 0));
        record.setLocalSA(*svx::platform::SVXSockAddrWrapper::wrapperWithAddressString("fe80::1", 0));
        tcp = makeConnection(record, 6, 1024, 1);
        udp = makeConnection(record, 17, 2000, 300);
        std::uint8_t key[svx::kSRTPKeyMaterialLength] = {};
        svx::SRTPSessionInit(*tcp->encryptionState(), key, sizeof key, false, 2, 0, 1, 0, 1);
        tcp->setEncryptionEnabled(true);
        SimpleUInt32ToObjectTable_SetObjectForKey(record.incomingEncryptionTableBySSRC(), 1, tcp);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Device device;
    if (size < 1 || size > 4096)
        return 0;
    const bool encryption = data[0] & 1;
    auto* packet = svx::platform::SVXLinkPacketBufferCreateWithStart(
        svx::platform::kSVXLinkPacketBufferReceiveHeadRoom, static_cast<std::uint32_t>(size - 1));
    if (size > 1)
        std::memcpy(packet->data, data + 1, size - 1);
    packet->length = static_cast<std::int32_t>(size - 1);
    std::uint8_t* const begin = packet->storage();
    std::uint8_t* const end = packet->data + packet->length;
    const auto result = svx::UTunDecodeIncomingPacket(device.record, encryption, *packet);
    if (result.action == svx::UTunIncomingAction::Write)
        check(result.segment >= begin && result.segment + result.length <= end && result.connection);
    // Keep the bookkeeping from saturating on one path: every input starts from a fresh state.
    device.tcp->setStateFlags(0);
    device.udp->setStateFlags(0);
    device.record.setControlChannelCachedSYN(std::nullopt);
    svx::platform::SVXLinkPacketBufferRelease(packet);
    return 0;
}
