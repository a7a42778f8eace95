// What the account-setup host asks of an authentication delegate plug-in: after a successful
// sign-in to the cloud account, the servers' response, with the account store to keep in step.
#pragma once

#include <functional>
#include <optional>

#include "platform/account_store.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

class XqaAuthenticationDelegateProtocol {
  public:
    virtual ~XqaAuthenticationDelegateProtocol() = default;
    // Returns at once; `completion` runs once, on any thread, when the plug-in is done: with
    // the reason when what it had to do was refused (the daemon's update, for one).
    using Completion = std::function<void(const std::optional<Error>& failure)>;
    virtual void didReceiveAuthenticationResponseParameters(const Value::Dict& parameters,
                                                            AccountStore& accountStore, Completion completion) = 0;
};

}  // namespace svx::platform
