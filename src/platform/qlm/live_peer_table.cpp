#include "platform/qlm/live_peer_table.h"

namespace svx::platform::qlm {

LivePeerTable& LivePeerTable::shared() {
    static LivePeerTable* table = new LivePeerTable;  // never destroyed: connections may close at exit
    return *table;
}

void LivePeerTable::add(const PeerIdentity& peer) {
    if (peer.token.isNull()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    Entry& entry = m_entries[peer.token];
    // The kernel's reading wins; two connections of one process read the same executable, and a
    // token with a pid version comes only from an established identity.
    entry.peer = peer;
    ++entry.connections;
}

void LivePeerTable::remove(const PeerIdentity& peer) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(peer.token);
    if (it != m_entries.end() && --it->second.connections == 0) {
        m_entries.erase(it);
    }
}

std::optional<PeerIdentity> LivePeerTable::peerFor(const AuditToken& token) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(token);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second.peer;
}

}  // namespace svx::platform::qlm
