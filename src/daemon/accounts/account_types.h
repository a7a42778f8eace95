// The account's type and its registration status, as stored in the account record.
#pragma once

#include <cstdint>
#include <string>

namespace svx {

enum SVXAccountType : std::int64_t {
    SVXAccountTypePhoneNumber = 0,  // identified by SMS
    SVXAccountTypeOrvaleID = 1,
    SVXAccountTypeLocal = 2,  // the account shared with the paired device
};

// The account's status as the registration side derives it from its registration record.
enum SVXRegistrationStatus : std::int64_t {
    SVXRegistrationStatusFailed = -1,
    SVXRegistrationStatusUnknown = 0,  // no status stored
    SVXRegistrationStatusUnregistered = 1,
    SVXRegistrationStatusAuthenticating = 2,
    SVXRegistrationStatusAuthenticated = 3,
    SVXRegistrationStatusRegistering = 4,
    SVXRegistrationStatusRegistered = 5,
};

// An alias's validation status, kept per alias in the account record.
enum SVXAliasValidationStatus : std::int64_t {
    kSVXAliasValidationStatusFailed = -1,  // with the error that failed it
    kSVXAliasValidationStatusAdded = 0,    // not vetted
    kSVXAliasValidationStatusPending = 1,
    kSVXAliasValidationStatusAwaitingConfirmation = 2,  // a validation e-mail is out
    kSVXAliasValidationStatusValidated = 3,
};

inline bool SVXIsValidAccountType(std::int64_t type) {
    return type >= SVXAccountTypePhoneNumber && type <= SVXAccountTypeLocal;
}

// The type's name for log lines and descriptions.
std::string SVXStringForAccountType(std::int64_t type);

}  // namespace svx
