#include "daemon/daemon_peer_id_queries.h"

#include <memory>
#include <string>

#include "daemon/accounts/account_controller.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/message_delivery_factory.h"
#include "daemon/registration/server/request_error_classifiers.h"
#include "platform/mobile_network_manager.h"
#include "platform/queue.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"

namespace svx {

void SVXInstallPeerIDQueryCollaborators() {
    SVXPeerIDManager::setSharedQueryCollaborators(SVXPeerIDManager::QueryCollaborators{
        .makeQueryMessage = &SVXMakeIDQueryMessage,
        .responseIdentities = &SVXIDQueryMessageResponseIdentities,
        .clearResponseIdentities = &SVXIDQueryMessageClearResponseIdentities,
        .makeQueryChannel =
            [] {
                return SVXCreateHTTPMessageDelivery(SVXPeerIDManager::kQueryUserAgent,
                                                    platform::Queue::main());
            },
        .identityPrivateKey =
            [] { return SVXOrvaleRegistrationKeyManager::sharedInstance().identityPrivateKey(); },
        .deviceCertificate =
            [](const std::string& service, const std::string& uri) {
                return SVXDAccountController::sharedInstance().deviceCertificateForService(service, uri);
            },
        .isTransientNetworkError =
            [](const platform::Error& error, bool* offline) {
                return SVXErrorIsTransientNetworkError(error, offline);
            },
        .isServerUnreachableError =
            [](const platform::Error& error) { return SVXErrorIsServerUnreachableError(error); },
        .metricsResponseCode = &SVXQldResponseCodeFromVroResponseCode,
        .noteQueryForService =
            [](const std::string& service, const std::string& requestor) {
                return SVXTrafficMonitor::sharedInstance().noteQueryForService(service, requestor);
            },
        .serviceWithIdentifier =
            [](const std::string& identifier) {
                return SVXDServiceController::sharedInstance().serviceWithIdentifier(identifier);
            },
        .forceSettingsBagLoad =
            [] {
                platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::VideoCall)
                    ->forceBagLoad();
            },
        .startMessagingBagLoadIfAvailable =
            [] {
                const auto bag =
                    platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
                if (bag->isServerAvailable())
                    bag->startBagLoad();
            },
        .network = &platform::MobileNetworkManager::shared(),
        .metrics = &platform::RegistrationMetricsLogger::shared(),
    });
}

}  // namespace svx
