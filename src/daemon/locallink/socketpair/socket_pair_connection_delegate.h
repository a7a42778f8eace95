// What a socket-pair connection tells its owner, on the owner's queue. Every operation is
// optional: the defaults do nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/locallink/socketpair/socket_pair_message.h"

namespace svx {

class SVXSocketPairConnection;

class SVXSocketPairConnectionDelegate {
  public:
    virtual ~SVXSocketPairConnectionDelegate() = default;

    // A delivered data message: its payload and sequence number (before the call below).
    virtual void connectionDidReceiveData(SVXSocketPairConnection&,
                                          const SVXSocketPairMessage::Data& /*data*/,
                                          std::uint32_t /*identifier*/) {}
    // Every delivered message, decrypted and reassembled.
    virtual void connectionDidReceiveDataMessage(SVXSocketPairConnection&,
                                                 const std::shared_ptr<SVXSocketPairMessage>& /*message*/) {}
    virtual void connectionDidReachInFlightMessageLowWaterMark(SVXSocketPairConnection&) {}
    // Once, when the session ended.
    virtual void connectionDidClose(SVXSocketPairConnection&) {}
    // The socket is writable and nothing is left to write.
    virtual void connectionBecameEmpty(SVXSocketPairConnection&) {}
    // The first bytes after setNotifyWhenConnectionReceivesBytes(true).
    virtual void connectionDidReceiveBytes(SVXSocketPairConnection&) {}
};

}  // namespace svx
