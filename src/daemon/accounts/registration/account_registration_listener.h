// The account's ear on the registration center: it reacts only to results about the account's
// own record (the same object), while the account's registration is active, and has the account
// publish its record's status.
//
// The account makes one when its registration is activated and drops it when it is deactivated;
// it holds the account weakly.
#pragma once

#include <memory>
#include <optional>

#include "daemon/accounts/registration/account_registration_owner.h"
#include "daemon/registration/server/orvale_svx_registration_center_listener.h"

namespace svx {

class SVXDAccountRegistrationListener : public SVXOrvaleSVXRegistrationCenterListener {
  public:
    explicit SVXDAccountRegistrationListener(std::weak_ptr<SVXDAccountRegistrationOwner> owner)
        : m_owner(std::move(owner)) {}

    void centerSucceededSVXAuthentication(SVXOrvaleSVXRegistrationCenter& center,
                                          const Registration& registration) override;
    void centerFailedSVXAuthentication(SVXOrvaleSVXRegistrationCenter& center,
                                       const Registration& registration, SVXRegistrationError error,
                                       const std::optional<platform::Value::Dict>& info) override;
    void centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter& center,
                                     const Registration& registration) override;
    void centerFailedRegistration(SVXOrvaleSVXRegistrationCenter& center, const Registration& registration,
                                  SVXRegistrationError error,
                                  const std::optional<platform::Value::Dict>& info) override;
    void centerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& center,
                                             const Registration& registration,
                                             const platform::Value::Array& emailInfo) override;

  private:
    // The owner when the record is its own and its registration is active; none otherwise.
    std::shared_ptr<SVXDAccountRegistrationOwner> ownerFor(const Registration& registration,
                                                           const char* operation) const;

    std::weak_ptr<SVXDAccountRegistrationOwner> m_owner;
};

}  // namespace svx
