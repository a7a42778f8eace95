// Message protection: the device's full identities (its private message-protection keys) and
// their public halves, which peers use to encrypt to the device and to check its signatures.
//
// A full identity holds two P-256 key pairs, one for signing and one for key agreement, and the
// protection class its key material is kept under. It serializes to
//
//     "OBFI" | version (1) | protection class (store code) | u16 length | signing key (DER)
//            | u16 length | key-agreement key (DER)
//
// (lengths big-endian), and its public identity to "OBPI" | version (1) | u16 length | signing
// public key (DER SubjectPublicKeyInfo) | u16 length | key-agreement public key (DER). Decoding
// checks every length against the bytes that are there, refuses trailing bytes, unknown versions
// and classes and keys of any other kind or curve: stored and received forms are outside input.
// The serialized full identity is a secret: it never reaches a log line.
//
// The key material lives inside the serialization: there is no separate copy in the credential
// store to purge, so purging succeeds with nothing to do.
//
// Callers reach every operation through a Library table, so that a test can take one away (a
// missing operation counts as failed) or wrap it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx::platform::obrelle {

inline constexpr const char* kObrelleErrorDomain = "SVXObrelleErrorDomain";
enum ObrelleErrorCode : std::int64_t {
    kObrelleErrorMalformed = 1,       // a serialization that does not decode
    kObrelleErrorCrypto = 2,          // the key library failed
    kObrelleErrorUnavailable = 3,     // the operation is not there
    kObrelleErrorAuthentication = 4,  // a protected message whose tag or signature does not check
};

class FullIdentity;
class PublicIdentity;
}  // namespace svx::platform::obrelle

namespace svx::platform::otr {
class Session;
}  // namespace svx::platform::otr

namespace svx::platform::obrelle {

// Made once, immutable apart from the protection class; shared by everyone who holds it.
class FullIdentity {
  public:
    ~FullIdentity();
    FullIdentity(const FullIdentity&) = delete;
    FullIdentity& operator=(const FullIdentity&) = delete;

    // For log lines: the address and the class, never key material.
    std::string description() const;

    struct Keys;
    FullIdentity(std::unique_ptr<Keys> keys, CredentialProtectionClass protection);
    const Keys& keys() const { return *m_keys; }
    CredentialProtectionClass protectionClass() const { return m_protection.load(); }
    void setProtectionClass(CredentialProtectionClass protection) { m_protection.store(protection); }

  private:
    std::unique_ptr<Keys> m_keys;
    std::atomic<CredentialProtectionClass> m_protection;
};

class PublicIdentity {
  public:
    ~PublicIdentity();
    PublicIdentity(const PublicIdentity&) = delete;
    PublicIdentity& operator=(const PublicIdentity&) = delete;

    struct Keys;
    explicit PublicIdentity(std::unique_ptr<Keys> keys);
    const Keys& keys() const { return *m_keys; }

  private:
    std::unique_ptr<Keys> m_keys;
};

using FullIdentityRef = std::shared_ptr<FullIdentity>;
using PublicIdentityRef = std::shared_ptr<const PublicIdentity>;

// The operations, each failing with an Error of kObrelleErrorDomain.
Result<FullIdentityRef> createFullIdentity(CredentialProtectionClass protection);
Result<FullIdentityRef> fullIdentityFromData(std::span<const std::uint8_t> bytes);
Result<void> appendSerialization(const FullIdentity& identity, Value::Data& out);
Result<PublicIdentityRef> copyPublicIdentity(const FullIdentity& identity);
Result<void> appendPublicSerialization(const PublicIdentity& identity, Value::Data& out);
Result<PublicIdentityRef> publicIdentityFromData(std::span<const std::uint8_t> bytes);
Result<void> purgeFromStore(const FullIdentity& identity);
Result<CredentialProtectionClass> copyProtectionClass(const FullIdentity& identity);
// The protection class a serialized full identity names, read from its header without decoding
// its keys (which is most of the cost of fullIdentityFromData); the keys may still fail to decode.
Result<CredentialProtectionClass> protectionClassOfData(std::span<const std::uint8_t> bytes);
Result<void> updateProtectionClass(FullIdentity& identity, CredentialProtectionClass protection);

// Message protection toward one peer (layout in docs/otr-session.md): the message is signed with the
// sender's signing key and sealed for the recipient's key-agreement key under a fresh ephemeral
// key (ECDH P-256, HKDF-SHA-256, AES-256-GCM). Only the recipient can open it, and opening proves
// it came from the sender and was meant for this recipient.
Result<Value::Data> ObrSignAndProtectMessage(std::span<const std::uint8_t> message,
                                             const FullIdentity& sender, const PublicIdentity& recipient);
// Opens what ObrSignAndProtectMessage made; the bytes are outside input. Fails with
// kObrelleErrorMalformed for bytes of another form and kObrelleErrorAuthentication when the seal or
// the signature does not check (wrong recipient, wrong sender, altered bytes).
Result<Value::Data> ObrVerifyAndExposeMessage(std::span<const std::uint8_t> protectedMessage,
                                              const PublicIdentity& sender, const FullIdentity& recipient);
// The hash that names a protected message for duplicate detection: the same protected bytes always
// give the same 32 bytes (SHA-256 of them), whatever identity asks. Bytes that are not a protected
// message fail (kObrelleErrorMalformed).
Result<Value::Data> ObrCopyProtectedMsgHash(std::span<const std::uint8_t> protectedMessage,
                                            const FullIdentity& identity);
// A new OTR session between the own full identity and the peer's public identity (platform/
// otr_session.h). `flags` must be a combination of otr::kOTRSessionFlag... values.
Result<std::shared_ptr<otr::Session>> ObrFullIdentityCreateOTRSessionWithWithFlags(FullIdentityRef own,
                                                                                   PublicIdentityRef peer,
                                                                                   std::uint32_t flags);

// The operations as a table of their own; an empty entry is an operation the library lacks.
struct Library {
    std::function<Result<FullIdentityRef>(CredentialProtectionClass)> createWithProtectionClass;
    std::function<Result<FullIdentityRef>(std::span<const std::uint8_t>)> createFromData;
    std::function<Result<void>(const FullIdentity&, Value::Data&)> appendSerialization;
    std::function<Result<PublicIdentityRef>(const FullIdentity&)> publicIdentityCopyFromPrivate;
    std::function<Result<void>(const PublicIdentity&, Value::Data&)> appendPublicSerialization;
    std::function<Result<void>(const FullIdentity&)> purgeFromStore;
    std::function<Result<CredentialProtectionClass>(const FullIdentity&)> copyProtectionClass;
    std::function<Result<CredentialProtectionClass>(std::span<const std::uint8_t>)> protectionClassOfData;
    std::function<Result<void>(FullIdentity&, CredentialProtectionClass)> updateProtectionClass;
    // A peer's public identity from the bytes it published (appendPublicSerialization's form).
    std::function<Result<PublicIdentityRef>(std::span<const std::uint8_t>)> publicIdentityCreateFromData;
    std::function<Result<Value::Data>(std::span<const std::uint8_t>, const FullIdentity&,
                                      const PublicIdentity&)>
        signAndProtectMessage;
    std::function<Result<Value::Data>(std::span<const std::uint8_t>, const PublicIdentity&,
                                      const FullIdentity&)>
        verifyAndExposeMessage;
    std::function<Result<Value::Data>(std::span<const std::uint8_t>, const FullIdentity&)>
        copyProtectedMsgHash;
    std::function<Result<std::shared_ptr<otr::Session>>(FullIdentityRef, PublicIdentityRef, std::uint32_t)>
        createOTRSessionWithFlags;

    // Every operation above.
    static Library linked();
};

}  // namespace svx::platform::obrelle
