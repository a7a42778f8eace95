// What the carrier allows this device: whether the SIM may register, and the entitlements that
// depend on the carrier. Linux has no telephony: the state is empty (no SIM may register) and no
// carrier entitlement is granted. A test stands in a carrier with a subclass.
#pragma once

#include "platform/value.h"

namespace svx::platform {

// The registration-state entry that is a non-zero integer when the SIM allows registration.
inline constexpr const char* VroDqtRegistrationStatusCanRegisterKey =
    "VroDqtRegistrationStatusCanRegisterKey";
// The registration-state entry that holds the SIM's phone number (text).
inline constexpr const char* VroDqtRegistrationStatusPhoneNumberKey =
    "VroDqtRegistrationStatusPhoneNumberKey";
// (The notice that the telephony registration status changed is in dunmara.h.)

class EntitlementSupport {
  public:
    EntitlementSupport() = default;
    virtual ~EntitlementSupport() = default;
    EntitlementSupport(const EntitlementSupport&) = delete;
    EntitlementSupport& operator=(const EntitlementSupport&) = delete;

    // The process's instance, created on first use and never destroyed.
    static EntitlementSupport& shared();

    // The telephony registration state, read now. Empty on Linux.
    virtual Value::Dict registrationState() { return {}; }
    // Whether video calling may use the mobile network. No mobile network on Linux.
    virtual bool vistroNonWiFiEntitled() { return false; }
};

}  // namespace svx::platform
