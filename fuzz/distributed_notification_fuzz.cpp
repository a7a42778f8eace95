// A posted notification's message body from hostile bytes: decoded as a property list, then
// checked as the observer checks it. Whatever is accepted has a non-empty name.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/distributed_notification_center.h"
#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    svx::platform::Result<svx::platform::Value> body = svx::platform::plist::decode(std::span(data, size));
    if (!body || !body->asDict()) {
        return 0;
    }
    auto notification = svx::platform::DistributedNotificationCenter::decode(*body->asDict());
    if (notification && notification->name.empty()) {
        std::abort();
    }
    return 0;
}
