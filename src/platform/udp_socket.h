// Datagram sockets for the UDP links: one descriptor per link, non-blocking, with packet
// information on receive (the local address and interface a datagram arrived on) and on send (the
// local address and interface it leaves from). Errors come back by name, so callers map them
// without knowing the system's numbers; the number itself is kept for log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/link_packet_buffer.h"
#include "platform/sock_addr_wrapper.h"

namespace svx::platform {

enum class SocketError {
    None,
    TryAgain,
    NoBufferSpace,
    DestinationRequired,
    NotConnected,
    MessageTooLong,
    AddressNotAvailable,
    NetworkDown,
    NetworkUnreachable,
    HostDown,
    HostUnreachable,
    ConnectionReset,
    AlreadyConnected,
    ConnectionRefused,
    Other,
};

struct SocketStatus {
    SocketError error = SocketError::None;
    // The system's error number, for log lines; 0 on success.
    int number = 0;
    bool ok() const { return error == SocketError::None; }
};

struct ReceivedDatagram {
    // Bytes received (cut to the room given); -1 on error.
    std::int64_t length = -1;
    // The datagram's own length, larger than `length` when it did not fit the room.
    std::int64_t fullLength = -1;
    bool truncated() const { return fullLength > length; }
    SocketStatus status;
    // The packet information could not be read (no control data, or it was cut).
    bool missingPacketInfo = false;
    std::size_t controlLength = 0;
    // From the packet information: where the datagram arrived.
    std::uint32_t interfaceIndex = 0;
    std::optional<SVXSockAddrWrapper> localAddress;
};

class UDPSocket {
  public:
    // A non-blocking datagram socket of that family (IPv4 or IPv6, IPv6 only) asking for packet
    // information; `anyInterface` also takes traffic of interfaces it is not bound to. -1 on failure.
    static int open(std::uint8_t family, bool anyInterface, SocketStatus& status);
    static SocketStatus bind(int fd, const SVXSockAddrWrapper& address);
    static std::optional<SVXSockAddrWrapper> localAddress(int fd, SocketStatus& status);
    // Connects to the address; none dissolves the association (the socket keeps its port).
    static SocketStatus connect(int fd, const std::optional<SVXSockAddrWrapper>& address);
    static SocketStatus send(int fd, const std::uint8_t* bytes, std::size_t length);
    static SocketStatus sendTo(int fd, const std::uint8_t* bytes, std::size_t length,
                               const SVXSockAddrWrapper& destination);
    // Leaves from that local address on that interface.
    static SocketStatus sendFrom(int fd, const std::uint8_t* bytes, std::size_t length,
                                 std::uint32_t interfaceIndex, const SVXSockAddrWrapper& localAddress,
                                 const SVXSockAddrWrapper& destination);
    // One datagram into `bytes` (cut to `capacity`, with its full length kept); its source goes into
    // `source` as a record.
    static ReceivedDatagram receive(int fd, std::uint8_t* bytes, std::size_t capacity,
                                    SVXSockAddrStorage& source);
    static void close(int fd);
};

}  // namespace svx::platform
