// The accounts' peer commands. The send parameters themselves are the platform's
// (platform/send_parameters.h); this header brings them along for the accounts' senders.
#pragma once

#include <cstdint>

#include "platform/send_parameters.h"

namespace svx {

// The peer command that tells a peer our registration (our device list) changed.
inline constexpr std::int64_t kSVXCommandRegistrationUpdate = 130;

}  // namespace svx
