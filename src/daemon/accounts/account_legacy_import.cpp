// Accounts of older releases: imported once into the service domains, and the local accounts
// they left behind cleaned up.
#include "daemon/accounts/account_controller.h"

namespace svx {
void SVXDAccountController::importLegacyAccounts() {}
void SVXDAccountController::cleanupLegacyLocalAccounts() {}

}  // namespace svx
