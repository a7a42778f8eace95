// The sending side of a protocol over a connection: calls made here are checked against the
// outgoing protocol, encoded and queued on the connection. Sends never block (see Connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message.h"
#include "platform/qlm_protocol.h"
#include "platform/value.h"

namespace svx::platform::qlm {

// Identity is by pointer: one remote object per connection end, shared by whoever calls over it.
class RemoteObject {
  public:
    static std::shared_ptr<RemoteObject> create(std::shared_ptr<Connection> connection, Protocol outgoing);

    RemoteObject(const RemoteObject&) = delete;
    RemoteObject& operator=(const RemoteObject&) = delete;

    // Encodes and sends one call. Refused (nothing is sent) when the call does not match the
    // protocol (see encodeInvocation) or the remote object is no longer valid; a failed send gives
    // the connection's error.
    Result<void> call(std::string_view selector, std::vector<Value> arguments, std::int64_t priority = 0);
    Result<void> call(std::string_view selector, std::vector<Value> arguments, const ObjectArguments& objects,
                      std::int64_t priority = 0);
    // Sends a message made by encodeInvocation() or makeObjectMessage() as it is.
    Result<void> sendMessage(Message message);
    // Sends an object message (or any raw message) without the protocol encoding.
    Result<void> sendQLMObject(Message message) { return sendMessage(std::move(message)); }

    // False once invalidate() was called or the connection is no longer valid.
    bool isValid() const;
    // Refuses every later send; the connection itself is left to its owner.
    void invalidate() { m_invalidated.store(true); }

    const Protocol& protocol() const { return m_protocol; }
    const std::shared_ptr<Connection>& connection() const { return m_connection; }
    const PeerIdentity& peer() const { return m_connection->peer(); }

    // "<RemoteObject SVXFooProtocol pid 123>" (what %@ prints).
    std::string description() const;

  private:
    struct Tag {};

  public:
    RemoteObject(Tag, std::shared_ptr<Connection> connection, Protocol outgoing)
        : m_connection(std::move(connection)), m_protocol(std::move(outgoing)) {}

  private:
    const std::shared_ptr<Connection> m_connection;
    const Protocol m_protocol;
    std::atomic<bool> m_invalidated{false};
};

}  // namespace svx::platform::qlm
