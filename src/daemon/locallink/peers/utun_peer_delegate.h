// What a local-link peer tells its owner (the local delivery controller): its connections' events,
// each tagged with the priority of the connection it came from.
#pragma once

#include <cstdint>

#include "daemon/locallink/peers/utun_connection_delegate.h"

namespace svx {

class SVXUTunPeer;

class SVXUTunPeerDelegate {
  public:
    using Received = SVXUTunConnectionDelegate::Received;

    virtual ~SVXUTunPeerDelegate() = default;
    // Main queue.
    virtual void peerNearbyStateChanged(SVXUTunPeer& peer, bool forceNotify) = 0;
    // Main queue, once per change of the peer's aggregate connectivity.
    virtual void peerConnectivityChanged(SVXUTunPeer& peer) = 0;
    // On the queue of `priority`. `encoded` holds a map in the dictionary encoding.
    virtual void peerProtobufReceived(SVXUTunPeer& peer, const SVXProtobuf& protobuf,
                                      const Received& received, std::int32_t priority) = 0;
    virtual void peerDataReceived(SVXUTunPeer& peer, const platform::Value::Data& data,
                                  const Received& received, std::int32_t priority) = 0;
    virtual void peerMessageReceived(SVXUTunPeer& peer, const platform::Value::Data& encoded,
                                     const Received& received, std::int32_t priority) = 0;
    virtual void peerReceivedAppLevelAck(SVXUTunPeer& peer, const Received& received,
                                         std::int32_t priority) = 0;
    // Main queue: the sync (100) or default (200) connection, and the urgent one, has room again.
    virtual void peerHasSpaceForNonUrgentMessages(SVXUTunPeer& peer, std::int32_t priority,
                                                  std::uint32_t dataProtectionClass) = 0;
    virtual void peerHasSpaceForUrgentMessages(SVXUTunPeer& peer, std::uint32_t dataProtectionClass) = 0;
};

}  // namespace svx
