// SVXUTunController: the negotiation of header-compression contexts with the peer. Each side
// announces the CID of its sending direction in a request; the peer makes its decompression
// context and answers; the requester then makes its compression context and starts to compress.
#include "daemon/locallink/controller/device_connection_info.h"
#include "daemon/locallink/controller/utun_compression_messages.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "platform/header_compressor.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "HC";
// SVXHCInfo.state once this side's compression context exists.
constexpr std::int32_t kSVXHCStateCompressing = 2;

std::uint16_t localPortOf(const SVXGenericConnection& connection) {
    return connection.addressPair() ? connection.addressPair()->localAddress().port() : 0;
}

std::uint16_t remotePortOf(const SVXGenericConnection& connection) {
    return connection.addressPair() ? connection.addressPair()->remoteAddress().port() : 0;
}

std::string portsOf(const SVXGenericConnection& connection) {
    return connection.addressPair() ? connection.addressPair()->shortDescription() : "(null)";
}

SVXUTunCompressionStrings stringsOf(const SVXGenericConnection& connection) {
    SVXUTunCompressionStrings strings{
        connection.localConnectionGUID(), connection.remoteConnectionGUID(), {}, {}, {}};
    if (const auto& id = connection.connectionID()) {
        strings.account = id->account();
        strings.service = id->service();
        strings.name = id->name();
    }
    return strings;
}

void send(SVXDeviceConnectionInfo& device, const std::optional<platform::Value::Data>& message) {
    if (device.controlChannel())
        device.controlChannel()->sendMessage(message);
}

// The connection the message names by connection ID, when its GUIDs are the message's: the
// sender's GUID is our remote one, the receiver's our local one. Logs a mismatch.
SVXGenericConnection* matchingConnection(SVXDeviceConnectionInfo& device,
                                         const SVXUTunCompressionStrings& strings, const char* typeName) {
    const auto it =
        device.connectionsByID().find(SVXGenericConnectionID(strings.account, strings.service, strings.name));
    SVXGenericConnection* connection = it == device.connectionsByID().end() ? nullptr : it->second.get();
    if (!connection || connection->localConnectionGUID() != strings.receiverGUID ||
        connection->remoteConnectionGUID() != strings.senderGUID) {
        SVX_LOG_ERROR(kLogCategory, "%s: %s found connection mismatch! (localGUID:%s remoteGUID:%s)",
                      device.vifName(), typeName, strings.receiverGUID, strings.senderGUID);
        return nullptr;
    }
    return connection;
}

// Gives the connection's local CID back to the device, if it holds one.
void returnLocalCID(SVXGenericConnection& connection, SVXDeviceConnectionInfo& device) {
    SVXHCInfo& info = connection.compressionInfo();
    if (info.localCID() == 0)
        return;
    device.clearLocalCID(info.localCID());
    info.setLocalCID(0);
}

}  // namespace

void SVXUTunController::startCompressionForConnection(SVXGenericConnection* connection,
                                                      SVXDeviceConnectionInfo* device) {
    if (!connection || !device) {
        SVX_LOG_ERROR(kLogCategory, "startCompressionForConnection failed due to invalid parameters");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "startCompressionForConnection ports[%s]", portsOf(*connection));
    SVXHCInfo& info = connection->compressionInfo();
    // A request the peer never answered names a CID nobody uses: it goes back before a new one is
    // taken, so that restarts cannot drain the set.
    if (info.state() < kSVXHCStateCompressing)
        returnLocalCID(*connection, *device);
    const std::uint16_t cid = device->nextAvailableLocalCID();
    if (cid == SVXDeviceConnectionInfo::kNoFreeLocalCID) {
        SVX_LOG_ERROR(kLogCategory, "%s: failed to get local CID", device->vifName());
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "%s: resolved next available localCID 0x%04x", device->vifName(), cid);
    info.setLocalCID(cid);
    info.setReqCount(static_cast<std::uint16_t>(info.reqCount() + 1));
    connection->setCompressionState(1);
    send(*device, createCompressionRequestMessage({info.reqCount(), cid, info.lastSentSeq(),
                                                   info.lastSentAck(), stringsOf(*connection)}));
    SVX_LOG_DEFAULT(kLogCategory, "%s: sending control message: compression_req (%s)", device->vifName(),
                    portsOf(*connection));
}

bool SVXUTunController::processCompressionRequest(std::span<const std::uint8_t> message,
                                                  SVXDeviceConnectionInfo& device) {
    SVX_LOG_DEFAULT(kLogCategory, "got control message: compression_req %s",
                    SVXUTunControlMessageSummary(message));
    const auto request = readCompressionRequestMessage(message, device.vifName());
    if (!request)
        return false;
    SVXGenericConnection* connection =
        matchingConnection(device, request->strings, "UTCMType_CompressionRequest");
    if (!connection)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "%s: processCompressionRequest resolved connection ports[%s]",
                    device.vifName(), portsOf(*connection));
    SVXHCInfo& info = connection->compressionInfo();
    info.setRemoteCID(request->localCID);
    // The peer's packets come from its port, our remote one, to our local one.
    info.setRemoteContext(platform::SVXHCContextRef(
        platform::SVXHC_CreateContext(connection->protocol(), request->localCID, remotePortOf(*connection),
                                      localPortOf(*connection), request->lastSentSeq, request->lastSentAck)));
    send(device, createCompressionResponseMessage({request->requestCount, stringsOf(*connection)}));
    SVX_LOG_DEFAULT(kLogCategory, "%s: sending control message: compression_resp %s", device.vifName(),
                    portsOf(*connection));
    return true;
}

bool SVXUTunController::processCompressionResponse(std::span<const std::uint8_t> message,
                                                   SVXDeviceConnectionInfo& device) {
    SVX_LOG_DEFAULT(kLogCategory, "%s: got control message: compression_resp %s", device.vifName(),
                    SVXUTunControlMessageSummary(message));
    const auto response = readCompressionResponseMessage(message, device.vifName());
    if (!response)
        return false;
    SVXGenericConnection* connection =
        matchingConnection(device, response->strings, "UTCMType_CompressionResponse");
    if (!connection)
        return false;
    SVXHCInfo& info = connection->compressionInfo();
    // An answer without a request of ours would make a context under the reserved CID 0.
    if (info.localCID() == 0) {
        SVX_LOG_ERROR(kLogCategory, "%s: compression_resp (%u) without a local CID, ignored",
                      device.vifName(), response->requestCount);
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "%s: processCompressionResponse resolved connection ports[%s]",
                    device.vifName(), portsOf(*connection));
    if (response->requestCount >= info.reqCount()) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: compression_req (%u) acknowledged!", device.vifName(),
                        response->requestCount);
        info.setReqCount(response->requestCount);
    }
    // An answer to an older request is used as well: the peer knows the CID it announced.
    info.setLocalContext(platform::SVXHCContextRef(
        platform::SVXHC_CreateContext(connection->protocol(), info.localCID(), localPortOf(*connection),
                                      remotePortOf(*connection), info.lastSentSeq(), info.lastSentAck())));
    info.setState(kSVXHCStateCompressing);
    return true;
}

void SVXUTunController::releaseCompressionForConnection(SVXGenericConnection& connection,
                                                        SVXDeviceConnectionInfo& device) {
    returnLocalCID(connection, device);
}

}  // namespace svx
