// What an account's send reaches beyond the account itself: the delivery controller (push
// service), the local delivery controller (the paired devices), the account lookups, the
// messaging bag's service switch, the fallback traffic budget and the delivery metric. The
// process's are the shared ones; tests give their own, so that they run the production send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/registration_properties.h"
#include "platform/error.h"
#include "platform/server_bag.h"

namespace svx {

class SVXDAccount;
class SVXDeliveryController;
class SVXUTunDeliveryController;

namespace platform {
class Queue;
}

namespace SVXDAccountSend {

// (destinations sent to, destinations filtered out, registration property -> destinations).
using SendWillSendBlock =
    std::function<void(const std::vector<std::string>& sent, const std::vector<std::string>& filtered,
                       const SVXRegistrationPropertyMap& properties)>;
// (result code: 0 for success, error or none, last call). Called on every report of the send;
// last call YES once.
using SendCompletionBlock =
    std::function<void(std::int64_t resultCode, const std::optional<platform::Error>& error, bool lastCall)>;

// The error domain of the send path and its codes (a local device's own result code is passed on
// for a local failure).
inline constexpr const char* SVXSendErrorDomain = "SVXSendErrorDomain";
inline constexpr std::int64_t kSVXSendErrorNoDestination = 1;  // or forced local with remote left
inline constexpr std::int64_t kSVXSendErrorNoAccount = 2;
inline constexpr std::int64_t kSVXSendErrorInvalidCallerID = 7;
inline constexpr std::int64_t kSVXSendErrorPayloadTooBig = 8;
// A result code only, without an error record.
inline constexpr std::int64_t kSVXSendResultRegistrationInactive = 9;

struct SendCollaborators {
    SVXDeliveryController* deliveryController = nullptr;
    SVXUTunDeliveryController* localDeliveryController = nullptr;
    // The messaging bag (type 1): "service-disable-<service>".
    std::shared_ptr<platform::ServerBag> messagingBag;
    // The account controller's answers (none while it does not exist).
    std::function<std::shared_ptr<SVXDAccount>(std::string_view uniqueID)> accountWithUniqueID;
    std::function<std::shared_ptr<SVXDAccount>(const std::shared_ptr<SVXDAccount>& adHocAccount)>
        primaryAccountForAdHocAccount;
    AccountOnServiceWithType accountOnServiceWithType;
    LocalAccountLoginID localAccountLoginID;
    // The traffic monitor's budget for a fallback send: (service identifier, ad-hoc type) -> allowed.
    std::function<bool(const std::string& service, std::uint32_t serviceType)> noteOutgoingFallbackMessage;
    // The metric of a message sent (topic, to the default paired device, size, link type, priority).
    std::function<void(const std::string& topic, bool isToDefaultPairedDevice, std::uint64_t messageSize,
                       std::uint64_t linkType, std::uint64_t priority)>
        messageSentForService;
    // Where the class twin's remote half and the proxy rule run.
    platform::Queue* mainQueue = nullptr;
};

// The process's: the shared controllers, account controller, traffic monitor and metrics logger,
// the messaging bag and the main queue.
SendCollaborators sharedSendCollaborators();

}  // namespace SVXDAccountSend
}  // namespace svx
