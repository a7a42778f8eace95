#include "daemon/links/sock_addr_functions.h"

#include <cstdio>
#include <cstring>

#include "platform/sock_addr_wrapper.h"

namespace svx {

namespace {

const std::uint8_t* ipv6Bytes(const platform::SVXSockAddrStorage& address) {
    return address.bytes + 8;
}

const std::uint8_t* ipv4Bytes(const platform::SVXSockAddrStorage& address) {
    return address.bytes + 4;
}

unsigned port(const platform::SVXSockAddrStorage& address) {
    return static_cast<unsigned>(address.bytes[2] << 8 | address.bytes[3]);
}

}  // namespace

bool SVXSockAddrIsEqual(const platform::SVXSockAddrStorage& a, const platform::SVXSockAddrStorage& b) {
    if (a.family() != b.family() || port(a) != port(b))
        return false;
    if (a.family() == platform::kSVXAddressFamilyIPv6)
        return std::memcmp(ipv6Bytes(a), ipv6Bytes(b), 16) == 0;
    return std::memcmp(ipv4Bytes(a), ipv4Bytes(b), 4) == 0;
}

bool SVXSockAddrIsSet(const platform::SVXSockAddrStorage& address) {
    static constexpr std::uint8_t zero[16] = {};
    if (address.family() == platform::kSVXAddressFamilyIPv4)
        return port(address) != 0 && std::memcmp(ipv4Bytes(address), zero, 4) != 0;
    if (address.family() == platform::kSVXAddressFamilyIPv6)
        return port(address) != 0 && std::memcmp(ipv6Bytes(address), zero, 16) != 0;
    return false;
}

char* SVXIPv4AddressToString(char* buffer, std::uint32_t addressHostOrder) {
    if (!buffer)
        return nullptr;
    std::snprintf(buffer, 16, "%u.%u.%u.%u", addressHostOrder >> 24, (addressHostOrder >> 16) & 0xFF,
                  (addressHostOrder >> 8) & 0xFF, addressHostOrder & 0xFF);
    return buffer;
}

char* SVXSockAddrToString(char* buffer, const platform::SVXSockAddrStorage& address) {
    if (!buffer)
        return nullptr;
    if (address.family() != platform::kSVXAddressFamilyIPv6) {
        const std::uint8_t* a = ipv4Bytes(address);
        std::snprintf(buffer, 48, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port(address));
        return buffer;
    }
    const std::uint8_t* a = ipv6Bytes(address);
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);
    // The first zero group starts the one compression; its run is swallowed, and a run that
    // reaches the end closes with one more ':'.
    char text[48];
    std::size_t at = 0;
    bool compressed = false;
    for (int i = 0; i < 8; ++i) {
        if (groups[i] == 0 && !compressed) {
            compressed = true;
            text[at++] = ':';
            while (i + 1 < 8 && groups[i + 1] == 0)
                ++i;
            if (i == 7)
                text[at++] = ':';
            continue;
        }
        at += static_cast<std::size_t>(
            std::snprintf(text + at, sizeof text - at, i > 0 ? ":%x" : "%x", groups[i]));
    }
    text[at] = '\0';
    std::snprintf(buffer, 128, "[%s]:%u", text, port(address));
    return buffer;
}

platform::SVXSockAddrStorage* SVXSockAddrInMake(std::uint32_t addressHostOrder, std::uint16_t portHostOrder,
                                                platform::SVXSockAddrStorage* out, std::uint32_t* length) {
    if (!out)
        return nullptr;
    if (length) {
        if (*length < 16)
            return nullptr;
        *length = 16;
    }
    std::memset(out->bytes, 0, 16);
    out->bytes[0] = 16;
    out->bytes[1] = platform::kSVXAddressFamilyIPv4;
    out->bytes[2] = static_cast<std::uint8_t>(portHostOrder >> 8);
    out->bytes[3] = static_cast<std::uint8_t>(portHostOrder);
    for (int i = 0; i < 4; ++i)
        out->bytes[4 + i] = static_cast<std::uint8_t>(addressHostOrder >> (24 - 8 * i));
    return out;
}

}  // namespace svx
