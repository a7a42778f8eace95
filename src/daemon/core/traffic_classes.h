// Whether the traffic classes the local link allows admit a service's traffic.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace svx {

// A service is allowed when one of its traffic classes is in `allowed`; a service without traffic
// classes, or with none of them allowed, is not.
bool SVXIsTrafficAllowed(const std::set<std::string>& allowed,
                         const std::optional<std::set<std::string>>& serviceTrafficClasses);

}  // namespace svx
