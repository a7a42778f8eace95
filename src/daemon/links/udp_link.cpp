/*
 * Moves datagrams between one bound UDP socket and the link's delegate, and keeps the counts and
 * state that reports read. newSocketWithIPVersion comes first: until it has stored a socket, sends
 * end in kSVXLinkSendResultNoSocket and setDestinationAddress fails. Received data runs from the
 * transport thread's callback through processIncomingPacket, which filters by source and hands the
 * delegate one shared buffer. Outgoing packets pass from the three sendPacketBuffer methods to
 * three private byte senders, which meet again in finishSend. Which sender applies hangs on
 * m_destinationAddress and m_hasFixedDestination: together they say whether the socket counts as
 * connected to one peer or must address each datagram.
 */
#include "daemon/links/udp_link.h"

#include <algorithm>

#include "daemon/links/sock_addr_functions.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXUDPLink";
// Head room and room of the one receive buffer.
constexpr std::uint32_t kReceiveHeadRoom = platform::kSVXLinkPacketBufferReceiveHeadRoom;
constexpr std::uint32_t kReceiveRoom = platform::kSVXLinkPacketBufferDefaultRoom;

// A null pointer and a record with family 0 both count as "no address", so the send paths can
// treat a zeroed packet field and an absent argument alike.
bool hasFamily(const platform::SVXSockAddrStorage* address) {
    return address && address->family() != 0;
}

std::string text(const std::optional<platform::SVXSockAddrWrapper>& address) {
    return address ? address->description() : std::string("(null)");
}

}  // namespace

// The report time starts at construction, so the first link report covers the span since the link
// was made. Times later given to generateLinkReport must therefore come from the same monotonic
// clock.
SVXUDPLink::SVXUDPLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                       std::shared_ptr<platform::TransportThread> transportThread)
    : SVXLinkWithIdentity(deviceUniqueID, hzquuid),
      m_transport(std::move(transportThread)),
      m_previousReportTime(platform::Clock::monotonicNow()) {}

// The socket is unregistered before it is closed: the system may give a closed descriptor's number
// to the next socket opened, and a leftover registration would then refer to that one. The receive
// buffer lives as long as the link and is released here alone.
SVXUDPLink::~SVXUDPLink() {
    if (m_socket >= 0) {
        if (m_transport)
            m_transport->removeSocket(m_socket);
        platform::UDPSocket::close(m_socket);
    }
    platform::SVXLinkPacketBufferRelease(m_incomingPacketBuffer);
}

// ----- identity and state ----------------------------------------------------------------------

SVXLinkState SVXUDPLink::state() const {
    return m_state.load();
}

void SVXUDPLink::setState(SVXLinkState state) {
    m_state.store(state);
}

// The size of the IP header without options plus the 8 bytes of the UDP header: 20 + 8 = 28 for
// IPv4, 40 + 8 = 48 for IPv6. The family is set by newSocketWithIPVersion and survives
// invalidate().
std::uint32_t SVXUDPLink::headerOverhead() const {
    switch (m_family) {
        case platform::kSVXAddressFamilyIPv4:
            return 28;
        case platform::kSVXAddressFamilyIPv6:
            return 48;
        default:
            return kSVXLinkHeaderOverheadUnknown;
    }
}

// Resetting m_socket to -1 is what turns later sends into kSVXLinkSendResultNoSocket, makes a late
// receive callback return at once and keeps a second call, or the destructor, from closing the
// descriptor again. Destination and bound address stay as they were.
void SVXUDPLink::invalidate() {
    if (m_socket >= 0) {
        if (m_transport)
            m_transport->removeSocket(m_socket);
        platform::UDPSocket::close(m_socket);
        m_socket = -1;
    }
    m_invalidated = true;
}

bool SVXUDPLink::isInvalidated() const {
    return m_invalidated.load();
}

// Read when the socket is bound, so a change afterwards doesn't move an existing socket. With 0
// the system picks a free port; that one is found in m_localAddress, while m_port stays 0.
void SVXUDPLink::setPort(std::uint16_t port) {
    m_port = port;
}

// Also runs when setDestinationAddress clears the destination, so the call alone doesn't prove
// there is a peer; state() tells the two apart. Callers set the state first for that reason.
void SVXUDPLink::tellConnected() {
    if (auto d = delegate())
        d->linkDidConnectForDeviceUniqueID(*this, deviceUniqueID(), hzquuid());
}

// ----- socket ----------------------------------------------------------------------------------

std::optional<std::vector<SVXInterfaceAddress>> SVXUDPLink::newSocketWithIPVersion(int ipVersion,
                                                                                   bool wantsZwql) {
    // The members are assigned only after open, bind and the address query have all succeeded. A
    // failure before that closes the new descriptor and leaves the link, its state included, as it
    // was.
    if (ipVersion != 0 && ipVersion != 1) {
        SVX_LOG_DEFAULT(kLogCategory, "newSocketWithIPVersion unsupported SVXInterfaceAddressIPVersion %d",
                        ipVersion);
        return std::nullopt;
    }
    const std::uint8_t family =
        ipVersion == 0 ? platform::kSVXAddressFamilyIPv4 : platform::kSVXAddressFamilyIPv6;
    platform::SocketStatus status;
    const int fd = platform::UDPSocket::open(family, wantsZwql, status);
    if (fd < 0) {
        SVX_LOG_DEFAULT(kLogCategory, "newSocketWithIPVersion socket failed errno=%d", status.number);
        return std::nullopt;
    }
    // Binding to the wildcard address lets one socket receive on whichever local address a
    // datagram was sent to; processIncomingPacket later works out which one it was.
    const auto any =
        platform::SVXSockAddrWrapper::wrapperWithAddressString(ipVersion == 0 ? "0.0.0.0" : "::", m_port);
    status = platform::UDPSocket::bind(fd, *any);
    if (!status.ok()) {
        platform::UDPSocket::close(fd);
        SVX_LOG_DEFAULT(kLogCategory, "newSocketWithIPVersion bind failed errno=%d", status.number);
        return std::nullopt;
    }
    // Asked back from the system because the port requested may have been 0. The port found here
    // is the one put into the interface list below.
    auto local = platform::UDPSocket::localAddress(fd, status);
    if (!local) {
        platform::UDPSocket::close(fd);
        SVX_LOG_DEFAULT(kLogCategory, "newSocketWithIPVersion getsockname failed errno=%d", status.number);
        return std::nullopt;
    }
    m_localAddress = local;
    SVX_LOG_DEFAULT(kLogCategory, "newSocketWithIPVersion created UDP socket(%d): %@", fd,
                    local->description());
    m_socket = fd;
    if (m_transport) {
        // A weak pointer, so that the registration doesn't keep the link alive. It is filled only
        // if a shared_ptr already owns the link; otherwise lock() gives null and no datagram is
        // processed.
        std::weak_ptr<SVXLink> weak = weak_from_this();
        m_transport->addSocket(
            fd,
            [weak] {
                // The locked pointer holds the link for the whole call, even if the delegate drops
                // the last other reference while it handles the packet.
                if (auto self = std::static_pointer_cast<SVXUDPLink>(weak.lock()))
                    self->processIncomingPacket();
            },
            nullptr);
    }
    m_family = family;
    m_wantsZwql = wantsZwql;
    // Finding no usable interface doesn't undo the socket: it stays open and registered, and only
    // the state and the empty result tell of it. copyCurrentNetworkInterfaces can be asked again
    // once the network has changed.
    auto interfaces = createNetworkInterfaceArray(ipVersion, wantsZwql, local->port());
    if (!interfaces)
        setState(kSVXLinkStateCannotConnect);
    return interfaces;
}

// Prefers the port really bound over the requested one, which may be 0.
std::optional<std::vector<SVXInterfaceAddress>> SVXUDPLink::copyCurrentNetworkInterfaces() const {
    return createNetworkInterfaceArray(m_family == platform::kSVXAddressFamilyIPv4 ? 0 : 1, m_wantsZwql,
                                       m_localAddress ? m_localAddress->port() : m_port);
}

// Lists the Wi-Fi addresses a peer could use to reach the given port. An empty vector is never
// returned: the result is created with the first address that qualifies, so "none" covers both a
// failed query and a query in which nothing passed the filters.
std::optional<std::vector<SVXInterfaceAddress>> SVXUDPLink::createNetworkInterfaceArray(int ipVersion,
                                                                                        bool wantsZwql,
                                                                                        std::uint16_t port) {
    int errorNumber = 0;
    const auto entries = platform::NetworkInterfaces::copyAddresses(errorNumber);
    if (!entries) {
        SVX_LOG_DEFAULT(kLogCategory, "_createNetworkInterfaceArray getifaddrs failed errno=%d", errorNumber);
        return std::nullopt;
    }
    constexpr std::uint32_t kUnusableIPv6Flags = 0x9E;
    const std::uint8_t family =
        ipVersion == 0 ? platform::kSVXAddressFamilyIPv4 : platform::kSVXAddressFamilyIPv6;
    std::optional<std::vector<SVXInterfaceAddress>> interfaces;
    // Each entry is taken by value because its address is replaced below by one that carries the
    // port.
    for (platform::NetworkInterfaceAddress entry : *entries) {
        if (!entry.address || entry.address->family() != family || !entry.isUp || entry.isLoopback ||
            entry.netmaskOfOtherFamily || entry.name != platform::kSVXWiFiInterfaceName)
            continue;
        // An expensive interface is refused in either mode. Without wantsZwql a direct-link
        // interface is refused too; with it, the interface must carry the any-interface flag, and
        // being a direct link is no obstacle.
        const std::uint64_t eflags = entry.extendedFlags;
        if ((eflags & platform::kSVXInterfaceFlagExpensive) ||
            (!wantsZwql && (eflags & platform::kSVXInterfaceFlagDirectLink)) ||
            (wantsZwql && !(eflags & platform::kSVXInterfaceFlagAnyInterface)))
            continue;
        // A single one of these bits is enough to rule the address out.
        if (family == platform::kSVXAddressFamilyIPv6 && (entry.ipv6Flags & kUnusableIPv6Flags))
            continue;
        platform::SVXSockAddrStorage record = entry.address->record();
        if (record.bytes[4] == 0xD1)
            continue;
        // Bytes 2 and 3 of a socket address hold the port in network order, high byte first. Port
        // 5000 is 0x1388, so byte 2 becomes 0x13 and byte 3 becomes 0x88, whatever the byte order
        // of the machine.
        record.bytes[2] = static_cast<std::uint8_t>(port >> 8);
        record.bytes[3] = static_cast<std::uint8_t>(port);
        entry.address = platform::SVXSockAddrWrapper::wrapperWithRecord(record);
        auto address = SVXInterfaceAddress::interfaceAddress(entry, eflags);
        if (!address)
            continue;
        if (!interfaces)
            interfaces.emplace();
        interfaces->push_back(std::move(*address));
    }
    std::string listed;
    if (interfaces)
        for (const auto& address : *interfaces)
            listed += (listed.empty() ? "" : ", ") + address.description();
    SVX_LOG_DEFAULT(kLogCategory, "_createNetworkInterfaceArray Available network interfaces: %@",
                    "(" + listed + ")");
    return interfaces;
}

// ----- receiving -------------------------------------------------------------------------------

void SVXUDPLink::processIncomingPacket() {
    // A callback can still arrive after invalidate() has closed the socket. Each call reads at
    // most one datagram.
    if (m_socket < 0)
        return;
    // Made on first use and then reused for every datagram, so receiving needs no allocation per
    // packet.
    if (!m_incomingPacketBuffer)
        m_incomingPacketBuffer = platform::SVXLinkPacketBufferCreateWithStart(kReceiveHeadRoom, kReceiveRoom);
    platform::SVXLinkPacketBuffer& packet = *m_incomingPacketBuffer;
    // Puts the data pointer back behind the head room and blanks lengths and addresses, so nothing
    // from one datagram can show up in the next. It runs before the read and on each way out after
    // a datagram has been read.
    auto reset = [&packet] {
        packet.data = packet.storage() + kReceiveHeadRoom;
        packet.capacity = kReceiveRoom;
        packet.length = 0;
        packet.localAddress = {};
        packet.remoteAddress = {};
        packet.localInterfaceIndex = 0;
    };
    reset();
    const platform::ReceivedDatagram received =
        platform::UDPSocket::receive(m_socket, packet.data, packet.capacity, packet.remoteAddress);
    if (!received.status.ok()) {
        // Nothing to read is a normal outcome, so it ends without a log line or a change of state.
        if (received.status.error == platform::SocketError::TryAgain)
            return;
        SVX_LOG_DEFAULT(kLogCategory, "_processIncomingPacket recvmsg failed errno=%d",
                        received.status.number);
        // On a connected UDP socket this error reports that the peer's host has no listener on the
        // port. The destination is given up and a new one has to be set. With fixed destinations
        // the error doesn't say which peer refused, so the link stays as it is. The delegate isn't
        // called in either case.
        if (received.status.error == platform::SocketError::ConnectionRefused && !m_hasFixedDestination) {
            m_destinationAddress.reset();
            setState(kSVXLinkStateCannotConnect);
        }
        return;
    }
    if (received.truncated()) {
        // A cut datagram is garbage to every layer above; it is dropped, counted and told.
        ++m_oversizedDatagrams;
        // The limiter yields a value only when a line may be written, and that value is the number
        // of drops the line reports. m_oversizedDatagrams counts every drop regardless.
        if (const auto events = m_oversizedLog.take(platform::Clock::monotonicNow()))
            SVX_LOG_DEFAULT(kLogCategory,
                            "dropped %llu datagram(s) larger than the receive buffer of %u bytes, the last "
                            "of %lld bytes from %@",
                            static_cast<unsigned long long>(*events), kReceiveRoom,
                            static_cast<long long>(received.fullLength),
                            text(platform::SVXSockAddrWrapper::wrapperWithRecord(packet.remoteAddress)));
        reset();
        return;
    }
    packet.length = static_cast<std::int32_t>(received.length);
    // Without this control data the local address and interface index are unknown.
    // sendPacketBuffer picks its route from those same packet fields, so the datagram is dropped
    // rather than passed on with them blank.
    if (received.missingPacketInfo || !received.localAddress) {
        SVX_LOG_DEFAULT(kLogCategory, "_processIncomingPacket no control message len=%d (< %d?)",
                        static_cast<int>(received.controlLength), 12);
        reset();
        return;
    }
    // The bound address with the address the datagram was sent to.
    if (m_localAddress) {
        // The control data tells the address but not the port, and the bound address has the port
        // but only a wildcard address, so the two are merged. An IPv6 address fills bytes 8 to 23
        // of the record, an IPv4 address bytes 4 to 7. Bound to port 5000 and reached at address
        // A, the packet reports A with port 5000.
        platform::SVXSockAddrStorage local = m_localAddress->record();
        const platform::SVXSockAddrStorage& arrived = received.localAddress->record();
        if (local.family() == platform::kSVXAddressFamilyIPv6)
            std::copy(arrived.bytes + 8, arrived.bytes + 24, local.bytes + 8);
        else
            std::copy(arrived.bytes + 4, arrived.bytes + 8, local.bytes + 4);
        packet.localAddress = local;
    }
    packet.localInterfaceIndex = received.interfaceIndex;
    // Unless the device map below names another device, a packet is attributed to the link's own
    // peer.
    std::string identifier = hzquuid();
    // With a filled map, the map itself is the source filter and acceptsSource isn't asked. An
    // empty map falls through to the acceptsSource branch, even when the destination is fixed.
    if (m_hasFixedDestination && !m_destinationToDeviceID.empty()) {
        const auto source = platform::SVXSockAddrWrapper::wrapperWithRecord(packet.remoteAddress);
        // A source record that can't be wrapped is treated like one missing from the map, and is
        // dropped.
        const auto found = source ? m_destinationToDeviceID.find(*source) : m_destinationToDeviceID.end();
        if (found == m_destinationToDeviceID.end()) {
            // The text of the whole map is built only when the limiter lets a line through, which
            // keeps a stream of stray datagrams cheap.
            if (m_unmatchedSourceLog.take(platform::Clock::monotonicNow())) {
                std::string map;
                for (const auto& [address, device] : m_destinationToDeviceID)
                    map += (map.empty() ? "" : ", ") + address.description() + " = " + device;
                SVX_LOG_DEFAULT(kLogCategory,
                                "_processIncomingPacket found no matching deviceID for %@, map = %@",
                                text(source), "{" + map + "}");
            }
            reset();
            return;
        }
        identifier = found->second;
    } else if (!acceptsSource(packet.remoteAddress)) {
        if (const auto events = m_unknownSourceLog.take(platform::Clock::monotonicNow()))
            SVX_LOG_DEFAULT(kLogCategory,
                            "dropped %llu datagram(s) from a source that is neither the destination nor the "
                            "paired device's address, the last from %@",
                            static_cast<unsigned long long>(*events),
                            text(platform::SVXSockAddrWrapper::wrapperWithRecord(packet.remoteAddress)));
        reset();
        return;
    }
    // Only datagrams that passed every check are counted, so the report and the stats leave out
    // the dropped ones. Counting comes before the delegate call, so stats read from inside it
    // include this packet.
    m_totalBytesReceived += static_cast<std::uint64_t>(packet.length);
    ++m_totalPacketsReceived;
    // The packet is lent for the length of this call: it is reset right afterwards and its storage
    // takes the next datagram. A delegate that needs the bytes later must copy them.
    if (auto d = delegate())
        d->linkDidReceivePacket(*this, packet, deviceUniqueID(), identifier);
    reset();
}

// Matching either address is enough. With the filter on and neither address set, every source is
// refused.
bool SVXUDPLink::acceptsSource(const platform::SVXSockAddrStorage& source) const {
    if (!m_acceptsOnlyKnownSources)
        return true;
    return (m_destinationAddress && SVXSockAddrIsEqual(m_destinationAddress->record(), source)) ||
           (m_advertisedPeerAddress && SVXSockAddrIsEqual(m_advertisedPeerAddress->record(), source));
}

// ----- sending ---------------------------------------------------------------------------------

SVXLinkSendResult SVXUDPLink::sendResultForError(platform::SocketError error) {
    using platform::SocketError;
    // There is no default label, so a compiler that checks enum switches can point out an error
    // value added later without a mapping.
    switch (error) {
        case SocketError::None:
            return kSVXLinkSendResultSuccess;
        // Both mean the system can't take the datagram right now, so the same packet may succeed a
        // little later.
        case SocketError::TryAgain:
        case SocketError::NoBufferSpace:
            return kSVXLinkSendResultTryAgain;
        case SocketError::DestinationRequired:
        case SocketError::NotConnected:
            return kSVXLinkSendResultNotConnected;
        case SocketError::MessageTooLong:
            return kSVXLinkSendResultMessageTooBig;
        // These share one result because finishSend treats them as a passing network condition and
        // marks the link with a temporary error.
        case SocketError::AddressNotAvailable:
        case SocketError::NetworkDown:
        case SocketError::NetworkUnreachable:
        case SocketError::HostDown:
        case SocketError::HostUnreachable:
            return kSVXLinkSendResultHostDown;
        case SocketError::ConnectionReset:
            return kSVXLinkSendResultRemoteDown;
        case SocketError::AlreadyConnected:
            return kSVXLinkSendResultAlreadyConnected;
        case SocketError::ConnectionRefused:
        case SocketError::Other:
            break;
    }
    return kSVXLinkSendResultUnknownError;
}

// Every byte sender ends here, so the totals count successful sends only, and payload only: 100
// bytes over IPv4 add 100, not 128. The temporary error is raised by a host-down result and
// cleared by the next success; other failures leave it unchanged.
SVXLinkSendResult SVXUDPLink::finishSend(const platform::SocketStatus& status, std::size_t length) {
    if (status.ok()) {
        m_totalBytesSent += length;
        ++m_totalPacketsSent;
        m_hasTemporaryError = false;
        return kSVXLinkSendResultSuccess;
    }
    const SVXLinkSendResult result = sendResultForError(status.error);
    if (result == kSVXLinkSendResultHostDown)
        m_hasTemporaryError = true;
    return result;
}

// Sends to the link's own destination, for packets that name none themselves.
SVXLinkSendResult SVXUDPLink::sendBytes(const std::uint8_t* bytes, std::size_t length) {
    if (m_socket < 0)
        return kSVXLinkSendResultNoSocket;
    // This can't bounce back and forth with sendBytesToDestination: that method calls sendBytes
    // only when the destination isn't fixed. A fixed link without an address of its own, as after
    // setDestinationAddressToDeviceIDMap alone, ends in kSVXLinkSendResultNotConnected.
    if (m_hasFixedDestination)
        return sendBytesToDestination(bytes, length,
                                      m_destinationAddress ? &m_destinationAddress->record() : nullptr);
    // Makes up for a connect that failed earlier. If it fails again, the flag stays set for the
    // next packet and the send below is still tried, so its error becomes the result.
    if (m_needToConnect && m_destinationAddress) {
        const platform::SocketStatus connected = platform::UDPSocket::connect(m_socket, m_destinationAddress);
        if (connected.ok()) {
            SVX_LOG_DEFAULT(kLogCategory, "_sendBytes:length connect(%@) succeeded. Reset _needToConnect",
                            text(m_destinationAddress));
            m_needToConnect = false;
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "_sendBytes:length connect(%@) failed errno=%d",
                            text(m_destinationAddress), connected.number);
        }
    }
    const platform::SocketStatus status = platform::UDPSocket::send(m_socket, bytes, length);
    const SVXLinkSendResult result = finishSend(status, length);
    // The packet that met this error isn't sent again here; the flag makes the next call connect
    // first.
    if (result == kSVXLinkSendResultNotConnected)
        m_needToConnect = true;
    if (result == kSVXLinkSendResultUnknownError || result == kSVXLinkSendResultHostDown)
        SVX_LOG_DEFAULT(kLogCategory, "_sendBytes:length: send(%d B) failed errno=%d",
                        static_cast<int>(length), status.number);
    return result;
}

SVXLinkSendResult SVXUDPLink::sendBytesToDestination(const std::uint8_t* bytes, std::size_t length,
                                                     const platform::SVXSockAddrStorage* destination) {
    if (m_socket < 0)
        return kSVXLinkSendResultNoSocket;
    // A connected socket takes no address per datagram, so a named destination is refused even if
    // it equals the connected one; a null or family 0 destination means the connected peer.
    // "Connected" is judged from the members, not the system, so a link still waiting for its
    // connect also goes through sendBytes, where that connect is retried.
    if (isConnectedSocket())
        return hasFamily(destination) ? kSVXLinkSendResultAlreadyConnected : sendBytes(bytes, length);
    const auto to =
        destination ? platform::SVXSockAddrWrapper::wrapperWithRecord(*destination) : std::nullopt;
    if (!to)
        return kSVXLinkSendResultNotConnected;
    const platform::SocketStatus status = platform::UDPSocket::sendTo(m_socket, bytes, length, *to);
    const SVXLinkSendResult result = finishSend(status, length);
    if (result == kSVXLinkSendResultUnknownError)
        SVX_LOG_DEFAULT(kLogCategory, "_sendBytes:length:destinationAddress: sendto(%dB) failed errno=%d",
                        static_cast<int>(length), status.number);
    return result;
}

// Picks the source address of a single datagram, which matters because the socket is bound to the
// wildcard address. The checks run from the most general case to the most specific, and each early
// return settles a case that the later ones assume away.
SVXLinkSendResult SVXUDPLink::sendBytesFromLocalAddress(const std::uint8_t* bytes, std::size_t length,
                                                        std::uint32_t interfaceIndex,
                                                        const platform::SVXSockAddrStorage* localAddress,
                                                        const platform::SVXSockAddrStorage* destination) {
    if (m_socket < 0)
        return kSVXLinkSendResultNoSocket;
    if (!hasFamily(localAddress))
        return sendBytesToDestination(bytes, length, destination);
    // Connecting has already settled the source address, so the local address and index given here
    // go unused.
    if (isConnectedSocket())
        return hasFamily(destination) ? kSVXLinkSendResultAlreadyConnected : sendBytes(bytes, length);
    if (!hasFamily(destination))
        return kSVXLinkSendResultNotConnected;
    // Interface indexes start at 1, so 0 names no interface and can't go with an explicit source
    // address.
    if (interfaceIndex == 0) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "_sendBytes:length:localInterfaceIndex:localAddress:destinationAddress "
                        "localInterfaceIndex should not be 0 with valid localAddress");
        return kSVXLinkSendResultInvalidParameter;
    }
    const auto from = platform::SVXSockAddrWrapper::wrapperWithRecord(*localAddress);
    const auto to = platform::SVXSockAddrWrapper::wrapperWithRecord(*destination);
    if (!from) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "_sendBytes:length:localInterfaceIndex:localAddress:destinationAddress "
                        "unsupported address family for local address");
        return kSVXLinkSendResultSourceUnsupported;
    }
    if (!to)
        return kSVXLinkSendResultNotConnected;
    const platform::SocketStatus status =
        platform::UDPSocket::sendFrom(m_socket, bytes, length, interfaceIndex, *from, *to);
    const SVXLinkSendResult result = finishSend(status, length);
    if (result == kSVXLinkSendResultUnknownError)
        SVX_LOG_DEFAULT(
            kLogCategory,
            "_sendBytes:length:localInterfaceIndex:localAddress:destinationAddress sendmsg(%dB) failed "
            "errno=%d",
            static_cast<int>(length), status.number);
    return result;
}

// No identifier means any device will do; one that is given must equal the link's own.
bool SVXUDPLink::refusesDevice(const SVXOptionalString& toHzquuid) const {
    return toHzquuid && *toHzquuid != hzquuid();
}

// Takes over the packet: past the null check it is released on every path, refusals and failed
// sends included, unless it is marked caller-owned. The caller must not touch a packet it doesn't
// own after this returns.
SVXLinkSendResult SVXUDPLink::sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                               const SVXOptionalString&, const SVXOptionalString& toHzquuid) {
    if (!packet)
        return kSVXLinkSendResultInvalidParameter;
    SVXLinkSendResult result;
    const auto* bytes = packet->data;
    // A negative length becomes 0. Cast directly, -1 would turn into the largest size_t and the
    // send would read far past the buffer.
    const auto length = static_cast<std::size_t>(std::max(packet->length, 0));
    // A caller-owned packet goes to the link's own destination even if it carries a remote
    // address. Otherwise the packet's addresses decide: remote and local with an interface index
    // pin the source, remote alone leaves the source to the system.
    if (refusesDevice(toHzquuid))
        result = kSVXLinkSendResultWrongDevice;
    else if (packet->callerOwned || !hasFamily(&packet->remoteAddress))
        result = sendBytes(bytes, length);
    else if (hasFamily(&packet->localAddress) && packet->localInterfaceIndex != 0)
        result = sendBytesFromLocalAddress(bytes, length, packet->localInterfaceIndex, &packet->localAddress,
                                           &packet->remoteAddress);
    else
        result = sendBytesToDestination(bytes, length, &packet->remoteAddress);
    // Must come after the send, since bytes points into the packet.
    platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
    return result;
}

// Uses the argument and ignores the addresses inside the packet. It works only while the socket
// isn't connected; otherwise the result is kSVXLinkSendResultAlreadyConnected. The packet is
// released as in sendPacketBuffer.
SVXLinkSendResult SVXUDPLink::sendPacketBufferToDestination(platform::SVXLinkPacketBuffer* packet,
                                                            const platform::SVXSockAddrWrapper& destination,
                                                            const SVXOptionalString& toDeviceID) {
    if (!packet)
        return kSVXLinkSendResultInvalidParameter;
    const SVXLinkSendResult result =
        refusesDevice(toDeviceID)
            ? kSVXLinkSendResultWrongDevice
            : sendBytesToDestination(packet->data, static_cast<std::size_t>(std::max(packet->length, 0)),
                                     &destination.record());
    platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
    return result;
}

// As sendPacketBufferToDestination, but the source is pinned as well, so the interface index must
// not be 0.
SVXLinkSendResult SVXUDPLink::sendPacketBufferFromSourceInterface(
    platform::SVXLinkPacketBuffer* packet, std::uint32_t interfaceIndex,
    const platform::SVXSockAddrWrapper& sourceAddress, const platform::SVXSockAddrWrapper& destination,
    const SVXOptionalString& toDeviceID) {
    if (!packet)
        return kSVXLinkSendResultInvalidParameter;
    const SVXLinkSendResult result =
        refusesDevice(toDeviceID)
            ? kSVXLinkSendResultWrongDevice
            : sendBytesFromLocalAddress(packet->data, static_cast<std::size_t>(std::max(packet->length, 0)),
                                        interfaceIndex, &sourceAddress.record(), &destination.record());
    platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
    return result;
}

// ----- destination -----------------------------------------------------------------------------

bool SVXUDPLink::setDestinationAddress(const std::optional<platform::SVXSockAddrWrapper>& destination,
                                       bool isFixedDestination,
                                       const std::optional<platform::SVXSockAddrWrapper>& fromAddress) {
    // Also the case after invalidate(). Neither this nor the next refusal tells the delegate.
    if (m_socket < 0) {
        setState(kSVXLinkStateNotReady);
        SVX_LOG_DEFAULT(kLogCategory, "setDestinationAddress socket is not created");
        return false;
    }
    // When the caller says where the request came from, the destination must be that same address;
    // a request to clear fails this test too. The old destination and the state are kept.
    if (fromAddress && !(destination && *destination == *fromAddress)) {
        SVX_LOG_DEFAULT(kLogCategory, "setDestination: destination(%@) doesn't match to source(%@)",
                        text(destination), fromAddress->description());
        return false;
    }
    // Connecting makes the system deliver only this peer's datagrams and lets sends go without an
    // address. A fixed destination skips it, because such a socket addresses each datagram. A
    // failed connect doesn't fail the call: the destination is stored, the state becomes connected
    // and sendBytes tries the connect again.
    if (destination != m_destinationAddress && !isFixedDestination) {
        if (destination) {
            const platform::SocketStatus status = platform::UDPSocket::connect(m_socket, destination);
            if (!status.ok())
                SVX_LOG_DEFAULT(kLogCategory, "setDestinationAddress connect(%@) failed errno=%d",
                                destination->description(), status.number);
            m_needToConnect = !status.ok();
        } else {
            // Ends the pairing in the system too, so the socket can hear from other sources again.
            SVX_LOG_DEFAULT(kLogCategory, "dissolving old association with %@", text(m_destinationAddress));
            (void)platform::UDPSocket::connect(m_socket, std::nullopt);
        }
    }
    m_destinationAddress = destination;
    m_hasFixedDestination = isFixedDestination;
    // Marks when the destination was set or cleared, not when data arrived; processIncomingPacket
    // doesn't update it.
    m_lastDestinationReceived = platform::Clock::monotonicNow();
    SVX_LOG_DEFAULT(kLogCategory, "setDestinationAddress new destination set to %@", text(destination));
    setState(destination ? kSVXLinkStateConnected : kSVXLinkStateCannotConnect);
    const bool internal =
        m_isInternalInstall ? m_isInternalInstall() : platform::DeviceSupport::shared().isInternalInstall();
    // Clearing the destination leaves the last stored address in the settings.
    if (destination && internal)
        (void)platform::Preferences::shared().setValue(
            "remoteInfraWiFiIPAddress", platform::Value(destination->addressString()), "com.orvale.svx");
    tellConnected();
    return true;
}

// Replaces the whole map, with nothing merged from the old one. It neither connects the socket nor
// touches m_destinationAddress, and it reports the connected state without looking at the socket,
// so newSocketWithIPVersion has to have run for traffic to flow.
bool SVXUDPLink::setDestinationAddressToDeviceIDMap(
    const std::map<platform::SVXSockAddrWrapper, std::string>& destinationToDeviceID) {
    m_destinationToDeviceID = destinationToDeviceID;
    m_hasFixedDestination = true;
    setState(kSVXLinkStateConnected);
    tellConnected();
    return true;
}

// Connecting again makes the system choose the route and local address afresh. It does nothing for
// fixed or absent destinations, which have no connection to renew.
void SVXUDPLink::reconnectWithLocalAddress(const std::optional<platform::SVXSockAddrWrapper>& expected) {
    if (!m_destinationAddress || m_hasFixedDestination || m_socket < 0)
        return;
    platform::SocketStatus status = platform::UDPSocket::connect(m_socket, m_destinationAddress);
    if (!status.ok()) {
        SVX_LOG_DEFAULT(kLogCategory, "reconnectWithLocalAddress connect(%@) failed errno=%d",
                        m_destinationAddress->description(), status.number);
        m_needToConnect = true;
        return;
    }
    const auto actual = platform::UDPSocket::localAddress(m_socket, status);
    if (!actual) {
        SVX_LOG_DEFAULT(kLogCategory, "getsockname failed");
        m_needToConnect = true;
        return;
    }
    // Only the address text is compared, not the port. A missing expectation accepts whatever
    // address the system chose.
    const std::string given = expected ? expected->addressString() : std::string();
    if (given.empty() || given == actual->addressString()) {
        SVX_LOG_DEFAULT(kLogCategory, "reconnectWithLocalAddress succeeded");
        m_needToConnect = false;
    } else {
        SVX_LOG_DEFAULT(kLogCategory,
                        "reconnectWithLocalAddress failed - local addresses don't match [%@] != [%@]", given,
                        actual->addressString());
        // The socket is connected, but from another address than expected, so the next sendBytes
        // connects once more. That later connect doesn't check the local address.
        m_needToConnect = true;
    }
}

// ----- reports ---------------------------------------------------------------------------------

std::optional<std::string> SVXUDPLink::generateLinkReport(double time, bool isCurrentLink) {
    // Reports the traffic since the previous call by handing over both the totals and the last
    // snapshot. With 1500 bytes now, 500 at the last call and times 15 and 10, that is 1000 bytes
    // in 5 seconds. A previous time of 0 gives no report and only sets the baseline.
    std::optional<std::string> report;
    if (m_previousReportTime != 0)
        report = SVXLinkReportLines(
            isCurrentLink, "InfraWiFi", m_hasTemporaryError ? " HostDown" : SVXLinkStateLabel(state()),
            {m_totalBytesSent, m_totalPacketsSent, m_totalBytesReceived, m_totalPacketsReceived},
            {m_previousBytesSent, m_previousPacketsSent, m_previousBytesReceived, m_previousPacketsReceived},
            time - m_previousReportTime);
    // Every call moves the baseline, so a second regular caller would cut the intervals of the
    // first.
    m_previousReportTime = time;
    m_previousBytesSent = m_totalBytesSent;
    m_previousPacketsSent = m_totalPacketsSent;
    m_previousBytesReceived = m_totalBytesReceived;
    m_previousPacketsReceived = m_totalPacketsReceived;
    return report;
}

// Gives the totals since the link was made and leaves the report baseline alone, so it can be
// called at any time without disturbing generateLinkReport.
platform::Value::Dict SVXUDPLink::copyLinkStatsDict() {
    return SVXLinkStatsDict(
        {m_totalBytesSent, m_totalPacketsSent, m_totalBytesReceived, m_totalPacketsReceived});
}

}  // namespace svx
