#include "daemon/core/daemon_capabilities.h"

namespace svx {

SVXDaemonCapabilities& SVXDaemonCapabilities::sharedInstance() {
    static SVXDaemonCapabilities* capabilities = new SVXDaemonCapabilities();
    return *capabilities;
}

}  // namespace svx
