// One client request: the connection it came on, the renderer made for it and the client's reply.
#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/qlm_connection.h"
#include "platform/stravik.h"

namespace svx::mapsnapshot {

struct SnapshotRequest {
    std::shared_ptr<platform::qlm::Connection> connection;
    std::shared_ptr<platform::SvqMapSnapshotCreator> snapshotCreator;
    platform::SvqMapSnapshotCreator::Completion completionHandler;
    // The peer's user (the effective uid the kernel recorded at connect), whose waiting requests are counted.
    uid_t user = 0;
};

}  // namespace svx::mapsnapshot
