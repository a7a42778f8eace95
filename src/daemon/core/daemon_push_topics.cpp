// Push topics and commands wanted by the daemon and its clients. The push handling that consumes
// them is not built yet, so recomputing them has nothing to hand over.
#include "daemon/core/daemon.h"

namespace svx {

void SVXDaemon::updateTopics() {}
void SVXDaemon::updatePushCommandsLocked() {}

}  // namespace svx
