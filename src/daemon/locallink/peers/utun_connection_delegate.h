// What a local-link connection tells its peer. Every operation has an empty default, so a peer
// overrides only what it follows.
#pragma once

#include <cstdint>

namespace svx {

class SVXUTunConnection;

class SVXUTunConnectionDelegate {
  public:
    virtual ~SVXUTunConnectionDelegate() = default;

    // The connected state may have changed; on the connection's priority queue.
    virtual void connectionConnectivityChanged(SVXUTunConnection&) {}
    // Room came back for messages of the class; on the main queue.
    virtual void connectionHasSpaceForMessages(SVXUTunConnection&, std::uint32_t /*dataProtectionClass*/) {}
    // Nothing is queued or in flight any more; on the main queue.
    virtual void connectionIsEmpty(SVXUTunConnection&) {}
};

}  // namespace svx
