// The network configuration store is a file a root program reads back: any bytes decode or are
// refused, without a crash, and what decodes encodes to bytes that decode to the same
// configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/system_configuration_preferences.h"

namespace {
void check(bool condition) {
    if (!condition)
        std::abort();
}

bool same(const svx::platform::NetworkConfiguration& a, const svx::platform::NetworkConfiguration& b) {
    if (a.generation != b.generation || a.currentSetID != b.currentSetID || a.sets.size() != b.sets.size() ||
        a.services.size() != b.services.size())
        return false;
    for (const auto& [id, set] : a.sets) {
        const auto other = b.sets.find(id);
        if (other == b.sets.end() || other->second.name != set.name || other->second.serviceIDs != set.serviceIDs)
            return false;
    }
    for (const auto& [id, service] : a.services) {
        const auto other = b.services.find(id);
        if (other == b.services.end() || !(other->second.interface == service.interface) ||
            other->second.primaryRank != service.primaryRank || other->second.configured != service.configured)
            return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto configuration = svx::platform::NetworkConfiguration::decode(std::span(data, size));
    if (!configuration)
        return 0;
    auto bytes = configuration->encode();
    check(bytes.ok());
    auto again = svx::platform::NetworkConfiguration::decode(*bytes);
    check(again.ok() && same(*configuration, *again));
    return 0;
}
