#include "daemon/identity/bag_utilities.h"

#include <memory>
#include <optional>

#include "platform/server_bag.h"

namespace svx {
namespace {

constexpr std::uint32_t kIDStatusInvalid = 2;

// The bag's positive number of seconds under `key`; none for anything else.
std::optional<double> positiveSeconds(const platform::ServerBag& bag, const std::string& key) {
    const platform::Value value = bag.objectForKey(key);
    const std::optional<double> seconds = value.isNumber() ? value.asReal() : std::nullopt;
    if (!seconds || !(*seconds > 0))
        return std::nullopt;
    return seconds;
}

double cacheTime(const std::string& service, const platform::ServerBag* bag, const char* key,
                 double fallback) {
    std::shared_ptr<platform::ServerBag> shared;
    if (!bag) {
        shared = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
        bag = shared.get();
    }
    if (!bag)
        return fallback;
    if (!service.empty())
        if (const auto seconds = positiveSeconds(*bag, std::string(key) + "-" + service))
            return *seconds;
    return positiveSeconds(*bag, key).value_or(fallback);
}

}  // namespace

double SVXBagUtilities::timeToCacheResultsForIDStatus(std::uint32_t status, const std::string& service,
                                                      const platform::ServerBag* bag) {
    return status == kIDStatusInvalid ? timeToCacheNegativeResultsForService(service, bag)
                                      : timeToCacheUnknownResultsForService(service, bag);
}

double SVXBagUtilities::timeToCacheNegativeResultsForService(const std::string& service,
                                                             const platform::ServerBag* bag) {
    return cacheTime(service, bag, kSVXBagNegativeCacheTimeKey, kSVXDefaultNegativeCacheTime);
}

double SVXBagUtilities::timeToCacheUnknownResultsForService(const std::string& service,
                                                            const platform::ServerBag* bag) {
    return cacheTime(service, bag, kSVXBagUnknownCacheTimeKey, kSVXDefaultUnknownCacheTime);
}

}  // namespace svx
