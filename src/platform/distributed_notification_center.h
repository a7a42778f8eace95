// Distributed notifications: a name and a map, posted from one process to an observing process.
// Over the inter-process message service: the observing process serves
// kDistributedNotificationServiceName and a post is one message to it, taken when that process
// acknowledges it. With no observer the post goes nowhere, as a notification nobody watches does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/qlm_listener.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kDistributedNotificationServiceName = "com.orvale.distributed-notifications";
inline constexpr const char* kDistributedNotificationNameKey = "Name";
inline constexpr const char* kDistributedNotificationUserInfoKey = "UserInfo";

struct DistributedNotification {
    std::string name;
    Value::Dict userInfo;
};

class DistributedNotificationCenter {
  public:
    static DistributedNotificationCenter& defaultCenter();

    // Delivered at once: waits at most `timeoutSeconds` for the observer to take it.
    Result<void> postNotificationName(const std::string& name, const Value::Dict& userInfo,
                                      double timeoutSeconds = 2);

    using Handler = std::function<void(const DistributedNotification&)>;
    // Serves the notifications posted to this process; `handler` runs on `queue`.
    static Result<std::shared_ptr<qlm::Listener>> observe(Queue& queue, Handler handler);

    // A received message, checked: the name a non-empty string, the map a map (none: empty).
    static std::optional<DistributedNotification> decode(const Value::Dict& body);
};

}  // namespace svx::platform
