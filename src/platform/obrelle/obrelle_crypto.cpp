// The OpenSSL steps shared by message protection and OTR sessions. Every step is an EVP call;
// nothing here is a primitive of our own.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "platform/obrelle/obrelle_internal.h"

namespace svx::platform::obrelle::crypto {

namespace {

// Inputs beyond this are refused rather than handed to int-sized OpenSSL lengths.
constexpr std::size_t kMaxInput = static_cast<std::size_t>(INT_MAX) / 2;

// One deleter for all the OpenSSL types used here; the pointer's type picks the overload. A new
// type in Owned needs an operator of its own.
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
template <class T>
using Owned = std::unique_ptr<T, ContextFree>;

// Hands the failure value through and empties the thread's OpenSSL error queue, so that entries
// from this failure do not surface in some later call.
template <class T>
T failed(T value) {
    ERR_clear_error();
    return value;
}

}  // namespace

std::optional<std::array<std::uint8_t, kPointSize>> publicPoint(EVP_PKEY* key) {
    std::array<std::uint8_t, kPointSize> point{};
    std::size_t length = 0;
    // Insists on the uncompressed form, marked by a leading 0x04. A compressed point would be
    // shorter, and the fixed-size header, salt and signed bytes could not hold it.
    if (!key ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != kPointSize || point[0] != 0x04)
        return failed(std::optional<std::array<std::uint8_t, kPointSize>>());
    return point;
}

Key keyFromPublicPoint(std::span<const std::uint8_t> point) {
    // The size is tested first, so an empty span is refused before its first byte is read.
    if (point.size() != kPointSize || point[0] != 0x04)
        return nullptr;
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // A writable array, since the parameter constructor takes a non-const pointer. The length 0
    // passed with it makes OpenSSL measure the string itself.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return failed(Key());
    // Takes ownership at once, so the key is freed if the check below refuses it.
    Key key(raw);
    // P-256 has cofactor one: a point on the curve that is not infinity is in the group, so the
    // quick check is the whole check and spares a scalar multiplication per opened message.
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1)
        return failed(Key());
    return key;
}

// Runs ECDH and returns the raw shared secret, which the caller must put through hkdf and then
// wipe. Null keys and any OpenSSL failure give nullopt.
std::optional<Value::Data> deriveShared(EVP_PKEY* own, EVP_PKEY* peer) {
    if (!own || !peer)
        return std::nullopt;
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t length = 0;
    // Every peer key reaching here was checked when it was made (keyFromPublicPoint, or the
    // decoding of a public identity): on the curve and not infinity, which for P-256 is the whole
    // check. Checking it again here would add the full check's scalar multiplication by the order.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), peer, 0) != 1 ||
        EVP_PKEY_derive(context.get(), nullptr, &length) != 1 || length == 0)
        return failed(std::optional<Value::Data>());
    // The first derive call only reported how much room is needed. The second sets length to what
    // it wrote, and the buffer is cut to that.
    Value::Data secret(length);
    if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1) {
        // A failed derivation may have written part of the secret.
        wipe(secret);
        return failed(std::optional<Value::Data>());
    }
    secret.resize(length);
    return secret;
}

bool hkdf(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    // Fetched once: a fetch searches the providers' tables under their locks, every message.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    // A null kdf leads to a null context, so a failed fetch and a failed allocation end in the
    // same test.
    Owned<EVP_KDF_CTX> context(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
    if (!context)
        return failed(false);
    char digest[] = "SHA256";
    // OpenSSL wants non-const pointers in parameters it only reads.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The size of out decides how many bytes are derived, and the span is filled completely or the
    // call fails. Message protection takes its key and nonce together this way.
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1)
        return failed(false);
    return true;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        ERR_clear_error();
    return digest;
}

// Hashes with SHA-256 and returns an ECDSA signature in DER for our EC keys. Its length varies
// from one signature to the next, so callers have to store the length with it.
std::optional<Value::Data> sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!key || !context || message.size() > kMaxInput ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
        return failed(std::optional<Value::Data>());
    // The length so far is an upper bound. The second call sets the real one, often a byte or two
    // less, and without the resize below stray bytes would follow the signature.
    Value::Data signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
        return failed(std::optional<Value::Data>());
    signature.resize(length);
    return signature;
}

bool verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    // An empty signature is refused before OpenSSL sees it.
    if (!key || !context || signature.empty() || message.size() > kMaxInput ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) !=
            1)
        return failed(false);
    return true;
}

// Appends ciphertext and then tag to out, and only once all steps have succeeded, so on failure
// out keeps just what it held. The caller must never use a key and nonce pair twice, as GCM loses
// its protection then.
bool sealGCM(std::span<const std::uint8_t, kAESKeySize> key,
             std::span<const std::uint8_t, kGCMNonceSize> nonce, std::span<const std::uint8_t> aad,
             std::span<const std::uint8_t> plaintext, Value::Data& out) {
    if (plaintext.size() > kMaxInput || aad.size() > kMaxInput)
        return false;
    Owned<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    // GCM does not pad, so the ciphertext is exactly as long as the plaintext and the tag goes
    // right behind it.
    Value::Data sealed(plaintext.size() + kGCMTagSize);
    int length = 0;
    int written = 0;
    // Associated data goes in before any plaintext, and the null output pointer is what marks it
    // as such.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1))
        return failed(false);
    // An empty plaintext skips the update. The final step still yields a tag, which then covers
    // only the associated data.
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(context.get(), sealed.data(), &length, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1)
            return failed(false);
        written = length;
    }
    // The tag exists only after the final step, so it is fetched last.
    if (EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &length) != 1 ||
        static_cast<std::size_t>(written + length) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize),
                            sealed.data() + plaintext.size()) != 1)
        return failed(false);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return true;
}

// Reverses sealGCM with the same key, nonce and associated data; a difference in any of them shows
// up as a failed tag. out is extended only after the tag has been checked.
bool openGCM(std::span<const std::uint8_t, kAESKeySize> key,
             std::span<const std::uint8_t, kGCMNonceSize> nonce, std::span<const std::uint8_t> aad,
             std::span<const std::uint8_t> sealed, Value::Data& out) {
    // The lower bound also keeps the subtraction below from wrapping. Input of exactly the tag's
    // size is valid and means an empty plaintext.
    if (sealed.size() < kGCMTagSize || sealed.size() > kMaxInput || aad.size() > kMaxInput)
        return false;
    const std::size_t cipherSize = sealed.size() - kGCMTagSize;
    Owned<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    Value::Data plain(cipherSize);
    std::array<std::uint8_t, kGCMTagSize> tag{};
    // Copied because the control call that sets the tag takes a non-const pointer.
    std::memcpy(tag.data(), sealed.data() + cipherSize, kGCMTagSize);
    int length = 0;
    int written = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1))
        return failed(false);
    if (cipherSize > 0) {
        if (EVP_DecryptUpdate(context.get(), plain.data(), &length, sealed.data(),
                              static_cast<int>(cipherSize)) != 1) {
            // Whatever was decrypted before the failure has not been authenticated, so it is
            // cleared before returning.
            wipe(plain);
            return failed(false);
        }
        written = length;
    }
    // The expected tag must be set before the final step, because that step is the one that
    // compares it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), tag.data()) !=
            1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &length) != 1 ||
        static_cast<std::size_t>(written + length) != cipherSize) {
        // The plaintext of a message whose tag failed is not to be seen.
        wipe(plain);
        return failed(false);
    }
    out.insert(out.end(), plain.begin(), plain.end());
    // out has its own copy by now, and the caller is responsible for wiping that one.
    wipe(plain);
    return true;
}

bool randomBytes(std::span<std::uint8_t> out) {
    if (out.empty())
        return true;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return failed(false);
    return true;
}

// Big-endian, and only the low 16 bits are written: 0x0123 becomes 0x01 0x23. A caller with a
// larger value must refuse it first, as appendField does.
void appendU16(Value::Data& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendU32(Value::Data& out, std::uint32_t value) {
    // The shift runs 24, 16, 8, 0, so the highest byte comes first. It has to be signed for the
    // loop to end at -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendU64(Value::Data& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendBytes(Value::Data& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The counterpart of Reader::field: seven bytes are written as 0x00 0x07 and then the bytes. Above
// 65535 the length would not fit, so nothing is written and the caller gets false.
bool appendField(Value::Data& out, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 0xffff)
        return false;
    appendU16(out, bytes.size());
    appendBytes(out, bytes);
    return true;
}

// A short read empties the reader, so parsing cannot resume at a wrong offset after a failure:
// later reads of one byte or more fail too. The span returned points into the original input and
// lives only as long as that does.
std::optional<std::span<const std::uint8_t>> Reader::bytes(std::size_t count) {
    if (m_bytes.size() < count) {
        m_bytes = {};
        return std::nullopt;
    }
    auto taken = m_bytes.subspan(0, count);
    m_bytes = m_bytes.subspan(count);
    return taken;
}

std::optional<std::uint8_t> Reader::u8() {
    auto b = bytes(1);
    if (!b)
        return std::nullopt;
    return (*b)[0];
}

std::optional<std::uint16_t> Reader::u16() {
    auto b = bytes(2);
    if (!b)
        return std::nullopt;
    // The bytes are promoted to int before the shift, so nothing is lost: 0x12 0x34 gives 0x1234.
    return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
}

std::optional<std::uint32_t> Reader::u32() {
    auto b = bytes(4);
    if (!b)
        return std::nullopt;
    // Each round moves the earlier bytes up by eight bits: 0x00 0x00 0x01 0x2C ends as 1 * 256 +
    // 44 = 300.
    std::uint32_t value = 0;
    for (std::uint8_t byte : *b)
        value = (value << 8) | byte;
    return value;
}

std::optional<std::uint64_t> Reader::u64() {
    auto b = bytes(8);
    if (!b)
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint8_t byte : *b)
        value = (value << 8) | byte;
    return value;
}

// The caller sets the limit for each field. A length above it empties the reader just like one
// that runs past the end. A length of zero is accepted and gives an empty span, which is not the
// same as nullopt.
std::optional<std::span<const std::uint8_t>> Reader::field(std::size_t maxLength) {
    auto length = u16();
    if (!length || *length > maxLength) {
        m_bytes = {};
        return std::nullopt;
    }
    return bytes(*length);
}

// Takes whatever is left, possibly nothing, and leaves the reader empty, so it has to be the last
// read. After a failed read it returns an empty span, so check the earlier results before using
// it.
std::span<const std::uint8_t> Reader::rest() {
    auto all = m_bytes;
    m_bytes = {};
    return all;
}

// Uses OPENSSL_cleanse because the compiler may drop a plain memset on memory that is not read
// again. Only the current size is covered, and the vector is empty afterwards, so views into it
// must not be used any more.
void wipe(Value::Data& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace svx::platform::obrelle::crypto
