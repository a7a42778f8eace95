// The entries the launch service looks up in the QuendalEvents module.
#include "plugins/events/quendal_events.h"

namespace {
std::shared_ptr<svx::events::QuendalEvents> gQuendalEvents;
}

extern "C" {

// The provider and the locale taken at load.
__attribute__((visibility("default"))) svx::platform::LaunchEventProvider* provider = nullptr;
__attribute__((visibility("default"))) const char* currentLocale = nullptr;

__attribute__((visibility("default"))) void init_quendor_plugin(const void*) {
    if (gQuendalEvents)
        return;
    gQuendalEvents = svx::events::QuendalEvents::create(svx::platform::NotificationCenter::defaultCenter());
    provider = gQuendalEvents->provider().get();
    currentLocale = gQuendalEvents->currentLocale().c_str();
}
}
