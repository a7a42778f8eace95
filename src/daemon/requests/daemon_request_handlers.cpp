#include "daemon/requests/daemon_request_handlers.h"

#include <memory>

#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/server/message_delivery_factory.h"
#include "daemon/requests/account_request_handler.h"
#include "daemon/requests/device_properties_request_handler.h"
#include "daemon/requests/proximity_request_handler.h"
#include "daemon/requests/relay_token_request_handler.h"
#include "daemon/requests/session_request_handler.h"
#include "daemon/sessions/session_controller.h"
#include "platform/queue.h"

namespace svx {

void SVXInstallDaemonRequestHandlers(SVXDaemon& daemon) {
    // The registry is reached on use, so installing creates it no earlier than the start-up does.
    const auto accounts = []() -> SVXDAccountController& { return SVXDAccountController::sharedInstance(); };
    auto accountRequests = std::make_shared<SVXAccountRequestHandler>(daemon, accounts);
    daemon.setRequestHandler(SVXDaemonRequestFamily::Accounts, accountRequests);
    // Key rolling is declared among the device-sync requests but is a registration request, so
    // it reaches the account handler; the family's other requests are not handled yet.
    daemon.setRequestHandler(SVXDaemonRequestFamily::DeviceSync, accountRequests);
    daemon.setRequestHandler(SVXDaemonRequestFamily::Sessions,
                             std::make_shared<SVXSessionRequestHandler>(
                                 daemon, accounts, SVXDSessionController::sharedInstance()));
    auto proximity =
        std::make_shared<SVXProximityRequestHandler>(daemon, accounts, SVXHxqLinkManager::sharedInstance());
    daemon.setRequestHandler(SVXDaemonRequestFamily::Proximity, proximity);
    daemon.setRequestHandler(SVXDaemonRequestFamily::SpamReport, proximity);
    daemon.setRequestHandler(SVXDaemonRequestFamily::DeviceIdentifiers,
                             std::make_shared<SVXDevicePropertiesRequestHandler>(daemon, accounts));
    daemon.setRequestHandler(
        SVXDaemonRequestFamily::RelayTokens,
        std::make_shared<SVXRelayTokenRequestHandler>(
            daemon, accounts,
            SVXCreateHTTPMessageDelivery(kSVXTamselMessageDeliveryUserAgent, platform::Queue::main()),
            SVXOrvaleRegistrationKeyManager::sharedInstance()));
}

}  // namespace svx
