// Client request validation and the entitlement test.
#include "daemon/core/daemon.h"

namespace svx {

bool SVXDaemon::clientAtIndex(std::size_t, const std::optional<std::string>&, std::string_view, bool) {
    return false;
}

}  // namespace svx
