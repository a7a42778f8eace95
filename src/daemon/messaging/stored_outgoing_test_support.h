// For the tests of the handler's stored-message work: an unsent outgoing message written as the
// send pipeline writes it, on the queue of its priority into the store of its class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/core/data_protection_class.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx::testing {

// The message of the account at the priority for the device (none: no device), its GUID `guid`.
inline SVXSendParameters unsentOutgoingParameters(const std::string& account, std::int64_t priority,
                                                  const std::string& guid,
                                                  std::optional<std::string> device) {
    SVXSendParameters p;
    p.accountUniqueID = account;
    p.mainAccountUUID = account;
    p.priority = priority;
    p.fromID = "mailto:me@example.com";
    p.destinations = {"mailto:peer@example.com"};
    p.identifier = guid;
    p.message = platform::Value::Dict{{"secret-key", platform::Value("secret-content")}};
    p.localDestinationDeviceUUID = std::move(device);
    return p;
}

// Stores it unsent and runs what follows.
inline void storeUnsentOutgoingMessage(SVXDMessageStoreMap& stores, SVXDaemonPriorityQueueController& queues,
                                       platform::ManualDispatcher& dispatcher, const SVXSendParameters& p,
                                       SVXDataProtectionClass dataProtectionClass) {
    auto target = stores.getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
    platform::Queue& queue = queues.queueForPriority(p.priority);
    const std::string guid = p.identifier.value_or("");
    queue.async([&queue, p, target, guid] {
        target->storeOutgoingMessageWithSendParameters(p, guid, false, false,
                                                       platform::detail::retainQueue(queue), nullptr);
    });
    dispatcher.runUntilIdle();
}

}  // namespace svx::testing
