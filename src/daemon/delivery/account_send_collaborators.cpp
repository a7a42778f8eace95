/*
 * Binds what an account's send needs to the process's shared instances. The two delivery
 * controllers, the messaging bag and the main queue are fetched once, when the record is built,
 * while the account controller, the traffic monitor and the metrics logger are fetched anew inside
 * each call. A record built before the account controller exists therefore starts to find accounts
 * as soon as it does. The controllers and the queue are held as raw pointers, the bag as a shared
 * one.
 */
#include "daemon/delivery/account_send_collaborators.h"

#include "daemon/accounts/account_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/queue.h"

namespace svx::SVXDAccountSend {

SendCollaborators sharedSendCollaborators() {
    return SendCollaborators{
        .deliveryController = &SVXDeliveryController::sharedInstance(),
        .localDeliveryController = &SVXUTunDeliveryController::sharedInstance(),
        .messagingBag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging),
        .accountWithUniqueID = [](std::string_view uniqueID) -> std::shared_ptr<SVXDAccount> {
            // Fetched at each call, so a missing controller gives a null account for this call
            // only, and the next call may succeed.
            auto* controller = SVXDAccountController::sharedInstanceIfCreated();
            return controller ? controller->accountWithUniqueID(uniqueID) : nullptr;
        },
        .primaryAccountForAdHocAccount =
            [](const std::shared_ptr<SVXDAccount>& account) -> std::shared_ptr<SVXDAccount> {
            // Null here can mean no controller yet as well as no primary account.
            auto* controller = SVXDAccountController::sharedInstanceIfCreated();
            return controller ? controller->primaryAccountForAdHocAccount(account) : nullptr;
        },
        .accountOnServiceWithType = sharedAccountLookup(),
        .localAccountLoginID = sharedLocalAccountLoginID(),
        .noteOutgoingFallbackMessage =
            [](const std::string& service, std::uint32_t serviceType) {
                // The monitor wants a requestor only for its log; a fallback has none.
                return SVXTrafficMonitor::sharedInstance().noteOutgoingFallbackMessageForService(
                    service, serviceType, "");
            },
        .messageSentForService =
            [](const std::string& topic, bool isToDefaultPairedDevice, std::uint64_t size,
               std::uint64_t linkType, std::uint64_t priority) {
                SVXQldLogging::sharedInstance().messageSentForService(topic, isToDefaultPairedDevice, size,
                                                                      linkType, priority);
            },
        .mainQueue = &platform::Queue::main(),
    };
}

}  // namespace svx::SVXDAccountSend
