// Account repair: the passes the registry's timers start, and what it hears from the system
// monitor and the registration controller for them.
#include "daemon/accounts/account_controller.h"

namespace svx {
void SVXDAccountController::registerAsListeners() {}
void SVXDAccountController::unregisterAsListeners() {}

void SVXDAccountController::repairTimerHit() {
    ++m_repairTimerHits;
}

}  // namespace svx
