// The interface every link adopts: one transport that carries packets between this device and a
// paired device or a peer. A link lives on the transport thread and is used from there only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/links/link_delegate.h"
#include "platform/link_packet_buffer.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

enum SVXLinkState : std::uint32_t {
    kSVXLinkStateNotReady = 0,
    kSVXLinkStateCannotConnect = 1,
    kSVXLinkStateConnecting = 2,
    kSVXLinkStateSuspended = 3,
    // The only state in which a link is chosen or sent on.
    kSVXLinkStateConnected = 4,
    kSVXLinkStateDisconnecting = 5,
    kSVXLinkStateDisconnected = 6,
};

enum SVXLinkSendResult : std::uint32_t {
    kSVXLinkSendResultSuccess = 0,
    kSVXLinkSendResultBufferFull = 1,
    kSVXLinkSendResultRemoteDown = 2,
    kSVXLinkSendResultHostDown = 3,
    kSVXLinkSendResultMessageTooBig = 4,
    kSVXLinkSendResultAlreadyConnected = 5,
    kSVXLinkSendResultNotConnected = 6,
    kSVXLinkSendResultNoSocket = 7,
    kSVXLinkSendResultSourceUnsupported = 8,
    kSVXLinkSendResultInvalidParameter = 9,
    kSVXLinkSendResultWrongDevice = 10,
    kSVXLinkSendResultUnknownError = 11,
    kSVXLinkSendResultNotSupported = 12,
    kSVXLinkSendResultSuccessWait = 13,
    kSVXLinkSendResultTryAgain = 14,
};

enum SVXLinkType : std::uint32_t {
    kSVXLinkTypeNone = 0,
    kSVXLinkTypeTarrow = 1,
    kSVXLinkTypeInfraWifi = 2,
    kSVXLinkTypeUnknown = 3,
};

// Labels for reports and logs; values outside the tables give "UnexpectedState",
// "UnexpectedSendResult" and "UnexpectedType".
const char* SVXLinkStateLabel(std::uint32_t state);
const char* SVXLinkSendResultLabel(std::uint32_t result);
const char* SVXLinkTypeText(std::uint32_t type);
// Results 0 and 13 count as delivered to the link.
inline bool SVXLinkSendResultIsDelivered(std::uint32_t result) {
    return result == kSVXLinkSendResultSuccess || result == kSVXLinkSendResultSuccessWait;
}

// The keys under which the link manager files a device's links.
inline constexpr const char* kSVXLinkBTKey = "SVXLinkBTKey";
inline constexpr const char* kSVXLinkBTLEKey = "SVXLinkBTLEKey";
inline constexpr const char* kSVXLinkLocalUDPKey = "SVXLinkLocalUDPKey";
inline constexpr const char* kSVXLinkGlobalUDPKey = "SVXLinkGlobalUDPKey";
inline constexpr const char* kSVXLinkNoneKey = "SVXLinkNoneKey";

// "Cannot say": never chosen as a current link.
inline constexpr std::uint32_t kSVXLinkHeaderOverheadUnknown = 255;

// Packets whose byte 0 AND 0xE0 is 0x40 are link-manager commands; bit 0x20 asks for trace points.
inline constexpr std::uint8_t kSVXLinkCommandMask = 0xE0;
inline constexpr std::uint8_t kSVXLinkCommandValue = 0x40;
inline constexpr std::uint8_t kSVXLinkTraceFlag = 0x20;

// Packets and bytes a link carried, for its reports.
struct SVXLinkTraffic {
    std::uint64_t bytesSent = 0;
    std::uint64_t packetsSent = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t packetsReceived = 0;
};

// A link report's two lines: the traffic since `previous` (with its bit rate over `interval`
// seconds) and the totals. `typeColumn` is the link type padded to its column.
std::string SVXLinkReportLines(bool isCurrentLink, const char* typeColumn, const char* stateText,
                               const SVXLinkTraffic& total, const SVXLinkTraffic& previous, double interval);

// A link's report at `time` from its counters, none while its last report time is 0; either way
// the previous counters and time then take the current ones.
std::optional<std::string> SVXLinkTakeReport(bool isCurrentLink, const char* typeColumn,
                                             const char* stateText, const SVXLinkTraffic& total,
                                             SVXLinkTraffic& previous, double& previousReportTime,
                                             double time);

class SVXLink;

// A link that rides on a carrier link: sends over it while connected, counting what it took;
// otherwise logs under `logCategory`, releases the packet and answers the unknown error.
SVXLinkSendResult SVXLinkSendOverCarrier(SVXLinkState state, const char* logCategory, SVXLink& carrier,
                                         platform::SVXLinkPacketBuffer* packet,
                                         const SVXOptionalString& toDeviceUniqueID,
                                         const SVXOptionalString& toHzquuid, SVXLinkTraffic& total);

// The four counters of a link's statistics ("bytesReceived", "bytesSent", "packetsReceived",
// "packetsSent").
platform::Value::Dict SVXLinkStatsDict(const SVXLinkTraffic& total);

// Runs the work on the transport thread once `seconds` have passed on the main queue (at once on
// the calling thread's queue when there is no transport thread): how links time their retries.
void SVXLinkRunOnTransportThreadAfter(const std::shared_ptr<platform::TransportThread>& transportThread,
                                      double seconds, std::function<void()> work);

class SVXLink : public SVXLinkEventSource, public std::enable_shared_from_this<SVXLink> {
  public:
    // Takes the buffer: the link releases it when done, whatever the result, unless it is
    // caller-owned. A device key other than the link's own may be refused with 10.
    virtual SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                               const SVXOptionalString& toDeviceUniqueID,
                                               const SVXOptionalString& hzquuid) = 0;
    // The link's rows of the link report, or none.
    virtual std::optional<std::string> generateLinkReport(double time, bool isCurrentLink) = 0;
    virtual platform::Value::Dict copyLinkStatsDict() = 0;
    virtual std::string hzquuid() const = 0;
    virtual void setHzquuid(const std::string& hzquuid) = 0;
    virtual SVXOptionalString deviceUniqueID() const = 0;
    virtual void setDeviceUniqueID(const SVXOptionalString& deviceUniqueID) = 0;
    virtual std::string linkTypeString() const = 0;
    virtual SVXLinkState state() const = 0;
    virtual std::uint32_t headerOverhead() const = 0;
    virtual std::shared_ptr<SVXLinkDelegate> delegate() const = 0;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<SVXLinkDelegate> delegate) = 0;

    // Not every link can be invalidated: respondsToInvalidate() says whether invalidate() closes
    // the link's socket or pipe for good.
    virtual bool respondsToInvalidate() const { return false; }
    virtual void invalidate() {}
    // Not every link is started by its owner.
    virtual bool respondsToStart() const { return false; }
    virtual void start() {}

    // "<type> <address> state <label>" for log lines.
    std::string description() const;
};

using SVXLinkPtr = std::shared_ptr<SVXLink>;

}  // namespace svx
