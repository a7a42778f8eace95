// The listener's delegate: every connection is accepted, its requests go to the one snapshot
// service of the process, and its end cancels what it asked for.
#pragma once

#include <memory>

#include "platform/qlm_connection.h"
#include "services/mapsnapshot/snapshot_service.h"

namespace svx::mapsnapshot {

class ServiceDelegate {
  public:
    explicit ServiceDelegate(SnapshotService::Collaborators collaborators);

    // Sets the connection's handlers and resumes it; always true.
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::qlm::Connection>& connection);

    const std::shared_ptr<SnapshotService>& snapshotService() const { return m_snapshotService; }

  private:
    std::shared_ptr<SnapshotService> m_snapshotService;
};

}  // namespace svx::mapsnapshot
