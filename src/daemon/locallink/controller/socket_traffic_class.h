// Gives a local-link socket the traffic class of its connection.
#pragma once

namespace svx {

// Sets the socket's traffic class and logs the outcome (under "UTun"); a failure only logs. Does
// nothing for socket -1.
void SVXUTunSetSocketTrafficClass(int socket, int trafficClass);

}  // namespace svx
