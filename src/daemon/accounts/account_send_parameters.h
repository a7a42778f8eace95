// The accounts' peer commands. The send parameters themselves are the platform's
// (platform/send_parameters.h); this header brings them along for the accounts' senders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;

// The send parameters of one send of the older entry's arguments, from `account` (its push topic
// and unique ID). The expiration date is kept, and the time-out is the seconds from now to it.
SVXSendParameters SVXDAccountSendParametersForMessage(
    const SVXDAccount& account, const std::optional<platform::Value::Dict>& message,
    const std::optional<platform::Value::Array>& bulkedPayload, std::string_view fromID,
    const std::vector<std::string>& destinations, bool useDictAsTopLevel,
    const std::optional<platform::Value::Data>& dataToEncrypt, bool encryptPayload, bool wantsResponse,
    const std::optional<platform::Date>& expirationDate, std::optional<std::int64_t> command,
    bool wantsDeliveryStatus, const std::optional<platform::Value>& deliveryStatusContext,
    const std::optional<platform::Value::Data>& messageUUID, std::int64_t priority, bool localDelivery);

// The peer command that tells a peer our registration (our device list) changed.
inline constexpr std::int64_t kSVXCommandRegistrationUpdate = 130;

}  // namespace svx
