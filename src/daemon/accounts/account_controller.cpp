#include "daemon/accounts/account_controller.h"

#include "platform/log.h"

namespace svx {

SVXDAccountController& SVXDAccountController::sharedInstance() {
    // Never destroyed: work on other threads may still reach it while the process exits.
    static SVXDAccountController* instance = new SVXDAccountController();
    return *instance;
}

void SVXDAccountController::loadStoredAccounts() {
    SVX_LOG_DEFAULT("AccountController", "Loading stored accounts");
    // There are no stored account records to read yet: the registry starts empty.
}

}  // namespace svx
