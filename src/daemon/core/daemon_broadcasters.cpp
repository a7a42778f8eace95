// Broadcasters: which clients receive a callback.
#include "daemon/core/daemon.h"

namespace svx {

platform::qlm::BroadcastProxy SVXDaemon::broadcasterWithMessageContext(
    const std::optional<platform::qlm::MessageContext>&) {
    return {};
}

platform::qlm::BroadcastProxy SVXDaemon::broadcasterForLocalObject(
    const std::shared_ptr<platform::qlm::LocalObject>&, const std::optional<platform::qlm::MessageContext>&) {
    return {};
}

}  // namespace svx
