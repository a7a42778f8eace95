// The device's push identity: the key and certificate with which requests to the identity servers
// prove which push connection they belong to. Made once and kept in the credential store.
#pragma once

#include <memory>
#include <optional>

#include "platform/value.h"

namespace svx::platform {

class CredentialStore;

// Item of the push identity in the registration's credential-store service.
inline constexpr const char* kPushIdentityItemName = "push-identity";

struct PushIdentity {
    // PKCS #8 and DER. The key is a secret: never log it.
    std::optional<Value::Data> privateKey;
    std::optional<Value::Data> certificate;
};

class PushIdentitySource {
  public:
    virtual ~PushIdentitySource() = default;
    // The identity; none when it can neither be read nor made (logged).
    virtual std::optional<PushIdentity> copyIdentity() = 0;

    // The process's: backed by the shared credential store.
    static PushIdentitySource& shared();
};

// Reads the identity from `store` (a binary property list {"private-key": data, "certificate":
// data}); the first read on an empty store makes an RSA key and a self-signed certificate and
// stores them. An item that does not decode is moved aside and a new identity made.
class StoredPushIdentitySource : public PushIdentitySource {
  public:
    explicit StoredPushIdentitySource(CredentialStore& store) : m_store(store) {}
    std::optional<PushIdentity> copyIdentity() override;

  private:
    std::optional<PushIdentity> makeAndStore();
    CredentialStore& m_store;
};

}  // namespace svx::platform
