// Message protection toward one peer: sign with the sender's key, seal for the recipient's.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/obrelle.h"
#include "platform/obrelle/obrelle_internal.h"
#include "platform/otr_session.h"

namespace svx::platform::obrelle {

namespace {

// The four bytes open a sealed message and differ from the magics of both identity serializations,
// so hasHeader refuses an identity passed by mistake.
constexpr std::array<std::uint8_t, 4> kMagic{'O', 'B', 'P', 'M'};
constexpr std::uint8_t kVersion = 1;
// An uncompressed P-256 point takes 65 bytes, so the header is 4 + 1 + 65 = 70 bytes. It travels
// in the clear but is authenticated as GCM associated data.
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + crypto::kPointSize;
// An ECDSA P-256 signature in DER is at most 72 bytes; a little room for odd encodings.
constexpr std::size_t kMaxSignatureSize = 80;
// Besides the header and the tag this counts the two-byte length that appendField puts before the
// signature, and eight bytes more.
constexpr std::size_t kMinimumSize = kHeaderSize + crypto::kGCMTagSize + 2 + 8;
// Both labels are part of the format: changing this one changes the derived key, and changing the
// next makes earlier signatures fail to verify.
constexpr std::string_view kKeyInfo = "OBPM v1 message key";
constexpr std::string_view kSignatureLabel = "OBPM v1 signature";

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error protectionError(std::int64_t code, const char* what) {
    return Error::withDescription(kObrelleErrorDomain, code, std::string("Message protection: ") + what);
}

// Key and nonce lie back to back in one buffer so that a single HKDF call fills both. The
// destructor cleanses them on each way out of the callers, early error returns included.
struct MessageKey {
    std::array<std::uint8_t, crypto::kAESKeySize + crypto::kGCMNonceSize> bytes{};
    ~MessageKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::span<const std::uint8_t, crypto::kAESKeySize> key() const {
        return std::span<const std::uint8_t, crypto::kAESKeySize>(bytes.data(), crypto::kAESKeySize);
    }
    std::span<const std::uint8_t, crypto::kGCMNonceSize> nonce() const {
        return std::span<const std::uint8_t, crypto::kGCMNonceSize>(bytes.data() + crypto::kAESKeySize,
                                                                    crypto::kGCMNonceSize);
    }
};

// The key and nonce of one message: its ephemeral key is fresh, so the pair is never reused.
bool messageKey(EVP_PKEY* own, EVP_PKEY* peer, std::span<const std::uint8_t> ephemeralPoint,
                std::span<const std::uint8_t> recipientPoint, MessageKey& out) {
    // The sender passes the ephemeral private key and the recipient's public key, the recipient
    // its own private key and the ephemeral public key. ECDH gives the same secret from either
    // pairing.
    auto shared = crypto::deriveShared(own, peer);
    if (!shared)
        return false;
    // Both sides must build the salt in this order, ephemeral point first, or they derive
    // different keys and the tag fails.
    Value::Data salt(ephemeralPoint.begin(), ephemeralPoint.end());
    salt.insert(salt.end(), recipientPoint.begin(), recipientPoint.end());
    const bool ok = crypto::hkdf(*shared, salt, bytesOf(kKeyInfo), out.bytes);
    // Wiped before the result is returned, so the secret goes whether or not the derivation
    // worked.
    crypto::wipe(*shared);
    return ok;
}

// What the sender signs: the message bound to this seal and this recipient, so that a signed
// message cannot be re-sealed for someone else.
Value::Data signedBytes(std::span<const std::uint8_t> ephemeralPoint,
                        std::span<const std::uint8_t> recipientPoint, std::span<const std::uint8_t> message) {
    // The label and the two points have fixed sizes and the message comes last, so the plain
    // concatenation can be split in only one way and needs no length fields.
    Value::Data out;
    crypto::appendBytes(out, bytesOf(kSignatureLabel));
    crypto::appendBytes(out, ephemeralPoint);
    crypto::appendBytes(out, recipientPoint);
    crypto::appendBytes(out, message);
    return out;
}

// Callers rely on the size test: it runs first and keeps the version index here, and the later
// subspans over point and ciphertext, in bounds.
bool hasHeader(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= kMinimumSize && std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) &&
           bytes[kMagic.size()] == kVersion;
}

}  // namespace

// Signs first, then seals signature and message together, so the signature is not visible from
// outside. The result is magic, version, ephemeral point, ciphertext and tag. With a 71-byte
// signature, a 7-byte message gives 2 + 71 + 7 = 80 sealed bytes, so 70 + 80 = 150 bytes plus the
// tag.
Result<Value::Data> ObrSignAndProtectMessage(std::span<const std::uint8_t> message,
                                             const FullIdentity& sender, const PublicIdentity& recipient) {
    auto recipientPoint = crypto::publicPoint(recipient.keys().agreement.get());
    Key ephemeral = crypto::generateKey();
    auto ephemeralPoint = ephemeral ? crypto::publicPoint(ephemeral.get()) : std::nullopt;
    if (!recipientPoint || !ephemeralPoint)
        return protectionError(kObrelleErrorCrypto, "could not make the message key");
    auto signature =
        crypto::sign(sender.keys().signing.get(), signedBytes(*ephemeralPoint, *recipientPoint, message));
    // The opener reads the signature with the same limit, so a longer one would yield a message
    // nobody could open. The limit also keeps the length within appendField's two bytes.
    if (!signature || signature->size() > kMaxSignatureSize)
        return protectionError(kObrelleErrorCrypto, "could not sign the message");
    MessageKey key;
    if (!messageKey(ephemeral.get(), recipient.keys().agreement.get(), *ephemeralPoint, *recipientPoint, key))
        return protectionError(kObrelleErrorCrypto, "could not make the message key");

    Value::Data out(kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    crypto::appendBytes(out, *ephemeralPoint);
    Value::Data inner;
    crypto::appendField(inner, *signature);
    crypto::appendBytes(inner, message);
    // The associated data is the header alone, copied before ciphertext is appended to out. The
    // opener passes the same bytes as the first kHeaderSize of its input.
    const Value::Data header = out;
    const bool sealed = crypto::sealGCM(key.key(), key.nonce(), header, inner, out);
    // This copy of the plaintext is wiped before the result is looked at, so failure clears it
    // too.
    crypto::wipe(inner);
    if (!sealed)
        return protectionError(kObrelleErrorCrypto, "could not seal the message");
    return out;
}

Result<Value::Data> ObrVerifyAndExposeMessage(std::span<const std::uint8_t> protectedMessage,
                                              const PublicIdentity& sender, const FullIdentity& recipient) {
    if (!hasHeader(protectedMessage))
        return protectionError(kObrelleErrorMalformed, "not a protected message");
    const auto ephemeralPoint = protectedMessage.subspan(kMagic.size() + 1, crypto::kPointSize);
    // The point comes from the message, so it is checked to lie on the curve before the private
    // key is used with it.
    Key ephemeral = crypto::keyFromPublicPoint(ephemeralPoint);
    if (!ephemeral)
        return protectionError(kObrelleErrorMalformed, "not a protected message");
    // Taken from the recipient's own key, not from the message: a message sealed for someone else
    // leads to another key and fails at the tag.
    auto recipientPoint = crypto::publicPoint(recipient.keys().agreement.get());
    MessageKey key;
    if (!recipientPoint ||
        !messageKey(recipient.keys().agreement.get(), ephemeral.get(), ephemeralPoint, *recipientPoint, key))
        return protectionError(kObrelleErrorCrypto, "could not make the message key");
    Value::Data inner;
    if (!crypto::openGCM(key.key(), key.nonce(), protectedMessage.first(kHeaderSize),
                         protectedMessage.subspan(kHeaderSize), inner))
        return protectionError(kObrelleErrorAuthentication, "the message was not sealed for this identity");
    crypto::Reader reader(inner);
    // If the length is too large or runs past the end, the reader empties itself, rest() returns
    // nothing and the missing signature makes verified false.
    auto signature = reader.field(kMaxSignatureSize);
    const auto message = reader.rest();
    const bool verified =
        signature && crypto::verify(sender.keys().signing.get(),
                                    signedBytes(ephemeralPoint, *recipientPoint, message), *signature);
    if (!verified) {
        crypto::wipe(inner);
        return protectionError(kObrelleErrorAuthentication, "the message's signature does not check");
    }
    // message is a view into inner, so it must be copied out before inner is wiped.
    Value::Data exposed(message.begin(), message.end());
    crypto::wipe(inner);
    return exposed;
}

// Hashes the whole protected message, header and tag included, after checking only the header.
// Nothing is decrypted or verified, and the identity has no influence on the result.
Result<Value::Data> ObrCopyProtectedMsgHash(std::span<const std::uint8_t> protectedMessage,
                                            const FullIdentity&) {
    if (!hasHeader(protectedMessage))
        return protectionError(kObrelleErrorMalformed, "not a protected message");
    const auto digest = crypto::sha256(protectedMessage);
    return Value::Data(digest.begin(), digest.end());
}

Result<std::shared_ptr<otr::Session>> ObrFullIdentityCreateOTRSessionWithWithFlags(FullIdentityRef own,
                                                                                   PublicIdentityRef peer,
                                                                                   std::uint32_t flags) {
    return otr::OTRSessionCreate(std::move(own), std::move(peer), flags);
}

}  // namespace svx::platform::obrelle
