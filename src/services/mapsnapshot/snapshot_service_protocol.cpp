/*
 * Describes the single call the snapshot service accepts, built once on first use: a dictionary
 * that may not be nil, then an argument of any kind that may.
 */
#include "services/mapsnapshot/snapshot_service_protocol.h"

namespace svx::mapsnapshot {

const platform::qlm::Protocol& NqkSnapshotServiceProtocol() {
    static const platform::qlm::Protocol protocol = platform::qlm::Protocol::make(
        "NqkSnapshotServiceProtocol",
        {{kRequestSnapshotSelector,
          {{platform::qlm::ArgKind::Dict, false}, {platform::qlm::ArgKind::Any, true}}}});
    return protocol;
}

}  // namespace svx::mapsnapshot
