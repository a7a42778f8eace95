// Inside the message-protection facility: the identities' keys and the few OpenSSL steps that
// message protection and OTR sessions share. Not for use outside src/platform.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/obrelle.h"
#include "platform/value.h"

namespace svx::platform::obrelle {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct FullIdentity::Keys {
    Key signing;
    Key agreement;
};

struct PublicIdentity::Keys {
    Key signing;
    Key agreement;
};

namespace crypto {

// An uncompressed P-256 point.
inline constexpr std::size_t kPointSize = 65;
inline constexpr std::size_t kAESKeySize = 32;
inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// A fresh P-256 key pair.
Key generateKey();
// The key's public point, uncompressed; and a public key from such a point, checked to lie on the
// curve (outside input).
std::optional<std::array<std::uint8_t, kPointSize>> publicPoint(EVP_PKEY* key);
Key keyFromPublicPoint(std::span<const std::uint8_t> point);
// A private key's DER (a secret: callers wipe it) and a P-256 private key back from it, checked.
std::optional<Value::Data> privateKeyDER(EVP_PKEY* key);
Key keyFromPrivateDER(std::span<const std::uint8_t> der);
// Whether the key is an EC key on P-256.
bool isP256(EVP_PKEY* key);
// The public key's SubjectPublicKeyInfo.
std::optional<Value::Data> publicKeyDER(EVP_PKEY* key);

// The ECDH shared secret of our private key and the peer's public key (a secret). The peer's key
// must be one checked when it was made: keyFromPublicPoint, a decoded public identity, or our own.
std::optional<Value::Data> deriveShared(EVP_PKEY* own, EVP_PKEY* peer);
// HKDF-SHA-256 filling `out`.
bool hkdf(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out);
// SHA-256.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
// ECDSA with SHA-256 (DER signature), and its check.
std::optional<Value::Data> sign(EVP_PKEY* key, std::span<const std::uint8_t> message);
bool verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);
// AES-256-GCM: appends ciphertext and tag to `out`; opening appends the plaintext only when the
// tag checks (otherwise `out` is as it was).
bool sealGCM(std::span<const std::uint8_t, kAESKeySize> key,
             std::span<const std::uint8_t, kGCMNonceSize> nonce, std::span<const std::uint8_t> aad,
             std::span<const std::uint8_t> plaintext, Value::Data& out);
bool openGCM(std::span<const std::uint8_t, kAESKeySize> key,
             std::span<const std::uint8_t, kGCMNonceSize> nonce, std::span<const std::uint8_t> aad,
             std::span<const std::uint8_t> sealed, Value::Data& out);
// Cryptographic random bytes.
bool randomBytes(std::span<std::uint8_t> out);

// Big-endian integers and length-prefixed fields.
void appendU16(Value::Data& out, std::size_t value);
void appendU32(Value::Data& out, std::uint32_t value);
void appendU64(Value::Data& out, std::uint64_t value);
void appendBytes(Value::Data& out, std::span<const std::uint8_t> bytes);
// false when the field is longer than a u16 can say.
bool appendField(Value::Data& out, std::span<const std::uint8_t> bytes);

// Reads fields, checking every length against what is left; any short read fails all later ones.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count);
    // A u16 length and that many bytes, at most `maxLength`.
    std::optional<std::span<const std::uint8_t>> field(std::size_t maxLength);
    std::span<const std::uint8_t> rest();
    bool atEnd() const { return m_bytes.empty(); }

  private:
    std::span<const std::uint8_t> m_bytes;
};

// Wipes a buffer that held a secret.
void wipe(Value::Data& bytes);

}  // namespace crypto
}  // namespace svx::platform::obrelle
