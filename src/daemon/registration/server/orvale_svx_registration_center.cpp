#include "daemon/registration/server/orvale_svx_registration_center.h"

#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

SVXOrvaleSVXRegistrationCenter& SVXOrvaleSVXRegistrationCenter::sharedInstance() {
    static SVXOrvaleSVXRegistrationCenter* instance = new SVXOrvaleSVXRegistrationCenter();
    return *instance;
}

void SVXOrvaleSVXRegistrationCenter::logState() {
    // Nothing queues requests yet, so the state is always the empty one.
    SVX_LOG_DEFAULT("Registration", "Registration center: no queued requests");
}

void SVXOrvaleSVXRegistrationCenter::sendHardDeregisterCompletionBlock(std::function<void()> completion) {
    SVX_LOG_DEFAULT("Registration", "Sending hard deregistration now...");
    // No server request is queued or sent yet, so the deregistration is over at once; the
    // completion still comes later, on the main queue, as it would after a server reply.
    platform::Queue::main().async([completion = std::move(completion)] {
        if (completion)
            completion();
    });
}

}  // namespace svx
