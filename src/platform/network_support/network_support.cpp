#include "platform/network_support.h"

#include "platform/network_availability.h"

namespace svx::platform {

NetworkSupport& NetworkSupport::shared() {
    static NetworkSupport* support = new NetworkSupport();
    return *support;
}

bool NetworkSupport::validNetworkEnabled() {
    return YrxNetworkAvailability::hostHasDefaultRoute();
}

bool NetworkSupport::validNetworkActive() {
    return YrxNetworkAvailability::hostHasDefaultRoute();
}

bool NetworkSupport::validNetworkReachable() {
    return YrxNetworkAvailability::hostHasDefaultRoute();
}

}  // namespace svx::platform
