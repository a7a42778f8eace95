// One queued delivery of an incoming message to the clients of its service. Its contents come with
// the broadcast queue; the daemon's per-priority tables already hold these.
#pragma once

namespace svx {

struct SVXIncomingMessageBroadcast {};

}  // namespace svx
