#include "platform/registration_key_pair.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kPrivateKeyKey = "private-key";
constexpr const char* kSignatureKey = "signature";
constexpr const char* kUnreadableSuffix = "-unreadable";

Error keyPairError(std::string description) {
    ERR_clear_error();
    return Error::withDescription(kRegistrationKeyPairErrorDomain, 1, std::move(description));
}

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

Bignum bignumParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    return Bignum(EVP_PKEY_get_bn_param(key, name, &number) == 1 ? number : nullptr);
}

// The key comes from our own encrypted store, so a full pairwise check (prime tests, some 60 ms for
// 2048 bits) buys nothing at every start. What is checked is that the halves belong together: the
// public modulus is the product of the private primes and the exponents invert each other modulo
// p - 1 and q - 1. That takes microseconds.
bool halvesMatch(const EVP_PKEY* key) {
    const Bignum n = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
    const Bignum e = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
    const Bignum d = bignumParam(key, OSSL_PKEY_PARAM_RSA_D);
    const Bignum p = bignumParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    const Bignum q = bignumParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    std::unique_ptr<BN_CTX, BignumFree> context(BN_CTX_new());
    Bignum product(BN_new());
    Bignum ed(BN_new());
    Bignum factorLessOne(BN_new());
    if (!n || !e || !d || !p || !q || !context || !product || !ed || !factorLessOne ||
        BN_mul(product.get(), p.get(), q.get(), context.get()) != 1 || BN_cmp(product.get(), n.get()) != 0)
        return false;
    for (const BIGNUM* factor : {p.get(), q.get()}) {
        if (!BN_copy(factorLessOne.get(), factor) || BN_sub_word(factorLessOne.get(), 1) != 1 ||
            BN_mod_mul(ed.get(), e.get(), d.get(), factorLessOne.get(), context.get()) != 1 ||
            !BN_is_one(ed.get()))
            return false;
    }
    return true;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

}  // namespace

std::string registrationVelkorItemName(const std::optional<std::string>& identifier, std::string_view name) {
    if (!identifier || identifier->empty())
        return std::string(name);
    return *identifier + "-" + std::string(name);
}

RSAKeyPair::RSAKeyPair(evp_pkey_st* key) : m_key(key) {}
RSAKeyPair::~RSAKeyPair() {
    EVP_PKEY_free(m_key);
}

Result<std::shared_ptr<const RSAKeyPair>> RSAKeyPair::generate(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!key)
        return keyPairError("Could not make an RSA key pair");
    return std::make_shared<const RSAKeyPair>(key);
}

Result<std::shared_ptr<const RSAKeyPair>> RSAKeyPair::fromPrivateKeyDER(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    EVP_PKEY* raw = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    auto pair = raw ? std::make_shared<const RSAKeyPair>(raw) : nullptr;
    if (!pair || p != der.data() + der.size() || !EVP_PKEY_is_a(raw, "RSA") || EVP_PKEY_get_bits(raw) < kBits)
        return keyPairError("Not an RSA private key of ours");
    if (!halvesMatch(raw))
        return keyPairError("The RSA private key does not check");
    return pair;
}

Value::Data RSAKeyPair::privateKeyDER() const {
    Value::Data der;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(m_key);
    unsigned char* raw = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &raw) : 0;
    if (length > 0) {
        der.assign(raw, raw + length);
        OPENSSL_clear_free(raw, static_cast<std::size_t>(length));
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
}

Value::Data RSAKeyPair::publicKeyDER() const {
    Value::Data der;
    unsigned char* raw = nullptr;
    const int length = i2d_PUBKEY(m_key, &raw);
    if (length > 0) {
        der.assign(raw, raw + length);
        OPENSSL_free(raw);
    }
    return der;
}

std::string RSAKeyPair::description() const {
    return format("<RSAKeyPair %d bits, public key %s>", EVP_PKEY_get_bits(m_key),
                  sha1HexString(publicKeyDER()));
}

std::string sha1HexString(std::span<const std::uint8_t> bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return {};
    return hex(digest, length);
}

Result<Value::Data> certificateRequest(std::string_view commonName, const RSAKeyPair& keys) {
    struct RequestFree {
        void operator()(X509_REQ* request) const { X509_REQ_free(request); }
    };
    std::unique_ptr<X509_REQ, RequestFree> request(X509_REQ_new());
    if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1)
        return keyPairError("Could not make a certificate request");
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1 ||
        X509_REQ_set_pubkey(request.get(), keys.key()) != 1 ||
        X509_REQ_sign(request.get(), keys.key(), EVP_sha256()) <= 0)
        return keyPairError("Could not sign a certificate request");
    unsigned char* raw = nullptr;
    const int length = i2d_X509_REQ(request.get(), &raw);
    if (length <= 0)
        return keyPairError("Could not encode a certificate request");
    Value::Data der(raw, raw + length);
    OPENSSL_free(raw);
    return der;
}

RegistrationKeyPairProvider::RegistrationKeyPairProvider(CredentialStore& store, Preferences& preferences,
                                                         std::string appDomain)
    : m_store(store), m_preferences(preferences), m_appDomain(std::move(appDomain)) {}

RegistrationKeyPairRead RegistrationKeyPairProvider::makeAndStore() {
    auto made = RSAKeyPair::generate();
    if (!made) {
        SVX_LOG_ERROR(kLogCategory, "Could not make the registration key pair: %@", made.error());
        return {};
    }
    RegistrationKeyPairRead read{.keys = *made, .signature = sha1HexString((*made)->publicKeyDER())};
    Value::Data privateKey = (*made)->privateKeyDER();
    auto encoded = plist::encodeBinary(
        Value(Value::Dict{{kPrivateKeyKey, Value(privateKey)}, {kSignatureKey, Value(read.signature)}}));
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    if (!encoded) {
        SVX_LOG_ERROR(kLogCategory, "Could not encode the registration key pair: %@", encoded.error());
        return read;
    }
    // Used for this process even when it cannot be kept; the next start makes another.
    if (auto stored = m_store.setItem(kSVXVelkorServiceName, kRegistrationKeyPairItemName, *encoded); !stored)
        SVX_LOG_ERROR(kLogCategory, "Could not store the registration key pair: %@", stored.error());
    OPENSSL_cleanse(encoded->data(), encoded->size());
    SVX_LOG_DEFAULT(kLogCategory, "Made registration key pair %@", read.keys);
    return read;
}

RegistrationKeyPairRead RegistrationKeyPairProvider::copyKeyPair() {
    if (m_preferences.copyValue(kRegenerateRegistrationIdentityKey, m_appDomain).asBool().value_or(false)) {
        SVX_LOG_DEFAULT(kLogCategory, "A new registration key pair was asked for, making one");
        RegistrationKeyPairRead read = makeAndStore();
        if (read.keys)
            (void)m_preferences.setValue(kRegenerateRegistrationIdentityKey, Value(), m_appDomain);
        return read;
    }

    CredentialRead stored = m_store.readItem(kSVXVelkorServiceName, kRegistrationKeyPairItemName);
    if (stored.status == kCredentialStatusNeedsMigration)
        return {.needsMigration = true};
    if (stored.status == kCredentialStatusItemNotFound)
        return makeAndStore();
    if (!stored.data) {
        SVX_LOG_ERROR(kLogCategory, "Could not read the registration key pair (error: %d)", stored.status);
        return {};
    }

    auto decoded = plist::decode(*stored.data);
    const Value::Dict* dict = decoded ? decoded->asDict() : nullptr;
    const Value* privateKey = nullptr;
    const Value* signature = nullptr;
    if (dict) {
        if (auto it = dict->find(kPrivateKeyKey); it != dict->end())
            privateKey = &it->second;
        if (auto it = dict->find(kSignatureKey); it != dict->end())
            signature = &it->second;
    }
    if (privateKey && privateKey->asData() && signature && signature->asString() &&
        !signature->asString()->empty()) {
        if (auto keys = RSAKeyPair::fromPrivateKeyDER(*privateKey->asData()))
            return {.keys = *keys, .signature = *signature->asString()};
    }

    // Kept where it can still be looked at; never thrown away.
    SVX_LOG_ERROR(kLogCategory, "The stored registration key pair does not decode, moving it aside");
    const std::string aside = std::string(kRegistrationKeyPairItemName) + kUnreadableSuffix;
    if (auto moved = m_store.setItem(kSVXVelkorServiceName, aside, *stored.data); !moved) {
        SVX_LOG_ERROR(kLogCategory, "Could not move the registration key pair aside: %@", moved.error());
        return {};
    }
    return makeAndStore();
}

}  // namespace svx::platform
