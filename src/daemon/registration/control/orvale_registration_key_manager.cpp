#include "daemon/registration/control/orvale_registration_key_manager.h"

#include <utility>

namespace svx {

SVXOrvaleRegistrationKeyManager& SVXOrvaleRegistrationKeyManager::sharedInstance() {
    static auto* instance = new SVXOrvaleRegistrationKeyManager();
    return *instance;
}

std::optional<platform::Value::Data> SVXOrvaleRegistrationKeyManager::identityPrivateKey() const {
    std::lock_guard lock(m_mutex);
    return m_identityPrivateKey;
}

void SVXOrvaleRegistrationKeyManager::setIdentityPrivateKey(std::optional<platform::Value::Data> key) {
    std::lock_guard lock(m_mutex);
    m_identityPrivateKey = std::move(key);
}

}  // namespace svx
