// The link to a peer of a call through a relay server, for when no direct path exists. On one IPv4
// socket of its own UDP link it asks a discovery server for the device's external address (the
// invite data the invitation carries to the peer), allocates a relay with the relay server, binds
// a channel once the peer's relay parameters arrive, refreshes both every 30 s and releases the
// allocation when stopped. Data to and from the peer travels as ChannelData (4-byte header).
//
// The relay logic runs on the main queue. The carrier's receive callback runs on the transport
// thread: it counts, hands ChannelData and plain data to the delegate there and passes discovery
// and STUN replies to the main queue. Only datagrams from the discovery server (its replies) and
// from the relay server are processed; anything else is logged and dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/links/interface_address.h"
#include "daemon/links/link.h"
#include "daemon/links/link_with_identity.h"
#include "daemon/links/stun_message.h"
#include "daemon/links/udp_link.h"
#include "platform/error.h"
#include "platform/timer.h"
#include "platform/transport_thread.h"

namespace svx {

// Settings (domain "com.orvale.svx") naming the discovery server: its numeric IPv4 address (none
// is built in; the deployment provides it) and its UDP port.
inline constexpr const char* kSVXRelayDiscoveryServerAddressKey = "RelayDiscoveryServerAddress";
inline constexpr const char* kSVXRelayDiscoveryServerPortKey = "RelayDiscoveryServerPort";
inline constexpr std::uint16_t kSVXRelayDiscoveryServerDefaultPort = 16384;

// Setting (domain "com.orvale.svx") naming the side this device plays in the relay self-test of
// relay-test mode: kSVXInvitationRoleCaller invites the remote party ("SVXInvitationRemoteParty");
// kSVXInvitationRoleCallee, any other value or none waits for the remote party's invitation.
inline constexpr const char* kSVXInvitationRoleKey = "SVXInvitationRole";
inline constexpr const char* kSVXInvitationRoleCaller = "caller";
inline constexpr const char* kSVXInvitationRoleCallee = "callee";

enum SVXRelayState : std::int32_t {
    kSVXRelayStateIdle = 0,
    kSVXRelayStateDiscovering = 1,
    kSVXRelayStateDiscovered = 2,
    kSVXRelayStateAllocating = 3,
    kSVXRelayStateAllocated = 4,
    kSVXRelayStateBinding = 5,
    kSVXRelayStateBound = 6,
    kSVXRelayStateReleasing = 7,
    kSVXRelayStateReleased = 8,
};

// A discovery server's answer as read from a datagram.
struct SVXBrisholmResponse {
    std::uint32_t type = 0;
    std::uint32_t requestID = 0;
    // IPv4, port and address in network order.
    platform::SVXSockAddrStorage external;
};

class SVXUDPRelayLink : public SVXLinkWithIdentity, public SVXLinkDelegate {
  public:
    using InviteDataHandler = std::function<void(platform::Value::Dict, std::optional<platform::Error>)>;
    using AllocationHandler = std::function<void(platform::Value::Dict, std::optional<platform::Error>)>;
    using CancelHandler = std::function<void()>;

    // What the relay self-test reaches of the session controller and its invitation sessions,
    // which live above the links. An empty hook finds or does nothing.
    struct RelayTestHooks {
        // The unique ID of the first registered account of the video-calling service.
        std::function<std::optional<std::string>()> firstRegisteredVideoAccount;
        // A new invitation session for the destinations under the account, with a conference ID
        // the controller makes; that ID, or none when the controller refused.
        std::function<std::optional<std::string>(const std::set<std::string>& destinations,
                                                 const std::string& accountUniqueID)>
            setupNewInvitationSession;
        // The session under the conference ID takes the link as its own and sends the
        // invitation; false when there is no such session.
        std::function<bool(const std::string& conferenceID, const std::shared_ptr<SVXUDPRelayLink>& link,
                           const platform::Value::Dict& invitation)>
            sendInvitation;
        // Ends the session under the conference ID; false when there is none.
        std::function<bool(const std::string& conferenceID)> endInvitationSession;
        std::function<void(const std::string& conferenceID)> removeInvitationSession;
    };

    static std::shared_ptr<SVXUDPRelayLink> create(
        const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
        std::shared_ptr<platform::TransportThread> transportThread);
    ~SVXUDPRelayLink() override;

    // The bytes of a discovery reply: none unless exactly 16 bytes. The type is not checked here.
    static std::optional<SVXBrisholmResponse> readBrisholmResponse(const std::uint8_t* bytes,
                                                                   std::size_t length);
    // (callID AND 0x7FFE) OR 0x4000.
    static std::uint16_t channelNumberForCallID(std::uint32_t callID);

    // ----- the relay self-test of relay-test mode (main queue; udp_relay_link_selftest.cpp) -----
    // By the role setting: as the calling side, invites the remote party from the first
    // registered video-calling account through a new invitation session that this link carries,
    // and answers true once it was sent; as the called side only waits (false). False as well
    // without a remote party or an account, or when the test already runs: it can be tried again.
    bool startRelayTest(const RelayTestHooks& hooks);
    // Ends and removes the session of the test, under the conference ID this link has now.
    void stopRelayTest(const RelayTestHooks& hooks);
    bool relayTestStarted() const { return m_relayTestStarted; }

    // ----- relay operations, in the order an invitation uses them (main queue) -----
    void setConferenceID(const std::string& conferenceID) { m_conferenceID = conferenceID; }
    const std::string& conferenceID() const { return m_conferenceID; }
    // Starts discovery while the state is below 2; the handler later gets "InviteDataConnectionBlob"
    // and "SendrikBlockServiceCallID".
    bool createInviteDataWithParticipantID(const std::string& participantID, const std::uint32_t* callID,
                                           InviteDataHandler completionHandler);
    // This side's relay parameters: allocates at the relay server they name.
    bool processRelayRequestResponseWithDictionary(const platform::Value::Dict* dictionary,
                                                   AllocationHandler completionHandler);
    // The peer's relay parameters: binds the channel.
    bool processRelayUpdateWithDictionary(const platform::Value::Dict* dictionary);
    SVXLinkSendResult sendData(const platform::Value::Data& data, const SVXOptionalString& toDeviceID);
    void stopLink();

    std::int32_t relayState() const { return m_relayState.load(); }
    const std::string& participantID() const { return m_participantID; }
    std::uint32_t callID() const { return m_callID; }
    std::uint16_t channelNumber() const { return m_channelNumber; }
    const platform::SVXSockAddrStorage& relayLocalAddress() const { return m_relayLocalAddress; }
    platform::SVXSockAddrStorage relayServerAddress() const;
    const SVXUDPLink& udpLink() const { return *m_udpLink; }
    const std::vector<SVXInterfaceAddress>& interfaceIPv4AddressArray() const {
        return m_interfaceIPv4AddressArray;
    }
    void setCancelHandler(CancelHandler handler) { m_cancelHandler = std::move(handler); }

    // ----- SVXLink -----
    // Always 12: the relay carries only its own data (sendData).
    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID,
                                       const SVXOptionalString& hzquuid) override;
    std::optional<std::string> generateLinkReport(double time, bool isCurrentLink) override;
    platform::Value::Dict copyLinkStatsDict() override;
    std::string linkTypeString() const override { return "UDPRelay"; }
    SVXLinkState state() const override;
    // 0 until the channel is bound, then 4.
    std::uint32_t headerOverhead() const override { return m_headerOverhead.load(); }
    bool respondsToInvalidate() const override { return true; }
    void invalidate() override { m_udpLink->invalidate(); }
    bool respondsToStart() const override { return true; }
    void start() override {}

    // ----- the carrier's events (transport thread) -----
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override;
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override;
    bool linkDidReceivePacket(SVXLinkEventSource& link, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString& fromDeviceUniqueID,
                              const std::string& hzquuid) override;

  private:
    SVXUDPRelayLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                    std::shared_ptr<platform::TransportThread> transportThread);
    // A request written once and sent unchanged on every repetition; released with the last one.
    using RequestBuffer = std::shared_ptr<platform::SVXLinkPacketBuffer>;
    static RequestBuffer holdRequest(platform::SVXLinkPacketBuffer* packet);
    std::shared_ptr<SVXUDPRelayLink> self();
    void repeatBrisholmRequest(const RequestBuffer& packet, double startTime, int attempt);
    void processBrisholmResponse(const std::vector<std::uint8_t>& bytes);
    void createInviteData();
    void startRelayRequestWithType(std::uint16_t type, std::int32_t lifeTime);
    void repeatRelayRequest(const RequestBuffer& packet, std::uint16_t type, bool sendItNow, double startTime,
                            int attempt);
    bool relayRequestIsDone(std::uint16_t type, bool sendItNow) const;
    void startRelayRefreshTimer();
    void refreshTick();
    void processStunPacket(const std::vector<std::uint8_t>& bytes);
    void processAllocateResponse(const SVXStunMessage& message);
    void processChannelBindResponse(const SVXStunMessage& message);
    void processRefreshResponse(const SVXStunMessage& message);
    // Into "released", telling the delegate once.
    void release(bool timedOut);
    void deliverData(platform::SVXLinkPacketBuffer& packet);
    SVXLinkTraffic traffic() const;
    void countSent(std::int32_t length);
    static double wallNow();

    std::shared_ptr<platform::TransportThread> m_transport;
    std::shared_ptr<SVXUDPLink> m_udpLink;
    InviteDataHandler m_inviteDataHandler;
    AllocationHandler m_allocationHandler;
    CancelHandler m_cancelHandler;
    std::vector<SVXInterfaceAddress> m_interfaceIPv4AddressArray;
    std::atomic<std::int32_t> m_relayState{kSVXRelayStateIdle};
    std::string m_participantID;
    std::uint32_t m_callID = 0;
    std::uint16_t m_channelNumber = 0;
    platform::SVXSockAddrStorage m_relayLocalAddress;
    // Read on the transport thread to filter datagrams, written on the main queue.
    mutable std::mutex m_serverLock;
    platform::SVXSockAddrStorage m_brisholmServerAddress;  // m_serverLock
    platform::SVXSockAddrStorage m_relayServerAddress;     // m_serverLock
    std::optional<platform::Value::Dict> m_requestResponseDictionary;
    std::optional<platform::Value::Dict> m_updateDictionary;
    std::map<std::uint32_t, SVXInterfaceAddress> m_brisholmRequestDictionary;
    std::map<SVXStunTransactionID, std::uint16_t> m_stunReqToTransID;
    std::shared_ptr<platform::Timer> m_refreshTimer;
    double m_nextRefreshTime = 0;
    bool m_alloclRefreshDone = false;
    bool m_channelRefreshDone = false;
    std::atomic<std::uint32_t> m_headerOverhead{0};
    std::string m_conferenceID;
    bool m_relayTestStarted = false;

    // Written from the main queue (sends) and the transport thread (receives).
    std::atomic<std::uint64_t> m_totalBytesSent{0};
    std::atomic<std::uint64_t> m_totalPacketsSent{0};
    std::atomic<std::uint64_t> m_totalBytesReceived{0};
    std::atomic<std::uint64_t> m_totalPacketsReceived{0};
    SVXLinkTraffic m_previous;
    double m_previousReportTime = 0;
    bool m_hasReportBaseline = false;
};

}  // namespace svx
