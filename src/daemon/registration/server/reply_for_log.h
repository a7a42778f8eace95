// How the identity-server requests log a reply: the map as it came, except that nothing secret
// goes into the line. Byte buffers (certificates, signatures, push tokens, keys) show only their
// size; the values under keys that name a signature, a token, a password or a secret are
// replaced at any depth. A hostile reply nested deeper than any real one is cut, not recursed
// into.
#pragma once

#include <string_view>

#include "platform/value.h"

namespace svx {

// Whether a reply key holds a secret whatever its kind ("sig", "auth-token", "password", ...).
bool SVXReplyKeyIsSecret(std::string_view key);

platform::Value SVXReplyForLog(const platform::Value::Dict& reply);

}  // namespace svx
