// Plugs the request families handled outside the core into the daemon.
#pragma once

namespace svx {

class SVXDaemon;

// Installs one handler per family; called once, right after the daemon is created.
void SVXInstallDaemonRequestHandlers(SVXDaemon& daemon);

}  // namespace svx
