#include "daemon/links/udp_link.h"

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "LinkManager";
}  // namespace

SVXUDPLink::SVXUDPLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid)
    : m_deviceUniqueID(deviceUniqueID), m_hzquuid(hzquuid) {}

SVXLinkSendResult SVXUDPLink::sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                               const SVXOptionalString&, const SVXOptionalString& toHzquuid) {
    platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
    if (toHzquuid && *toHzquuid != hzquuid())
        return kSVXLinkSendResultWrongDevice;
    return kSVXLinkSendResultNoSocket;
}

SVXLinkSendResult SVXUDPLink::sendPacketBufferToDestination(platform::SVXLinkPacketBuffer* packet,
                                                            const platform::SVXSockAddrWrapper&,
                                                            const SVXOptionalString& toDeviceID) {
    return sendPacketBuffer(packet, std::nullopt, toDeviceID);
}

platform::Value::Dict SVXUDPLink::copyLinkStatsDict() {
    return {{"bytesReceived", platform::Value(std::uint64_t{0})},
            {"bytesSent", platform::Value(std::uint64_t{0})},
            {"packetsReceived", platform::Value(std::uint64_t{0})},
            {"packetsSent", platform::Value(std::uint64_t{0})}};
}

std::string SVXUDPLink::hzquuid() const {
    std::lock_guard lock(m_lock);
    return m_hzquuid;
}

void SVXUDPLink::setHzquuid(const std::string& hzquuid) {
    std::lock_guard lock(m_lock);
    m_hzquuid = hzquuid;
}

SVXOptionalString SVXUDPLink::deviceUniqueID() const {
    std::lock_guard lock(m_lock);
    return m_deviceUniqueID;
}

void SVXUDPLink::setDeviceUniqueID(const SVXOptionalString& deviceUniqueID) {
    std::lock_guard lock(m_lock);
    m_deviceUniqueID = deviceUniqueID;
}

SVXLinkState SVXUDPLink::state() const {
    std::lock_guard lock(m_lock);
    return m_state;
}

void SVXUDPLink::setState(SVXLinkState state) {
    std::lock_guard lock(m_lock);
    m_state = state;
}

void SVXUDPLink::setAddressFamily(std::uint8_t family) {
    std::lock_guard lock(m_lock);
    m_family = family;
}

std::uint32_t SVXUDPLink::headerOverhead() const {
    std::lock_guard lock(m_lock);
    switch (m_family) {
        case platform::kSVXAddressFamilyIPv4:
            return 28;
        case platform::kSVXAddressFamilyIPv6:
            return 48;
        default:
            return kSVXLinkHeaderOverheadUnknown;
    }
}

std::shared_ptr<SVXLinkDelegate> SVXUDPLink::delegate() const {
    std::lock_guard lock(m_lock);
    return m_delegate.lock();
}

void SVXUDPLink::setDelegate(std::weak_ptr<SVXLinkDelegate> delegate) {
    std::lock_guard lock(m_lock);
    m_delegate = std::move(delegate);
}

void SVXUDPLink::invalidate() {
    std::lock_guard lock(m_lock);
    m_invalidated = true;
}

bool SVXUDPLink::isInvalidated() const {
    std::lock_guard lock(m_lock);
    return m_invalidated;
}

void SVXUDPLink::setPort(std::uint16_t port) {
    std::lock_guard lock(m_lock);
    m_port = port;
}

std::optional<std::vector<platform::SVXSockAddrWrapper>> SVXUDPLink::newSocketWithIPVersion(int ipVersion,
                                                                                            bool) {
    if (ipVersion != 0 && ipVersion != 1) {
        SVX_LOG_DEFAULT(kLogCategory, "newSocketWithIPVersion unsupported SVXInterfaceAddressIPVersion %d",
                        ipVersion);
        return std::nullopt;
    }
    setAddressFamily(ipVersion == 0 ? platform::kSVXAddressFamilyIPv4 : platform::kSVXAddressFamilyIPv6);
    // No socket is opened yet: no usable interface, so the link cannot connect for now.
    setState(kSVXLinkStateCannotConnect);
    return std::nullopt;
}

bool SVXUDPLink::setDestinationAddress(const std::optional<platform::SVXSockAddrWrapper>&, bool,
                                       const std::optional<platform::SVXSockAddrWrapper>&) {
    setState(kSVXLinkStateNotReady);
    SVX_LOG_DEFAULT(kLogCategory, "setDestinationAddress socket is not created");
    return false;
}

bool SVXUDPLink::setDestinationAddressToDeviceIDMap(
    const std::map<platform::SVXSockAddrWrapper, std::string>& destinationToDeviceID) {
    {
        std::lock_guard lock(m_lock);
        m_destinationToDeviceID = destinationToDeviceID;
    }
    SVX_LOG_DEFAULT(kLogCategory, "setDestinationAddressToDeviceIDMap: socket is not created");
    return false;
}

}  // namespace svx
