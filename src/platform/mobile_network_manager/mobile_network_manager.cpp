#include "platform/mobile_network_manager.h"

namespace svx::platform {

MobileNetworkManager& MobileNetworkManager::shared() {
    static MobileNetworkManager* manager = new MobileNetworkManager();
    return *manager;
}

}  // namespace svx::platform
