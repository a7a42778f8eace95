// Virtual network interfaces: one IPv6 interface per paired device, whose TCP and UDP segments the
// local-link controller reads and writes without their IP header (the interface strips the IPv6
// header of what it reads and builds one for what it writes).
//
// On Linux an interface is a TUN device (no packet information) configured through rtnetlink: its
// own link-local address is the only one it gets, added without duplicate address detection, and
// it sends no router solicitations, so no ICMPv6 of its own reaches the link. Creating one needs
// CAP_NET_ADMIN. For tests an interface can run over one end of a datagram socket pair instead:
// the other end then sees exactly the raw IPv6 packets a TUN device would carry.
//
// An interface is read on demand only: whoever watches its packet socket for readability calls
// readyToRead() or readyToReadMultiple(). Not thread-safe: one thread (the transport thread) uses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/qlm_unique_fd.h"
#include "platform/sock_addr_wrapper.h"

namespace svx::platform {

// The interface type of an IP interface (the only one there is).
inline constexpr int kOqnVirtualInterfaceTypeIP = 1;
inline constexpr std::uint8_t kOqnProtocolTCP = 6;
inline constexpr std::uint8_t kOqnProtocolUDP = 17;
// Batches of readyToReadMultiple() hold at most this many packets.
inline constexpr std::uint32_t kOqnMaxPendingPacketsLimit = 64;

// One segment read from the interface. `bytes` points into the interface's read buffers and stays
// valid until the interface is next read. The addresses are IPv6 with port 0 and the interface's
// index as scope.
struct OqnIPPayload {
    SVXSockAddrWrapper source;
    SVXSockAddrWrapper destination;
    std::uint8_t upperProtocol = 0;  // kOqnProtocolTCP or kOqnProtocolUDP
    const std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
};

class OqnVirtualInterface {
  public:
    using ReadIPPayloadHandler = std::function<void(const OqnIPPayload& payload)>;
    using ReadMultipleIPPayloadsHandler =
        std::function<void(const OqnIPPayload* payloads, std::uint32_t count)>;

    // A new TUN interface ("utun<N>"), up, with no address and an MTU of 1500; none (errno set)
    // for another type or when the device cannot be made or configured.
    static std::shared_ptr<OqnVirtualInterface> create(int interfaceType);
    // An interface named `name` over a datagram socket pair; the other end is put in `peerEnd`.
    // Configuration is only recorded (mtu(), addresses()); its interface index is 0.
    static std::shared_ptr<OqnVirtualInterface> createWithDescriptorPair(std::string name,
                                                                         qlm::UniqueFd& peerEnd);

    ~OqnVirtualInterface();
    OqnVirtualInterface(const OqnVirtualInterface&) = delete;
    OqnVirtualInterface& operator=(const OqnVirtualInterface&) = delete;

    std::string copyName() const { return m_name; }
    std::uint32_t interfaceIndex() const { return m_index; }
    // A duplicate of the packet descriptor, to watch for readability; -1 (errno set) once
    // invalidated or when it cannot be duplicated. The caller closes it.
    int dupSocket() const;

    // Only on-demand reading is offered: false (errno ENOTSUP) for YES.
    bool setReadAutomatically(bool automatically);
    // The handler readyToRead() calls per packet. False once invalidated (as for every call below).
    bool setReadIPPayloadHandler(ReadIPPayloadHandler handler);
    // The handler readyToReadMultiple() calls per batch.
    bool setReadMultipleIPPayloadsHandler(ReadMultipleIPPayloadsHandler handler);
    // The largest batch, 1 to kOqnMaxPendingPacketsLimit; false (EINVAL) for others.
    bool setMaxPendingPackets(std::uint32_t maxPendingPackets);
    // From 1280 (the IPv6 minimum) to 65535; false (EINVAL) for others.
    bool setMTU(std::uint32_t mtu);
    std::uint32_t mtu() const { return m_mtu; }
    // Adds a numeric IPv6 address ("fe80::1%utun0"; any scope is this interface) with a /64
    // prefix, usable at once (no duplicate address detection).
    bool addAddress(const std::string& address);
    const std::vector<std::string>& addresses() const { return m_addresses; }
    // The device publishes its interfaces to peers; Linux has no such service: nothing to do.
    bool updateAdHocService();

    // Reads one packet and hands it to the per-packet handler when it is a TCP or UDP segment
    // with a sound IPv6 header; anything else is dropped. False when nothing could be read.
    bool readyToRead();
    // Reads up to `maxPackets` (and the batch size) packets that are there without waiting and
    // hands the segments among them to the batch handler in one call. False when none was read.
    bool readyToReadMultiple(std::uint32_t maxPackets);
    // Writes the segment as an IPv6 packet from `source` to `destination` into the interface,
    // setting its TCP or UDP checksum for those addresses. False (errno set) when it cannot be
    // written, is too long for the MTU, or the addresses are not IPv6.
    bool writeIPPayload(const SVXSockAddrWrapper& source, const SVXSockAddrWrapper& destination,
                        std::uint8_t upperProtocol, const std::uint8_t* bytes, std::size_t length);

    // The network stack's availability state of the interface named `name`: 0 available, 1
    // unavailable. Linux has none, so every live interface keeps it as a flag (0 when made) that
    // only these two read and write; the carrier is not touched. None (errno ENXIO) for a name no
    // live interface has.
    static std::optional<std::uint8_t> availabilityOfInterfaceNamed(const std::string& name);
    // False (errno ENXIO) for a name no live interface has.
    static bool setAvailabilityOfInterfaceNamed(const std::string& name, std::uint8_t availability);

    // Closes the packet descriptor (a TUN interface disappears with it); every later call fails.
    void invalidate();
    bool isValid() const { return m_fd.valid(); }

  private:
    OqnVirtualInterface(std::string name, std::uint32_t index, qlm::UniqueFd fd, bool isTun);
    // The availability flag lives while an interface of that name does.
    static void registerAvailability(const std::string& name);
    static void unregisterAvailability(const std::string& name);
    // False (errno EBADF) once invalidated.
    bool usable() const;
    // Reads one packet into `buffer`; its length, or -1 when none could be read (errno set), or -2
    // for one that was cut short and is dropped.
    ssize_t readPacket(std::vector<std::uint8_t>& buffer);
    // The segment of a packet, when it is one to hand on.
    bool parsePacket(const std::vector<std::uint8_t>& buffer, std::size_t length, OqnIPPayload& out) const;
    void resizeBuffers();

    const std::string m_name;
    const std::uint32_t m_index;
    qlm::UniqueFd m_fd;
    const bool m_isTun;
    std::uint32_t m_mtu = 1500;
    std::uint32_t m_maxPendingPackets = 1;
    std::vector<std::string> m_addresses;
    ReadIPPayloadHandler m_readHandler;
    ReadMultipleIPPayloadsHandler m_readMultipleHandler;
    std::vector<std::vector<std::uint8_t>> m_buffers;
    std::vector<OqnIPPayload> m_batch;
};

}  // namespace svx::platform
