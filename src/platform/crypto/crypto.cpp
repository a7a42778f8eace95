/*
 * Wraps OpenSSL's digests, random generator and wiping so that callers need none of its types. The
 * one-shot digests share digestOf, while StreamingDigest carries a context from construction
 * through its updates to a single finish. Library failures come back as empty data, 0 or false.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/queue.h"

namespace svx::platform {

namespace {

// Starts with room for the largest digest and then shrinks to the size reported, such as 20 bytes
// for SHA-1.
Value::Data digestOf(const EVP_MD* type, const Value::Data& bytes) {
    Value::Data digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    // A one-shot digest over memory fails only when the library itself is broken.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, type, nullptr) != 1)
        return {};
    digest.resize(size);
    return digest;
}

}  // namespace

StreamingDigest::StreamingDigest(Algorithm algorithm) : m_context(EVP_MD_CTX_new()) {
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    // A failure here is remembered, so update does nothing and finish returns empty without
    // touching a null context.
    m_failed =
        !context ||
        EVP_DigestInit_ex(context, algorithm == Algorithm::SHA1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1;
}

StreamingDigest::~StreamingDigest() {
    // Freeing null is allowed, so a failed construction needs no special case.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void StreamingDigest::update(const void* bytes, std::size_t length) {
    if (!m_failed && length > 0) {
        m_failed = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), bytes, length) != 1;
    }
}

Value::Data StreamingDigest::finish() {
    if (m_failed) {
        return {};
    }
    Value::Data out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // Set before finalising, so later updates are ignored and a second finish returns empty.
    m_failed = true;  // once only
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), out.data(), &length) != 1) {
        return {};
    }
    out.resize(length);
    return out;
}

Value::Data sha1(const Value::Data& bytes) {
    return digestOf(EVP_sha1(), bytes);
}

Value::Data sha256(const Value::Data& bytes) {
    return digestOf(EVP_sha256(), bytes);
}

Value::Data md5(const Value::Data& bytes) {
    return digestOf(EVP_md5(), bytes);
}

std::string sha1HexString(const Value::Data& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : sha1(bytes)) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::uint32_t secureRandomUInt32() {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        return 0;
    return value;
}

bool secureRandomBytes(std::uint8_t* bytes, std::size_t length) {
    // A zero length succeeds without calling the generator, so `bytes` may then be null.
    return length == 0 || RAND_bytes(bytes, static_cast<int>(length)) == 1;
}

void secureZero(void* bytes, std::size_t length) {
    OPENSSL_cleanse(bytes, length);
}

void prepareCryptoInBackground() {
    // The fetched cipher is released at once, since only the side effect of the fetch is wanted.
    Queue::global(QoS::UserInitiated).async([] {
        // The first fetch builds the provider's table of ciphers, which later fetches share.
        EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    });
}

}  // namespace svx::platform
