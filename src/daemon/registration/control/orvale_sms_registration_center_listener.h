// What the SMS registration center tells the objects that listen to it. Every operation has an
// empty default, so a listener implements only what it reacts to. Called on the main queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/registration/control/registration_error.h"

namespace svx {

class SVXOrvaleRegistration;
class SVXOrvaleSMSRegistrationCenter;

class SVXOrvaleSMSRegistrationCenterListener {
  public:
    virtual ~SVXOrvaleSMSRegistrationCenterListener() = default;

    // The device's phone number was identified; `token` is the signature as text (never logged).
    // `registration` is none when no record was waiting.
    virtual void centerSucceededIdentification(SVXOrvaleSMSRegistrationCenter& /*center*/,
                                               const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/,
                                               const std::string& /*phoneNumber*/,
                                               const std::string& /*token*/) {}
    // The record's identification failed with `error`; its status is already -1.
    virtual void centerFailedIdentification(SVXOrvaleSMSRegistrationCenter& /*center*/,
                                            const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/,
                                            SVXRegistrationError /*error*/) {}
    // The center needs the device identified again.
    virtual void centerNeedsNewIdentification(SVXOrvaleSMSRegistrationCenter& /*center*/) {}
};

}  // namespace svx
