// Cryptographic digests, on OpenSSL. A digest fails (empty) only when the library itself is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/value.h"

namespace svx::platform {

// The SHA-1 digest (20 bytes) of `bytes`.
Value::Data sha1(const Value::Data& bytes);

// The SHA-256 digest (32 bytes) of `bytes`.
Value::Data sha256(const Value::Data& bytes);

// The MD5 digest (16 bytes) of `bytes`; for short identifiers only, never for security.
Value::Data md5(const Value::Data& bytes);

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1HexString(const Value::Data& bytes);

// A number from the cryptographic random generator; 0 when the generator fails, which only a
// broken library does.
std::uint32_t secureRandomUInt32();

// Fills `length` bytes from the cryptographic random generator; false when the generator fails.
bool secureRandomBytes(std::uint8_t* bytes, std::size_t length);

// Zeroes `length` bytes in a way the compiler does not drop, for key material about to be let go.
void secureZero(void* bytes, std::size_t length);

}  // namespace svx::platform
