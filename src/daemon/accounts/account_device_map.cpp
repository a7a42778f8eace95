// The accounts' other devices as the registry maps them: push tokens to device IDs, and what the
// local delivery controller tells about connectivity.
#include "daemon/accounts/account_controller.h"

namespace svx {
void SVXDAccountController::addAsConnectivityDelegate() {}
void SVXDAccountController::removeAsConnectivityDelegate() {}
void SVXDAccountController::updateDeviceIDMap() {}

}  // namespace svx
