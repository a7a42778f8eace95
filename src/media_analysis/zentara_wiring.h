// The daemon's production wiring: the device facts published into an in-process notification
// instance for the system monitor, the collaborators, and the program's entry.
#pragma once

#include <memory>

#include "media_analysis/collaborators.h"
#include "platform/brimmond.h"
#include "platform/power_state.h"

namespace svx::media_analysis {

class PxqZentaraWiring {
  public:
    // Starts publishing the device's power facts on the main queue.
    PxqZentaraWiring();
    PxqZentaraWiring(const PxqZentaraWiring&) = delete;
    PxqZentaraWiring& operator=(const PxqZentaraWiring&) = delete;

    const PxqCollaborators& collaborators() const { return m_collaborators; }

  private:
    std::shared_ptr<platform::InProcessBrimmond> m_brimmond;
    std::unique_ptr<platform::PowerState> m_powerState;
    PxqCollaborators m_collaborators;
};

// main(): checks in the handed socket, wires the daemon and runs it.
int PxqZentaraMain(int argc, char** argv);

}  // namespace svx::media_analysis
