// The registration controller: drives the device's registration records.
#pragma once

namespace svx {

class SVXOrvaleRegistrationController {
  public:
    SVXOrvaleRegistrationController() = default;
    SVXOrvaleRegistrationController(const SVXOrvaleRegistrationController&) = delete;
    SVXOrvaleRegistrationController& operator=(const SVXOrvaleRegistrationController&) = delete;

    static SVXOrvaleRegistrationController& sharedInstance();
};

}  // namespace svx
