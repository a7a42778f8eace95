// kestrind's start-up: the log, the daemon's shared queues, the first-start and ordinary set-up and
// clean-up, the kernel upcall service, the lock-state following and the client listener, in that
// order, then the main run loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/queue.h"

namespace svx::containers {

class KqmClientConnection;
class KqmCommandService;
class KqmKernelUpcallServer;

inline constexpr const char* kKqmLogFileName = "kestrind.log";
// The first-start marker's name in the runtime directory (first_boot_marker.h).
inline constexpr const char* kKqmFirstBootMarkerName = "kestrind.fb_check";

extern std::shared_ptr<platform::Queue> gDeathrowQueue;
extern std::shared_ptr<platform::SuspendableQueue> gLockStateQueue;
extern std::int32_t gLastLockState;

// Everything start-up calls. production() is the daemon's; a test replaces what it must.
struct KqmDaemonCollaborators {
    std::function<std::filesystem::path()> logDirectory;
    std::function<bool()> isInternalBuild;
    std::function<std::int32_t()> deviceLockState;
    std::function<bool()> firstBootMarkerExists;
    std::function<bool()> createFirstBootMarker;  // false: errno says why
    std::shared_ptr<platform::Queue> deathrowQueue;
    KqmClientConnection* ownConnection = nullptr;
    KqmKernelUpcallServer* upcallServer = nullptr;
    KqmCommandService* commandService = nullptr;

    static KqmDaemonCollaborators production();
    // The names of the members that are empty.
    std::vector<std::string> emptyMembers() const;
};

// Steps 1 to 16 of the start-up; -1 after a fatal failure. The listener, when made, is kept by
// the collaborators' owner through `listener`.
int KqmDaemonStart(KqmDaemonCollaborators& collaborators, std::shared_ptr<void>& keep);
// The whole program: start-up, then the main run loop.
int KqmDaemonMain();

void crennetd_notification_callback();
void set_first_boot_work_completed(KqmDaemonCollaborators& collaborators);

}  // namespace svx::containers
