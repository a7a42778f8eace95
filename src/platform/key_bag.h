// The device's key bag, as far as its lock state goes. Linux has no lock screen: the state is the
// one published under the lock-status notification's name (platform/brimmond.h), 0 (unlocked)
// until some process sets one, and observers learn of a change from a post of that name.
#pragma once

#include <cstdint>

namespace svx::platform {

inline constexpr const char* kTrosselLockStatusNotifyToken = "com.orvale.trossel.lockstatus";

// Lock states: what the key bag reports.
inline constexpr std::int32_t kTqbDeviceUnlocked = 0;
inline constexpr std::int32_t kTqbDeviceLocked = 1;

class KeyBag {
  public:
    // The device lock state (0 unlocked, 1 locked, other values other states); 0 when the state
    // cannot be read. A state beyond 32 bits reads as -1, a state no branch acts on.
    static std::int32_t TqbGetDeviceLockState();
    // Publishes a state and posts the name, as the device's lock screen would (tools and tests).
    static bool setDeviceLockStateForTesting(std::int32_t state);
};

}  // namespace svx::platform
