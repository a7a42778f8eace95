/*
 * Thin calls over IPv6 sockets that turn a failure into its errno value at once, before another
 * call can overwrite it. A client opens a socket, sets its options, binds and connects; as open()
 * makes it non-blocking, the connect usually goes on in the background and pendingError() later
 * tells how it ended. No state is kept here: the caller owns the descriptor and passes it to each
 * call.
 */
#include "platform/interface_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace svx::platform {

namespace {

int setIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace

int InterfaceSocket::open(int protocol, int& error) {
    // SOCK_NONBLOCK and SOCK_CLOEXEC are set as the socket is created, so no child process started
    // in between can inherit it.
    const int type = (protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int fd = ::socket(AF_INET6, type, 0);
    error = fd < 0 ? errno : 0;
    return fd;
}

int InterfaceSocket::setReusePort(int fd) {
    return setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
}

int InterfaceSocket::setNoDelay(int fd) {
    return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

std::uint8_t InterfaceSocket::trafficClassByte(int trafficClass) {
    // Best effort, two background classes, responsive data, operations, multimedia streaming,
    // interactive video, interactive voice, control; a value between two is taken as the lower.
    static constexpr std::uint8_t kBytes[] = {0x00, 0x20, 0x20, 0x48, 0x40, 0x68, 0x80, 0x88, 0xB8, 0xC0};
    // Needed before the division: -100 / 100 is -1, which would read in front of the table.
    if (trafficClass < 0)
        return 0;
    const int index = trafficClass / 100;
    // 450 gives index 4 and the byte 0x40; 1000 and above stay at the last entry, 0xC0.
    return kBytes[index < 10 ? index : 9];
}

int InterfaceSocket::setTrafficClass(int fd, int trafficClass) {
    return setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, trafficClassByte(trafficClass));
}

int InterfaceSocket::bind(int fd, const SVXSockAddrWrapper& address) {
    sockaddr_storage storage{};
    const socklen_t length = address.toLinux(storage);
    // The kernel is given the length toLinux() returned, not the size of the whole storage.
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0 : errno;
}

int InterfaceSocket::connect(int fd, const SVXSockAddrWrapper& address) {
    sockaddr_storage storage{};
    const socklen_t length = address.toLinux(storage);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0 : errno;
}

int InterfaceSocket::pendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call answers 0 unless a new error has come up.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

std::optional<std::uint8_t> InterfaceSocket::tcpState(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::nullopt;
    return info.tcpi_state;
}

int InterfaceSocket::duplicate(int fd) {
    // The copy gets the close-on-exec flag, which a plain dup() would leave off. Both descriptors
    // name one socket, which stays open until both are closed.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void InterfaceSocket::close(int fd) {
    // A negative descriptor, as a failed open() returns, is passed over.
    if (fd >= 0)
        ::close(fd);
}

}  // namespace svx::platform
