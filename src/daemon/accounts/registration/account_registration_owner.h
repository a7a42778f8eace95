// What the account's registration side needs of the account that owns it: the account is the
// owner, and the registration side never holds it strongly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;
class SVXOrvaleRegistrationController;
class SVXOrvaleHeartbeatCenter;
class SVXOrvaleSVXRegistrationCenter;

class SVXDAccountRegistrationOwner {
  public:
    virtual ~SVXDAccountRegistrationOwner() = default;

    virtual const std::string& registrationOwnerID() const = 0;
    // The account's own registration record; none before it has one.
    virtual std::shared_ptr<SVXOrvaleRegistration> ownRegistration() const = 0;
    virtual bool ownerRegistrationActive() const = 0;
    // Ad-hoc and local accounts take no e-mail results.
    virtual bool takesEmailResults() const = 0;
    // Writes the account's registration status (account status, registration error, alert info)
    // and, at registered or failed, runs the kept set-up blocks.
    virtual void publishRegistrationStatus(std::int64_t status, std::int64_t error,
                                           const platform::Value::Dict& alertInfo) = 0;

    // Where a published status keeps the record's place: the controller's lists and the
    // registration heartbeat's set. None: that side is not kept.
    virtual SVXOrvaleRegistrationController* statusRegistrationController() const { return nullptr; }
    virtual SVXOrvaleHeartbeatCenter* statusHeartbeatCenter() const { return nullptr; }
    // Tells the device heartbeat that the accounts' registrations changed.
    virtual void registrationAccountsChanged() {}
    // The identity-server center's reply with the handles it vetted for a record: the account
    // takes it (its own record only) into its vetted aliases.
    virtual void ownerSucceededCurrentEmailsRequest(
        SVXOrvaleSVXRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/,
        const platform::Value::Array& /*emailInfo*/) {}
};

}  // namespace svx
