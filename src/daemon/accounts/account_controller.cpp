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

std::vector<std::shared_ptr<SVXDAccount>> SVXDAccountController::registeredAccountsOnService(
    std::string_view serviceIdentifier) const {
    (void)serviceIdentifier;
    return {};
}

std::vector<std::shared_ptr<SVXDAccount>> SVXDAccountController::accountsWithType(std::int64_t type) const {
    (void)type;
    return {};
}

}  // namespace svx
