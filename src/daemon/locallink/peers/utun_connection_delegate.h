// What a local connection tells its owner (the local-link peer): connectivity, what it received
// from the paired device, and when it has room again or nothing left to send.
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
    // On the connection's priority queue: its connected state may have changed.
    virtual void connectionConnectivityChanged(SVXUTunConnection& connection) = 0;
    // On the connection's priority queue. `encoded` holds a map in the dictionary encoding.
    virtual void connectionProtobufReceived(SVXUTunConnection& connection, const SVXProtobuf& protobuf,
                                            const Received& received) = 0;
    virtual void connectionDataReceived(SVXUTunConnection& connection, const platform::Value::Data& data,
                                        const Received& received) = 0;
    virtual void connectionMessageReceived(SVXUTunConnection& connection,
                                           const platform::Value::Data& encoded,
                                           const Received& received) = 0;
    // The acknowledged message is named by the peer response identifier.
    virtual void connectionReceivedAppLevelAck(SVXUTunConnection& connection, const Received& received) = 0;
    // On the main queue: space came back for the class.
    virtual void connectionHasSpaceForMessages(SVXUTunConnection& connection,
                                               std::uint32_t dataProtectionClass) = 0;
    // On the main queue: nothing is queued or in flight any more.
    virtual void connectionIsEmpty(SVXUTunConnection& connection) = 0;
};

}  // namespace svx
