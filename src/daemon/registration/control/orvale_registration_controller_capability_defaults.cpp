// The capability checks the registration flow makes first, in their permissive form: until the
// device's checks are built every record may register.
#include "daemon/registration/control/orvale_registration_controller.h"

namespace svx {

bool SVXOrvaleRegistrationController::registrationSupportedForRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {
    return true;
}

bool SVXOrvaleRegistrationController::systemSupportsRegistrationInfo(
    const SVXOrvaleRegistration& /*registration*/, platform::DeviceSupport& /*device*/) {
    return true;
}

}  // namespace svx
