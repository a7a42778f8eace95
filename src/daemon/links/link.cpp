#include "daemon/links/link.h"

#include <algorithm>

#include "daemon/core/byte_count_format.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

const char* SVXLinkStateLabel(std::uint32_t state) {
    static constexpr const char* kLabels[] = {"Not Ready", "Cant Conn", "Connectin", "Suspended",
                                              "Connected", "Discnting", " Discnted"};
    return state < std::size(kLabels) ? kLabels[state] : "UnexpectedState";
}

const char* SVXLinkSendResultLabel(std::uint32_t result) {
    static constexpr const char* kLabels[] = {
        "Success",          "BufferFull",   "RemoteDown",   "HostDown",          "MessageTooBig",
        "AlreadyConnected", "NotConnected", "NoSocket",     "SourceUnsupported", "InvalidParameter",
        "WrongDevice",      "UnknownError", "NotSupported", "SuccessWait",       "TryAgain"};
    return result < std::size(kLabels) ? kLabels[result] : "UnexpectedSendResult";
}

const char* SVXLinkTypeText(std::uint32_t type) {
    static constexpr const char* kTexts[] = {"None", "Tarrow", "InfraWifi", "Unknown"};
    return type < std::size(kTexts) ? kTexts[type] : "UnexpectedType";
}

std::string SVXLink::description() const {
    return platform::format("%s %p state %s", linkTypeString().c_str(), static_cast<const void*>(this),
                            SVXLinkStateLabel(state()));
}

std::string SVXLinkReportLines(bool isCurrentLink, const char* typeColumn, const char* stateText,
                               const SVXLinkTraffic& total, const SVXLinkTraffic& previous, double interval) {
    auto rate = [interval](std::uint64_t bytes) {
        return static_cast<std::uint64_t>(static_cast<double>(bytes * 8) / interval + 0.5);
    };
    const std::uint64_t txBytes = total.bytesSent - previous.bytesSent;
    const std::uint64_t rxBytes = total.bytesReceived - previous.bytesReceived;
    return platform::format("%c %s (%s) Tx %6llu pkts %@B %@bps     %6llu pkts %@B\n",
                            isCurrentLink ? '*' : ' ', typeColumn, stateText,
                            static_cast<unsigned long long>(total.packetsSent - previous.packetsSent),
                            SVXFormatByteCount(txBytes), SVXFormatByteCountDecimal(rate(txBytes)),
                            static_cast<unsigned long long>(total.packetsSent),
                            SVXFormatByteCount(total.bytesSent)) +
           platform::format("                        Rx %6llu pkts %@B %@bps     %6llu pkts %@B\n",
                            static_cast<unsigned long long>(total.packetsReceived - previous.packetsReceived),
                            SVXFormatByteCount(rxBytes), SVXFormatByteCountDecimal(rate(rxBytes)),
                            static_cast<unsigned long long>(total.packetsReceived),
                            SVXFormatByteCount(total.bytesReceived));
}

std::optional<std::string> SVXLinkTakeReport(bool isCurrentLink, const char* typeColumn,
                                             const char* stateText, const SVXLinkTraffic& total,
                                             SVXLinkTraffic& previous, double& previousReportTime,
                                             double time) {
    std::optional<std::string> report;
    if (previousReportTime != 0)
        report = SVXLinkReportLines(isCurrentLink, typeColumn, stateText, total, previous,
                                    time - previousReportTime);
    previous = total;
    previousReportTime = time;
    return report;
}

SVXLinkSendResult SVXLinkSendOverCarrier(SVXLinkState state, const char* logCategory, SVXLink& carrier,
                                         platform::SVXLinkPacketBuffer* packet,
                                         const SVXOptionalString& toDeviceUniqueID,
                                         const SVXOptionalString& toHzquuid, SVXLinkTraffic& total) {
    if (state != kSVXLinkStateConnected) {
        SVX_LOG_DEFAULT(logCategory, "sendData - link is not ready, state(%d).", static_cast<int>(state));
        platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return kSVXLinkSendResultUnknownError;
    }
    const std::int32_t length = packet ? packet->length : 0;
    const SVXLinkSendResult result = carrier.sendPacketBuffer(packet, toDeviceUniqueID, toHzquuid);
    if (result == kSVXLinkSendResultSuccess) {
        ++total.packetsSent;
        total.bytesSent += static_cast<std::uint64_t>(std::max(length, 0));
    }
    return result;
}

platform::Value::Dict SVXLinkStatsDict(const SVXLinkTraffic& total) {
    return {{"bytesReceived", platform::Value(total.bytesReceived)},
            {"bytesSent", platform::Value(total.bytesSent)},
            {"packetsReceived", platform::Value(total.packetsReceived)},
            {"packetsSent", platform::Value(total.packetsSent)}};
}

void SVXLinkRunOnTransportThreadAfter(const std::shared_ptr<platform::TransportThread>& transportThread,
                                      double seconds, std::function<void()> work) {
    platform::Queue::main().asyncAfter(seconds, [transportThread, work = std::move(work)] {
        if (!transportThread) {
            work();
            return;
        }
        transportThread->addBlock([work](bool cancelled) {
            if (!cancelled)
                work();
        });
    });
}

}  // namespace svx
