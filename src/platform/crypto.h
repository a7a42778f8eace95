// Cryptographic digests, on OpenSSL.
#pragma once

#include <string>

#include "platform/value.h"

namespace svx::platform {

// The SHA-1 digest (20 bytes) of `bytes`.
Value::Data sha1(const Value::Data& bytes);

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1HexString(const Value::Data& bytes);

}  // namespace svx::platform
