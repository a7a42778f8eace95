#include "daemon/identity/id_status_query_controller.h"

#include <vector>

#include "platform/log.h"

namespace svx {

SVXIDStatusQueryController& SVXIDStatusQueryController::sharedInstance() {
    static SVXIDStatusQueryController* instance = new SVXIDStatusQueryController();
    return *instance;
}

void SVXIDStatusQueryController::clearCache() {
    SVX_LOG_DEFAULT("Identity", "**** Forcing deleting of peer cache ****");
    std::lock_guard lock(m_mutex);
    m_cache.clear();
}

void SVXIDStatusQueryController::addCompletionBlock(CompletionBlock block, std::string uniqueIdentifier) {
    if (!block || uniqueIdentifier.empty()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_completionBlocks[std::move(uniqueIdentifier)] = std::move(block);
}

void SVXIDStatusQueryController::removeCompletionBlockForUniqueIdentifier(std::string uniqueIdentifier) {
    if (uniqueIdentifier.empty()) {
        SVX_LOG_DEFAULT("Identity", "Empty uniqueID %@ for removing completion block", uniqueIdentifier);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_completionBlocks.erase(uniqueIdentifier);
}

void SVXIDStatusQueryController::sendIDStatusChanges(const platform::Value& statusUpdates,
                                                     const std::string& fromURI, const std::string& service,
                                                     bool success,
                                                     const std::optional<platform::Error>& error) {
    if (service.empty() || fromURI.empty()) {
        SVX_LOG_DEFAULT("Identity", "Empty service or URI to send ID status changes");
        return;
    }
    std::vector<CompletionBlock> blocks;
    {
        std::lock_guard lock(m_mutex);
        blocks.reserve(m_completionBlocks.size());
        for (const auto& [identifier, block] : m_completionBlocks) {
            blocks.push_back(block);
        }
    }
    for (const CompletionBlock& block : blocks) {
        block(statusUpdates, fromURI, service, success, error);
    }
}

}  // namespace svx
