// What the registration controller tells the objects that listen to it. Every operation has an
// empty default, so a listener implements only what it reacts to.
#pragma once

#include <memory>
#include <vector>

namespace svx {

class SVXOrvaleRegistration;
class SVXOrvaleRegistrationController;

class SVXOrvaleRegistrationControllerListener {
  public:
    virtual ~SVXOrvaleRegistrationControllerListener() = default;
    // The registrations of the list succeeded (records of disabled registrations left out). On
    // the main queue.
    virtual void registrationController(
        SVXOrvaleRegistrationController& /*controller*/,
        const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& /*allRegistrationsSucceeded*/) {}
};

}  // namespace svx
