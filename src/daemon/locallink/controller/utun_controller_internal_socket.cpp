// SVXUTunController: the sockets of connections on a device's virtual interface.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "daemon/locallink/controller/socket_traffic_class.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "platform/format.h"
#include "platform/interface_socket.h"
#include "platform/log.h"

namespace svx {

namespace {

// Opens one socket per call for a connection on a device's virtual interface and reports the
// outcome through a single completion call, made before the call returns. The path is fixed: open,
// set options, bind to the local address, start the connect. A failed option is only logged, while
// a failed open, bind or connect ends the call through the shared failure helper, each with its
// own code.
constexpr const char* kLogCategory = "UTun";
constexpr std::int64_t kSVXUTunErrorSocket = 5001;
constexpr std::int64_t kSVXUTunErrorBind = 5002;
constexpr std::int64_t kSVXUTunErrorConnect = 5003;
// TCP sockets of the classes from multimedia streaming to control send at once (Nagle off).
bool sendsWithoutDelay(int trafficClass) {
    // The modulo keeps exact classes only: 500 and 900 pass, 550 fails on the remainder and 300 on
    // the range.
    return trafficClass >= 500 && trafficClass <= 900 && trafficClass % 100 == 0;
}

// Copies the four bytes after the 16 address bytes; memcpy avoids reading an integer from a
// possibly unaligned place.
std::uint32_t scopeOf(const platform::SVXSockAddrWrapper& address) {
    std::uint32_t scope = 0;
    std::memcpy(&scope, address.record().bytes + 24, sizeof scope);
    return scope;
}

std::string addressBytesText(const platform::SVXSockAddrWrapper& address) {
    std::string text;
    for (int i = 8; i < 24; ++i)
        text += platform::format("%02x", address.record().bytes[i]);
    return text;
}

// Closes before completing, so the handler sees -1 and never a descriptor that is about to go
// away. It is passed -1 when no socket was opened.
void fail(const SVXOpenSocketCompletionHandler& completion, int fd, std::int64_t code,
          std::string description) {
    platform::InterfaceSocket::close(fd);
    completion(std::nullopt, 0, nullptr, 0, -1,
               platform::Error::withDescription(kSVXUTunErrorDomain, code, std::move(description)));
}

}  // namespace

void SVXUTunController::internalOpenSocketWithDestination(
    const std::string& destination, const platform::SVXSockAddrWrapper& localSA,
    const platform::SVXSockAddrWrapper& remoteSA, int protocol, int trafficClass,
    const SVXOpenSocketCompletionHandler& completionHandler) {
    int error = 0;
    const int fd = platform::InterfaceSocket::open(protocol, error);
    if (fd < 0)
        return fail(completionHandler, -1, kSVXUTunErrorSocket,
                    platform::format("device %@: socket() failed: errno=%d: %s", destination, error,
                                     std::strerror(error)));
    // Writes to these sockets never raise SIGPIPE: their writers send with MSG_NOSIGNAL.
    if (const int optionError = platform::InterfaceSocket::setReusePort(fd))
        SVX_LOG_DEFAULT(kLogCategory, "for device %s: can't make socket %d reusable (errno=%d)", destination,
                        fd, optionError);
    if (protocol == IPPROTO_TCP) {
        SVX_LOG_DEBUG(kLogCategory,
                      "for device %s: no path-MTU black-hole switch (TCP option 0x209) here, skipped",
                      destination);
        if (sendsWithoutDelay(trafficClass))
            if (const int optionError = platform::InterfaceSocket::setNoDelay(fd))
                SVX_LOG_DEFAULT(kLogCategory, "for device %s: can't set TCP_NODELAY on socket %d (errno=%d)",
                                destination, fd, optionError);
    }
    // Set for TCP and UDP alike, and before the connect, so that the first TCP segment already
    // carries the class.
    SVXUTunSetSocketTrafficClass(fd, trafficClass);

    // SO_REUSEPORT has to be set before this call, or several sockets could not share one local
    // port.
    const int bindError = platform::InterfaceSocket::bind(fd, localSA);
    SVX_LOG_DEFAULT(kLogCategory, "for device %s: binding to [%s [%s] @ scopeid=%d] iRet=%d (errno=%d)",
                    destination, localSA.description(), addressBytesText(localSA), scopeOf(localSA),
                    bindError ? -1 : 0, bindError);
    if (bindError)
        return fail(
            completionHandler, fd, kSVXUTunErrorBind,
            platform::format("device %@: can't bind to [%@ @ scopeid=%d]: errno=%d: %s", destination,
                             localSA.description(), scopeOf(localSA), bindError, std::strerror(bindError)));

    const int connectError = platform::InterfaceSocket::connect(fd, remoteSA);
    SVX_LOG_DEFAULT(kLogCategory, "connecting to [%s @ scope=%u] %d (%d)", remoteSA.description(),
                    scopeOf(remoteSA), connectError ? -1 : 0, connectError);
    // EINPROGRESS is the normal answer of a non-blocking TCP connect, so it counts as success
    // here; the final result shows up on the socket later.
    if (connectError && connectError != EINPROGRESS)
        return fail(completionHandler, fd, kSVXUTunErrorConnect,
                    platform::format("device %@: can't connect to %@: errno=%d: %s", destination,
                                     remoteSA.description(), connectError, std::strerror(connectError)));
    // From here the handler owns the descriptor and has to close it.
    completionHandler(std::nullopt, 0, nullptr, 0, fd, std::nullopt);
}

}  // namespace svx
