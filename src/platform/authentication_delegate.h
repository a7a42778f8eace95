// What the account-setup host asks of an authentication delegate plug-in: after a successful
// sign-in to the cloud account, the servers' response, with the account store to keep in step.
#pragma once

#include <functional>

#include "platform/account_store.h"
#include "platform/value.h"

namespace svx::platform {

class XqaAuthenticationDelegateProtocol {
  public:
    virtual ~XqaAuthenticationDelegateProtocol() = default;
    // Returns at once; `completion` runs once, on any thread, when the plug-in is done.
    virtual void didReceiveAuthenticationResponseParameters(const Value::Dict& parameters,
                                                            AccountStore& accountStore,
                                                            std::function<void()> completion) = 0;
};

}  // namespace svx::platform
