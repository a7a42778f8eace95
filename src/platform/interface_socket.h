// Sockets of the local link's connections, bound to an address of a device's virtual interface:
// IPv6, non-blocking, close-on-exec. Every call answers 0 or the system's error number, so callers
// log and report without knowing the system's options.
//
// Linux differences kept here: there is no per-socket "no SIGPIPE" switch (whoever writes to these
// sockets sends with MSG_NOSIGNAL, or the process ignores the signal), no switch for path-MTU
// black-hole detection, and the traffic class is carried as the IPv6 traffic-class byte.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/sock_addr_wrapper.h"

namespace svx::platform {

class InterfaceSocket {
  public:
    // Datagram for protocol 17, stream otherwise; -1 with `error` set on failure.
    static int open(int protocol, int& error);
    // Lets this user's sockets share an address and port (the peer's channels all use one port).
    // Linux shares a port this way only among sockets of one user, so another user's bind fails
    // with EADDRINUSE; SO_REUSEADDR is not set, as it would let any user bind the same address and
    // port and take the datagrams meant for a client's socket.
    static int setReusePort(int fd);
    static int setNoDelay(int fd);
    // The traffic class (0 to 999, in steps of 100 from best effort to control) as the IPv6
    // traffic-class byte; see trafficClassByte().
    static int setTrafficClass(int fd, int trafficClass);
    // The differentiated-services byte for a traffic class: background classes CS1, best effort 0,
    // then rising to CS6 for control traffic.
    static std::uint8_t trafficClassByte(int trafficClass);
    static int bind(int fd, const SVXSockAddrWrapper& address);
    // 0 when connected, EINPROGRESS while the connect goes on, else the error.
    static int connect(int fd, const SVXSockAddrWrapper& address);
    // The socket's pending error (0 for none), or the error of reading it.
    static int pendingError(int fd);
    // The TCP state of a stream socket; none when it cannot be read.
    static std::optional<std::uint8_t> tcpState(int fd);
    static int duplicate(int fd);
    static void close(int fd);
};

}  // namespace svx::platform
