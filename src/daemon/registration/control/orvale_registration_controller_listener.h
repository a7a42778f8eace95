// What the registration controller tells the objects that listen to it. Every operation has an
// empty default, so a listener implements only what it reacts to. Notifications are not addressed:
// every listener hears of every record and picks out its own (by identity). All on the main queue.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "daemon/registration/control/registration_error.h"
#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;
class SVXOrvaleRegistrationController;

class SVXOrvaleRegistrationControllerListener {
  public:
    virtual ~SVXOrvaleRegistrationControllerListener() = default;

    // The device needs a new registration record.
    virtual void registrationControllerNeedsNewRegistration(SVXOrvaleRegistrationController& /*controller*/) {
    }
    virtual void registrationControllerRegistrationWillStart(
        SVXOrvaleRegistrationController& /*controller*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
    virtual void registrationControllerRegistrationUpdated(
        SVXOrvaleRegistrationController& /*controller*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
    virtual void registrationControllerRegistrationSucceeded(
        SVXOrvaleRegistrationController& /*controller*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
    // The record's status is already -1.
    virtual void registrationControllerRegistrationFailed(
        SVXOrvaleRegistrationController& /*controller*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/, SVXRegistrationError /*error*/,
        const std::optional<platform::Value::Dict>& /*info*/) {}
    // The registrations of the list succeeded together (records of disabled registrations left
    // out; the list may be empty).
    virtual void registrationControllerAllRegistrationsSucceeded(
        SVXOrvaleRegistrationController& /*controller*/,
        const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& /*registrations*/) {}
    virtual void registrationControllerDeregistrationWillStart(
        SVXOrvaleRegistrationController& /*controller*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
};

}  // namespace svx
