// One client request: the connection it came on, the renderer made for it and the client's reply.
#pragma once

#include <memory>

#include "platform/qlm_connection.h"
#include "platform/stravik.h"

namespace svx::mapsnapshot {

struct SnapshotRequest {
    std::shared_ptr<platform::qlm::Connection> connection;
    std::shared_ptr<platform::SvqMapSnapshotCreator> snapshotCreator;
    platform::SvqMapSnapshotCreator::Completion completionHandler;
};

}  // namespace svx::mapsnapshot
