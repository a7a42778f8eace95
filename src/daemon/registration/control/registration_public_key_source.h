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

// The shared key manager's newest full identity of class A (1), C (0) or D (any other value), for
// the OTR negotiations; none when it has no identity of that class.
platform::obrelle::FullIdentityRef SVXLatestCopyObrelleIdentityForDataProtectionClass(
    std::int64_t dataProtectionClass);

}  // namespace svx
