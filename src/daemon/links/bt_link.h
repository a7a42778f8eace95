// The link over one Bluetooth pipe to the default paired device: frames each packet with a length
// prefix (and a checksum when bit 7 of its first byte is set), cuts the incoming stream back into
// packets, and recovers from a corrupt stream by dropping what is queued and telling the peer.
//
// Frame: prefix (L <= 127: one byte L; else 0x80|(L>>8), L&0xFF), packet byte 0, the 16-bit
// checksum high byte first when byte 0 has bit 7, the rest of the packet. L counts every byte
// after the prefix.
//
// Sends, reads and writes run on the transport thread; creation on the pipe manager's queue;
// host-state changes on whichever thread the platform reports them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/links/bt_link_environment.h"
#include "daemon/links/link.h"
#include "platform/halder.h"
#include "platform/transport_thread.h"

namespace svx {

// Results of the frame-prefix reader besides the count of bytes still missing (positive), one
// frame held (0) or bytes behind the frame (negative).
inline constexpr std::int32_t kSVXBTLinkFrameBadLength = INT32_MIN;
inline constexpr std::uint32_t kSVXBTLinkReceiveRoom = 8192;
// The one-byte data-corruption report sent to the peer.
inline constexpr std::uint8_t kSVXLinkCommandDataCorruption = 0x44;
// Diagnostics are dumped at most once per direction in this many seconds.
inline constexpr double kSVXBTLinkDumpLogInterval = 60.0;

struct SVXBTLinkFrameHeader {
    std::int32_t result = 0;
    std::int32_t prefixLength = 0;
    std::int32_t payloadLength = 0;
};
// Reads the prefix at `buffer.data` with `buffer.length` bytes held, against `room` bytes of room.
SVXBTLinkFrameHeader SVXBTLinkParseFrameHeader(const platform::SVXLinkPacketBuffer& buffer,
                                               std::uint32_t room);

class SVXBTLink final : public SVXLink {
  public:
    // None when the pipe's output stream has no socket or its flags cannot be read.
    static std::shared_ptr<SVXBTLink> initWithPipe(
        platform::HzqScalablePipePtr pipe, const SVXOptionalString& deviceUniqueID,
        const SVXOptionalString& hzquuid, std::shared_ptr<platform::TransportThread> transportThread,
        SVXBTLinkEnvironment environment = SVXBTLinkEnvironment::production());
    ~SVXBTLink() override;

    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID,
                                       const SVXOptionalString& hzquuid) override;
    std::optional<std::string> generateLinkReport(double time, bool isCurrentLink) override;
    platform::Value::Dict copyLinkStatsDict() override;
    std::string hzquuid() const override;
    void setHzquuid(const std::string& hzquuid) override;
    SVXOptionalString deviceUniqueID() const override;
    void setDeviceUniqueID(const SVXOptionalString& deviceUniqueID) override;
    std::string linkTypeString() const override { return "Tarrow"; }
    SVXLinkState state() const override { return m_state.load(); }
    std::uint32_t headerOverhead() const override { return 2; }
    std::shared_ptr<SVXLinkDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<SVXLinkDelegate> delegate) override;
    bool respondsToInvalidate() const override { return true; }
    // Takes the socket off the transport thread for good; no state change, no delegate call.
    void invalidate() override;
    bool respondsToStart() const override { return true; }
    // Puts the socket on the transport thread with its read and write handlers.
    void start() override;

    void suspendLink(bool suspend);
    bool isLinkSuspended() const { return m_linkSuspended; }
    // The peer reported that this side's stream reached it corrupt.
    void remoteDetectedCorruption();
    // Never assigned.
    const SVXOptionalString& linkID() const { return m_linkID; }
    const platform::HzqScalablePipePtr& pipe() const { return m_pipe; }
    int socket() const { return m_socket; }

  private:
    SVXBTLink(platform::HzqScalablePipePtr pipe, int socket, const SVXOptionalString& deviceUniqueID,
              std::shared_ptr<platform::TransportThread> transportThread, SVXBTLinkEnvironment environment);
    std::shared_ptr<SVXBTLink> self();
    void processIncomingPacket();
    // Returns true when the read filled its room, so the caller reads again at once.
    bool readFrames();
    void drainAfterCorruption();
    void processOutgoingPacket();
    void localDetectedCorruption();
    void dumpLogs(double time, bool isDownstream);
    void copySerialLog(double time);
    void hostStateDidChange();
    void suspendWriteEvents();
    void finishFrame(platform::SVXLinkPacketBuffer* frame, bool trace);
    void closeOnReadError(bool resyncing, long count, int error);
    // What the corruption lines print of the stream: the bytes on internal installs, else their count.
    std::string streamBytes(const std::uint8_t* bytes, std::size_t count) const;
    void resetIncoming();
    void reportSpace(bool available);

    const platform::HzqScalablePipePtr m_pipe;
    const std::shared_ptr<platform::TransportThread> m_transport;
    const SVXBTLinkEnvironment m_environment;
    int m_socket;
    mutable std::mutex m_propertyLock;
    std::string m_hzquuid;                      // m_propertyLock
    SVXOptionalString m_deviceUniqueID;         // m_propertyLock
    std::weak_ptr<SVXLinkDelegate> m_delegate;  // m_propertyLock
    std::atomic<SVXLinkState> m_state{kSVXLinkStateConnecting};
    std::uint64_t m_totalBytesSent = 0, m_totalPacketsSent = 0, m_totalBytesReceived = 0,
                  m_totalPacketsReceived = 0;
    std::uint64_t m_previousBytesSent = 0, m_previousPacketsSent = 0, m_previousBytesReceived = 0,
                  m_previousPacketsReceived = 0;
    double m_previousReportTime = 0;
    SVXOptionalString m_linkID;
    std::uint32_t m_totalReceivedRawBytes = 0;
    platform::SVXLinkPacketBuffer* m_currentIncomingPacket = nullptr;
    platform::SVXLinkPacketBuffer* m_currentOutgoingPacket = nullptr;
    // The corruption report's own buffer, caller-owned, used from the read handler only.
    platform::SVXLinkPacketBuffer* m_corruptionReport = nullptr;
    bool m_resyncing = false;
    double m_lastResyncTime = 0;
    double m_lastDownstreamDumpLogTime = 0;
    double m_lastUpstreamDumpLogTime = 0;
    bool m_writeSuspended = false;
    std::mutex m_hostStateLock;
    bool m_remoteHostAwake = true;              // m_hostStateLock
    bool m_postedFirstHostStateChange = false;  // m_hostStateLock
    int m_hostStateObserver = 0;
    bool m_linkSuspended = false;
};

}  // namespace svx
