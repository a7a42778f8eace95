// The (local, remote) socket addresses of a connection on a device's virtual interface. Immutable;
// copies are values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/sock_addr_wrapper.h"

namespace svx {

class SVXSockAddrWrapperPair {
  public:
    static SVXSockAddrWrapperPair wrapperPairWithLocalAddress(
        const platform::SVXSockAddrWrapper& localAddress, const platform::SVXSockAddrWrapper& remoteAddress);
    SVXSockAddrWrapperPair(const platform::SVXSockAddrWrapper& localAddress,
                           const platform::SVXSockAddrWrapper& remoteAddress)
        : m_localAddress(localAddress), m_remoteAddress(remoteAddress) {}

    const platform::SVXSockAddrWrapper& localAddress() const { return m_localAddress; }
    const platform::SVXSockAddrWrapper& remoteAddress() const { return m_remoteAddress; }

    bool isEqualToSockAddrWrapperPair(const SVXSockAddrWrapperPair& other) const;
    bool operator==(const SVXSockAddrWrapperPair& other) const { return isEqualToSockAddrWrapperPair(other); }
    std::uint32_t hash() const { return m_localAddress.hash() ^ m_remoteAddress.hash(); }

    // "local[<address>] remote[<address>]"
    std::string description() const;
    // "<local port>:::<remote port>"
    std::string shortDescription() const;
    static std::string shortDescriptionForLocalAddress(const platform::SVXSockAddrWrapper& localAddress,
                                                       const platform::SVXSockAddrWrapper& remoteAddress);

  private:
    platform::SVXSockAddrWrapper m_localAddress;
    platform::SVXSockAddrWrapper m_remoteAddress;
};

}  // namespace svx

template <>
struct std::hash<svx::SVXSockAddrWrapperPair> {
    std::size_t operator()(const svx::SVXSockAddrWrapperPair& pair) const noexcept { return pair.hash(); }
};
