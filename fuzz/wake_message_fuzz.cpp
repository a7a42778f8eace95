// The info of the location daemon's wake message: a keyed archive that must decode only as a
// dictionary of strings. A decoded dictionary archived again must decode to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/keyed_archive.h"
#include "plugins/events/yestreld_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::platform::Value;
    auto decoded = svx::events::YestreldEvents::decodeWakeInfo(Value::data(data, size));
    if (!decoded)
        return 0;
    for (const auto& [key, value] : *decoded) {
        if (value.asString() == nullptr)
            std::abort();
    }
    auto again = svx::platform::KeyedArchive::archive(Value(*decoded));
    if (!again)
        std::abort();
    auto redecoded = svx::platform::KeyedArchive::unarchiveStringDictionary(*again);
    if (!redecoded || !(Value(*redecoded) == Value(*decoded)))
        std::abort();
    return 0;
}
