// The registration failure codes, their texts for log lines, and the two-way map between a code
// and the client-facing error reason that an account publishes.
#pragma once

#include <cstdint>
#include <string>

namespace svx {

using SVXRegistrationError = std::int64_t;
inline constexpr SVXRegistrationError kSVXRegistrationErrorUnknown = -2;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNone = -1;
inline constexpr SVXRegistrationError kSVXRegistrationErrorCancelled = 0;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNotSupported = 1;
inline constexpr SVXRegistrationError kSVXRegistrationErrorDeniedByUser = 2;
inline constexpr SVXRegistrationError kSVXRegistrationErrorDeliveredTooManySMS = 3;
inline constexpr SVXRegistrationError kSVXRegistrationErrorTooManySMSDeliveryFailures = 4;
inline constexpr SVXRegistrationError kSVXRegistrationErrorGarbageSignature = 5;
inline constexpr SVXRegistrationError kSVXRegistrationErrorGarbagePhoneNumber = 6;
inline constexpr SVXRegistrationError kSVXRegistrationErrorServerNotFound = 7;
inline constexpr SVXRegistrationError kSVXRegistrationErrorServerNotAvailable = 8;
inline constexpr SVXRegistrationError kSVXRegistrationErrorServerError = 9;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNewSignatureRequired = 10;
inline constexpr SVXRegistrationError kSVXRegistrationErrorBadSignature = 11;
inline constexpr SVXRegistrationError kSVXRegistrationErrorBadPushToken = 12;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNoDeviceID = 13;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNoPushToken = 14;
inline constexpr SVXRegistrationError kSVXRegistrationErrorEmptyResultCode = 15;
inline constexpr SVXRegistrationError kSVXRegistrationErrorInvalidLogin = 16;
inline constexpr SVXRegistrationError kSVXRegistrationErrorInvalidPassword = 17;
inline constexpr SVXRegistrationError kSVXRegistrationErrorLoginFailed = 18;
inline constexpr SVXRegistrationError kSVXRegistrationErrorAccountUpdateNeeded = 19;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNewPasswordNeeded = 20;
inline constexpr SVXRegistrationError kSVXRegistrationErrorPermanentlyBlocked = 21;
inline constexpr SVXRegistrationError kSVXRegistrationErrorTemporarilyBlocked = 22;
inline constexpr SVXRegistrationError kSVXRegistrationErrorUnconfirmedAlias = 23;
inline constexpr SVXRegistrationError kSVXRegistrationErrorAliasLegacyOrNotActive = 24;
inline constexpr SVXRegistrationError kSVXRegistrationErrorAliasNotAvailable = 25;
inline constexpr SVXRegistrationError kSVXRegistrationErrorAliasInUse = 26;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNotAuthorized = 27;
inline constexpr SVXRegistrationError kSVXRegistrationErrorBadInvitationContext = 28;
// 29 belongs to the range but is never produced.
inline constexpr SVXRegistrationError kSVXRegistrationErrorRateLimit = 30;
inline constexpr SVXRegistrationError kSVXRegistrationErrorServerRegistrationUnsupported = 31;
inline constexpr SVXRegistrationError kSVXRegistrationErrorNoAliasesSet = 32;

// The internal error behind a client-facing error reason; -2 for a reason without one of its own.
SVXRegistrationError SVXRegistrationErrorFromRegistrationErrorReason(std::int64_t reason);

// The client-facing error reason (-1 none, 0 unknown, up to 21) of an internal error; 0 for a
// code without one.
std::int64_t SVXRegistrationErrorReasonFromRegistrationError(SVXRegistrationError error);

// The code's text, for log lines; "Unknown" for a code outside the range.
std::string SVXStringFromRegistrationError(SVXRegistrationError error);

}  // namespace svx
