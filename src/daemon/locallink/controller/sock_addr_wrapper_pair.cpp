#include "daemon/locallink/controller/sock_addr_wrapper_pair.h"

#include "platform/format.h"

namespace svx {

SVXSockAddrWrapperPair SVXSockAddrWrapperPair::wrapperPairWithLocalAddress(
    const platform::SVXSockAddrWrapper& localAddress, const platform::SVXSockAddrWrapper& remoteAddress) {
    return SVXSockAddrWrapperPair(localAddress, remoteAddress);
}

bool SVXSockAddrWrapperPair::isEqualToSockAddrWrapperPair(const SVXSockAddrWrapperPair& other) const {
    return m_localAddress == other.m_localAddress && m_remoteAddress == other.m_remoteAddress;
}

std::string SVXSockAddrWrapperPair::description() const {
    return platform::format("local[%@] remote[%@]", m_localAddress.description(),
                            m_remoteAddress.description());
}

std::string SVXSockAddrWrapperPair::shortDescription() const {
    return shortDescriptionForLocalAddress(m_localAddress, m_remoteAddress);
}

std::string SVXSockAddrWrapperPair::shortDescriptionForLocalAddress(
    const platform::SVXSockAddrWrapper& localAddress, const platform::SVXSockAddrWrapper& remoteAddress) {
    return platform::format("%u:::%u", static_cast<unsigned>(localAddress.port()),
                            static_cast<unsigned>(remoteAddress.port()));
}

}  // namespace svx
