/*
 * Configures network interfaces by sending rtnetlink requests to the kernel. A request is built in
 * a fixed buffer, first the header, then the fixed struct, then the attributes, and exchange()
 * sends it over a socket of its own and waits for the kernel's acknowledgement. The public
 * functions return false with the reason in errno when the kernel refuses. Adding an IPv6 address
 * goes further: it polls the kernel's routing until the address is delivered locally, so it can
 * block the caller for seconds.
 */
#include "platform/ostravel/netlink_route.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/qlm_unique_fd.h"

namespace svx::platform {

namespace {

// A request under construction: the header, its fixed part, then attributes.
class Request {
  public:
    Request(std::uint16_t type, std::uint16_t flags) {
        header()->nlmsg_len = NLMSG_LENGTH(0);
        header()->nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer even a successful request; exchange() relies on that
        // answer to end its loop.
        header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        static std::atomic<std::uint32_t> sequence{1};
        header()->nlmsg_seq = sequence++;
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(m_buffer); }
    template <typename T>
    T* appendFixed() {
        // Goes before any attribute, since it writes right at the current end. Fields the caller
        // leaves alone are zero because the buffer starts zeroed.
        auto* fixed = reinterpret_cast<T*>(m_buffer + header()->nlmsg_len);
        header()->nlmsg_len += NLMSG_ALIGN(sizeof(T));
        return fixed;
    }
    // Returns the attribute, to nest others in it (closeNested() then fixes its length).
    rtattr* appendAttribute(std::uint16_t type, const void* data, std::size_t length) {
        auto* attribute = reinterpret_cast<rtattr*>(m_buffer + NLMSG_ALIGN(header()->nlmsg_len));
        attribute->rta_type = type;
        // The attribute's own length leaves out the padding while the message length includes it:
        // one byte of data gives rta_len 5 but moves the message on by 8.
        attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
        if (length)
            std::memcpy(RTA_DATA(attribute), data, length);
        header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
        return attribute;
    }
    // Call it once all children are appended and before any sibling, as it takes everything up to
    // the message's present end as the attribute's content. In setNoAddressGeneration() the outer
    // attribute starts at 32, the inner at 36 and the message ends at 48, giving lengths 16 and
    // 12.
    void closeNested(rtattr* attribute) {
        attribute->rta_len =
            static_cast<std::uint16_t>(m_buffer + header()->nlmsg_len - reinterpret_cast<char*>(attribute));
    }

    bool send() {
        return exchange([](const nlmsghdr&) {});
    }

    // Sends the request; each answer of the kernel before its acknowledgement goes to onReply.
    template <typename OnReply>
    bool exchange(OnReply onReply) {
        qlm::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd)
            return false;
        // The zeroed nl_pid addresses the kernel itself.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd.get(), m_buffer, header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return false;
        alignas(nlmsghdr) char reply[4096];
        // One read may hold several messages, and the answer may take several reads, so only the
        // acknowledgement, an error or a failed read ends this.
        for (;;) {
            const ssize_t received = ::recv(fd.get(), reply, sizeof reply, 0);
            if (received < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            auto remaining = static_cast<unsigned int>(received);
            for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, remaining);
                 message = NLMSG_NEXT(message, remaining)) {
                if (message->nlmsg_seq != header()->nlmsg_seq)
                    continue;
                if (message->nlmsg_type != NLMSG_ERROR) {
                    onReply(*message);
                    continue;
                }
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    errno = EPROTO;
                    return false;
                }
                // The acknowledgement is an error message with code 0; a refusal carries a
                // negative errno, so -17 becomes errno 17 (EEXIST).
                const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
                if (error == 0)
                    return true;
                errno = -error;
                return false;
            }
        }
    }

  private:
    // The largest request built here, an IPv6 address with flags, takes 16 + 8 + 20 + 20 + 8 = 72
    // bytes. The append methods rely on this room and do not check it, so count again before
    // adding attributes.
    alignas(nlmsghdr) char m_buffer[256] = {};
};

// Without NLM_F_CREATE this changes an existing link only. `change` masks which bits of `flags`
// apply; both zero leave the link's flags as they are.
Request linkRequest(std::uint32_t index, unsigned int flags, unsigned int change) {
    Request request(RTM_NEWLINK, 0);
    auto* info = request.appendFixed<ifinfomsg>();
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = static_cast<int>(index);
    info->ifi_flags = flags;
    info->ifi_change = change;
    return request;
}

}  // namespace

bool NetlinkRoute::setLinkUp(std::uint32_t index) {
    return linkRequest(index, IFF_UP, IFF_UP).send();
}

bool NetlinkRoute::setLinkMTU(std::uint32_t index, std::uint32_t mtu) {
    Request request = linkRequest(index, 0, 0);
    request.appendAttribute(IFLA_MTU, &mtu, sizeof mtu);
    return request.send();
}

// Stops the kernel from making a link-local address by itself, which it would otherwise do when
// the link comes up, so this belongs before setLinkUp(). The mode sits two levels deep, under the
// address family.
bool NetlinkRoute::setNoAddressGeneration(std::uint32_t index) {
    Request request = linkRequest(index, 0, 0);
    rtattr* afAttributes = request.appendAttribute(IFLA_AF_SPEC, nullptr, 0);
    rtattr* inet6 = request.appendAttribute(AF_INET6, nullptr, 0);
    const std::uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
    request.appendAttribute(IFLA_INET6_ADDR_GEN_MODE, &mode, sizeof mode);
    request.closeNested(inet6);
    request.closeNested(afAttributes);
    return request.send();
}

namespace {

constexpr int kLocalRouteAttempts = 5000;
constexpr long kLocalRoutePauseNanoseconds = 1000000;  // 1 ms: at most 5 s in all

bool addAddress(std::uint32_t index, std::uint8_t family, const void* address, std::size_t length,
                std::uint8_t prefixLength, std::uint8_t scope, std::uint32_t flags) {
    // NLM_F_EXCL makes an address that is already there fail with EEXIST instead of being
    // replaced.
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* info = request.appendFixed<ifaddrmsg>();
    info->ifa_family = family;
    info->ifa_prefixlen = prefixLength;
    info->ifa_flags = static_cast<std::uint8_t>(flags);
    info->ifa_scope = scope;
    info->ifa_index = index;
    // On a point-to-point link IFA_ADDRESS names the peer; giving both the same value means there
    // is no separate peer address.
    request.appendAttribute(IFA_LOCAL, address, length);
    request.appendAttribute(IFA_ADDRESS, address, length);
    // The flags field above holds only 8 bits; the attribute carries them all.
    if (flags)
        request.appendAttribute(IFA_FLAGS, &flags, sizeof flags);
    return request.send();
}

// Whether the kernel's route to the address through the interface delivers locally.
bool routesLocally(std::uint32_t index, const in6_addr& address) {
    Request request(RTM_GETROUTE, 0);
    auto* route = request.appendFixed<rtmsg>();
    route->rtm_family = AF_INET6;
    // All 128 bits, so the question is about this one address and not its prefix.
    route->rtm_dst_len = 128;
    request.appendAttribute(RTA_DST, &address, sizeof address);
    request.appendAttribute(RTA_OIF, &index, sizeof index);
    bool local = false;
    const bool answered = request.exchange([&local](const nlmsghdr& message) {
        if (message.nlmsg_type == RTM_NEWROUTE && message.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)))
            local = static_cast<const rtmsg*>(NLMSG_DATA(&message))->rtm_type == RTN_LOCAL;
    });
    // A failed query, such as one for which no route exists yet, counts as not local, and the
    // caller just asks again.
    return answered && local;
}

}  // namespace

bool NetlinkRoute::addIPv6Address(std::uint32_t index, const in6_addr& address, std::uint8_t prefixLength) {
    if (!addAddress(index, AF_INET6, &address, sizeof address, prefixLength, RT_SCOPE_LINK, IFA_F_NODAD))
        return false;
    // The address can be bound at once, but the kernel routes packets to it locally only once its
    // own work queue has run; until then they are dropped as not ours. Under load that takes a
    // while, so wait for it, bounded.
    for (int attempt = 0; attempt < kLocalRouteAttempts; ++attempt) {
        // Asked before the first pause, so an address that is ready at once costs no wait.
        if (routesLocally(index, address))
            return true;
        const timespec pause{0, kLocalRoutePauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    // Replaces whatever the last route query left in errno, so callers can tell a timeout from a
    // refused address.
    errno = ETIMEDOUT;
    return false;
}

// Returns as soon as the kernel acknowledges, without the route polling of the IPv6 case. With
// flags 0 no IFA_FLAGS attribute is sent.
bool NetlinkRoute::addIPv4Address(std::uint32_t index, const in_addr& address, std::uint8_t prefixLength) {
    return addAddress(index, AF_INET, &address, sizeof address, prefixLength, RT_SCOPE_UNIVERSE, 0);
}

}  // namespace svx::platform
