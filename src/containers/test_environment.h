// For tests: a container environment of fresh instances below a test root of its own, run on a
// manual dispatcher.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/container_cache.h"
#include "containers/core/file_manager.h"
#include "containers/core/global_configuration.h"
#include "containers/data_protection_manager.h"
#include "containers/group_manager.h"
#include "containers/larkspel.h"
#include "containers/locks.h"
#include "containers/whitelist.h"
#include "platform/application_termination.h"
#include "platform/manual_dispatcher.h"
#include "platform/sandbox.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {

// The names in a directory, sorted; none when it is missing or no directory (a link is not
// followed).
inline std::vector<std::string> KqmDirectoryEntriesForTesting(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(dir))) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().native());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Root removes even immutable files (the removal clears that flag), but not an append-only file,
// nor the entries of an append-only directory; neither can be renamed away either. False when the
// flag could not be changed.
inline bool KqmSetAppendOnlyForTesting(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    changed = changed && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return changed;
}

// The instances alone, over whatever root and dispatcher the test has.
struct KqmTestInstances {
    KqmFileManager fileManager;
    KqmGlobalConfiguration configuration{fileManager};
    KqmContainerCache cache{configuration, fileManager};
    KqmCodeSigningMapping codeSigningMapping{environment,
                                             [this]() -> KqmClientConnection& { return ownConnection; }};
    KqmGroupManager groupManager{environment, [this]() -> KqmClientConnection& { return ownConnection; }};
    platform::Sandbox sandbox;
    KqmLarkspel larkspel{environment};
    KqmContainerEnvironment environment{&configuration,
                                        &cache,
                                        &fileManager,
                                        &KqmLocks::shared(),
                                        &KqmWhitelist::sharedWhitelist(),
                                        &codeSigningMapping,
                                        &sandbox,
                                        platform::Queue::createSerial("deathrow"),
                                        &groupManager,
                                        &larkspel};
    // The daemon's own connection of this environment.
    KqmClientConnection ownConnection{environment, std::string("com.orvale.kestrind.internal"), true};
    // Data-protection changes: the assertions they take are recorded here, and their retries go to
    // the queue the test sets.
    platform::ApplicationTermination applicationTermination;
    std::shared_ptr<platform::Queue> lockStateQueue;
    KqmDataProtectionManager dataProtectionManager{environment,
                                                   [this]() -> KqmClientConnection& { return ownConnection; },
                                                   applicationTermination, [this] { return lockStateQueue; }};

    KqmTestInstances() { environment.dataProtectionManager = &dataProtectionManager; }
    KqmTestInstances(const KqmTestInstances&) = delete;
    KqmTestInstances& operator=(const KqmTestInstances&) = delete;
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
