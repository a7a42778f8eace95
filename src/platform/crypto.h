// Cryptographic digests, on OpenSSL. A digest fails (empty) only when the library itself is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/value.h"

namespace svx::platform {

// Sets the library up (its configuration and the default provider's algorithms) on a worker, so
// that the first cipher a starting process uses does not pay for it on the path that waits.
void prepareCryptoInBackground();

// The SHA-1 digest (20 bytes) of `bytes`.
Value::Data sha1(const Value::Data& bytes);

// The SHA-256 digest (32 bytes) of `bytes`.
Value::Data sha256(const Value::Data& bytes);

// A SHA-1 or SHA-256 digest fed in parts, for data streamed from a file.
class StreamingDigest {
  public:
    enum class Algorithm { SHA1, SHA256 };
    explicit StreamingDigest(Algorithm algorithm);
    ~StreamingDigest();
    StreamingDigest(const StreamingDigest&) = delete;
    StreamingDigest& operator=(const StreamingDigest&) = delete;

    void update(const void* bytes, std::size_t length);
    // The digest of everything fed; empty when the library failed. Once only.
    Value::Data finish();

  private:
    void* m_context;  // the library's digest context
    bool m_failed = false;
};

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
