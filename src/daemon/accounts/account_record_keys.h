// Keys of an account record (SVXDAccount::accountInfo) and of the maps inside it.
//
// Records are stored in the services' preference domains and sent to clients with these strings
// as keys, so a key's text must not change once records carry it. Code uses the constant names.
#pragma once

#include "daemon/registration/control/orvale_registration.h"
#include "protocol/account_info_keys.h"

namespace svx {

inline constexpr const char* kSVXServiceDefaultsLoginAsKey = "LoginAs";
inline constexpr const char* kSVXServiceDefaultsDisplayNameKey = "DisplayName";
inline constexpr const char* kSVXServiceDefaultsUserDisabled = "UserDisabled";
inline constexpr const char* kSVXServiceDefaultsPushTopicKey = "PushTopic";
inline constexpr const char* kSVXServiceDefaultsPrimaryServiceNameKey = "PrimaryServiceName";
inline constexpr const char* kSVXServiceDefaultsPrimaryAccountKey = "PrimaryAccount";
inline constexpr const char* kSVXServiceDefaultsAliasesKey = "Aliases";
inline constexpr const char* kSVXServiceDefaultsRegistrationInfoKey = "RegistrationInfo";
inline constexpr const char* kSVXServiceDefaultsHasEverRegistered = "HasEverRegistered";
inline constexpr const char* kSVXServiceDefaultsProfileKey = "Profile";
inline constexpr const char* kSVXServiceDefaultsServerHostKey = "ServerHost";
inline constexpr const char* kSVXServiceDefaultsServerPortKey = "ServerPort";
// Never kept: removed from a stored record when the account is loaded.
inline constexpr const char* kSVXServiceDefaultsAuthTokenKey = "AuthToken";

// One alias entry.
inline constexpr const char* kSVXServiceDefaultsAliasKey = "Alias";
inline constexpr const char* kSVXServiceDefaultsAliasStatusKey = "Status";
inline constexpr const char* kSVXServiceDefaultsAliasValidationErrorCodeKey = "ValidationErrorCode";
inline constexpr const char* kSVXServiceDefaultsAliasValidationAlertInfoKey = "ValidationAlertInfo";
// Alias validation status of a validated alias; a vetted alias and the sentinel alias always
// read so. 0 and 1 are not validated.
inline constexpr long long kSVXServiceDefaultsAliasStatusValidated = 3;
// The sentinel alias (kSVXServiceDefaultsSentinelAlias) is the registration record's.

// The registration info map.
inline constexpr const char* kSVXServiceDefaultsRegistrationInfoStatusKey = "Status";
inline constexpr const char* kSVXServiceDefaultsRegistrationInfoErrorCodeKey = "ErrorCode";
inline constexpr const char* kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey = "InternalErrorCode";
inline constexpr const char* kSVXServiceDefaultsRegistrationInfoAlertInfoKey = "AlertInfo";

// The phone-number profile map (the key names are spelled so on purpose: stored records use them).
inline constexpr const char* kSVXServiceDefaultsProfileRegionIDKey = "RegionID";
inline constexpr const char* kSVXServiceDefaultsProfileBaseNumberKey = "BaseNumber";
inline constexpr const char* kSVXServiceDefaultsProfileServerContextKey = "ServerContext";
inline constexpr const char* kSVXServiceDefaultsProfileValdationStatusKey = "ValdationStatus";
inline constexpr const char* kSVXServiceDefaultsProfileValdationErrorCodeKey = "ValdationErrorCode";

// Flag in the daemon's own preferences: the accounts must re-register once to repair aliases.
inline constexpr const char* kSVXReRegisterForAliasRepairFlag = "ReRegisterForAliasRepair";

}  // namespace svx
