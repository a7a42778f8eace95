// What the SVX registration center tells the objects that listen to it: the outcome of each
// authentication, registration and e-mail query. Every operation has an empty default, so a
// listener implements only what it reacts to. Called on the main queue, synchronously from the
// center's notification; the record is already out of the center's lists.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "daemon/registration/control/registration_error.h"
#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;
class SVXOrvaleSVXRegistrationCenter;

class SVXOrvaleSVXRegistrationCenterListener {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;

    virtual ~SVXOrvaleSVXRegistrationCenterListener() = default;

    virtual void centerSucceededSVXAuthentication(SVXOrvaleSVXRegistrationCenter& /*center*/,
                                                  const Registration& /*registration*/) {}
    virtual void centerFailedSVXAuthentication(SVXOrvaleSVXRegistrationCenter& /*center*/,
                                               const Registration& /*registration*/,
                                               SVXRegistrationError /*error*/,
                                               const std::optional<platform::Value::Dict>& /*info*/) {}
    virtual void centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter& /*center*/,
                                             const Registration& /*registration*/) {}
    virtual void centerFailedRegistration(SVXOrvaleSVXRegistrationCenter& /*center*/,
                                          const Registration& /*registration*/,
                                          SVXRegistrationError /*error*/,
                                          const std::optional<platform::Value::Dict>& /*info*/) {}
    // Once per reply, with every record the reply registered.
    virtual void centerAllSucceededRegistrations(SVXOrvaleSVXRegistrationCenter& /*center*/,
                                                 const std::vector<Registration>& /*registrations*/) {}
    virtual void centerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& /*center*/,
                                                     const Registration& /*registration*/,
                                                     const platform::Value::Array& /*emailInfo*/) {}
    virtual void centerFailedCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& /*center*/,
                                                  const Registration& /*registration*/,
                                                  SVXRegistrationError /*error*/,
                                                  const std::optional<platform::Value::Dict>& /*info*/) {}
};

}  // namespace svx
