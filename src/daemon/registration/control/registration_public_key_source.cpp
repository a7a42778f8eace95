#include "daemon/registration/control/registration_public_key_source.h"

#include "daemon/registration/control/orvale_registration_key_manager.h"

namespace svx {

std::optional<platform::Value::Data> SVXPublicObrelleDataToRegisterForDataProtectionClass(
    std::int64_t dataProtectionClass) {
    auto& keys = SVXOrvaleRegistrationKeyManager::sharedInstance();
    switch (dataProtectionClass) {
        case kSVXDataProtectionClassA:
            return keys.publicObrelleDataToRegisterForClassA();
        case kSVXDataProtectionClassC:
            return keys.publicObrelleDataToRegisterForClassC();
        default:
            return keys.publicObrelleDataToRegisterForClassD();
    }
}

platform::obrelle::FullIdentityRef SVXCopyObrelleIdentity() {
    return SVXOrvaleRegistrationKeyManager::sharedInstance().copyObrelleIdentity();
}

platform::obrelle::FullIdentityRef SVXLatestCopyObrelleIdentityForDataProtectionClass(
    std::int64_t dataProtectionClass) {
    return SVXOrvaleRegistrationKeyManager::sharedInstance().latestCopyObrelleIdentityForDataProtectionClass(
        dataProtectionClass);
}

platform::obrelle::FullIdentityRef SVXCopyOldObrelleIdentity() {
    return SVXOrvaleRegistrationKeyManager::sharedInstance().copyOldObrelleIdentity();
}

std::optional<platform::Value::Data> SVXPublicObrelleData() {
    return SVXOrvaleRegistrationKeyManager::sharedInstance().publicObrelleData();
}

}  // namespace svx
