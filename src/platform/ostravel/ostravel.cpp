#include "platform/ostravel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/log.h"
#include "platform/ostravel/netlink_route.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Ostravel";
constexpr std::size_t kIPv6HeaderLength = 40;
constexpr std::uint32_t kMinimumMTU = 1280;
constexpr std::uint32_t kMaximumMTU = 65535;
constexpr std::uint32_t kDefaultMTU = 1500;
constexpr std::uint8_t kLinkLocalPrefixLength = 64;
constexpr std::uint8_t kHopLimit = 64;

std::uint16_t readBE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The Internet checksum of the segment with the IPv6 pseudo-header (RFC 8200, 8.1).
std::uint16_t transportChecksum(const in6_addr& source, const in6_addr& destination, std::uint8_t protocol,
                                const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t sum = 0;
    auto addWords = [&sum](const std::uint8_t* p, std::size_t n) {
        for (; n >= 2; p += 2, n -= 2)
            sum += readBE16(p);
        if (n)
            sum += static_cast<std::uint32_t>(p[0]) << 8;
    };
    addWords(source.s6_addr, 16);
    addWords(destination.s6_addr, 16);
    sum += (length >> 16) + (length & 0xFFFF) + protocol;
    addWords(bytes, length);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

SVXSockAddrWrapper wrapperForAddress(const std::uint8_t* address, std::uint32_t scope) {
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    std::memcpy(&address6.sin6_addr, address, 16);
    address6.sin6_scope_id = scope;
    return *SVXSockAddrWrapper::fromLinux(reinterpret_cast<const sockaddr*>(&address6), sizeof address6);
}

bool toLinuxIPv6(const SVXSockAddrWrapper& wrapper, in6_addr& out) {
    sockaddr_storage storage{};
    if (wrapper.family() != kSVXAddressFamilyIPv6 || wrapper.toLinux(storage) < sizeof(sockaddr_in6))
        return false;
    out = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return true;
}

// Router solicitations are the one ICMPv6 message an interface with no generated address still
// sends by itself when it comes up.
bool disableRouterSolicitations(const std::string& name) {
    std::ofstream file("/proc/sys/net/ipv6/conf/" + name + "/router_solicitations");
    file << "0\n";
    file.flush();
    return static_cast<bool>(file);
}

}  // namespace

OqnVirtualInterface::OqnVirtualInterface(std::string name, std::uint32_t index, qlm::UniqueFd fd, bool isTun)
    : m_name(std::move(name)), m_index(index), m_fd(std::move(fd)), m_isTun(isTun) {
    resizeBuffers();
    registerAvailability(m_name);
}

OqnVirtualInterface::~OqnVirtualInterface() {
    unregisterAvailability(m_name);
}

bool OqnVirtualInterface::usable() const {
    if (m_fd)
        return true;
    errno = EBADF;
    return false;
}

std::shared_ptr<OqnVirtualInterface> OqnVirtualInterface::create(int interfaceType) {
    if (interfaceType != kOqnVirtualInterfaceTypeIP) {
        errno = EINVAL;
        return nullptr;
    }
    qlm::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        SVX_LOG_ERROR(kLogCategory, "cannot open the TUN device: errno=%d", errno);
        return nullptr;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "utun%d", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) {
        SVX_LOG_ERROR(kLogCategory, "cannot create a TUN interface: errno=%d", errno);
        return nullptr;
    }
    const std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    const std::uint32_t index = if_nametoindex(name.c_str());
    // Quiet before it comes up: no address of the kernel's making (whose duplicate address
    // detection would send neighbour solicitations) and no router solicitations.
    if (index == 0 || !NetlinkRoute::setNoAddressGeneration(index) || !disableRouterSolicitations(name) ||
        !NetlinkRoute::setLinkMTU(index, kDefaultMTU) || !NetlinkRoute::setLinkUp(index)) {
        const int error = errno ? errno : EIO;
        SVX_LOG_ERROR(kLogCategory, "cannot configure %s: errno=%d", name, error);
        errno = error;
        return nullptr;
    }
    return std::shared_ptr<OqnVirtualInterface>(new OqnVirtualInterface(name, index, std::move(fd), true));
}

std::shared_ptr<OqnVirtualInterface> OqnVirtualInterface::createWithDescriptorPair(std::string name,
                                                                                   qlm::UniqueFd& peerEnd) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return nullptr;
    peerEnd.reset(fds[1]);
    return std::shared_ptr<OqnVirtualInterface>(
        new OqnVirtualInterface(std::move(name), 0, qlm::UniqueFd(fds[0]), false));
}

int OqnVirtualInterface::dupSocket() const {
    if (!usable())
        return -1;
    return ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
}

bool OqnVirtualInterface::setReadAutomatically(bool automatically) {
    if (!usable())
        return false;
    if (automatically) {
        errno = ENOTSUP;
        return false;
    }
    return true;
}

bool OqnVirtualInterface::setReadIPPayloadHandler(ReadIPPayloadHandler handler) {
    if (!usable())
        return false;
    m_readHandler = std::move(handler);
    return true;
}

bool OqnVirtualInterface::setReadMultipleIPPayloadsHandler(ReadMultipleIPPayloadsHandler handler) {
    if (!usable())
        return false;
    m_readMultipleHandler = std::move(handler);
    return true;
}

bool OqnVirtualInterface::setMaxPendingPackets(std::uint32_t maxPendingPackets) {
    if (!usable())
        return false;
    if (maxPendingPackets == 0 || maxPendingPackets > kOqnMaxPendingPacketsLimit) {
        errno = EINVAL;
        return false;
    }
    m_maxPendingPackets = maxPendingPackets;
    resizeBuffers();
    return true;
}

bool OqnVirtualInterface::setMTU(std::uint32_t mtu) {
    if (!usable())
        return false;
    if (mtu < kMinimumMTU || mtu > kMaximumMTU) {
        errno = EINVAL;
        return false;
    }
    if (m_isTun && !NetlinkRoute::setLinkMTU(m_index, mtu))
        return false;
    m_mtu = mtu;
    resizeBuffers();
    return true;
}

bool OqnVirtualInterface::addAddress(const std::string& address) {
    if (!usable())
        return false;
    // Any scope given names this interface: only the address itself counts.
    const std::string numeric = address.substr(0, address.find('%'));
    in6_addr parsed{};
    if (inet_pton(AF_INET6, numeric.c_str(), &parsed) != 1) {
        errno = EINVAL;
        return false;
    }
    if (m_isTun && !NetlinkRoute::addIPv6Address(m_index, parsed, kLinkLocalPrefixLength))
        return false;
    m_addresses.push_back(numeric);
    return true;
}

bool OqnVirtualInterface::updateAdHocService() {
    if (!usable())
        return false;
    return true;
}

void OqnVirtualInterface::resizeBuffers() {
    // One buffer per packet of a batch, each as long as the longest packet the MTU lets through.
    m_buffers.resize(std::max<std::uint32_t>(m_maxPendingPackets, 1));
    for (auto& buffer : m_buffers)
        buffer.resize(m_mtu);
    m_batch.reserve(m_buffers.size());
}

ssize_t OqnVirtualInterface::readPacket(std::vector<std::uint8_t>& buffer) {
    if (!usable())
        return -1;
    for (;;) {
        // A TUN device cuts a packet longer than the buffer silently; a socket says so with
        // MSG_TRUNC. Both are caught below by the IPv6 payload length or here.
        const ssize_t length = m_isTun ? ::read(m_fd.get(), buffer.data(), buffer.size())
                                       : ::recv(m_fd.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (length < 0 && errno == EINTR)
            continue;
        if (length > static_cast<ssize_t>(buffer.size())) {
            SVX_LOG_DEBUG(kLogCategory, "%s: dropping packet of %zd bytes beyond the MTU", m_name, length);
            return -2;
        }
        return length;
    }
}

bool OqnVirtualInterface::parsePacket(const std::vector<std::uint8_t>& buffer, std::size_t length,
                                      OqnIPPayload& out) const {
    const std::uint8_t* p = buffer.data();
    if (length < kIPv6HeaderLength || (p[0] >> 4) != 6) {
        SVX_LOG_DEBUG(kLogCategory, "%s: dropping %zu bytes that are no IPv6 packet", m_name, length);
        return false;
    }
    const std::size_t payloadLength = readBE16(p + 4);
    if (payloadLength > length - kIPv6HeaderLength) {
        SVX_LOG_DEBUG(kLogCategory, "%s: dropping a packet shorter (%zu) than it says (%zu)", m_name,
                      length - kIPv6HeaderLength, payloadLength);
        return false;
    }
    const std::uint8_t nextHeader = p[6];
    // Only TCP and UDP segments travel over the link; the kernel's own ICMPv6 and multicast
    // listener reports (behind a hop-by-hop header) stay here.
    if (nextHeader != kOqnProtocolTCP && nextHeader != kOqnProtocolUDP) {
        SVX_LOG_DEBUG(kLogCategory, "%s: dropping a packet of protocol %u", m_name, nextHeader);
        return false;
    }
    out.source = wrapperForAddress(p + 8, m_index);
    out.destination = wrapperForAddress(p + 24, m_index);
    out.upperProtocol = nextHeader;
    out.bytes = p + kIPv6HeaderLength;
    out.length = static_cast<std::uint32_t>(payloadLength);
    return true;
}

bool OqnVirtualInterface::readyToRead() {
    auto& buffer = m_buffers.front();
    const ssize_t length = readPacket(buffer);
    if (length == -1)
        return false;
    OqnIPPayload payload;
    if (length >= 0 && parsePacket(buffer, static_cast<std::size_t>(length), payload) && m_readHandler)
        m_readHandler(payload);
    return true;
}

bool OqnVirtualInterface::readyToReadMultiple(std::uint32_t maxPackets) {
    const std::size_t limit = std::min<std::size_t>(maxPackets, m_buffers.size());
    m_batch.clear();
    std::size_t read = 0;
    for (; read < limit; ++read) {
        auto& buffer = m_buffers[read];
        const ssize_t length = readPacket(buffer);
        if (length == -1)
            break;
        OqnIPPayload payload;
        if (length >= 0 && parsePacket(buffer, static_cast<std::size_t>(length), payload))
            m_batch.push_back(payload);
    }
    if (!m_batch.empty() && m_readMultipleHandler)
        m_readMultipleHandler(m_batch.data(), static_cast<std::uint32_t>(m_batch.size()));
    return read > 0;
}

bool OqnVirtualInterface::writeIPPayload(const SVXSockAddrWrapper& source,
                                         const SVXSockAddrWrapper& destination, std::uint8_t upperProtocol,
                                         const std::uint8_t* bytes, std::size_t length) {
    if (!usable())
        return false;
    in6_addr from{}, to{};
    if (!toLinuxIPv6(source, from) || !toLinuxIPv6(destination, to) || (length && !bytes)) {
        errno = EINVAL;
        return false;
    }
    if (length + kIPv6HeaderLength > m_mtu) {
        errno = EMSGSIZE;
        return false;
    }
    std::uint8_t header[kIPv6HeaderLength] = {};
    header[0] = 0x60;
    header[4] = static_cast<std::uint8_t>(length >> 8);
    header[5] = static_cast<std::uint8_t>(length);
    header[6] = upperProtocol;
    header[7] = kHopLimit;
    std::memcpy(header + 8, from.s6_addr, 16);
    std::memcpy(header + 24, to.s6_addr, 16);

    // The peer computed the checksum over its own addresses: it is set anew for these.
    std::vector<std::uint8_t> segment(bytes, bytes + length);
    const std::size_t checksumOffset = upperProtocol == kOqnProtocolTCP   ? 16
                                       : upperProtocol == kOqnProtocolUDP ? 6
                                                                          : 0;
    if (checksumOffset && length >= checksumOffset + 2) {
        segment[checksumOffset] = segment[checksumOffset + 1] = 0;
        std::uint16_t checksum = transportChecksum(from, to, upperProtocol, segment.data(), length);
        if (upperProtocol == kOqnProtocolUDP && checksum == 0)
            checksum = 0xFFFF;  // 0 means "no checksum", which IPv6 forbids for UDP
        segment[checksumOffset] = static_cast<std::uint8_t>(checksum >> 8);
        segment[checksumOffset + 1] = static_cast<std::uint8_t>(checksum);
    }
    iovec parts[2] = {{header, sizeof header}, {segment.data(), segment.size()}};
    for (;;) {
        const ssize_t written = ::writev(m_fd.get(), parts, 2);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (static_cast<std::size_t>(written) != sizeof header + length) {
            errno = EIO;
            return false;
        }
        return true;
    }
}

void OqnVirtualInterface::invalidate() {
    m_fd.reset();
    m_readHandler = nullptr;
    m_readMultipleHandler = nullptr;
}

}  // namespace svx::platform
