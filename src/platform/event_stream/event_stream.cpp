/*
 * Turns the launch variables in the environment into one event dictionary and posts it to the
 * caller's queue, so the handler is not called directly from setHandler().
 */
#include "platform/event_stream.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace svx::platform {

namespace {
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

void EventStream::setHandler(std::string_view stream, Queue& queue, Handler handler) {
    const char* startedFor = variable("SORVEX_LAUNCH_EVENT_STREAM");
    if (startedFor == nullptr || stream != startedFor || !handler)
        return;
    Value::Dict event;
    const char* name = variable("SORVEX_LAUNCH_EVENT_NAME");
    event[kLaunchEventNameKey] = Value(std::string(name != nullptr ? name : ""));
    if (const char* id = variable("SORVEX_LAUNCH_EVENT_ID")) {
        char* end = nullptr;
        // strtoll leaves errno alone on success, so an old value must be cleared to detect
        // overflow. The end checks refuse text such as "12x", where parsing stops at the x.
        errno = 0;
        const long long number = std::strtoll(id, &end, 10);
        if (errno == 0 && end != id && *end == '\0')
            event[kFxqMatchLaunchServiceIDKey] = Value(static_cast<std::int64_t>(number));
    }
    auto shared = std::make_shared<Handler>(std::move(handler));
    queue.async([shared, event = std::move(event)] { (*shared)(event); });
}

}  // namespace svx::platform
