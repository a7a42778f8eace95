#include "daemon/registration/server/orvale_svx_registration_center.h"

#include "platform/log.h"

namespace svx {

SVXOrvaleSVXRegistrationCenter& SVXOrvaleSVXRegistrationCenter::sharedInstance() {
    static SVXOrvaleSVXRegistrationCenter* instance = new SVXOrvaleSVXRegistrationCenter();
    return *instance;
}

void SVXOrvaleSVXRegistrationCenter::logState() {
    // Nothing queues requests yet, so the state is always the empty one.
    SVX_LOG_DEFAULT("Registration", "Registration center: no queued requests");
}

}  // namespace svx
