// The registry's set-up of the accounts that derive from others (phone-number, linked, ad-hoc and
// local accounts), the device map, the device properties and the repair pass. Each runs after the
// load, after additions and on the triggers the registry observes.
#include "daemon/accounts/account_controller.h"

namespace svx {

// Each of these is a step of its own; a step this device does not take yet leaves the accounts as
// they are.
void SVXDAccountController::repairTimerHit() {
    ++m_repairTimerHits;
}

void SVXDAccountController::servicesChanged() {}
void SVXDAccountController::pairedDeviceStateUpdated() {}
void SVXDAccountController::cleanupLegacyLocalAccounts() {}
void SVXDAccountController::setupPhoneNumberAccounts() {}
void SVXDAccountController::setupLinkedAccounts() {}
void SVXDAccountController::setupAdHocAccounts() {}
void SVXDAccountController::setupForLocalIfNecessary() {}
void SVXDAccountController::setupAdHocAccountsForPrimaryAccount(const std::shared_ptr<SVXDAccount>&) {}
void SVXDAccountController::updateDeviceIDMap() {}
void SVXDAccountController::loadDeviceProperties() {}

}  // namespace svx
