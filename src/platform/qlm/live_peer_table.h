// Process-wide table of the peers on live connections: audit token -> the identity read from the
// kernel, counted per connection so that a process with two connections stays until both are
// closed.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/qlm_peer_identity.h"

namespace svx::platform::qlm {

class LivePeerTable {
  public:
    static LivePeerTable& shared();

    void add(const PeerIdentity& peer);
    void remove(const PeerIdentity& peer);
    // The identity recorded for a live token.
    std::optional<PeerIdentity> peerFor(const AuditToken& token) const;

  private:
    struct Entry {
        PeerIdentity peer;
        std::size_t connections = 0;
    };
    mutable std::mutex m_mutex;
    std::map<AuditToken, Entry> m_entries;
};

}  // namespace svx::platform::qlm
