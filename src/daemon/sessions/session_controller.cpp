#include "daemon/sessions/session_controller.h"

namespace svx {

SVXDSessionController& SVXDSessionController::sharedInstance() {
    static SVXDSessionController* instance = new SVXDSessionController();
    return *instance;
}

}  // namespace svx
