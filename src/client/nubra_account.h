// The cloud account's sign-in, update and sign-out, as the account plug-ins tell the daemon of
// them. Each queues its request on the process's daemon connection and returns at once; a program
// that ends right after waits for SVXDaemonConnection::sharedInstance().waitUntilHandled().
// The daemon takes them only from a client granted the cloud-account entitlement.
#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

namespace svx {

// The daemon signs its cloud-based accounts in as `userName` with the token or password given.
bool SVXNubraSignIn(const std::string& userName, const std::optional<std::string>& authToken,
                    const std::optional<std::string>& password, const platform::Value::Dict& accountInfo,
                    const platform::Value& accountStatus);
// The daemon gives its cloud-based accounts new account information, when `userName` is the
// signed-in primary cloud account.
bool SVXNubraUpdate(const std::string& userName, const platform::Value::Dict& accountInfo);
// The daemon removes its cloud-based accounts.
bool SVXNubraSignOut();

}  // namespace svx
