#include "platform/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace svx::platform {

namespace {

SocketStatus statusOf(int number) {
    SocketError error = SocketError::Other;
    switch (number) {
        case 0:
            error = SocketError::None;
            break;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            error = SocketError::TryAgain;
            break;
        case ENOBUFS:
            error = SocketError::NoBufferSpace;
            break;
        case EDESTADDRREQ:
            error = SocketError::DestinationRequired;
            break;
        case ENOTCONN:
            error = SocketError::NotConnected;
            break;
        case EMSGSIZE:
            error = SocketError::MessageTooLong;
            break;
        case EADDRNOTAVAIL:
            error = SocketError::AddressNotAvailable;
            break;
        case ENETDOWN:
            error = SocketError::NetworkDown;
            break;
        case ENETUNREACH:
            error = SocketError::NetworkUnreachable;
            break;
        case EHOSTDOWN:
            error = SocketError::HostDown;
            break;
        case EHOSTUNREACH:
            error = SocketError::HostUnreachable;
            break;
        case ECONNRESET:
            error = SocketError::ConnectionReset;
            break;
        case EISCONN:
            error = SocketError::AlreadyConnected;
            break;
        case ECONNREFUSED:
            error = SocketError::ConnectionRefused;
            break;
        default:
            break;
    }
    return {error, number};
}

SocketStatus lastStatus(bool failed) {
    return failed ? statusOf(errno) : SocketStatus{};
}

}  // namespace

int UDPSocket::open(std::uint8_t family, bool anyInterface, SocketStatus& status) {
    const bool v6 = family == kSVXAddressFamilyIPv6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    status = lastStatus(fd < 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    // Results ignored: a socket without one of these still carries datagrams.
    if (v6) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    } else {
        (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    // Sending from an address the socket is not bound to needs the free-bind option here.
    if (anyInterface)
        (void)::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &one,
                           sizeof one);
    return fd;
}

SocketStatus UDPSocket::bind(int fd, const SVXSockAddrWrapper& address) {
    sockaddr_storage storage;
    const socklen_t length = address.toLinux(storage);
    return lastStatus(::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0);
}

std::optional<SVXSockAddrWrapper> UDPSocket::localAddress(int fd, SocketStatus& status) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    status = lastStatus(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0);
    if (!status.ok())
        return std::nullopt;
    return SVXSockAddrWrapper::fromLinux(reinterpret_cast<const sockaddr*>(&storage), length);
}

SocketStatus UDPSocket::connect(int fd, const std::optional<SVXSockAddrWrapper>& address) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(sockaddr_in);
    if (address) {
        length = address->toLinux(storage);
        return lastStatus(::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0);
    }
    // Linux lets go of a port it chose itself (a bind to port 0) when the association is dissolved,
    // and picks another at the next send: the peer, told the first port, would be refused. The
    // socket takes its port back, bound as it is now.
    sockaddr_storage before{};
    socklen_t beforeLength = sizeof before;
    const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&before), &beforeLength) == 0;
    storage.ss_family = AF_UNSPEC;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
        return lastStatus(true);
    sockaddr_storage after{};
    socklen_t afterLength = sizeof after;
    if (!named || ::getsockname(fd, reinterpret_cast<sockaddr*>(&after), &afterLength) != 0 ||
        after.ss_family != before.ss_family)
        return {};
    in_port_t* port = nullptr;
    in_port_t kept = 0;
    if (after.ss_family == AF_INET) {
        port = &reinterpret_cast<sockaddr_in*>(&after)->sin_port;
        kept = reinterpret_cast<const sockaddr_in*>(&before)->sin_port;
    } else if (after.ss_family == AF_INET6) {
        port = &reinterpret_cast<sockaddr_in6*>(&after)->sin6_port;
        kept = reinterpret_cast<const sockaddr_in6*>(&before)->sin6_port;
    }
    if (!port || *port != 0 || kept == 0)
        return {};
    *port = kept;
    return lastStatus(::bind(fd, reinterpret_cast<const sockaddr*>(&after), afterLength) != 0);
}

SocketStatus UDPSocket::send(int fd, const std::uint8_t* bytes, std::size_t length) {
    return lastStatus(::send(fd, bytes, length, MSG_NOSIGNAL) < 0);
}

SocketStatus UDPSocket::sendTo(int fd, const std::uint8_t* bytes, std::size_t length,
                               const SVXSockAddrWrapper& destination) {
    sockaddr_storage storage;
    const socklen_t addressLength = destination.toLinux(storage);
    return lastStatus(::sendto(fd, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&storage),
                               addressLength) < 0);
}

SocketStatus UDPSocket::sendFrom(int fd, const std::uint8_t* bytes, std::size_t length,
                                 std::uint32_t interfaceIndex, const SVXSockAddrWrapper& localAddress,
                                 const SVXSockAddrWrapper& destination) {
    sockaddr_storage to;
    const socklen_t toLength = destination.toLinux(to);
    sockaddr_storage from;
    localAddress.toLinux(from);
    iovec vector{const_cast<std::uint8_t*>(bytes), length};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = toLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    cmsghdr* header = reinterpret_cast<cmsghdr*>(control);
    if (localAddress.family() == kSVXAddressFamilyIPv6) {
        message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        header->cmsg_level = IPPROTO_IPV6;
        header->cmsg_type = IPV6_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
        info.ipi6_ifindex = interfaceIndex;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    } else {
        message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(interfaceIndex);
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    return lastStatus(::sendmsg(fd, &message, MSG_NOSIGNAL) < 0);
}

ReceivedDatagram UDPSocket::receive(int fd, std::uint8_t* bytes, std::size_t capacity,
                                    SVXSockAddrStorage& source) {
    ReceivedDatagram result;
    sockaddr_storage from{};
    iovec vector{bytes, capacity};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC: the call gives the datagram's real length, so a cut one is known as such.
    const ssize_t received = ::recvmsg(fd, &message, MSG_TRUNC);
    result.status = lastStatus(received < 0);
    if (received < 0)
        return result;
    result.length = std::min<std::int64_t>(received, static_cast<std::int64_t>(capacity));
    result.fullLength = received;
    if (auto wrapper =
            SVXSockAddrWrapper::fromLinux(reinterpret_cast<const sockaddr*>(&from), message.msg_namelen))
        source = wrapper->record();
    result.controlLength = message.msg_controllen;
    if (message.msg_controllen < sizeof(cmsghdr) || (message.msg_flags & MSG_CTRUNC)) {
        result.missingPacketInfo = true;
        return result;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr = info.ipi_addr;
            result.interfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
            result.localAddress =
                SVXSockAddrWrapper::fromLinux(reinterpret_cast<const sockaddr*>(&local), sizeof local);
        } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = info.ipi6_addr;
            result.interfaceIndex = info.ipi6_ifindex;
            result.localAddress =
                SVXSockAddrWrapper::fromLinux(reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
    }
    return result;
}

void UDPSocket::close(int fd) {
    if (fd >= 0)
        ::close(fd);
}

}  // namespace svx::platform
