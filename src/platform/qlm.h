// The inter-process message service: named services over Unix stream sockets in the runtime
// directory, dictionary messages with replies, descriptor passing, and the kernel's view of who
// the peer is, with the entitlements the device grants it.
//
//     auto listener = qlm::Listener::create("com.orvale.svx.daemon", Queue::main(), [](auto connection) {
//         connection->setEventHandler([connection](const qlm::Event& event) { ... });
//         connection->resume();
//     });
//
//     auto connection = qlm::Connection::connect("com.orvale.svx.daemon", queue);
//     (*connection)->setEventHandler(...);
//     (*connection)->resume();
//     (*connection)->sendWithReply(request, queue, [](Result<qlm::Message> reply) { ... });
//
// Pieces: Message (qlm_message.h), Connection and Event (qlm_connection.h), Listener
// (qlm_listener.h), PeerIdentity and AuditToken (qlm_peer_identity.h), EntitlementRegistry
// (qlm_entitlement_registry.h) and the wire format (qlm_frame.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_entitlement_registry.h"
#include "platform/qlm_frame.h"
#include "platform/qlm_listener.h"
#include "platform/qlm_message.h"
#include "platform/qlm_peer_identity.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"

namespace svx::platform::qlm {

inline constexpr std::size_t kMaxServiceNameLength = 100;

// A service name is 1 to kMaxServiceNameLength bytes of [A-Za-z0-9._-] that does not start with
// '.'; anything else gives kQLMErrorInvalidServiceName.
Result<void> validateServiceName(std::string_view name);
// Roots::runtimeDir()/qlm/<name>, checked to fit a socket address.
Result<std::filesystem::path> serviceSocketPath(std::string_view name);

// A module loaded by the inter-process event host, named by its bundle.
struct EventModule {
    std::string name;
};
// The serial queue the host keeps for the module: one per name for the process's life, so a
// module that asks again gets the same queue.
std::shared_ptr<Queue> eventModuleGetQueue(const EventModule& module);

}  // namespace svx::platform::qlm
