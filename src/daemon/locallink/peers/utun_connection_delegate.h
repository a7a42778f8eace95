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

// What comes with every received message handed up: the resolved topic (none when unknown), the
// server command (-1 without one), the sender's ID, the message ID (its sequence number, which
// the daemon gives back to acknowledge it) and the message's own attributes.
struct SVXUTunReceivedMessageInfo {
    std::optional<std::string> topic;
    std::int64_t command = -1;
    std::string fromID;
    std::uint32_t messageID = 0;
    bool wantsAppAck = false;
    bool expectsPeerResponse = false;
    std::optional<std::string> peerResponseIdentifier;
    std::optional<std::string> messageUUID;
    bool isCompressed = true;
};

class SVXUTunConnectionDelegate {
  public:
    // What came with a received payload; the peer passes it on unchanged.
    using Received = SVXUTunReceivedMessageInfo;

    virtual ~SVXUTunConnectionDelegate() = default;

    // The connected state may have changed; on the connection's priority queue.
    virtual void connectionConnectivityChanged(SVXUTunConnection&) {}

    // Received messages, on the connection's priority queue (receive path).
    virtual void connectionProtobufReceived(SVXUTunConnection&, const SVXProtobuf& /*protobuf*/,
                                            const SVXUTunReceivedMessageInfo&) {}
    virtual void connectionDataReceived(SVXUTunConnection&, const platform::Value::Data& /*data*/,
                                        const SVXUTunReceivedMessageInfo&) {}
    virtual void connectionMessageReceived(SVXUTunConnection&, const platform::Value::Data& /*data*/,
                                           const SVXUTunReceivedMessageInfo&) {}
    // The other side's application acknowledged one of ours (topic, sender, its message ID).
    virtual void connectionReceivedAppLevelAckWithTopic(
        SVXUTunConnection&, const std::optional<std::string>& /*topic*/, const std::string& /*fromID*/,
        std::uint32_t /*messageID*/, const std::optional<std::string>& /*peerResponseIdentifier*/) {}
    // Room came back for messages of the class; on the main queue.
    virtual void connectionHasSpaceForMessages(SVXUTunConnection&, std::uint32_t /*dataProtectionClass*/) {}
    // Nothing is queued or in flight any more; on the main queue.
    virtual void connectionIsEmpty(SVXUTunConnection&) {}
};

}  // namespace svx
