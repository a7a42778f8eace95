// The account status (what clients see) that a registration record's own status stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/registration/control/orvale_registration.h"

namespace svx {

// Account statuses: -1 failed, 1 unregistered, 2 authenticating, 3 authenticated, 4 registering,
// 5 registered. None for a record status outside -1 to 8, which publishes nothing.
std::optional<std::int64_t> SVXDAccountStatusForRegistrationStatus(SVXDRegistrationStatus status);

// The line that says which status the account is set to; nothing for a status without one.
void SVXDLogAccountStatusChange(const std::string& uniqueID, SVXDRegistrationStatus status);

}  // namespace svx
