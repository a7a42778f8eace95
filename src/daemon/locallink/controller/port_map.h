// The local ports a device's connections use on its virtual interface: one bit per port.
// Embedded in the device's record and used on the transport thread only.
#pragma once

#include <cstdint>

namespace svx {

inline constexpr std::uint16_t kSVXPortMapFirstRandomPort = 2000;
inline constexpr std::uint16_t kSVXPortMapLastRandomPort = 65534;

struct SVXPortMap {
    // Bit (p % 64) of word (p / 64) is set while port p is in use.
    std::uint64_t ports[1024] = {};
    std::uint16_t lastAssignedPort = 0;
};

// Ports 0 to 1023 in use, every other port free, lastAssignedPort 1024.
void SVXPortMap_Init(SVXPortMap* map);
// A port already in use is logged and left as it is.
void SVXPortMap_MarkPortUsed(SVXPortMap* map, std::uint16_t port);
// A port not in use is logged and left as it is.
void SVXPortMap_ReleasePort(SVXPortMap* map, std::uint16_t port);
bool SVXPortMap_IsPortUsed(const SVXPortMap* map, std::uint16_t port);
// Draws a free port from 2000 to 65,534 at random, marks it used and writes it to `port`: 0.
// When every one of them is in use: -1, with nothing marked and `port` left alone. Whoever takes
// a port releases it when its connection goes.
int SVXPortMap_RandomPort(SVXPortMap* map, std::uint16_t* port);
// The local port of a connection that goes: free again when it lies in the range RandomPort draws
// from; the ports below it (the control channel's 1024, 1025 of the peer's channels) stay taken.
void SVXPortMap_ReleaseConnectionPort(SVXPortMap* map, std::uint16_t port);
void SVXPortMap_SetLastAssignedPort(SVXPortMap* map, std::uint16_t port);
// Logs the whole map, 64 ports a word and two words a line.
void SVXPortMap_Dump(const SVXPortMap* map);

}  // namespace svx
