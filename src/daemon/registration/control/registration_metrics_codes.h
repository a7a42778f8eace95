// The values the metrics events take for a server result code and for a registration error code.
#pragma once

#include <cstdint>

namespace svx {

// A server result code as the metrics response-code value; an unknown code is logged and passed
// through.
std::int64_t SVXQldResponseCodeFromVroResponseCode(std::int64_t responseCode);
// A registration error code (-2 to 32) as the metrics registration-error value; an unknown code is
// logged and passed through.
std::int64_t SVXQldRegistrationErrorFromRegistrationError(std::int64_t registrationError);

}  // namespace svx
