#include "daemon/identity/peer_id_manager.h"

#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"

namespace svx {

SVXPeerIDManager& SVXPeerIDManager::sharedInstance() {
    static SVXPeerIDManager* instance = new SVXPeerIDManager();
    return *instance;
}

void SVXPeerIDManager::clearCache() {
    SVX_LOG_DEFAULT("Identity", "Clearing peer and personal caches");
    std::lock_guard lock(m_mutex);
    m_peers.clear();
}

void SVXPeerIDManager::setPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                                           const std::string& service,
                                           std::vector<platform::Value::Data> tokens,
                                           std::optional<platform::Date> sessionExpiry) {
    if (uri.empty() || fromURI.empty() || service.empty())
        return;
    std::lock_guard lock(m_mutex);
    m_peers[{fromURI, service}][uri] = CachedPeer{std::move(tokens), sessionExpiry};
}

std::vector<platform::Value::Data> SVXPeerIDManager::peerTokensForURI(const std::string& uri,
                                                                      const std::string& fromURI,
                                                                      const std::string& service) const {
    std::lock_guard lock(m_mutex);
    const auto cache = m_peers.find({fromURI, service});
    if (cache == m_peers.end())
        return {};
    const auto peer = cache->second.find(uri);
    return peer == cache->second.end() ? std::vector<platform::Value::Data>{} : peer->second.tokens;
}

std::optional<std::vector<std::string>> SVXPeerIDManager::activeURIsFromURI(
    const std::string& fromURI, const std::string& service) const {
    if (fromURI.empty() || service.empty())
        return std::nullopt;
    const platform::Date now = platform::Clock::now();
    std::vector<std::string> active;
    std::lock_guard lock(m_mutex);
    if (const auto cache = m_peers.find({fromURI, service}); cache != m_peers.end())
        for (const auto& [uri, peer] : cache->second)
            if (peer.sessionExpiry && *peer.sessionExpiry > now)
                active.push_back(uri);
    return active;
}

void SVXPeerIDManager::forgetPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                                              const std::string& service) {
    std::lock_guard lock(m_mutex);
    const auto cache = m_peers.find({fromURI, service});
    if (cache == m_peers.end())
        return;
    cache->second.erase(uri);
    if (cache->second.empty())
        m_peers.erase(cache);
}

}  // namespace svx
