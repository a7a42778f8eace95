#include "daemon/identity/encryption_controller.h"

namespace svx {

SVXEncryptionController& SVXEncryptionController::sharedInstance() {
    static SVXEncryptionController* instance = new SVXEncryptionController();
    return *instance;
}

}  // namespace svx
