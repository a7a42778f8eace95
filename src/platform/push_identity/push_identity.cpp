#include "platform/push_identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/plist.h"
#include "platform/registration_key_pair.h"
#include "platform/velkor.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kPrivateKeyKey = "private-key";
constexpr const char* kCertificateKey = "certificate";
constexpr long kValiditySeconds = 20L * 365 * 24 * 3600;

// A self-signed certificate for the key; none when OpenSSL refuses.
std::optional<Value::Data> selfSignedCertificate(const RSAKeyPair& keys) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!cert)
        return std::nullopt;
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("sorvex push identity"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), keys.key()) != 1 ||
        X509_sign(cert.get(), keys.key(), EVP_sha256()) <= 0)
        return std::nullopt;
    const int size = i2d_X509(cert.get(), nullptr);
    if (size <= 0)
        return std::nullopt;
    Value::Data der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(cert.get(), &out) != size)
        return std::nullopt;
    return der;
}

}  // namespace

PushIdentitySource& PushIdentitySource::shared() {
    static auto* source = new StoredPushIdentitySource(CredentialStore::shared());
    return *source;
}

std::optional<PushIdentity> StoredPushIdentitySource::makeAndStore() {
    auto made = RSAKeyPair::generate();
    if (!made) {
        SVX_LOG_ERROR(kLogCategory, "Could not make the push identity: %@", made.error());
        return std::nullopt;
    }
    auto certificate = selfSignedCertificate(**made);
    if (!certificate) {
        SVX_LOG_ERROR(kLogCategory, "Could not make the push identity's certificate");
        return std::nullopt;
    }
    PushIdentity identity{.privateKey = (*made)->privateKeyDER(), .certificate = std::move(certificate)};
    auto encoded = plist::encodeBinary(Value(Value::Dict{{kPrivateKeyKey, Value(*identity.privateKey)},
                                                         {kCertificateKey, Value(*identity.certificate)}}));
    if (!encoded) {
        SVX_LOG_ERROR(kLogCategory, "Could not encode the push identity: %@", encoded.error());
        return identity;
    }
    // Used for this process even when it cannot be kept; the next start makes another.
    if (auto stored = m_store.setItem(kSVXVelkorServiceName, kPushIdentityItemName, *encoded); !stored)
        SVX_LOG_ERROR(kLogCategory, "Could not store the push identity: %@", stored.error());
    OPENSSL_cleanse(encoded->data(), encoded->size());
    SVX_LOG_DEFAULT(kLogCategory, "Made the push identity");
    return identity;
}

std::optional<PushIdentity> StoredPushIdentitySource::copyIdentity() {
    CredentialRead stored = m_store.readItem(kSVXVelkorServiceName, kPushIdentityItemName);
    if (stored.status == kCredentialStatusItemNotFound)
        return makeAndStore();
    if (!stored.data) {
        SVX_LOG_ERROR(kLogCategory, "Could not read the push identity (error: %d)", stored.status);
        return std::nullopt;
    }
    auto decoded = plist::decode(*stored.data);
    const Value::Dict* dict = decoded ? decoded->asDict() : nullptr;
    if (dict) {
        const Value& key = (*decoded)[kPrivateKeyKey];
        const Value& certificate = (*decoded)[kCertificateKey];
        // The key must still be a usable one; a certificate we cannot parse is not ours.
        if (key.asData() && certificate.asData() && RSAKeyPair::fromPrivateKeyDER(*key.asData())) {
            const unsigned char* in = certificate.asData()->data();
            std::unique_ptr<X509, decltype(&X509_free)> parsed(
                d2i_X509(nullptr, &in, static_cast<long>(certificate.asData()->size())), &X509_free);
            if (parsed && in == certificate.asData()->data() + certificate.asData()->size()) {
                PushIdentity identity{.privateKey = *key.asData(), .certificate = *certificate.asData()};
                OPENSSL_cleanse(stored.data->data(), stored.data->size());
                return identity;
            }
        }
    }
    // Kept where it can still be looked at; never thrown away.
    SVX_LOG_ERROR(kLogCategory, "The stored push identity does not decode, moving it aside");
    const std::string aside = std::string(kPushIdentityItemName) + "-unreadable";
    if (auto moved = m_store.setItem(kSVXVelkorServiceName, aside, *stored.data); !moved) {
        SVX_LOG_ERROR(kLogCategory, "Could not move the push identity aside: %@", moved.error());
        return std::nullopt;
    }
    return makeAndStore();
}

}  // namespace svx::platform
