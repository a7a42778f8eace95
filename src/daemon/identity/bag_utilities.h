// How long an identity status that the directory did not vouch for is cached: the messaging bag's
// per-service or general cache times, else fixed defaults.
#pragma once

#include <cstdint>
#include <string>

namespace svx {

namespace platform {
class ServerBag;
}

// A cache time of 0 or less (or missing, or not a number) falls through to the next source.
inline constexpr const char* kSVXBagNegativeCacheTimeKey = "md-peer-lookup-negative-cache-time";
inline constexpr const char* kSVXBagUnknownCacheTimeKey = "md-peer-lookup-unknown-cache-time";
inline constexpr double kSVXDefaultNegativeCacheTime = 120;
inline constexpr double kSVXDefaultUnknownCacheTime = 60;

class SVXBagUtilities {
  public:
    // `bag` none: the process's messaging bag.
    // Status 2 (invalid) gives the negative cache time, every other status the unknown one.
    static double timeToCacheResultsForIDStatus(std::uint32_t status, const std::string& service,
                                                const platform::ServerBag* bag = nullptr);
    // Seconds: the bag's value under the key followed by the service (when the service is not
    // empty), else under the key alone, else the default.
    static double timeToCacheNegativeResultsForService(const std::string& service,
                                                       const platform::ServerBag* bag = nullptr);
    static double timeToCacheUnknownResultsForService(const std::string& service,
                                                      const platform::ServerBag* bag = nullptr);
};

}  // namespace svx
