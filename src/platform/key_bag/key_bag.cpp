/*
 * Each call registers a check token for the lock-status name, reads or sets the state through it,
 * and cancels the token before returning.
 */
#include "platform/key_bag.h"

#include <limits>

#include "platform/brimmond.h"

namespace svx::platform {

std::int32_t KeyBag::TqbGetDeviceLockState() {
    Brimmond& notifications = Brimmond::shared();
    Result<int> token = notifications.registerCheck(kTrosselLockStatusNotifyToken);
    if (!token) {
        return kTqbDeviceUnlocked;
    }
    Result<std::uint64_t> state = notifications.getState(*token);
    (void)notifications.cancel(*token);
    if (!state) {
        return kTqbDeviceUnlocked;
    }
    if (*state > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return -1;
    }
    return static_cast<std::int32_t>(*state);
}

bool KeyBag::setDeviceLockStateForTesting(std::int32_t state) {
    Brimmond& notifications = Brimmond::shared();
    Result<int> token = notifications.registerCheck(kTrosselLockStatusNotifyToken);
    if (!token) {
        return false;
    }
    // Widened through 32 unsigned bits, so -1 is stored as 0xffffffff rather than sign-extended;
    // any negative state reads back as -1.
    const bool set =
        notifications.setState(*token, static_cast<std::uint64_t>(static_cast<std::uint32_t>(state))).ok();
    (void)notifications.cancel(*token);
    // Posted only after the state is set, so an observer that reads it on the post finds the new
    // one.
    return set && notifications.post(kTrosselLockStatusNotifyToken).ok();
}

}  // namespace svx::platform
