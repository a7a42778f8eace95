#include "daemon/links/quarnet_link.h"

#include <algorithm>
#include <cstring>

#include "daemon/links/sock_addr_functions.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "TvlLink";
constexpr double kAttemptInterval = 1;
constexpr double kAttemptTimeout = 10;
constexpr std::uint16_t kBindRequest = 0x2001;
constexpr std::uint16_t kBindSuccess = 0x2101;
constexpr std::uint16_t kBindError = 0x2111;
constexpr std::uint16_t kRelaySuccess = 0x2103;
constexpr std::uint16_t kRelayError = 0x2113;
constexpr std::uint16_t kUnbindRequest = 0x2004;
constexpr std::uint16_t kUnbindSuccess = 0x2104;
constexpr std::uint16_t kUnbindError = 0x2114;

std::string text(const platform::SVXSockAddrStorage& address) {
    char buffer[128];
    return SVXSockAddrToString(buffer, address);
}

platform::Value setting(const char* key) {
    return platform::Preferences::shared().copyValue(key, "com.orvale.svx");
}

}  // namespace

std::shared_ptr<SVXQuarnetLink> SVXQuarnetLink::create(
    const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
    std::shared_ptr<platform::TransportThread> transportThread) {
    std::shared_ptr<SVXQuarnetLink> link(
        new SVXQuarnetLink(deviceUniqueID, hzquuid, std::move(transportThread)));
    link->m_udpLink->setDelegate(
        std::shared_ptr<SVXLinkDelegate>(link, static_cast<SVXLinkDelegate*>(link.get())));
    link->m_interfaceIPv4AddressArray =
        link->m_udpLink->newSocketWithIPVersion(0, false).value_or(std::vector<SVXInterfaceAddress>{});
    return link;
}

SVXQuarnetLink::SVXQuarnetLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                               std::shared_ptr<platform::TransportThread> transportThread)
    : SVXLinkWithIdentity(deviceUniqueID, hzquuid),
      m_transport(std::move(transportThread)),
      m_udpLink(std::make_shared<SVXUDPLink>(deviceUniqueID, hzquuid, m_transport)),
      m_previousReportTime(platform::Clock::monotonicNow()) {}

SVXQuarnetLink::~SVXQuarnetLink() {
    SVX_LOG_DEFAULT(kLogCategory, "Dealloc QuarnetLink %@", description());
    m_udpLink->invalidate();
}

// ----- identity and state ----------------------------------------------------------------------

std::uint32_t SVXQuarnetLink::headerOverhead() const {
    switch (m_sourceAddress.family()) {
        case platform::kSVXAddressFamilyIPv4:
            return 30;
        case platform::kSVXAddressFamilyIPv6:
            return 50;
        default:
            return kSVXLinkHeaderOverheadUnknown;
    }
}

void SVXQuarnetLink::setState(SVXLinkState state) {
    if (state == m_state)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "SVXTvlLink state (%s->%s).", SVXLinkStateLabel(m_state),
                    SVXLinkStateLabel(state));
    m_state = state;
}

void SVXQuarnetLink::invalidate() {
    SVX_LOG_DEFAULT(kLogCategory, "Invalidate QuarnetLink %@.", description());
    m_udpLink->invalidate();
}

// ----- connect and disconnect ------------------------------------------------------------------

void SVXQuarnetLink::connectWithSessionInfo(const platform::Value::Dict&,
                                            CompletionHandler completionHandler) {
    if (!SVXSockAddrIsSet(m_relayServerAddress)) {
        const std::string* configured = setting(kSVXQuarnetTestRelayServerAddressKey).asString();
        const auto test = configured
                              ? platform::SVXSockAddrWrapper::wrapperWithAddressString(*configured, 5000)
                              : std::nullopt;
        if (test && test->family() == platform::kSVXAddressFamilyIPv4) {
            m_relayServerAddress = test->record();
            SVX_LOG_DEFAULT(kLogCategory, "Set test Tvl relay server address [%s]",
                            text(m_relayServerAddress).c_str());
        }
    }
    if (!m_relaySessionToken) {
        if (const platform::Value::Data* token = setting(kSVXQuarnetTestRelaySessionTokenKey).asData()) {
            m_relaySessionToken = *token;
            SVX_LOG_DEFAULT(kLogCategory, "Use test Tvl relay session token %d bytes.",
                            static_cast<int>(token->size()));
        }
    }
    if (m_sourceInterfaceIndex == 0xFFFFFFFF) {
        for (const SVXInterfaceAddress& address : m_interfaceIPv4AddressArray) {
            if (!address.external())
                continue;
            m_sourceInterfaceIndex = address.index();
            std::memcpy(m_sourceAddress.bytes, address.external()->record().bytes, 16);
            SVX_LOG_DEFAULT(kLogCategory, "Use local address [%s] for Tvl relay session.",
                            text(m_sourceAddress).c_str());
            break;
        }
    }
    m_connectReadyHandler = std::move(completionHandler);
    m_bindStartTime = platform::Clock::monotonicNow();
    SVX_LOG_DEFAULT(kLogCategory, "Connecting to Tvl server [%s].", text(m_relayServerAddress).c_str());
    sendTvlBindRequest();
}

void SVXQuarnetLink::disconnectWithCompletionHandler(CompletionHandler) {
    if (m_state < kSVXLinkStateConnected) {
        SVX_LOG_DEFAULT(kLogCategory, "TvlLink is not connected, ignore disconnect.");
        return;
    }
    m_unbindStartTime = platform::Clock::monotonicNow();
    SVX_LOG_DEFAULT(kLogCategory, "Disconnecting to Tvl server [%s].", text(m_relayServerAddress).c_str());
    sendTvlUnbindRequest();
}

void SVXQuarnetLink::schedule(void (SVXQuarnetLink::*attempt)()) {
    std::weak_ptr<SVXLink> weak = weak_from_this();
    SVXLinkRunOnTransportThreadAfter(m_transport, kAttemptInterval, [weak, attempt] {
        if (auto self = std::static_pointer_cast<SVXQuarnetLink>(weak.lock()))
            ((*self).*attempt)();
    });
}

void SVXQuarnetLink::sendTvlBindRequest() {
    if (m_state == kSVXLinkStateConnected) {
        SVX_LOG_DEFAULT(kLogCategory, "TvlLink is already connected, skip future Tvl BindRequest");
        return;
    }
    if (m_state == kSVXLinkStateNotReady || m_state == kSVXLinkStateCannotConnect)
        setState(kSVXLinkStateConnecting);
    // Without a relay server or a token there is nobody to bind with: the connect fails at once.
    const bool usable = SVXSockAddrIsSet(m_relayServerAddress) && m_relaySessionToken;
    if (!usable || platform::Clock::monotonicNow() - m_bindStartTime > kAttemptTimeout) {
        const platform::Error error = platform::Error::withDescription(kSVXQuarnetLinkErrorDomain, 8006,
                                                                       "connect to Tvl server timed out");
        SVX_LOG_DEFAULT(kLogCategory, "_sendTvlBindRequest: %@.", error.localizedDescription());
        platform::Queue::main().async([handler = m_connectReadyHandler, error] {
            if (handler)
                handler(error);
        });
        return;
    }
    sendRequest(kBindRequest,
                {{SVXStunAttributeTvlRelaySessionTokenKey, platform::Value(*m_relaySessionToken)}});
    schedule(&SVXQuarnetLink::sendTvlBindRequest);
}

void SVXQuarnetLink::sendTvlUnbindRequest() {
    if (m_state == kSVXLinkStateDisconnected) {
        SVX_LOG_DEFAULT(kLogCategory, "TvlLink is already disconnected, skip Tvl UnbindRequest.");
        return;
    }
    if (m_state < kSVXLinkStateDisconnecting)
        setState(kSVXLinkStateDisconnecting);
    if (platform::Clock::monotonicNow() - m_unbindStartTime > kAttemptTimeout) {
        SVX_LOG_DEFAULT(kLogCategory, "_sendTvlUnbindRequest: %@.", "disconnect to Tvl server timed out");
        return;
    }
    // The ID goes back in the byte order it came in.
    const auto* wire = reinterpret_cast<const std::uint8_t*>(&m_internalRelaySessionID);
    const std::int64_t id = wire[0] << 8 | wire[1];
    sendRequest(kUnbindRequest,
                {{SVXStunAttributeTvlInternalRelaySessionIDKey, platform::Value(id)},
                 {SVXStunAttributeTvlRequestNonceKey, platform::Value(std::int64_t{0})},
                 {SVXStunAttributeTvlRequestHMACKey, platform::Value(platform::Value::Data(20, 0))}});
    schedule(&SVXQuarnetLink::sendTvlUnbindRequest);
}

void SVXQuarnetLink::sendRequest(std::uint16_t type, const platform::Value::Dict& attributes) {
    platform::SVXLinkPacketBuffer* packet = platform::SVXLinkPacketBufferCreateWithStart(0);
    SVXStunMessage message(type);
    if (!message.quarnetStunMessageToBuffer(packet->data, packet->capacity, &packet->length, &attributes)) {
        platform::SVXLinkPacketBufferRelease(packet);
        return;
    }
    m_stunReqToTransID[message.transactionID()] = type;
    packet->localInterfaceIndex = m_sourceInterfaceIndex == 0xFFFFFFFF ? 0 : m_sourceInterfaceIndex;
    packet->localAddress = m_sourceAddress;
    packet->remoteAddress = m_relayServerAddress;
    SVX_LOG_DEFAULT(kLogCategory, "send Tvl request to [%s]", text(m_relayServerAddress).c_str());
    const SVXLinkSendResult result = m_udpLink->sendPacketBuffer(packet, deviceUniqueID(), hzquuid());
    if (result != kSVXLinkSendResultSuccess)
        SVX_LOG_DEFAULT(kLogCategory, "failed to send Tvl request with error (%s)",
                        SVXLinkSendResultLabel(result));
}

// ----- receiving -------------------------------------------------------------------------------

bool SVXQuarnetLink::linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                                          const SVXOptionalString& fromDeviceUniqueID,
                                          const std::string& fromHzquuid) {
    if (packet.length < 1)
        return false;
    // The relay takes datagrams from anyone; only the server's own count.
    if (!SVXSockAddrIsEqual(packet.remoteAddress, m_relayServerAddress)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "didReceivePacket - packet (%uB) from [%s] is not from the relay server, drop",
                        static_cast<unsigned>(packet.length), text(packet.remoteAddress).c_str());
        return true;
    }
    ++m_total.packetsReceived;
    m_total.bytesReceived += static_cast<std::uint64_t>(packet.length);
    const std::uint8_t* bytes = packet.data;
    // A control message carries the magic cookie in bytes 4 to 7; anything else is data.
    const bool isControl =
        packet.length >= 20 && bytes[4] == 0x21 && bytes[5] == 0x12 && bytes[6] == 0xA4 && bytes[7] == 0x42;
    if (isControl) {
        SVX_LOG_DEFAULT(kLogCategory, "didReceivePacket - STUN packet (%uB) [type:%04X %@]",
                        static_cast<unsigned>(packet.length), static_cast<unsigned>(bytes[0] << 8 | bytes[1]),
                        platform::Value(platform::Value::Data(bytes, bytes + packet.length)));
        processStunPacket(packet);
        return true;
    }
    std::uint16_t prefix = 0;
    if (packet.length >= 2)
        std::memcpy(&prefix, bytes, 2);
    if (packet.length < 2 || prefix != m_internalRelaySessionID) {
        SVX_LOG_DEFAULT(kLogCategory, "didReceivePacket - unknown packet (%uB)",
                        static_cast<unsigned>(packet.length));
        return true;
    }
    packet.data += 2;
    packet.length -= 2;
    packet.capacity -= 2;
    if (auto d = delegate())
        d->linkDidReceivePacket(*this, packet, fromDeviceUniqueID, fromHzquuid);
    return true;
}

bool SVXQuarnetLink::takeMatchingRequest(const SVXStunMessage& message) {
    return m_stunReqToTransID.erase(message.transactionID()) > 0;
}

void SVXQuarnetLink::processStunPacket(platform::SVXLinkPacketBuffer& packet) {
    SVXStunMessage message(0);
    if (!message.read(packet.data, packet.length, false)) {
        SVX_LOG_DEFAULT(kLogCategory, "_processStunPacket failed.");
        return;
    }
    const auto type = static_cast<std::uint16_t>(message.type());
    SVX_LOG_DEFAULT(kLogCategory, "_processStunPacket receive stun packet type (%04x)",
                    static_cast<unsigned>(type));
    const std::string remote = text(packet.remoteAddress), local = text(packet.localAddress);
    switch (type) {
        case kBindSuccess: {
            SVX_LOG_DEFAULT(kLogCategory, "receive Tvl bind response from %s on %s(%u)", remote.c_str(),
                            local.c_str(), packet.localInterfaceIndex);
            if (!takeMatchingRequest(message)) {
                SVX_LOG_DEFAULT(kLogCategory, "receive stun response without matching stun request, ignore.");
                return;
            }
            SVXStunAttribute id;
            if (message.getAttribute(kSVXStunAttributeTvlInternalRelaySessionID, &id)) {
                SVX_LOG_DEFAULT(kLogCategory, "receive internal-relay-session-id %04x",
                                static_cast<unsigned>(id.u16));
                const std::uint8_t wire[2] = {static_cast<std::uint8_t>(id.u16 >> 8),
                                              static_cast<std::uint8_t>(id.u16)};
                std::uint16_t stored;
                std::memcpy(&stored, wire, 2);
                if (stored != m_internalRelaySessionID) {
                    const std::uint8_t* old =
                        reinterpret_cast<const std::uint8_t*>(&m_internalRelaySessionID);
                    SVX_LOG_DEFAULT(kLogCategory, "Update internal-relay-session-id (%04x->%04x)",
                                    static_cast<unsigned>(old[0] << 8 | old[1]),
                                    static_cast<unsigned>(id.u16));
                    m_internalRelaySessionID = stored;
                }
            }
            if (m_state < kSVXLinkStateConnected) {
                setState(kSVXLinkStateConnected);
                platform::Queue::main().async([handler = m_connectReadyHandler] {
                    if (handler)
                        handler(std::nullopt);
                });
            }
            return;
        }
        case kUnbindSuccess:
            SVX_LOG_DEFAULT(kLogCategory, "receive Tvl unbind response from %s on %s(%u)", remote.c_str(),
                            local.c_str(), packet.localInterfaceIndex);
            if (!takeMatchingRequest(message)) {
                SVX_LOG_DEFAULT(kLogCategory, "receive stun response without matching stun request, ignore.");
                return;
            }
            if (m_state < kSVXLinkStateDisconnected)
                setState(kSVXLinkStateDisconnected);
            return;
        case kRelaySuccess:
            SVX_LOG_DEFAULT(kLogCategory, "receive Tvl relay response");
            return;
        case kBindError:
        case kRelayError:
        case kUnbindError: {
            if (!takeMatchingRequest(message)) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "receive stun error response without matching stun request, ignore.");
                return;
            }
            SVXStunAttribute error;
            if (message.getAttribute(kSVXStunAttributeErrorCode, &error))
                SVX_LOG_DEFAULT(
                    kLogCategory, "_processTvlErrorResponse - type:(%04x) error code:(%u) reason:(%s)",
                    static_cast<unsigned>(type),
                    static_cast<unsigned>(error.errorCode.errorClass * 100 + error.errorCode.errorNumber),
                    std::string(error.errorCode.errorReason, static_cast<std::size_t>(error.errorCode.len))
                        .c_str());
            return;
        }
        default:
            SVX_LOG_DEFAULT(kLogCategory, "_processStunPacket - receive invalid STUN message, type (%04X)",
                            static_cast<unsigned>(type));
    }
}

// ----- sending and reports ---------------------------------------------------------------------

SVXLinkSendResult SVXQuarnetLink::sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                                   const SVXOptionalString& toDeviceUniqueID,
                                                   const SVXOptionalString& toHzquuid) {
    return SVXLinkSendOverCarrier(m_state, kLogCategory, *m_udpLink, packet, toDeviceUniqueID, toHzquuid,
                                  m_total);
}

std::optional<std::string> SVXQuarnetLink::generateLinkReport(double time, bool isCurrentLink) {
    return SVXLinkTakeReport(isCurrentLink, "TvlLink   ", SVXLinkStateLabel(m_state), m_total, m_previous,
                             m_previousReportTime, time);
}

platform::Value::Dict SVXQuarnetLink::copyLinkStatsDict() {
    return SVXLinkStatsDict(m_total);
}

}  // namespace svx
