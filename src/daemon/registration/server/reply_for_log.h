// How the identity-server requests log a reply: the map as it came, except that nothing secret
// goes into the line. Byte buffers (certificates, signatures, push tokens, keys) show only their
// size; the values under the keys that hold secrets (platform::isSecretKey) are replaced at any
// depth. A hostile reply nested deeper than any real one is cut, not recursed into.
#pragma once

#include "platform/value.h"

namespace svx {

platform::Value SVXReplyForLog(const platform::Value::Dict& reply);

}  // namespace svx
