/*
 * Looks for a class name that both sets contain, stopping at the first match; an absent or empty
 * service set gives false.
 */
#include "daemon/core/traffic_classes.h"

#include <algorithm>

namespace svx {

bool SVXIsTrafficAllowed(const std::set<std::string>& allowed,
                         const std::optional<std::set<std::string>>& serviceTrafficClasses) {
    if (!serviceTrafficClasses)
        return false;
    return std::any_of(serviceTrafficClasses->begin(), serviceTrafficClasses->end(),
                       [&](const std::string& trafficClass) { return allowed.contains(trafficClass); });
}

}  // namespace svx
