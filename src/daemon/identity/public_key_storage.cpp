#include "daemon/identity/public_key_storage.h"

#include "platform/log.h"

namespace svx {

SVXPublicKeyStorage& SVXPublicKeyStorage::sharedInstance() {
    static SVXPublicKeyStorage* instance = new SVXPublicKeyStorage();
    return *instance;
}

void SVXPublicKeyStorage::clearCache() {
    SVX_LOG_DEFAULT("Identity", "Clearing public and personal keys");
    // Nothing is cached yet, so there is nothing to save either.
}

void SVXPublicKeyStorage::logState() {
    SVX_LOG_DEFAULT("Identity", "Public key storage: no cached keys");
}

}  // namespace svx
