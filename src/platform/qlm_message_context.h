// What a receiver knows about where a call came from: the local object it came in on (one per
// client connection, so it names the caller) and that connection's peer.
#pragma once

#include <memory>
#include <string>

#include "platform/qlm_peer_identity.h"

namespace svx::platform::qlm {

class LocalObject;

class MessageContext {
  public:
    // Names no local object: for calls that do not answer anybody.
    MessageContext() = default;
    MessageContext(std::weak_ptr<LocalObject> localObject, PeerIdentity peer)
        : m_localObject(std::move(localObject)), m_peer(std::move(peer)) {}

    // Held weakly: a context kept past the end of its connection does not keep the connection.
    const std::weak_ptr<LocalObject>& localObject() const { return m_localObject; }
    const PeerIdentity& peer() const { return m_peer; }
    // True for a default context (it never named a local object).
    bool isNull() const;
    // Whether this context names `object` (also after that object went away, compared by identity).
    bool namesLocalObject(const std::shared_ptr<LocalObject>& object) const;

    // Whether the work done for this context is to run boosted (the broadcast of an urgent
    // message's failure, say). Carried along only: Linux queues have no boost to give.
    bool shouldBoost() const { return m_shouldBoost; }
    void setShouldBoost(bool shouldBoost) { m_shouldBoost = shouldBoost; }

    // "<MessageContext pid 123>" or "<MessageContext none>" (what %@ prints).
    std::string description() const;

    // Equal when both name the same local object (or both name none).
    friend bool operator==(const MessageContext& a, const MessageContext& b);

  private:
    std::weak_ptr<LocalObject> m_localObject;
    PeerIdentity m_peer;
    bool m_shouldBoost = false;
};

}  // namespace svx::platform::qlm
