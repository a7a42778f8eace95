// Process-wide table of the peers on live connections: audit token -> executable, counted per
// connection so that a process with two connections stays until both are closed.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/qlm_peer_identity.h"

namespace svx::platform::qlm {

class LivePeerTable {
  public:
    static LivePeerTable& shared();

    void add(const PeerIdentity& peer);
    void remove(const PeerIdentity& peer);
    // The executable recorded for a live token.
    std::optional<std::string> executableFor(const AuditToken& token) const;

  private:
    struct Entry {
        std::string executablePath;
        std::size_t connections = 0;
    };
    mutable std::mutex m_mutex;
    std::map<AuditToken, Entry> m_entries;
};

}  // namespace svx::platform::qlm
