// The device-identifier client request: a client holding the device-UUID entitlement for a
// service sets (or clears) the link UUID of one of the user's devices, which the account registry
// stores and announces. No request answers the client.
#pragma once

#include <functional>

#include "daemon/core/daemon_protocol.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"

namespace svx {

class SVXDaemon;
class SVXDAccountController;

inline constexpr const char* kSVXSetLinkUUIDSelector = "setLinkUUID:onDeviceWithUniqueID:forService:";

class SVXDevicePropertiesRequestHandler : public SVXDaemonRequestHandler {
  public:
    // The registry is asked for on each use, so that installing the handler creates none before
    // the daemon's start-up does. Both must outlive the handler.
    using AccountControllerProvider = std::function<SVXDAccountController&()>;
    SVXDevicePropertiesRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts);

    void handleRequest(const platform::qlm::Invocation& invocation) override;
    // The same for a caller named by `messageContext`.
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext);

  private:
    SVXDaemon& m_daemon;
    AccountControllerProvider m_accounts;
};

}  // namespace svx
