// For tests: a plain UDP socket on 127.0.0.1 standing for the far end of a link, which reads
// what a link sends and sends datagrams to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/sock_addr_wrapper.h"

namespace svx::platform {

class LoopbackUDPPeer {
  public:
    LoopbackUDPPeer() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackUDPPeer() { ::close(m_fd); }
    LoopbackUDPPeer(const LoopbackUDPPeer&) = delete;
    LoopbackUDPPeer& operator=(const LoopbackUDPPeer&) = delete;

    std::uint16_t port() const { return m_port; }
    SVXSockAddrWrapper address() const {
        return *SVXSockAddrWrapper::wrapperWithAddressString("127.0.0.1", m_port);
    }
    // The next datagram, waited for at most ten seconds; empty when none came.
    std::vector<std::uint8_t> receive() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return {};
        std::vector<std::uint8_t> bytes(65536);
        const ssize_t n = ::recv(m_fd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }
    // The next datagram within `timeoutMs`, and the port it came from; empty when none came.
    std::vector<std::uint8_t> receive(std::uint16_t* fromPort, int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        std::vector<std::uint8_t> bytes(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        return bytes;
    }
    // Datagrams on loopback arrive as they are sent, so nothing waiting now means none was sent.
    bool hasNothingWaiting() {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    void sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace svx::platform
