#include "daemon/registration/control/registration_error.h"

#include <array>

namespace svx {

namespace {

struct ErrorEntry {
    SVXRegistrationError error;
    const char* text;
    std::int64_t reason;
};

// Several errors share a reason; the reverse map below names the one each reason stands for.
constexpr std::array<ErrorEntry, 34> kErrors{{
    {-2, "unknown error", 0},
    {-1, "no error", -1},
    {0, "registration cancelled", 14},
    {1, "not supported", 15},
    {2, "denied by user", 14},
    {3, "delivered too many sms", 8},
    {4, "too many sms delivery failures", 8},
    {5, "garbage signature", 16},
    {6, "garbage phone number", 16},
    {7, "server not found", 4},
    {8, "server not available", 4},
    {9, "server error", 18},
    {10, "new signature required", 17},
    {11, "bad signature", 16},
    {12, "bad push token", 16},
    {13, "no device id", 5},
    {14, "no push token", 6},
    {15, "empty result code", 18},
    {16, "invalid login", 1},
    {17, "invalid password", 2},
    {18, "login failed", 3},
    {19, "account update needed", 9},
    {20, "new password needed", 11},
    {21, "permanently blocked", 12},
    {22, "temporarily blocked", 13},
    {23, "unconfirmed alias", 19},
    {24, "alias legacy or not active", 19},
    {25, "alias not available", 19},
    {26, "alias in use", 19},
    {27, "not authorized", 10},
    {28, "bad invitation context", 16},
    {30, "rate limit error", 18},
    {31, "server registration unsupported", 20},
    {32, "no aliases set", 21},
}};

// Reason -1 to 21, in order; reason 7 has no error of its own.
constexpr std::array<SVXRegistrationError, 23> kErrorForReason{{
    -1, -2, 16, 17, 18, 8, 13, 14, -2, 3, 19, 27, 20, 21, 22, 0, 1, 28, 10, 15, 26, 31, 32,
}};

const ErrorEntry* entryFor(SVXRegistrationError error) {
    for (const auto& entry : kErrors)
        if (entry.error == error)
            return &entry;
    return nullptr;
}

}  // namespace

SVXRegistrationError SVXRegistrationErrorFromRegistrationErrorReason(std::int64_t reason) {
    if (reason < -1 || reason > 21)
        return kSVXRegistrationErrorUnknown;
    return kErrorForReason[static_cast<std::size_t>(reason + 1)];
}

std::int64_t SVXRegistrationErrorReasonFromRegistrationError(SVXRegistrationError error) {
    const ErrorEntry* entry = entryFor(error);
    return entry ? entry->reason : 0;
}

std::string SVXStringFromRegistrationError(SVXRegistrationError error) {
    const ErrorEntry* entry = entryFor(error);
    return entry ? entry->text : "Unknown";
}

}  // namespace svx
