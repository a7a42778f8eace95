// An agent program's production wiring, made once when its process object is: a wiring with an
// empty collaborator ends the process before anything is served, and the wake services it names
// are opened for the life of the process.
#pragma once

#include <string>

#include "agents/frame/agent_wake_service.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/process.h"

namespace svx::agents {

// `Wiring` has missingCollaborators() (the names of the empty ones) and wakeServiceNames.
template <class Wiring, class Make>
Wiring& SVXAgentStartProductionWiring(const char* programName, Make make) {
    static auto* const wiring = new Wiring(make());
    if (const auto missing = wiring->missingCollaborators(); !missing.empty()) {
        SVX_LOG_ERROR(programName, "%@ is wired without %@, not starting", programName, missing.front());
        platform::exitProcess(platform::kExitConfigurationError);
    }
    static auto* const wakes = new SVXAgentWakeService(wiring->wakeServiceNames);
    (void)wakes;
    return *wiring;
}

}  // namespace svx::agents
