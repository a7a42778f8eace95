#include "daemon/locallink/controller/port_map.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/log.h"
#include "platform/random_source.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "PortMap";
constexpr std::uint32_t kRandomPortCount = kSVXPortMapLastRandomPort - kSVXPortMapFirstRandomPort + 1;

constexpr std::uint64_t bitOf(std::uint16_t port) {
    return std::uint64_t{1} << (port % 64);
}

}  // namespace

void SVXPortMap_Init(SVXPortMap* map) {
    std::memset(map->ports, 0, sizeof map->ports);
    std::memset(map->ports, 0xFF, 128);
    map->lastAssignedPort = 1024;
}

bool SVXPortMap_IsPortUsed(const SVXPortMap* map, std::uint16_t port) {
    return (map->ports[port / 64] & bitOf(port)) != 0;
}

void SVXPortMap_MarkPortUsed(SVXPortMap* map, std::uint16_t port) {
    if (SVXPortMap_IsPortUsed(map, port)) {
        SVX_LOG_DEFAULT(kLogCategory, "can't allocated used port");
        return;
    }
    map->ports[port / 64] |= bitOf(port);
}

void SVXPortMap_ReleasePort(SVXPortMap* map, std::uint16_t port) {
    if (!SVXPortMap_IsPortUsed(map, port)) {
        SVX_LOG_DEFAULT(kLogCategory, "can't release unallocated port");
        return;
    }
    map->ports[port / 64] &= ~bitOf(port);
}

int SVXPortMap_RandomPort(SVXPortMap* map, std::uint16_t* port) {
    // A random start, then the first free port from there on, wrapping within the range: one draw,
    // and a full map is known after one pass.
    const std::uint32_t start = platform::RandomSource::next32() % kRandomPortCount;
    for (std::uint32_t step = 0; step < kRandomPortCount; ++step) {
        const auto candidate =
            static_cast<std::uint16_t>(kSVXPortMapFirstRandomPort + (start + step) % kRandomPortCount);
        if (SVXPortMap_IsPortUsed(map, candidate))
            continue;
        map->ports[candidate / 64] |= bitOf(candidate);
        if (port)
            *port = candidate;
        return 0;
    }
    SVX_LOG_DEFAULT(kLogCategory, "no free port from %u to %u",
                    static_cast<unsigned>(kSVXPortMapFirstRandomPort),
                    static_cast<unsigned>(kSVXPortMapLastRandomPort));
    return -1;
}

void SVXPortMap_ReleaseConnectionPort(SVXPortMap* map, std::uint16_t port) {
    if (port >= kSVXPortMapFirstRandomPort && port <= kSVXPortMapLastRandomPort)
        SVXPortMap_ReleasePort(map, port);
}

void SVXPortMap_SetLastAssignedPort(SVXPortMap* map, std::uint16_t port) {
    map->lastAssignedPort = port;
}

void SVXPortMap_Dump(const SVXPortMap* map) {
    // 512 lines of two 64-character words, a space between and a line feed after.
    constexpr std::size_t kLineLength = 64 + 1 + 64 + 1;
    auto* text = new (std::nothrow) char[512 * kLineLength + 1];
    if (!text) {
        SVX_LOG_DEFAULT(kLogCategory, "can't malloc to print");
        return;
    }
    char* out = text;
    for (std::size_t word = 0; word < 1024; ++word) {
        for (int bit = 63; bit >= 0; --bit)
            *out++ = (map->ports[word] >> bit) & 1 ? '1' : '0';
        *out++ = word % 2 == 0 ? ' ' : '\n';
    }
    *out = '\0';
    SVX_LOG_DEFAULT(kLogCategory, "map (last @ %u):\n================\n%s\n================",
                    static_cast<unsigned>(map->lastAssignedPort), text);
    delete[] text;
}

}  // namespace svx
