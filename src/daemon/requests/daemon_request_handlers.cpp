#include "daemon/requests/daemon_request_handlers.h"

#include "daemon/core/daemon.h"

namespace svx {

void SVXInstallDaemonRequestHandlers(SVXDaemon& daemon) {
    (void)daemon;
}

}  // namespace svx
