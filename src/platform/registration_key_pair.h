// The registration key pair: the RSA pair with which the device asks the identity servers for
// certificates and signs its registration requests, made once and kept in the credential store
// together with the signature string that names it. Also the two tools that go with it: the
// PKCS #10 certificate request and the hexadecimal SHA-1 of a byte string.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/preferences.h"
#include "platform/value.h"
#include "platform/velkor.h"

struct evp_pkey_st;

namespace svx::platform {

inline constexpr const char* kRegistrationKeyPairErrorDomain = "SVXRegistrationKeyPairErrorDomain";

// The credential-store service of the registration's items, and the account name of an item:
// the name itself, or "<identifier>-<name>" for an item that belongs to one identifier.
inline constexpr const char* kSVXVelkorServiceName = "com.orvale.svx.registration";
std::string registrationVelkorItemName(const std::optional<std::string>& identifier, std::string_view name);

// Item of the key pair, and the application value that asks for a new pair at the next read.
inline constexpr const char* kRegistrationKeyPairItemName = "registration-key-pair";
inline constexpr const char* kRegenerateRegistrationIdentityKey = "RegenerateRegistrationIdentity";

// An RSA key pair. Immutable; shared by whoever holds it.
class RSAKeyPair {
  public:
    static constexpr int kBits = 2048;

    static Result<std::shared_ptr<const RSAKeyPair>> generate(int bits = kBits);
    // From a private key's DER (PKCS #8 or PKCS #1): outside input, checked to be a consistent RSA
    // key of at least kBits bits with nothing after it.
    static Result<std::shared_ptr<const RSAKeyPair>> fromPrivateKeyDER(std::span<const std::uint8_t> der);

    ~RSAKeyPair();
    RSAKeyPair(const RSAKeyPair&) = delete;
    RSAKeyPair& operator=(const RSAKeyPair&) = delete;

    // PKCS #8. A secret: never log it.
    Value::Data privateKeyDER() const;
    // SubjectPublicKeyInfo.
    Value::Data publicKeyDER() const;
    // The OpenSSL key, valid as long as this object.
    evp_pkey_st* key() const { return m_key; }
    // For log lines: the public key's SHA-1, never the private half.
    std::string description() const;

    explicit RSAKeyPair(evp_pkey_st* key);  // takes ownership

  private:
    evp_pkey_st* m_key;
};

// Lower-case hexadecimal SHA-1 of the bytes.
std::string sha1HexString(std::span<const std::uint8_t> bytes);

// A PKCS #10 request (DER) whose subject is one common name, with the pair's public key, signed
// with its private key (SHA-256).
Result<Value::Data> certificateRequest(std::string_view commonName, const RSAKeyPair& keys);

// What the provider found.
struct RegistrationKeyPairRead {
    std::shared_ptr<const RSAKeyPair> keys;  // none when it could not be read or made
    std::string signature;                   // names the pair: the SHA-1 of its public key
    bool isMigratedSignature = false;        // never set here: no older store to migrate from
    bool needsMigration = false;             // the store refused the read until its data migration
};

// Reads the pair from the credential store (service kSVXVelkorServiceName, item
// kRegistrationKeyPairItemName, class D): a binary property list {"private-key": data,
// "signature": string}. The first read on an empty store makes and stores one. When the
// application value kRegenerateRegistrationIdentityKey is true, the read makes a new pair,
// stores it and clears the value. A stored item that does not decode is moved aside to
// "<item>-unreadable" before a new pair replaces it; a read the store refuses for another reason
// than a missing item makes nothing, so a passing fault never replaces the stored pair.
class RegistrationKeyPairProvider {
  public:
    RegistrationKeyPairProvider(CredentialStore& store, Preferences& preferences, std::string appDomain);

    RegistrationKeyPairRead copyKeyPair();

  private:
    RegistrationKeyPairRead makeAndStore();

    CredentialStore& m_store;
    Preferences& m_preferences;
    std::string m_appDomain;
};

}  // namespace svx::platform
