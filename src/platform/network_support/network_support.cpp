#include "platform/network_support.h"

namespace svx::platform {

NetworkSupport& NetworkSupport::shared() {
    static NetworkSupport* support = new NetworkSupport();
    return *support;
}

}  // namespace svx::platform
