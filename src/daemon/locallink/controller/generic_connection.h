// One TCP or UDP flow over the local link between a socket of this device and the peer's
// controller: a client socket, a channel the peer asked for, or the control channel's own
// connection. It carries the flow's names, addresses and sockets, the TCP sequence bookkeeping of
// both packet paths, its header-compression and encryption state and its counters, which carry
// over to the next connection of the same service. Made, changed and destroyed on the transport
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/locallink/controller/generic_connection_id.h"
#include "daemon/locallink/controller/hc_info.h"
#include "daemon/locallink/controller/sock_addr_wrapper_pair.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/error.h"
#include "platform/queue.h"

namespace svx {

inline constexpr const char* kSVXUTunErrorDomain = "SVXUTun";
// A connection went while its client still waited for its socket.
inline constexpr std::int64_t kSVXUTunErrorConnectionCleanup = 5101;

// stateFlags bits.
inline constexpr std::int32_t kSVXGenericConnectionOpened = 0x01;
inline constexpr std::int32_t kSVXGenericConnectionHandlerCalled = 0x02;
inline constexpr std::int32_t kSVXGenericConnectionControlSent = 0x04;
inline constexpr std::int32_t kSVXGenericConnectionControlReceived = 0x08;
inline constexpr std::int32_t kSVXGenericConnectionResetSent = 0x10;
inline constexpr std::int32_t kSVXGenericConnectionResetReceived = 0x20;
inline constexpr std::int32_t kSVXGenericConnectionSentPacket = 0x40;
inline constexpr std::int32_t kSVXGenericConnectionReceivedPacket = 0x80;

// A client's wait for its socket: the peer's control-channel version, its capability flags, its
// 16-byte instance ID (or none), its service minimum compatibility version, the descriptor (-1
// exactly when an error is given) and the error.
using SVXOpenSocketCompletionHandler =
    std::function<void(const std::optional<std::string>& controlChannelVersion, std::uint64_t capabilityFlags,
                       const std::uint8_t* instanceID, std::uint16_t serviceMinCompatibilityVersion,
                       int socket, const std::optional<platform::Error>& error)>;

class SVXGenericConnection {
  public:
    // A client socket's connection, or one the peer asked for; the second form also makes
    // `keyMaterialLength` random bytes of key material (none when they cannot be allocated). Each
    // starts from the counters its service left behind.
    static std::shared_ptr<SVXGenericConnection> initWithConnectionID(
        const SVXGenericConnectionID& connectionID, std::int32_t protocol);
    static std::shared_ptr<SVXGenericConnection> initWithConnectionID(
        const SVXGenericConnectionID& connectionID, std::int32_t protocol, std::int32_t keyMaterialLength);
    // The control channel's connection: no connection ID, nothing carried over.
    static std::shared_ptr<SVXGenericConnection> initWithAddressPair(
        const SVXSockAddrWrapperPair& addressPair, std::int32_t protocol);

    // Adds the counters to its service's retired entry, wipes the key material, answers a pending
    // completion with 5101 and closes every socket it still holds.
    ~SVXGenericConnection();
    SVXGenericConnection(const SVXGenericConnection&) = delete;
    SVXGenericConnection& operator=(const SVXGenericConnection&) = delete;

    std::string description() const;
    // "( <words of bits 0x01 to 0x20>)"
    std::string flagsString() const;

    const std::string& localConnectionGUID() const { return m_localConnectionGUID; }
    const std::string& remoteConnectionGUID() const { return m_remoteConnectionGUID; }
    void setRemoteConnectionGUID(std::string guid) { m_remoteConnectionGUID = std::move(guid); }
    const std::string& clientID() const { return m_clientID; }
    void setClientID(std::string clientID) { m_clientID = std::move(clientID); }
    const std::optional<SVXGenericConnectionID>& connectionID() const { return m_connectionID; }
    const std::optional<SVXSockAddrWrapperPair>& addressPair() const { return m_addressPair; }
    void setAddressPair(std::optional<SVXSockAddrWrapperPair> pair) { m_addressPair = std::move(pair); }
    std::int32_t protocol() const { return m_protocol; }

    int sd() const { return m_sd; }
    void setSd(int sd) { m_sd = sd; }
    int sdCopy() const { return m_sdCopy; }
    void setSdCopy(int sd) { m_sdCopy = sd; }
    int sdOriginal() const { return m_sdOriginal; }
    void setSdOriginal(int sd) { m_sdOriginal = sd; }
    const std::optional<platform::Error>& connectError() const { return m_connectError; }
    void setConnectError(std::optional<platform::Error> error) { m_connectError = std::move(error); }
    const SVXOpenSocketCompletionHandler& openSocketCompletionHandler() const {
        return m_openSocketCompletionHandler;
    }
    void setOpenSocketCompletionHandler(SVXOpenSocketCompletionHandler handler) {
        m_openSocketCompletionHandler = std::move(handler);
    }

    std::uint32_t firstIncomingSYNSequenceNumber() const { return m_firstIncomingSYNSequenceNumber; }
    void setFirstIncomingSYNSequenceNumber(std::uint32_t n) { m_firstIncomingSYNSequenceNumber = n; }
    std::uint32_t expectedNextOutgoingSequenceNumber() const { return m_expectedNextOutgoingSequenceNumber; }
    void setExpectedNextOutgoingSequenceNumber(std::uint32_t n) { m_expectedNextOutgoingSequenceNumber = n; }
    std::uint32_t expectedNextIncomingSequenceNumber() const { return m_expectedNextIncomingSequenceNumber; }
    void setExpectedNextIncomingSequenceNumber(std::uint32_t n) { m_expectedNextIncomingSequenceNumber = n; }
    std::int32_t stateFlags() const { return m_stateFlags; }
    void setStateFlags(std::int32_t flags) { m_stateFlags = flags; }
    double creationTime() const { return m_creationTime; }
    std::int32_t priority() const { return m_priority; }
    void setPriority(std::int32_t priority) { m_priority = priority; }
    std::int32_t socketTrafficClass() const { return m_socketTrafficClass; }
    void setSocketTrafficClass(std::int32_t trafficClass) { m_socketTrafficClass = trafficClass; }
    bool hasMoreData() const { return m_hasMoreData; }
    void setHasMoreData(bool value) { m_hasMoreData = value; }
    double lastSuccessfulSentTime() const { return m_lastSuccessfulSentTime; }
    void setLastSuccessfulSentTime(double time) { m_lastSuccessfulSentTime = time; }
    SVXHCInfo& compressionInfo() { return m_compressionInfo; }
    const SVXHCInfo& compressionInfo() const { return m_compressionInfo; }
    std::int32_t compressionState() const { return m_compressionState; }
    void setCompressionState(std::int32_t state) { m_compressionState = state; }
    bool suspended() const { return m_suspended; }
    void setSuspended(bool value) { m_suspended = value; }
    // The main queue when none was set.
    platform::Queue& completionQueue() const;
    void setCompletionQueue(std::shared_ptr<platform::Queue> queue) { m_completionQueue = std::move(queue); }
    std::uint32_t uint32Key() const { return m_uint32Key; }
    void setUint32Key(std::uint32_t key) { m_uint32Key = key; }

    SRTPEncryptionState* encryptionState() { return &m_encryptionState; }
    bool encryptionEnabled() const { return m_encryptionEnabled; }
    void setEncryptionEnabled(bool value) { m_encryptionEnabled = value; }
    std::int32_t keyMaterialLength() const { return m_keyMaterialLength; }
    // This side's key material, keyMaterialLength() bytes; none without.
    const std::uint8_t* localKeyMaterial() const { return m_localKeyMaterial.get(); }
    std::uint32_t SSRCSend() const { return m_SSRCSend; }
    void setSSRCSend(std::uint32_t ssrc) { m_SSRCSend = ssrc; }
    std::uint32_t SSRCRecv() const { return m_SSRCRecv; }
    void setSSRCRecv(std::uint32_t ssrc) { m_SSRCRecv = ssrc; }
    std::uint16_t seqSendStart() const { return m_seqSendStart; }
    void setSeqSendStart(std::uint16_t seq) { m_seqSendStart = seq; }
    std::uint16_t seqRecvStart() const { return m_seqRecvStart; }
    void setSeqRecvStart(std::uint16_t seq) { m_seqRecvStart = seq; }
    std::uint16_t seqSend() const { return m_seqSend; }
    void setSeqSend(std::uint16_t seq) { m_seqSend = seq; }
    std::int32_t srtpProtocolVersion() const { return m_srtpProtocolVersion; }
    void setSrtpProtocolVersion(std::int32_t version) { m_srtpProtocolVersion = version; }

    std::uint64_t packetsReceived() const { return m_packetsReceived; }
    void setPacketsReceived(std::uint64_t n) { m_packetsReceived = n; }
    std::uint64_t packetsSent() const { return m_packetsSent; }
    void setPacketsSent(std::uint64_t n) { m_packetsSent = n; }
    std::uint64_t bytesReceived() const { return m_bytesReceived; }
    void setBytesReceived(std::uint64_t n) { m_bytesReceived = n; }
    std::uint64_t bytesSent() const { return m_bytesSent; }
    void setBytesSent(std::uint64_t n) { m_bytesSent = n; }

  private:
    struct KeyMaterialDeleter {
        std::int32_t length;
        void operator()(std::uint8_t* bytes) const;
    };

    explicit SVXGenericConnection(std::int32_t protocol);
    bool makeKeyMaterial(std::int32_t length);
    void takeRetiredStatistics();

    const std::string m_localConnectionGUID;
    std::string m_remoteConnectionGUID;
    std::string m_clientID;
    std::optional<SVXGenericConnectionID> m_connectionID;
    std::optional<SVXSockAddrWrapperPair> m_addressPair;
    const std::int32_t m_protocol;
    int m_sd = -1;
    int m_sdCopy = -1;
    int m_sdOriginal = -1;
    std::optional<platform::Error> m_connectError;
    SVXOpenSocketCompletionHandler m_openSocketCompletionHandler;
    std::uint32_t m_firstIncomingSYNSequenceNumber = 0;
    std::uint32_t m_expectedNextOutgoingSequenceNumber = 0;
    std::uint32_t m_expectedNextIncomingSequenceNumber = 0;
    std::int32_t m_stateFlags = 0;
    const double m_creationTime;
    std::int32_t m_priority = 0;
    std::int32_t m_socketTrafficClass = 0;
    bool m_hasMoreData = false;
    double m_lastSuccessfulSentTime = 0;
    SVXHCInfo m_compressionInfo;
    std::int32_t m_compressionState = 0;
    bool m_suspended = false;
    std::shared_ptr<platform::Queue> m_completionQueue;
    std::uint32_t m_uint32Key = 0;
    SRTPEncryptionState m_encryptionState{};
    bool m_encryptionEnabled = false;
    std::int32_t m_keyMaterialLength = 0;
    std::unique_ptr<std::uint8_t[], KeyMaterialDeleter> m_localKeyMaterial{nullptr, KeyMaterialDeleter{0}};
    std::uint32_t m_SSRCSend = 0;
    std::uint32_t m_SSRCRecv = 0;
    std::uint16_t m_seqSendStart = 0;
    std::uint16_t m_seqRecvStart = 0;
    std::uint16_t m_seqSend = 0;
    std::int32_t m_srtpProtocolVersion = 0;
    std::uint64_t m_packetsReceived = 0;
    std::uint64_t m_packetsSent = 0;
    std::uint64_t m_bytesReceived = 0;
    std::uint64_t m_bytesSent = 0;
};

}  // namespace svx
