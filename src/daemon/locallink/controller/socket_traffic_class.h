// Gives a local-link socket the traffic class of its connection.
#pragma once

namespace svx {

// Sets the socket's traffic class and logs the outcome (under "UTun"); a failure only logs. Does
// nothing for socket -1.
void SVXUTunSetSocketTrafficClass(int socket, int trafficClass);

// The socket traffic class of a client's priority level: the levels (100 to 900) are already on
// the traffic-class scale that sockets take.
inline int TrafficClassForSVXOpenSocketPriorityLevel(int level) {
    return level;
}

}  // namespace svx
