// The account's answers to the registration controller's callbacks about its record.
#include "daemon/accounts/account.h"

namespace svx {

// Least forms until the callbacks are built.
void SVXDAccount::registrationControllerRegistrationWillStart(SVXOrvaleRegistrationController&,
                                                              const std::shared_ptr<SVXOrvaleRegistration>&) {
}
void SVXDAccount::registrationControllerRegistrationUpdated(SVXOrvaleRegistrationController&,
                                                            const std::shared_ptr<SVXOrvaleRegistration>&) {}
void SVXDAccount::registrationControllerRegistrationSucceeded(SVXOrvaleRegistrationController&,
                                                              const std::shared_ptr<SVXOrvaleRegistration>&) {
}
void SVXDAccount::registrationControllerRegistrationFailed(SVXOrvaleRegistrationController&,
                                                           const std::shared_ptr<SVXOrvaleRegistration>&,
                                                           std::int64_t,
                                                           const std::optional<platform::Value::Dict>&) {}
void SVXDAccount::registrationControllerDeregistrationWillStart(
    SVXOrvaleRegistrationController&, const std::shared_ptr<SVXOrvaleRegistration>&) {}
void SVXDAccount::registrationControllerDeregistrationSucceeded(
    SVXOrvaleRegistrationController&, const std::shared_ptr<SVXOrvaleRegistration>&) {}
void SVXDAccount::registrationControllerNeedsNewRegistration(SVXOrvaleRegistrationController&) {}

}  // namespace svx
