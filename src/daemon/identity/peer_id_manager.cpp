#include "daemon/identity/peer_id_manager.h"

#include <utility>
#include <vector>

#include "platform/log.h"

namespace svx {

SVXPeerIDManager& SVXPeerIDManager::sharedInstance() {
    static SVXPeerIDManager* instance = new SVXPeerIDManager();
    return *instance;
}

void SVXPeerIDManager::clearCache() {
    SVX_LOG_DEFAULT("Identity", "Clearing peer and personal caches");
    // Nothing is cached yet.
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
