#include "daemon/identity/public_key_storage.h"

#include "platform/log.h"

namespace svx {

SVXPublicKeyStorage& SVXPublicKeyStorage::sharedInstance() {
    static SVXPublicKeyStorage* instance = new SVXPublicKeyStorage();
    return *instance;
}

void SVXPublicKeyStorage::clearCache() {
    SVX_LOG_DEFAULT("Identity", "Clearing public and personal keys");
    std::lock_guard lock(m_mutex);
    m_personalKeys.clear();
    m_tokensByUniqueID.clear();
}

void SVXPublicKeyStorage::logState() {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT("Identity", "Public key storage: %zu personal keys, %zu device IDs",
                    m_personalKeys.size(), m_tokensByUniqueID.size());
}

void SVXPublicKeyStorage::storePersonalPublicKey(const platform::Value::Data& key,
                                                 const platform::Value::Data& token,
                                                 const std::string& uniqueID) {
    if (key.empty() || token.empty() || uniqueID.empty())
        return;
    std::lock_guard lock(m_mutex);
    m_personalKeys[token] = key;
    m_tokensByUniqueID[uniqueID] = token;
}

std::optional<platform::Value::Data> SVXPublicKeyStorage::personalPublicKeyForToken(
    const platform::Value::Data& token) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_personalKeys.find(token);
    return it == m_personalKeys.end() ? std::nullopt : std::optional(it->second);
}

std::optional<platform::Value::Data> SVXPublicKeyStorage::pushTokenForUniqueID(
    const std::string& uniqueID) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_tokensByUniqueID.find(uniqueID);
    return it == m_tokensByUniqueID.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace svx
