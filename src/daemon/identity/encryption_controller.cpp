#include "daemon/identity/encryption_controller.h"

namespace svx {

SVXEncryptionController& SVXEncryptionController::sharedInstance() {
    static SVXEncryptionController* instance = new SVXEncryptionController();
    return *instance;
}

void SVXEncryptionController::checkThreadPriority(SVXMessagePriority) const {}

}  // namespace svx
