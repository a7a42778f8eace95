#include "daemon/sessions/session_controller.h"

namespace svx {

SVXDSessionController& SVXDSessionController::sharedInstance() {
    static SVXDSessionController* instance = new SVXDSessionController();
    return *instance;
}

void SVXDSessionController::cleanupSessionsForClient(const std::string&) {
    // No session is kept yet, so a departing client leaves nothing to end.
}

}  // namespace svx
