// One host call of an account plug-in, given as a property list, the way the platform's hosts
// would make it (nothing on Linux loads these plug-ins by itself):
//     {"call": "didReceiveAuthenticationResponseParameters:accountStore:completion:", "parameters": {...}}
//     {"call": "account:didChangeWithType:inStore:oldAccount:", "changeType": 1,
//      "account": {"Identifier", "AccountType", "Username", "Properties"}, "oldAccount": {...}}
//     {"call": "completeSetupWithResponseParameters:handler:", "parameters": {...},
//      "failAfter": seconds (optional: setupOperationFailed then)}
//     {"call": "accountSetupRequestParameters"}
// The account store is the device's. The call is outside input: a wrong kind is refused.
#pragma once

#include <functional>
#include <string>

#include "platform/account_store.h"
#include "plugins/accounts/host/account_plugin_loader.h"

namespace svx {

class SVXAccountHost {
  public:
    // What the call gave back (a completion, the request parameters), for the host's output.
    using Output = std::function<void(const std::string& line)>;

    SVXAccountHost(SVXAccountPluginLoader::Loaded& plugin, platform::AccountStore& store, Output output)
        : m_plugin(plugin), m_store(store), m_output(std::move(output)) {}

    // Starts the call on the main queue; `done` runs once, on any queue, with the exit status,
    // when the plug-in is done and the daemon has taken what it sent.
    void run(const platform::Value::Dict& call, std::function<void(int status)> done);

  private:
    // `done` once the daemon confirmed what was sent, or after a bounded wait: then with status 1
    // when `confirmationRequired` (the call's purpose was to reach the daemon).
    void finish(int status, const std::function<void(int)>& done, bool confirmationRequired);

    SVXAccountPluginLoader::Loaded& m_plugin;
    platform::AccountStore& m_store;
    Output m_output;
};

}  // namespace svx
