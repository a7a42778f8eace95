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

void SVXPeerIDManager::addCompletionBlock(CompletionBlock block, const std::string& token) {
    if (!block || token.empty())
        return;
    std::lock_guard lock(m_mutex);
    m_completionBlocks[token] = std::move(block);
}

void SVXPeerIDManager::removeCompletionBlock(const std::string& token) {
    std::lock_guard lock(m_mutex);
    m_completionBlocks.erase(token);
}

bool SVXPeerIDManager::startQueryForURIs(const std::vector<std::string>& uris,
                                         const platform::Value::Data& /*fromIdentity*/,
                                         const std::string& fromURI, const std::string& fromService,
                                         bool forSending, bool forRefresh, CompletionBlock completion) {
    if (uris.empty())
        return false;
    std::lock_guard lock(m_mutex);
    const PendingQuery info{.fromURI = fromURI,
                            .fromService = fromService,
                            .forSending = forSending,
                            .forRefresh = forRefresh,
                            .hasCompletion = static_cast<bool>(completion)};
    for (const auto& uri : uris)
        m_pendingQueries[uri] = Query{info, completion};
    return true;
}

std::optional<SVXPeerIDManager::PendingQuery> SVXPeerIDManager::pendingQueryForURI(
    const std::string& uri) const {
    std::lock_guard lock(m_mutex);
    auto it = m_pendingQueries.find(uri);
    if (it == m_pendingQueries.end())
        return std::nullopt;
    return it->second.info;
}

void SVXPeerIDManager::identityQueryCompleted(const std::optional<std::string>& fromURI,
                                              const std::optional<std::string>& service,
                                              const std::map<std::string, platform::Error>& errors) {
    // Called without the lock: a block may register or remove blocks.
    std::vector<CompletionBlock> blocks;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [token, block] : m_completionBlocks)
            blocks.push_back(block);
    }
    for (const auto& block : blocks)
        block(fromURI, service, errors);
}

}  // namespace svx
