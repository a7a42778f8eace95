// The map snapshot service: started on demand by its socket, it lives as long as the service
// manager keeps it.
#include <cstdio>

#include "platform/launch.h"
#include "platform/log.h"
#include "platform/qlm_listener.h"
#include "services/mapsnapshot/service_delegate.h"
#include "services/mapsnapshot/snapshot_service_protocol.h"

int main() {
    using namespace svx;
    platform::Log::setSubsystem(mapsnapshot::kSnapshotServiceName);
    // The handed socket is taken while the process has one thread.
    if (auto checkedIn = platform::Launch::checkIn(platform::Launch::takeHandedSockets(),
                                                   {mapsnapshot::kSnapshotServiceName});
        !checkedIn) {
        SVX_LOG_ERROR("SnapshotService", "%@", checkedIn.error().localizedDescription());
        return platform::kExitConfigurationError;
    }
    auto collaborators = mapsnapshot::SnapshotService::Collaborators::production();
    if (auto missing = collaborators.missing()) {
        SVX_LOG_FAULT("SnapshotService", "No %@ wired", *missing);
        return 1;
    }
    mapsnapshot::ServiceDelegate delegate(std::move(collaborators));
    auto listener = platform::qlm::Listener::createWithQueuePerConnection(
        mapsnapshot::kSnapshotServiceName, platform::Queue::global(),
        [&delegate](std::shared_ptr<platform::qlm::Connection> connection) {
            delegate.shouldAcceptNewConnection(connection);
        });
    if (!listener) {
        SVX_LOG_ERROR("SnapshotService", "%@", listener.error().localizedDescription());
        return 1;
    }
    platform::Launch::notifyReady();
    platform::runMainLoop();
    return 0;
}
