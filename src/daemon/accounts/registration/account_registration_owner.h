// What the account's registration side needs of the account that owns it: the account is the
// owner, and the registration side never holds it strongly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;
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
    // The account publishes its record's current status to its clients (the one mapping of record
    // status to account status, with the record's places kept in step); `error` (-1: none) and
    // the alert info reach the clients only for a failed record.
    virtual void updateRegistrationStatusWithError(std::int64_t error,
                                                   const std::optional<platform::Value::Dict>& info) = 0;
    // The identity-server center's reply with the handles it vetted for a record: the account
    // takes it (its own record only) into its vetted aliases.
    virtual void ownerSucceededCurrentEmailsRequest(
        SVXOrvaleSVXRegistrationCenter& /*center*/,
        const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/,
        const platform::Value::Array& /*emailInfo*/) {}
};

}  // namespace svx
