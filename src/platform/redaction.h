// What may be written to a log of a value that came from a record, a client or a peer: the
// values under the keys that hold secrets are replaced, at any depth. Every log line that prints
// a stored or received record prints it through here.
#pragma once

#include <string_view>

#include "platform/value.h"

namespace svx::platform {

// What a secret's value is replaced with.
inline constexpr const char* kRedactedText = "<redacted>";

// Whether the values under `key` are secrets ("AuthToken", "Password"; compared ignoring case).
bool isSecretKey(std::string_view key);

// A copy of `value` with the value of every secret key of every dictionary in it replaced by
// kRedactedText; values of other kinds come back as they are.
Value redactedForLog(const Value& value);
Value redactedForLog(const Value::Dict& dict);

}  // namespace svx::platform
