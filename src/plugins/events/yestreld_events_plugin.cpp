// The entries the launch service looks up in the yestreld.events module.
#include "plugins/events/yestreld_events.h"

namespace {
std::shared_ptr<svx::events::YestreldEvents> gYestreldEvents;
}

extern "C" {

__attribute__((visibility("default"))) extern const double yestreld_eventsVersionNumber = 1.0;
__attribute__((visibility("default"))) extern const char yestreld_eventsVersionString[] =
    "yestreld.events-1.0";

__attribute__((visibility("default"))) void init_yestreld_events(const void*) {
    if (!gYestreldEvents)
        gYestreldEvents = svx::events::YestreldEvents::create();
}
}
