// Helpers of the account's handle gathering and dependent-registration check that the alias
// side uses too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;
class SVXOrvaleRegistrationController;

// The phone number of the first phone-number record among `tracked` (in order); none without one.
std::optional<std::string> SVXPhoneNumberOfTrackedRegistrations(
    const std::vector<std::shared_ptr<const SVXOrvaleRegistration>>& tracked);
// The same over a controller's tracked records (none: the shared controller's).
std::optional<std::string> SVXPhoneNumberOfTrackedRegistrations(
    const SVXOrvaleRegistrationController* controller = nullptr);

// The "uri" of each identity map, identities without a string one left out.
std::vector<std::string> SVXURIsOfIdentities(const platform::Value::Array& identities);

}  // namespace svx
