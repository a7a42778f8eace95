// The accounts the registry derives from others: phone-number, ad-hoc, linked and local accounts.
#include "daemon/accounts/account_controller.h"

namespace svx {
void SVXDAccountController::servicesChanged() {}
void SVXDAccountController::pairedDeviceStateUpdated() {}
void SVXDAccountController::setupPhoneNumberAccounts() {}
void SVXDAccountController::setupLinkedAccounts() {}
void SVXDAccountController::setupAdHocAccounts() {}
void SVXDAccountController::setupForLocalIfNecessary() {}
void SVXDAccountController::setupAdHocAccountsForPrimaryAccount(const std::shared_ptr<SVXDAccount>&) {}

}  // namespace svx
