#include "daemon/registration/control/orvale_heartbeat_center.h"

namespace svx {

SVXOrvaleHeartbeatCenter& SVXOrvaleHeartbeatCenter::sharedInstance() {
    static SVXOrvaleHeartbeatCenter* instance = new SVXOrvaleHeartbeatCenter();
    return *instance;
}

}  // namespace svx
