#include "platform/sock_addr_wrapper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string_view>

namespace svx::platform {

namespace {
constexpr std::uint8_t kIPv4RecordLength = 16;
constexpr std::uint8_t kIPv6RecordLength = 28;
}  // namespace

std::size_t SVXSockAddrWrapper::recordLength() const {
    switch (family()) {
        case kSVXAddressFamilyIPv4:
            return kIPv4RecordLength;
        case kSVXAddressFamilyIPv6:
            return kIPv6RecordLength;
        default:
            return 0;
    }
}

std::optional<SVXSockAddrWrapper> SVXSockAddrWrapper::wrapperWithRecord(const SVXSockAddrStorage& record) {
    SVXSockAddrWrapper wrapper;
    wrapper.m_record = record;
    const std::size_t length = wrapper.recordLength();
    if (length == 0 || record.bytes[0] < length)
        return std::nullopt;
    // Only the bytes of the record count: what lies behind them is not kept.
    std::memset(wrapper.m_record.bytes + length, 0, sizeof wrapper.m_record.bytes - length);
    wrapper.m_record.bytes[0] = static_cast<std::uint8_t>(length);
    return wrapper;
}

std::optional<SVXSockAddrWrapper> SVXSockAddrWrapper::wrapperWithNetmaskRecord(
    const SVXSockAddrStorage& record) {
    SVXSockAddrWrapper wrapper;
    wrapper.m_record = record;
    const std::size_t full = wrapper.recordLength();
    if (full == 0 || record.bytes[0] < 2)
        return std::nullopt;
    const std::size_t length = record.bytes[0] < full ? record.bytes[0] : full;
    std::memset(wrapper.m_record.bytes + length, 0, sizeof wrapper.m_record.bytes - length);
    wrapper.m_record.bytes[0] = static_cast<std::uint8_t>(length);
    return wrapper;
}

void SVXSockAddrWrapper::setScopeID(std::uint32_t scope) {
    // Only a whole IPv6 record has the scope's four bytes; they are kept in the device's order.
    if (family() != kSVXAddressFamilyIPv6 || m_record.bytes[0] < kIPv6RecordLength)
        return;
    std::memcpy(m_record.bytes + 24, &scope, 4);
}

std::optional<SVXSockAddrWrapper> SVXSockAddrWrapper::wrapperWithAddressString(
    std::string_view address, std::uint16_t portHostOrder, std::string_view interfaceName) {
    const std::string text(address);
    SVXSockAddrWrapper wrapper;
    auto& b = wrapper.m_record.bytes;
    b[2] = static_cast<std::uint8_t>(portHostOrder >> 8);
    b[3] = static_cast<std::uint8_t>(portHostOrder);
    if (in_addr v4{}; inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        b[0] = kIPv4RecordLength;
        b[1] = kSVXAddressFamilyIPv4;
        std::memcpy(b + 4, &v4, 4);
        return wrapper;
    }
    if (in6_addr v6{}; inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        b[0] = kIPv6RecordLength;
        b[1] = kSVXAddressFamilyIPv6;
        std::memcpy(b + 8, &v6, 16);
        std::uint32_t scope = interfaceName.empty() ? 0 : if_nametoindex(std::string(interfaceName).c_str());
        std::memcpy(b + 24, &scope, 4);
        return wrapper;
    }
    return std::nullopt;
}

std::optional<SVXSockAddrWrapper> SVXSockAddrWrapper::fromLinux(const sockaddr* address, socklen_t length) {
    if (!address)
        return std::nullopt;
    SVXSockAddrWrapper wrapper;
    auto& b = wrapper.m_record.bytes;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        b[0] = kIPv4RecordLength;
        b[1] = kSVXAddressFamilyIPv4;
        std::memcpy(b + 2, &in->sin_port, 2);
        std::memcpy(b + 4, &in->sin_addr, 4);
        return wrapper;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        b[0] = kIPv6RecordLength;
        b[1] = kSVXAddressFamilyIPv6;
        std::memcpy(b + 2, &in6->sin6_port, 2);
        std::memcpy(b + 4, &in6->sin6_flowinfo, 4);
        std::memcpy(b + 8, &in6->sin6_addr, 16);
        std::memcpy(b + 24, &in6->sin6_scope_id, 4);
        return wrapper;
    }
    return std::nullopt;
}

socklen_t SVXSockAddrWrapper::toLinux(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    const auto& b = m_record.bytes;
    if (family() == kSVXAddressFamilyIPv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_port, b + 2, 2);
        std::memcpy(&in->sin_addr, b + 4, 4);
        return sizeof(sockaddr_in);
    }
    if (family() == kSVXAddressFamilyIPv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_port, b + 2, 2);
        std::memcpy(&in6->sin6_flowinfo, b + 4, 4);
        std::memcpy(&in6->sin6_addr, b + 8, 16);
        std::memcpy(&in6->sin6_scope_id, b + 24, 4);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

std::uint16_t SVXSockAddrWrapper::port() const {
    return static_cast<std::uint16_t>((m_record.bytes[2] << 8) | m_record.bytes[3]);
}

std::string SVXSockAddrWrapper::addressString() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == kSVXAddressFamilyIPv4)
        inet_ntop(AF_INET, m_record.bytes + 4, text, sizeof text);
    else if (family() == kSVXAddressFamilyIPv6)
        inet_ntop(AF_INET6, m_record.bytes + 8, text, sizeof text);
    return text;
}

std::string SVXSockAddrWrapper::description() const {
    if (family() == kSVXAddressFamilyIPv6)
        return "[" + addressString() + "]:" + std::to_string(port());
    return addressString() + ":" + std::to_string(port());
}

SVXSockAddrWrapper SVXSockAddrWrapper::wrapperWithWrapper(const SVXSockAddrWrapper& wrapper,
                                                          std::uint16_t portHostOrder) {
    SVXSockAddrWrapper copy = wrapper;
    copy.m_record.bytes[2] = static_cast<std::uint8_t>(portHostOrder >> 8);
    copy.m_record.bytes[3] = static_cast<std::uint8_t>(portHostOrder);
    return copy;
}

std::uint32_t SVXSockAddrWrapper::hash() const {
    // Over the whole record, the bytes operator== compares.
    const std::string_view bytes(reinterpret_cast<const char*>(m_record.bytes), sizeof m_record.bytes);
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(bytes));
}

bool SVXSockAddrWrapper::operator==(const SVXSockAddrWrapper& other) const {
    return std::memcmp(m_record.bytes, other.m_record.bytes, sizeof m_record.bytes) == 0;
}

bool SVXSockAddrWrapper::operator<(const SVXSockAddrWrapper& other) const {
    return std::memcmp(m_record.bytes, other.m_record.bytes, sizeof m_record.bytes) < 0;
}

}  // namespace svx::platform
