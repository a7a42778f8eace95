// The device properties the registry keeps for the paired devices.
#include "daemon/accounts/account_controller.h"

namespace svx {
void SVXDAccountController::loadDeviceProperties() {}

}  // namespace svx
