// What the map framework's clients and the snapshot service say to each other. A request is a
// call of "requestSnapshotWithOptions:completionHandler:" with the options dictionary, sent with
// a reply, its second argument nil (the completion handler is the reply); the reply is the completion:
// "snapshot" (a dictionary) and "error" (an error record), each absent when the renderer gave none.
#pragma once

#include <cstdint>

#include "platform/qlm_protocol.h"

namespace svx::mapsnapshot {

inline constexpr const char* kSnapshotServiceName = "com.orvale.Nessaly.SnapshotService";
inline constexpr const char* kRequestSnapshotSelector = "requestSnapshotWithOptions:completionHandler:";
inline constexpr const char* kSnapshotReplySnapshotKey = "snapshot";
inline constexpr const char* kSnapshotReplyErrorKey = "error";

// The service's own refusals, in the reply's "error".
inline constexpr const char* kSnapshotServiceErrorDomain = "com.orvale.Nessaly.SnapshotService";
inline constexpr std::int64_t kSnapshotServiceErrorBadRequest = 1;       // no such call, or bad arguments
inline constexpr std::int64_t kSnapshotServiceErrorTooManyRequests = 2;  // too many waiting already

const platform::qlm::Protocol& NqkSnapshotServiceProtocol();

}  // namespace svx::mapsnapshot
