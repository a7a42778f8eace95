#include "daemon/identity/peer_id_manager.h"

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

}  // namespace svx
