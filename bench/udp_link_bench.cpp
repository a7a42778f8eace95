// Every link packet over Wi-Fi goes through the UDP link's send path: the device check, the choice
// of plain, addressed or sourced send and the counters. Sending a 1 KB packet to a connected
// loopback peer should cost about what a raw send() on a connected loopback socket costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comparison.h"
#include "daemon/links/udp_link.h"
#include "platform/loopback_udp_peer.h"

namespace {

constexpr int kPackets = 20'000;
constexpr int kBytes = 1024;

std::optional<double> udpLinkSend() {
    svx::platform::LoopbackUDPPeer peer;
    auto udp = std::make_shared<svx::SVXUDPLink>(std::nullopt, "peer");
    udp->newSocketWithIPVersion(0, false);
    if (!udp->setDestinationAddress(peer.address(), false, std::nullopt))
        return std::nullopt;
    auto* packet = svx::platform::SVXLinkPacketBufferCreateWithStart(16);
    packet->callerOwned = true;
    packet->length = kBytes;
    bool ok = true;
    const double start = svxbench::now();
    for (int i = 0; i < kPackets; ++i)
        ok =
            ok && udp->sendPacketBuffer(packet, std::nullopt, std::nullopt) == svx::kSVXLinkSendResultSuccess;
    const double elapsed = svxbench::now() - start;
    svx::platform::SVXLinkPacketBufferRelease(packet);
    udp->invalidate();
    return ok ? std::optional(elapsed / kPackets) : std::nullopt;
}

// The reference: send() on a connected non-blocking loopback socket.
std::optional<double> rawSend() {
    svx::platform::LoopbackUDPPeer peer;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return std::nullopt;
    static std::uint8_t bytes[kBytes];
    bool ok = true;
    const double start = svxbench::now();
    for (int i = 0; i < kPackets; ++i)
        ok = ok && ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL) == kBytes;
    const double elapsed = svxbench::now() - start;
    ::close(fd);
    return ok ? std::optional(elapsed / kPackets) : std::nullopt;
}

}  // namespace

int main() {
    svxbench::run(
        {"UDP link send (1 KB, loopback)", "raw send() on a connected socket", udpLinkSend, rawSend});
}
