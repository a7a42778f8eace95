// Keys of an account's information that the daemon's clients send and receive: the daemon keeps
// its account records under the same names.
#pragma once

namespace svx {

inline constexpr const char* kSVXServiceDefaultsAuthorizationIDKey = "AuthorizationID";
inline constexpr const char* kSVXServiceDefaultsSelfHandleKey = "SelfHandle";
inline constexpr const char* kSVXServiceDefaultsVettedAliasesKey = "VettedAliases";
inline constexpr const char* kSVXServiceDefaultsAccountTypeKey = "AccountType";
inline constexpr const char* kSVXServiceDefaultsServiceNameKey = "ServiceName";
// Never stored: added to the copy of the record that clients receive.
inline constexpr const char* kSVXServiceDefaultsUniqueIDKey = "UniqueID";
// Put into the sign-in account information by the account plug-ins; kept as received.
inline constexpr const char* kSVXServiceDefaultsOrvaleIDKey = "OrvaleID";

}  // namespace svx
