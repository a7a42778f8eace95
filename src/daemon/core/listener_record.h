// One connected client: a whole row of the daemon's listener table. Kept as one record so that an
// update can never pair one client's objects with another client's entitlements.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/qlm_local_object.h"
#include "platform/qlm_remote_object.h"
#include "platform/value.h"

namespace svx {

struct SVXListenerRecord {
    // The client's callback end (listener protocol) and the receiver of its requests (request
    // protocol), both on the client's connection. Rows are found by the identity of these objects.
    std::shared_ptr<platform::qlm::RemoteObject> remoteObject;
    std::shared_ptr<platform::qlm::LocalObject> localObject;
    std::string listenerID;
    std::set<std::string> services;
    std::set<std::string> notificationServices;
    std::set<std::int64_t> commands;
    std::uint32_t capabilities = 0;
    // Copied from the client's audit token at grant time; never changes while it stays connected.
    platform::Value::Dict entitlements;
    std::string bundleID;
    pid_t pid = 0;
    std::string processName;
};

}  // namespace svx
