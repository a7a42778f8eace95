#include "daemon/requests/daemon_request_handlers.h"

#include <memory>

#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/server/message_delivery_factory.h"
#include "daemon/requests/account_request_handler.h"
#include "daemon/requests/link_preference_request_handler.h"
#include "daemon/requests/message_acknowledgement_request_handler.h"
#include "daemon/requests/pairing_request_handler.h"
#include "daemon/requests/proximity_request_handler.h"
#include "daemon/requests/relay_token_request_handler.h"
#include "daemon/requests/sending_request_handler.h"
#include "daemon/requests/session_request_handler.h"
#include "daemon/sessions/session_controller.h"
#include "platform/queue.h"

namespace svx {

namespace {

// The sending family: the acknowledgements and cancels and the link requests have handlers of
// their own; the sends and server messages go to the sending handler.
class SendingFamilyHandler : public SVXDaemonRequestHandler {
  public:
    SendingFamilyHandler(SVXDaemon& daemon, SVXDaemonPriorityQueueController& priorityQueues)
        : m_sending(std::make_shared<SVXSendingRequestHandler>(daemon, priorityQueues)),
          m_acknowledgements(
              std::make_shared<SVXMessageAcknowledgementRequestHandler>(daemon, priorityQueues)),
          m_linkPreferences(std::make_shared<SVXLinkPreferenceRequestHandler>(daemon)) {}

    void handleRequest(const platform::qlm::Invocation& invocation) override {
        const std::string& selector = invocation.selector();
        if (SVXMessageAcknowledgementRequestHandler::handlesSelector(selector))
            m_acknowledgements->handleRequest(invocation);
        else if (SVXLinkPreferenceRequestHandler::handlesSelector(selector))
            m_linkPreferences->handleRequest(invocation);
        else
            m_sending->handleRequest(invocation);
    }

  private:
    const std::shared_ptr<SVXSendingRequestHandler> m_sending;
    const std::shared_ptr<SVXMessageAcknowledgementRequestHandler> m_acknowledgements;
    const std::shared_ptr<SVXLinkPreferenceRequestHandler> m_linkPreferences;
};

}  // namespace

void SVXInstallDaemonRequestHandlers(SVXDaemon& daemon) {
    // The registry is reached on use, so installing creates it no earlier than the start-up does.
    const auto accounts = []() -> SVXDAccountController& { return SVXDAccountController::sharedInstance(); };
    auto accountRequests = std::make_shared<SVXAccountRequestHandler>(daemon, accounts);
    daemon.setRequestHandler(SVXDaemonRequestFamily::Accounts, accountRequests);
    // The account handler also serves the pairing and sync agents' device requests: both
    // initial-sync notices, the whole device-sync family (whose key rolling is a registration
    // request) and the cloud-pairing UUID, the device-identifier family's one request.
    daemon.setRequestHandler(SVXDaemonRequestFamily::InitialLocalSync, accountRequests);
    daemon.setRequestHandler(SVXDaemonRequestFamily::DeviceSync, accountRequests);
    daemon.setRequestHandler(SVXDaemonRequestFamily::DeviceIdentifiers, accountRequests);
    // The local pairing requests: local set-up and the paired devices, with and without request IDs.
    auto pairing = std::make_shared<SVXPairingRequestHandler>(daemon);
    daemon.setRequestHandler(SVXDaemonRequestFamily::LocalSetup, pairing);
    daemon.setRequestHandler(SVXDaemonRequestFamily::PairedDevicesByID, pairing);
    daemon.setRequestHandler(SVXDaemonRequestFamily::Sending, std::make_shared<SendingFamilyHandler>(
                                                                  daemon, daemon.priorityQueueController()));
    daemon.setRequestHandler(SVXDaemonRequestFamily::Sessions,
                             std::make_shared<SVXSessionRequestHandler>(
                                 daemon, accounts, SVXDSessionController::sharedInstance()));
    auto proximity =
        std::make_shared<SVXProximityRequestHandler>(daemon, accounts, SVXHxqLinkManager::sharedInstance());
    daemon.setRequestHandler(SVXDaemonRequestFamily::Proximity, proximity);
    daemon.setRequestHandler(SVXDaemonRequestFamily::SpamReport, proximity);
    daemon.setRequestHandler(
        SVXDaemonRequestFamily::RelayTokens,
        std::make_shared<SVXRelayTokenRequestHandler>(
            daemon, accounts,
            SVXCreateHTTPMessageDelivery(kSVXTamselMessageDeliveryUserAgent, platform::Queue::main()),
            SVXOrvaleRegistrationKeyManager::sharedInstance()));
}

}  // namespace svx
