#include "platform/mobile_network_manager.h"

namespace svx::platform {

MobileNetworkManager& MobileNetworkManager::shared() {
    static MobileNetworkManager* manager = new MobileNetworkManager();
    return *manager;
}

void MobileNetworkManager::addFastDormancyDisableToken(const std::string& token) {
    std::lock_guard lock(m_tokensMutex);
    m_fastDormancyDisableTokens.insert(token);
}

void MobileNetworkManager::removeFastDormancyDisableToken(const std::string& token) {
    std::lock_guard lock(m_tokensMutex);
    m_fastDormancyDisableTokens.erase(token);
}

std::set<std::string> MobileNetworkManager::fastDormancyDisableTokens() const {
    std::lock_guard lock(m_tokensMutex);
    return m_fastDormancyDisableTokens;
}

}  // namespace svx::platform
