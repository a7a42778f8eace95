// The cloud account's authentication response as the account plug-ins receive it from the
// servers, and what the daemon keeps of it: the keys of the response, of its parsed form and of
// the account information the daemon's accounts are given.
//
// The response is outside input: parsing keeps only the known keys whose values have the right
// kind (a handle without a text "uri" is left out, a status must be an integer). The auth token
// and password are secrets: log a response only through logLinesForParameters().
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"
#include "protocol/account_info_keys.h"

namespace svx {

// The entry of the setup parameters that is this system's part (the delegate service's name).
inline constexpr const char* SVXAuthenticationDictionaryKeySVXDelegate = "com.orvale.private.svx";

// Keys of the servers' response.
inline constexpr const char* SVXAuthenticationServerResponseKeyOrvaleID = "orvale-id";
inline constexpr const char* SVXAuthenticationServerResponseKeyAuthToken = "auth-token";
inline constexpr const char* SVXAuthenticationServerResponseKeyRealmUserID = "realm-user-id";
inline constexpr const char* SVXAuthenticationServerResponseKeyProfileID = "profile-id";
inline constexpr const char* SVXAuthenticationServerResponseKeyStatus = "status";
inline constexpr const char* SVXAuthenticationServerResponseKeyAccountExists = "account-exists";
inline constexpr const char* SVXAuthenticationServerResponseKeyAlert = "alert";
inline constexpr const char* SVXAuthenticationServerResponseKeyHandles = "handles";
inline constexpr const char* SVXAuthenticationServerResponseKeySelfHandle = "self-handle";

// Keys of the parsed response and of the account properties made from it. The parsed response
// keeps the servers' names, so the two sets share their values.
inline constexpr const char* SVXAuthenticationDictionaryKeyOrvaleID =
    SVXAuthenticationServerResponseKeyOrvaleID;
inline constexpr const char* SVXAuthenticationDictionaryKeyAuthToken =
    SVXAuthenticationServerResponseKeyAuthToken;
inline constexpr const char* SVXAuthenticationDictionaryKeyProfileID =
    SVXAuthenticationServerResponseKeyProfileID;
inline constexpr const char* SVXAuthenticationDictionaryKeyStatus = SVXAuthenticationServerResponseKeyStatus;
inline constexpr const char* SVXAuthenticationDictionaryKeyHandles =
    SVXAuthenticationServerResponseKeyHandles;
inline constexpr const char* SVXAuthenticationDictionaryKeySelfHandle =
    SVXAuthenticationServerResponseKeySelfHandle;
inline constexpr const char* SVXAuthenticationDictionaryKeyPassword = "password";
// Account property: the account information the daemon's accounts are signed in with.
inline constexpr const char* SVXAuthenticationDictionaryKeyAccountInfo = "account-info";
// The status of a handle the servers vetted for this account.
inline constexpr long long kSVXVettedHandleStatus = 5051;

// The known keys of a response with values of the right kind: texts for the IDs and the token, an
// integer status, a self handle map with a text "uri", the handles that have a text "uri" (and
// their integer "status" when they have one); anything else is left out.
platform::Value::Dict SVXParseAuthDictionary(const platform::Value::Dict& response);
// The same for the delegate parameters of the authentication plug-in (the same response).
platform::Value::Dict SVXParseAuthDictionaryForServiceData(const platform::Value::Dict& parameters);
// What an account keeps of a parsed response: everything but its secrets (the token).
platform::Value::Dict SVXAccountPropertiesFromAuthenticationDictionary(const platform::Value::Dict& parsed);
// The account property under which a server response key's value is kept (the same name).
std::string SVXAccountKeyForServerKey(std::string_view serverKey);

// A handle URI without its identifier-type prefix ("mailto:", "tel:", any case).
std::string SVXStripJqzIDTypePrefix(std::string_view uri);
// The "uri" of each handle whose "status" is kSVXVettedHandleStatus, without its prefix, in order.
std::vector<std::string> SVXVettedHandlesFromAuthenticationDictionary(const platform::Value::Dict& parsed);
// The "uri" of the self handle; empty when there is none.
std::string SVXSelfHandleFromAuthenticationDictionary(const platform::Value::Dict& parsed);

// One line per parameter, "  => <key> : <value>", the way the plug-ins log what they received:
// a password as "  => password : REDACTED", any other value that is or holds a secret with
// "REDACTED" in its place (platform::redactedForLog).
std::vector<std::string> logLinesForParameters(const platform::Value::Dict& parameters);

}  // namespace svx
