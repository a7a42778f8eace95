#include "daemon/daemon_pairing_collaborators.h"

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/identity/current_device.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/identity/otr_token.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"

namespace svx {

void SVXInstallPairingManagerCollaborators() {
    SVXPairingManager::setSharedCollaborators(SVXPairingManager::Collaborators{
        .regeneratePairingIdentitiesIncludingClassD =
            [](bool includeClassD) {
                SVXOrvaleRegistrationKeyManager::sharedInstance().regeneratePairingIdentitiesIncludingClassD(
                    includeClassD);
            },
        .isUsingSecureStorageForClassA =
            [] { return SVXOrvaleRegistrationKeyManager::sharedInstance().isUsingSecureStorageForClassA(); },
        .isUsingSecureStorageForClassC =
            [] { return SVXOrvaleRegistrationKeyManager::sharedInstance().isUsingSecureStorageForClassC(); },
        .migrateToSecureStorageForClassA =
            [] {
                return SVXOrvaleRegistrationKeyManager::sharedInstance().migrateToSecureStorageForClassA();
            },
        .migrateToSecureStorageForClassC =
            [] {
                return SVXOrvaleRegistrationKeyManager::sharedInstance().migrateToSecureStorageForClassC();
            },
        .localDeviceIdentifier = [] { return SVXCurrentDevice::sharedInstance().deviceIdentifier(); },
        .localDeviceEncryptionKey =
            [](std::uint32_t dataProtectionClass) -> std::optional<platform::Value::Data> {
            SVXCurrentDevice& device = SVXCurrentDevice::sharedInstance();
            return dataProtectionClass == kSVXDataProtectionClassA   ? device.encryptionClassAKey()
                   : dataProtectionClass == kSVXDataProtectionClassC ? device.encryptionClassCKey()
                                                                     : device.encryptionClassDKey();
        },
        .localDeviceHasAllEncryptionKeys =
            [] { return SVXCurrentDevice::sharedInstance().hasAllEncryptionKeys(); },
        .resumeSessionNegotiation = [] { SVXOTRController::sharedInstance().resumeSessionNegotiation(); },
        .suspendSessionNegotiation =
            [](const std::string& token) {
                SVXOTRController::sharedInstance().suspendSessionNegotiation(token);
            },
        .removeSessionKeyForToken =
            [](const std::string& token) {
                SVXOTRKeyStorage::sharedInstance().removeSessionKeyForToken(token);
            },
        .otrTokenForPriorityAndDataProtectionClass = &SVXOTRTokenForPriorityAndDataProtectionClass,
    });
}

}  // namespace svx
