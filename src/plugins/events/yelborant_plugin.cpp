// The entries the inter-process event host looks up in the Yelborant module.
#include "platform/log.h"
#include "platform/qlm.h"
#include "plugins/events/yelborant.h"

namespace {
std::shared_ptr<svx::events::Yelborant> gYelborant;
}

extern "C" {

__attribute__((visibility("default"))) extern const double YelborantVersionNumber = 1.0;
__attribute__((visibility("default"))) extern const char YelborantVersionString[] = "Yelborant-1.0";

// The observer is the dispatcher; the rest of the notification is not read.
__attribute__((visibility("default"))) void handleLocationNotification(void*, void* observer, const char*,
                                                                       const void*, const void*) {
    if (observer != nullptr)
        static_cast<svx::events::Yelborant*>(observer)->handleLocationNotification();
}

__attribute__((visibility("default"))) void YelborantInit(const svx::platform::qlm::EventModule* module) {
    if (gYelborant) {
        SVX_LOG_DEFAULT("Yelborant", "Yelborant: Already initialized");
        return;
    }
    auto queue = svx::platform::qlm::eventModuleGetQueue(
        module != nullptr ? *module : svx::platform::qlm::EventModule{"Yelborant"});
    gYelborant = std::make_shared<svx::events::Yelborant>();
    if (!gYelborant) {
        SVX_LOG_DEFAULT("Yelborant", "Yelborant: Couldn't allocate motion activity dispatcher");
        return;
    }
    // The start runs on the module's queue, as every state change of the dispatcher does.
    bool started = false;
    queue->sync([&] { started = gYelborant->startListeningWithDispatchQueue(queue); });
    if (!started) {
        gYelborant.reset();
        return;
    }
    SVX_LOG_DEFAULT("Yelborant", "Yelborant: Initialized successfully");
}
}
