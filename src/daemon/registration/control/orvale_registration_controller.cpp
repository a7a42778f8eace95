#include "daemon/registration/control/orvale_registration_controller.h"

namespace svx {

SVXOrvaleRegistrationController& SVXOrvaleRegistrationController::sharedInstance() {
    static SVXOrvaleRegistrationController* instance = new SVXOrvaleRegistrationController();
    return *instance;
}

}  // namespace svx
