// Queued incoming-message broadcasts. Nothing is queued yet, so there is nothing to reset or flush.
#include "daemon/core/daemon.h"

namespace svx {

void SVXDaemon::resetBroadcastQueuesForServices(const std::set<std::string>&) {}
void SVXDaemon::flushBroadcastQueuesForServices(const std::set<std::string>&, const std::set<std::string>&) {}

}  // namespace svx
