#include "daemon/registration/control/registration_error.h"

#include <array>
#include <utility>

#include "platform/format.h"

namespace svx {

namespace {

// Client-facing reason to internal error; no two reasons share an error.
constexpr std::array<std::pair<std::int64_t, SVXRegistrationError>, 21> kReasonToError{{
    {1, 16},  {2, 17},  {3, 18},  {4, 8},   {5, 13},  {6, 14},  {8, 3},
    {9, 19},  {10, 27}, {11, 20}, {12, 21}, {13, 22}, {14, 0},  {15, 1},
    {16, 28}, {17, 10}, {18, 15}, {19, 26}, {20, 31}, {21, 32}, {-1, -1},
}};

}  // namespace

SVXRegistrationError SVXRegistrationErrorFromRegistrationErrorReason(std::int64_t reason) {
    for (const auto& [from, to] : kReasonToError)
        if (from == reason)
            return to;
    return kSVXRegistrationErrorUnknown;
}

std::int64_t SVXRegistrationErrorReasonFromRegistrationError(SVXRegistrationError error) {
    for (const auto& [from, to] : kReasonToError)
        if (to == error)
            return from;
    return -1;
}

std::string SVXStringFromRegistrationError(SVXRegistrationError error) {
    switch (error) {
        case -2:
            return "UnknownError";
        case -1:
            return "NoError";
        case 0:
            return "RegistrationCancelled";
        case 1:
            return "NotSupported";
        case 2:
            return "DeniedByUser";
        case 3:
            return "TooManySMSDelivered";
        case 4:
            return "TooManySMSDeliveryFailures";
        case 5:
            return "GarbageSignature";
        case 6:
            return "GarbagePhoneNumber";
        case 7:
            return "ServerNotFound";
        case 8:
            return "ServerNotAvailable";
        case 9:
            return "ServerError";
        case 10:
            return "NewSignatureRequired";
        case 11:
            return "BadSignature";
        case 21:
            return "PermanentlyBlocked";
        case 22:
            return "TemporarilyBlocked";
        case 27:
            return "NotAuthorized";
        case 30:
            return "RateLimitError";
        case 31:
            return "ServerRegistrationUnsupported";
        case 32:
            return "NoAliasesSet";
        default:
            return platform::format("Error %lld", static_cast<long long>(error));
    }
}

}  // namespace svx
