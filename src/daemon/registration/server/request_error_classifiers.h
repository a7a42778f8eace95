// How callers of the server requests tell a failure apart: a transient connectivity failure, worth
// another attempt later (with whether the device is offline), or a server that could not be
// reached.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace svx {

// YES for a transient connectivity failure; sets `offline` (when given) to YES for code -1009 in
// any domain. The push service's error domain is looked up once per process.
bool SVXErrorIsTransientNetworkError(const platform::Error& error, bool* offline = nullptr);
// The same with the push service's error domain given (none: the push framework is missing).
bool SVXErrorIsTransientNetworkErrorWithPushErrorDomain(const platform::Error& error, bool* offline,
                                                        const std::optional<std::string>& pushErrorDomain);

// YES when the server was unreachable or the connection to it failed.
bool SVXErrorIsServerUnreachableError(const platform::Error& error);

}  // namespace svx
