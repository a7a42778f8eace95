// The client listener table.
#include "daemon/core/daemon.h"

namespace svx {

std::shared_ptr<platform::qlm::RemoteObject> SVXDaemon::listenerForLocalObject(
    const std::shared_ptr<platform::qlm::LocalObject>& localObject) {
    std::lock_guard lock(m_listenerLock);
    for (const auto& row : m_listeners)
        if (row.localObject == localObject)
            return row.remoteObject;
    return nullptr;
}

}  // namespace svx
