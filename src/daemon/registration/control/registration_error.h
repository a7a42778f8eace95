// The registration failure codes that an account reports as its registration error.
#pragma once

#include <cstdint>
#include <string>

namespace svx {

using SVXRegistrationError = std::int64_t;
inline constexpr SVXRegistrationError kSVXRegistrationErrorUnknown = -2;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNone = -1;

// The internal error behind a client-facing error reason; -1 for -1, -2 for a reason not known.
SVXRegistrationError SVXRegistrationErrorFromRegistrationErrorReason(std::int64_t reason);

// The client-facing error reason that stands for an internal error: the one reason that the map
// above turns into it; -1 when none does.
std::int64_t SVXRegistrationErrorReasonFromRegistrationError(SVXRegistrationError error);

// The code's name, for log lines ("Error <n>" for codes without a name of their own).
std::string SVXStringFromRegistrationError(SVXRegistrationError error);

}  // namespace svx
