// What a local-link connection tells its peer. Every operation has an empty default, so a peer
// overrides only what it follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/protobuf.h"
#include "platform/value.h"

namespace svx {

class SVXUTunConnection;

class SVXUTunConnectionDelegate {
  public:
    // What came with a received payload; the peer passes it on unchanged.
    struct Received {
        std::string topic;
        std::int64_t command = 0;
        std::string fromID;
        std::optional<std::int64_t> messageID;
        bool wantsAppAck = false;
        bool expectsPeerResponse = false;
        std::optional<std::string> peerResponseIdentifier;
        std::optional<std::string> messageUUID;
        bool isCompressed = false;
    };

    virtual ~SVXUTunConnectionDelegate() = default;

    // The connected state may have changed; on the connection's priority queue.
    virtual void connectionConnectivityChanged(SVXUTunConnection&) {}
    // Room came back for messages of the class; on the main queue.
    virtual void connectionHasSpaceForMessages(SVXUTunConnection&, std::uint32_t /*dataProtectionClass*/) {}
    // Nothing is queued or in flight any more; on the main queue.
    virtual void connectionIsEmpty(SVXUTunConnection&) {}
    // What the receive path hands up, on the connection's priority queue. `encoded` holds a map
    // in the dictionary encoding; an acknowledgement names its message by the peer response
    // identifier.
    virtual void connectionProtobufReceived(SVXUTunConnection&, const SVXProtobuf& /*protobuf*/,
                                            const Received& /*received*/) {}
    virtual void connectionDataReceived(SVXUTunConnection&, const platform::Value::Data& /*data*/,
                                        const Received& /*received*/) {}
    virtual void connectionMessageReceived(SVXUTunConnection&, const platform::Value::Data& /*encoded*/,
                                           const Received& /*received*/) {}
    virtual void connectionReceivedAppLevelAck(SVXUTunConnection&, const Received& /*received*/) {}
};

}  // namespace svx
