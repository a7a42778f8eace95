// For tests: a container environment of fresh instances below a test root of its own, run on a
// manual dispatcher.
#pragma once

#include <memory>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/group_manager.h"
#include "containers/locks.h"
#include "containers/whitelist.h"
#include "platform/manual_dispatcher.h"
#include "platform/sandbox.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {

struct KqmTestEnvironment {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    KqmFileManager fileManager;
    KqmGlobalConfiguration configuration{fileManager};
    KqmContainerCache cache{configuration, fileManager};
    KqmCodeSigningMapping codeSigningMapping{environment,
                                             [this]() -> KqmClientConnection& { return ownConnection; }};
    KqmGroupManager groupManager{environment, [this]() -> KqmClientConnection& { return ownConnection; }};
    platform::Sandbox sandbox;
    KqmContainerEnvironment environment{&configuration,
                                        &cache,
                                        &fileManager,
                                        &KqmLocks::shared(),
                                        &KqmWhitelist::sharedWhitelist(),
                                        &codeSigningMapping,
                                        &sandbox,
                                        platform::Queue::createSerial("deathrow"),
                                        &groupManager};
    // The daemon's own connection of this environment.
    KqmClientConnection ownConnection{environment, std::string("com.orvale.kestrind.internal"), true};

    KqmClientConnection client(std::optional<std::string> identifier, std::uint32_t userId,
                               bool otherIdLookup) {
        return KqmClientConnection(environment, std::move(identifier), userId, otherIdLookup, std::nullopt);
    }
};

}  // namespace svx::containers
