#include "media_analysis/zentara_wiring.h"

#include "media_analysis/zentara_daemon.h"
#include "platform/file_util.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/prassel.h"
#include "platform/raskend.h"
#include "platform/roots.h"

namespace svx::media_analysis {

PxqZentaraWiring::PxqZentaraWiring()
    : m_brimmond(std::make_shared<platform::InProcessBrimmond>()),
      m_powerState(std::make_unique<platform::PowerState>(*m_brimmond, platform::Queue::main(),
                                                          platform::PowerState::sysfsBase())),
      m_collaborators(PxqCollaborators::production()) {
    m_collaborators.brimmond = m_brimmond.get();
}

int PxqZentaraMain(int argc, char** argv) {
    platform::Log::setSubsystem("com.orvale.zentarad");
    // Sockets handed by the service manager are taken while the process has one thread.
    if (auto checkedIn =
            platform::Launch::checkIn(platform::Launch::takeHandedSockets(), {kPxqZentaraServiceName});
        !checkedIn) {
        SVX_LOG_ERROR("zentarad", "Cannot take the socket of %s: %@", kPxqZentaraServiceName,
                      checkedIn.error().description());
        return platform::kExitConfigurationError;
    }
    if (auto checked = platform::Roots::checkOwnership(); !checked) {
        SVX_LOG_ERROR("zentarad", "%@", checked.error().description());
        return platform::kExitConfigurationError;
    }
    // The activity's last run lives beside the database, so a run due while the daemon was down
    // starts as soon as it checks in.
    const auto directory = platform::ZentaraDirectoryPath();
    if (auto made = platform::files::makeDirectory(directory, 0755, 0755); !made)
        SVX_LOG_ERROR("zentarad", "Cannot make %s: %@", directory.string(), made.error().description());
    platform::Raskend::shared().keepLastRuns(directory);

    static PxqZentaraWiring* wiring = new PxqZentaraWiring();
    if (const auto missing = wiring->collaborators().missing(); !missing.empty()) {
        SVX_LOG_FAULT("zentarad", "No %s to run with", missing.front().c_str());
        return 1;
    }
    static PxqZentaraDaemon* daemon = new PxqZentaraDaemon(wiring->collaborators());
    platform::Launch::notifyReady();
    return daemon->run(argc, argv);
}

}  // namespace svx::media_analysis
