// What the authentication request says about the user and the platform, in the forms this system
// uses for them: the typed user ID, the proof of identity built from the user's token, and the
// protocol version announced.
//
// The proof of identity holds the token: never log it.
#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

namespace svx {

// Kinds of typed IDs.
inline constexpr int kSVXTypedIDKindPhoneNumber = 0;  // "tel:"
inline constexpr int kSVXTypedIDKindEmail = 1;        // "mailto:"
inline constexpr int kSVXTypedIDKindProfile = 2;      // "P:"

// `id` with the prefix of `kind` in place of any scheme it had; none for no or an empty ID, or an
// unknown kind.
std::optional<std::string> SVXIDFromJqzIDType(const std::optional<std::string>& id, int kind);

// Account records prove themselves with their auth token ("auth-token"), phone records with their
// SMS signature ("signature", the Base64 token's bytes, or its text when it is not Base64); both
// name the push token. Absent values are left out.
platform::Value::Dict SVXAuthenticationDictionaryFromParameters(
    bool isAccount, const std::optional<std::string>& authenticationToken,
    const std::optional<platform::Value::Data>& pushToken);

// The identity protocol version as the request headers carry it.
std::string SVXIDProtocolVersionString();

// Whether account tokens come from the system's account store: here the daemon keeps them itself.
bool SVXShouldUseSystemAuthentication();

}  // namespace svx
