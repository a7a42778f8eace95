// The keys of the device's registration identity. Requests that the identity servers must trust
// as coming from this device are signed with its private key.
//
// This machine has no key store for the registration identity yet, so the shared manager holds no
// key and signed requests go without one; tests give their own manager a key.
#pragma once

#include <mutex>
#include <optional>

#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistrationKeyManager {
  public:
    SVXOrvaleRegistrationKeyManager() = default;
    SVXOrvaleRegistrationKeyManager(const SVXOrvaleRegistrationKeyManager&) = delete;
    SVXOrvaleRegistrationKeyManager& operator=(const SVXOrvaleRegistrationKeyManager&) = delete;

    // The process's manager, created on first use and never destroyed.
    static SVXOrvaleRegistrationKeyManager& sharedInstance();

    // The private key of the registration key pair (its encoded form), or none. Any thread. Key
    // material: never log it.
    std::optional<platform::Value::Data> identityPrivateKey() const;
    void setIdentityPrivateKey(std::optional<platform::Value::Data> key);

  private:
    mutable std::mutex m_mutex;
    std::optional<platform::Value::Data> m_identityPrivateKey;
};

}  // namespace svx
