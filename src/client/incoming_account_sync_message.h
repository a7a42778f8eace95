// Hands an account-sync message of the paired device to the daemon, on the process's daemon
// connection (the daemon takes it from a client granted the account-sync entitlement).
#pragma once

#include "platform/value.h"

namespace svx {

bool SVXIncomingAccountSyncMessage(const platform::Value::Dict& syncPayload);

}  // namespace svx
