// The public message-protection data the device registers for a data-protection class, as one
// call: for those who must not see the key manager's header (its class numbers clash with the
// message store's names for them).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/obrelle.h"
#include "platform/value.h"

namespace svx {

// The shared key manager's data to register for class A (1), C (0) or D (any other value); none
// when it has no identity of that class.
std::optional<platform::Value::Data> SVXPublicObrelleDataToRegisterForDataProtectionClass(
    std::int64_t dataProtectionClass);

// The shared key manager's full identities, for the encryption helpers: the current one, the newest
// of a class (1 A, 0 C, any other D) and the previous one; and the current one's public data.
platform::obrelle::FullIdentityRef SVXCopyObrelleIdentity();
platform::obrelle::FullIdentityRef SVXLatestCopyObrelleIdentityForDataProtectionClass(
    std::int64_t dataProtectionClass);
platform::obrelle::FullIdentityRef SVXCopyOldObrelleIdentity();
std::optional<platform::Value::Data> SVXPublicObrelleData();

}  // namespace svx
