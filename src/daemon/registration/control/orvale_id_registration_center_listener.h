// What the account-profile registration center tells the objects that listen to it. Every
// operation has an empty default, so a listener implements only what it reacts to. Called on the
// main queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/registration/control/registration_error.h"
#include "platform/value.h"

namespace svx {

class SVXOrvaleIDRegistrationCenter;
class SVXOrvaleRegistration;

class SVXOrvaleIDRegistrationCenterListener {
  public:
    virtual ~SVXOrvaleIDRegistrationCenterListener() = default;

    virtual void centerNoteRegistrationRequired(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
    // Declared for listeners of the protocol; the center itself never sends it.
    virtual void centerStartedAuthenticating(SVXOrvaleIDRegistrationCenter& /*center*/,
                                             const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {
    }
    virtual void centerSucceededAuthentication(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
    virtual void centerSucceededLinkHandlesConfirmation(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/, const std::string& /*emailAddress*/) {
    }
    virtual void centerSucceededUnlinkHandleRequest(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/, const std::string& /*handle*/) {}
    virtual void centerSucceededEmailValidationRequest(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/, const std::string& /*emailAddress*/) {
    }
    virtual void centerSucceededInitialRegionQuery(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {}
    virtual void centerSucceededRegionValidation(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/,
        const std::optional<std::string>& /*regionID*/, const std::optional<std::string>& /*phoneNumber*/,
        const std::optional<platform::Value::Dict>& /*extraContext*/, bool /*verified*/) {}
    // `error` is 18 for a login failure; `info` carries what the server said.
    virtual void centerFailedAuthentication(SVXOrvaleIDRegistrationCenter& /*center*/,
                                            const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/,
                                            SVXRegistrationError /*error*/,
                                            const std::optional<platform::Value::Dict>& /*info*/) {}
    // The failures below carry the registration error and the server's alert, never the server's
    // result code or the delivery error.
    virtual void centerFailedLinkHandlesConfirmation(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/, const std::string& /*emailAddress*/,
        SVXRegistrationError /*error*/, const std::optional<platform::Value::Dict>& /*info*/) {}
    virtual void centerFailedUnlinkHandleRequest(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/, const std::string& /*handle*/,
        SVXRegistrationError /*error*/, const std::optional<platform::Value::Dict>& /*info*/) {}
    virtual void centerFailedEmailValidationRequest(
        SVXOrvaleIDRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/, const std::string& /*emailAddress*/,
        SVXRegistrationError /*error*/, const std::optional<platform::Value::Dict>& /*info*/) {}
    virtual void centerFailedRegionValidation(SVXOrvaleIDRegistrationCenter& /*center*/,
                                              const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/,
                                              SVXRegistrationError /*error*/,
                                              const std::optional<platform::Value::Dict>& /*info*/) {}
};

}  // namespace svx
