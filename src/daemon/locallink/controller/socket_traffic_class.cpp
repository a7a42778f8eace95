#include "daemon/locallink/controller/socket_traffic_class.h"

#include <cstring>

#include "platform/interface_socket.h"
#include "platform/log.h"

namespace svx {

void SVXUTunSetSocketTrafficClass(int socket, int trafficClass) {
    if (socket == -1)
        return;
    if (const int error = platform::InterfaceSocket::setTrafficClass(socket, trafficClass))
        SVX_LOG_DEFAULT("UTun", "setsockopt on socket (%d) failed for traffic class (%d), (error=%d: %s).",
                        socket, trafficClass, error, std::strerror(error));
    else
        SVX_LOG_DEFAULT("UTun", "setsockopt on socket (%d) succeeded for traffic class (%d).", socket,
                        trafficClass);
}

}  // namespace svx
