// For tests: a container environment of fresh instances below a test root of its own, run on a
// manual dispatcher.
#pragma once

#include <memory>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/locks.h"
#include "containers/whitelist.h"
#include "platform/manual_dispatcher.h"
#include "platform/sandbox.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {

// The instances alone, over whatever root and dispatcher the test has.
struct KqmTestInstances {
    KqmFileManager fileManager;
    KqmGlobalConfiguration configuration{fileManager};
    KqmContainerCache cache{configuration, fileManager};
    KqmCodeSigningMapping codeSigningMapping;
    platform::Sandbox sandbox;
    KqmContainerEnvironment environment{&configuration,
                                        &cache,
                                        &fileManager,
                                        &KqmLocks::shared(),
                                        &KqmWhitelist::sharedWhitelist(),
                                        &codeSigningMapping,
                                        &sandbox,
                                        platform::Queue::createSerial("deathrow")};
};

struct KqmTestRootAndDispatcher {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
};

struct KqmTestEnvironment : KqmTestRootAndDispatcher, KqmTestInstances {
    KqmClientConnection client(std::optional<std::string> identifier, std::uint32_t userId,
                               bool otherIdLookup) {
        return KqmClientConnection(environment, std::move(identifier), userId, otherIdLookup, std::nullopt);
    }
};

}  // namespace svx::containers
