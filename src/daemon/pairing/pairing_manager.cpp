#include "daemon/pairing/pairing_manager.h"

namespace svx {

// There is no paired-device repository yet: the device is paired with nothing.

SVXPairingManager& SVXPairingManager::sharedInstance() {
    static SVXPairingManager* instance = new SVXPairingManager();
    return *instance;
}

std::optional<std::string> SVXPairingManager::pairedDeviceUniqueID() const {
    return std::nullopt;
}

std::set<std::string> SVXPairingManager::allPairedUniqueIDs() const {
    return {};
}

bool SVXPairingManager::isPaired() const {
    return false;
}

bool SVXPairingManager::isCurrentDevicePairedOrPairing() const {
    return false;
}

}  // namespace svx
